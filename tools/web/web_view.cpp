#include "web_view.h"

#include "web_assets.h"

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace rig_tools {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// A request must arrive whole within this time, and a browser must take a
// state within this time once its turn came, or it is let go.
constexpr auto request_time = std::chrono::seconds(10);
constexpr auto write_time = std::chrono::seconds(10);

class LiveSession;

// What the server thread shares among its sessions; touched on that thread only.
struct Hub {
    std::vector<std::weak_ptr<LiveSession>> live;
    int connections = 0;
};

// One browser's stream of states: one being written at most, and the newest
// one waiting; a newer state replaces the waiting one.
class LiveSession : public std::enable_shared_from_this<LiveSession> {
public:
    LiveSession(tcp::socket socket, Hub& hub) : ws_(std::move(socket)), hub_(hub) { ++hub_.connections; }
    ~LiveSession() { --hub_.connections; }

    void start(const http::request<http::string_body>& request)
    {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.text(true);
        ws_.async_accept(request, [self = shared_from_this()](beast::error_code error) {
            if (error) return;
            self->hub_.live.push_back(self);
            self->read_and_ignore();
        });
    }

    void offer(const std::shared_ptr<const std::string>& state)
    {
        if (writing_) {
            waiting_ = state;
            // A browser that takes nothing for too long is let go.
            if (std::chrono::steady_clock::now() - write_started_ > write_time) beast::get_lowest_layer(ws_).close();
            return;
        }
        write(state);
    }

private:
    void write(const std::shared_ptr<const std::string>& state)
    {
        writing_ = true;
        write_started_ = std::chrono::steady_clock::now();
        ws_.async_write(asio::buffer(*state), [self = shared_from_this(), state](beast::error_code error, std::size_t) {
            self->writing_ = false;
            if (error) return;
            if (self->waiting_) write_next(self);
        });
    }

    static void write_next(const std::shared_ptr<LiveSession>& self)
    {
        const auto next = std::move(self->waiting_);
        self->waiting_.reset();
        self->write(next);
    }

    // Keeps the connection's control frames (ping, close) flowing.
    void read_and_ignore()
    {
        ws_.async_read(incoming_, [self = shared_from_this()](beast::error_code error, std::size_t) {
            if (error) return;
            self->incoming_.consume(self->incoming_.size());
            self->read_and_ignore();
        });
    }

    websocket::stream<tcp::socket> ws_;
    Hub& hub_;
    beast::flat_buffer incoming_;
    bool writing_ = false;
    std::chrono::steady_clock::time_point write_started_;
    std::shared_ptr<const std::string> waiting_;
};

// One HTTP request: the page, the live stream, or a refusal.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, Hub& hub) : stream_(std::move(socket)), hub_(hub) { ++hub_.connections; }
    ~HttpSession() { --hub_.connections; }

    void start()
    {
        parser_.emplace();
        parser_->header_limit(8 * 1024);
        parser_->body_limit(1024);
        stream_.expires_after(request_time);
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code error, std::size_t) {
            if (!error) self->answer(self->parser_->release());
        });
    }

private:
    void answer(const http::request<http::string_body>& request)
    {
        const bool page = request.target() == "/" || request.target() == "/index.html";
        if (request.target() == "/live" && websocket::is_upgrade(request)) {
            stream_.expires_never();
            std::make_shared<LiveSession>(stream_.release_socket(), hub_)->start(request);
            return;
        }
        auto response = std::make_shared<http::response<http::string_body>>();
        response->version(request.version());
        response->set(http::field::server, "rig-monitor");
        response->keep_alive(false);
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            response->result(http::status::method_not_allowed);
            response->set(http::field::allow, "GET, HEAD");
            response->body() = "only GET\n";
        } else if (!page) {
            response->result(http::status::not_found);
            response->body() = "not found\n";
        } else {
            response->result(http::status::ok);
            response->set(http::field::content_type, "text/html; charset=utf-8");
            response->set(http::field::cache_control, "no-store");
            response->body() = request.method() == http::verb::head ? std::string() : live_page_html();
        }
        if (response->result() != http::status::ok) response->set(http::field::content_type, "text/plain");
        response->prepare_payload();
        if (request.method() == http::verb::head) response->content_length(live_page_html().size());
        http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code, std::size_t) {
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        });
    }

    beast::tcp_stream stream_;
    Hub& hub_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

struct WebView::Server {
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    Hub hub;
    std::thread thread;

    void accept()
    {
        acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
            if (error == asio::error::operation_aborted) return;
            if (!error) {
                if (hub.connections >= client_limit) {
                    beast::error_code ignored;
                    socket.close(ignored);
                } else {
                    std::make_shared<HttpSession>(std::move(socket), hub)->start();
                }
            }
            accept();
        });
    }
};

namespace {

void replace_all(std::string& text, const std::string& placeholder, const std::string& value)
{
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

std::string html_escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

const std::string& live_page_html()
{
    static const std::string page = [] {
        std::string html = assets::live_html;
        replace_all(html, "/*RIG_VIEW_JS*/", assets::rig_view_js);
        return html;
    }();
    return page;
}

std::string report_html(const std::string& title, const std::string& data)
{
    std::string html = assets::report_html;
    replace_all(html, "/*RIG_VIEW_JS*/", assets::rig_view_js);
    replace_all(html, "/*TITLE*/", html_escaped(title));
    // Inside a script element only "</" could end it early; JSON never needs it.
    std::string safe_data = data;
    replace_all(safe_data, "</", "<\\/");
    replace_all(html, "/*REPORT_DATA*/", safe_data);
    return html;
}

WebView::WebView(const std::string& address, std::uint16_t port) : server_(std::make_unique<Server>())
{
    beast::error_code error;
    const tcp::endpoint endpoint(asio::ip::make_address_v4(address, error), port);
    if (!error) server_->acceptor.open(endpoint.protocol(), error);
    if (!error) server_->acceptor.bind(endpoint, error);
    if (!error) server_->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        throw std::runtime_error("cannot serve the live view on " + address + ":" + std::to_string(port) + ": " +
                                 error.message());
    server_->accept();
    server_->thread = std::thread([this] { server_->io.run(); });
}

WebView::~WebView()
{
    server_->io.stop();
    server_->thread.join();
}

std::string WebView::url() const
{
    const tcp::endpoint local = server_->acceptor.local_endpoint();
    return "http://" + local.address().to_string() + ":" + std::to_string(local.port()) + "/";
}

void WebView::publish(std::string state)
{
    auto shared = std::make_shared<const std::string>(std::move(state));
    asio::post(server_->io, [this, shared] {
        auto& live = server_->hub.live;
        std::erase_if(live, [](const std::weak_ptr<LiveSession>& session) { return session.expired(); });
        for (const auto& session : live)
            if (auto open = session.lock()) open->offer(shared);
    });
}

}  // namespace rig_tools
