#include "web_view.h"

#include "http_answers.h"
#include "live_places.h"
#include "os/os.h"
#include "state_slot.h"

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include <chrono>
#include <deque>
#include <functional>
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

// A browser sends its request at once: a connection that has not within this
// time is let go. A browser must take what it is sent within write_time, or
// it is let go too.
constexpr auto request_time = std::chrono::seconds(3);
constexpr auto write_time = std::chrono::seconds(5);
// A live stream whose browser answers nothing, not even the pings sent
// after half this time, is let go after it: a tab that stopped reading
// never keeps the owner's browser out for long.
constexpr auto stream_idle_time = std::chrono::seconds(4);
// The kernel holds at most about this much for one connection, so that a
// browser that stops reading is found out in a second or two and holds
// little memory meanwhile.
constexpr int send_buffer = 128 * 1024;
// Connections still to send their request; a newer one turns the oldest
// away with an answer, so idle connections can never keep a browser out.
constexpr std::size_t waiting_limit = 64;
// Pages being sent at once; more are answered "busy" at once, so that
// downloads nobody reads cannot pile up in the kernel.
constexpr std::size_t download_limit = 16;
// What a browser may send on its stream: it has nothing to say but control frames.
constexpr std::size_t message_limit = 1024;
// After an accept fails for want of resources (too many open files), the
// next try waits this long instead of spinning.
constexpr auto accept_retry_time = std::chrono::milliseconds(100);
// At the end, the browsers are told that the monitor is going away (so a
// page can tell that from being let go); this long at most.
constexpr auto farewell_time = std::chrono::milliseconds(200);

class LiveSession;
class HttpSession;

// What the server thread shares among its sessions; touched on that thread
// only, but for `owner_parked`, which the monitor reads.
struct Hub {
    LivePlaces<LiveSession> live;                    // upgrading ones too
    LivePlaces<HttpSession> requests;                // every open connection before an upgrade
    std::deque<std::weak_ptr<HttpSession>> waiting;  // oldest first
    std::size_t downloads = 0;                       // pages being sent
    std::atomic<bool> owner_parked{false};
};

// Lets a connection go at once. Under Wine a send still pending on a socket
// that is closed under it never completes (so its session never ends, and
// the server's end waits for it for ever) unless the send is cancelled
// first: then it completes, aborted, as it does on Windows.
void let_go(tcp::socket& socket)
{
    beast::error_code ignored;
    socket.cancel(ignored);
    socket.close(ignored);
}

// One browser's stream of states, as its slot lets them through.
class LiveSession : public std::enable_shared_from_this<LiveSession> {
public:
    LiveSession(tcp::socket socket, Hub& hub) : ws_(std::move(socket)), hub_(hub) {}

    void start(const HttpRequest& request)
    {
        websocket::stream_base::timeout timeouts{};
        timeouts.handshake_timeout = request_time;
        timeouts.idle_timeout = stream_idle_time;
        timeouts.keep_alive_pings = true;
        ws_.set_option(timeouts);
        ws_.read_message_max(message_limit);
        ws_.text(true);
        // Counted from the upgrade on, so that a burst of upgrades cannot
        // pass the limit before the first ones are open.
        hub_.live.take(weak_from_this());
        // A frame written before the upgrade's answer is out would go out
        // framed as a client's, into the answer: states wait for it.
        slot_.hold();
        write_started_ = std::chrono::steady_clock::now();
        ws_.async_accept(request, [self = shared_from_this()](beast::error_code error) {
            if (error) return;
            if (const StateSlot::State next = self->slot_.written()) self->write(next);
            self->read_and_ignore();
        });
    }

    bool is_open() const { return beast::get_lowest_layer(ws_).is_open(); }

    void offer(const std::shared_ptr<const std::string>& state)
    {
        if (slot_.offer(state)) {
            write(state);
            return;
        }
        // A browser that takes nothing for too long is let go.
        if (std::chrono::steady_clock::now() - write_started_ > write_time) let_go();
    }

    void let_go() { rig_tools::let_go(beast::get_lowest_layer(ws_)); }

    // Tells the browser that the monitor is going away; `done` when it is
    // told, or cannot be.
    void go_away(const std::function<void()>& done)
    {
        ws_.async_close(websocket::close_code::going_away,
                        [self = shared_from_this(), done](beast::error_code) { done(); });
    }

private:
    void write(const std::shared_ptr<const std::string>& state)
    {
        write_started_ = std::chrono::steady_clock::now();
        ws_.async_write(asio::buffer(*state), [self = shared_from_this(), state](beast::error_code error, std::size_t) {
            const StateSlot::State next = self->slot_.written();
            if (!error && next) self->write(next);
        });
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
    StateSlot slot_;
    std::chrono::steady_clock::time_point write_started_;
};

// One HTTP request: the page, the live stream, or a refusal. A browser
// that goes away while its page is sent (a tab closed or reloaded) is let
// go at once, and so is one that takes too long to ask or to read.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(tcp::socket socket, Hub& hub) : socket_(std::move(socket)), deadline_(socket_.get_executor()), hub_(hub)
    {
    }

    void start()
    {
        hub_.requests.take(weak_from_this());
        hub_.waiting.push_back(weak_from_this());
        parser_.emplace();
        limit_request(*parser_);
        expire_after(request_time);
        http::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code error, std::size_t) {
            self->stop_waiting();
            if (self->turned_away_) {
                self->send(refusal(http::status::service_unavailable, "too many connections at once: try again\n"));
            } else if (!error) {
                self->answer(self->parser_->release());
            } else if (auto response = answer_unreadable(error)) {
                self->send(std::move(*response));
            } else {
                self->let_go();
            }
        });
    }

    bool is_open() const { return socket_.is_open(); }

    // Answers "busy" at once instead of waiting for the request.
    void turn_away()
    {
        turned_away_ = true;
        beast::error_code ignored;
        socket_.cancel(ignored);
    }

    void let_go()
    {
        deadline_.cancel();
        rig_tools::let_go(socket_);
        stop_downloading();
    }

private:
    void expire_after(std::chrono::steady_clock::duration time)
    {
        deadline_.expires_after(time);
        deadline_.async_wait([self = shared_from_this()](beast::error_code error) {
            if (!error) self->let_go();
        });
    }

    void stop_waiting()
    {
        std::erase_if(hub_.waiting, [this](const std::weak_ptr<HttpSession>& session) {
            const auto open = session.lock();
            return !open || open.get() == this;
        });
    }

    void answer(const HttpRequest& request)
    {
        if (request.target() == "/room" && request.method() == http::verb::get) {
            HttpResponse room = refusal(http::status::ok, "");
            room.body() = std::to_string(hub_.live.taken()) + " of " + std::to_string(WebView::client_limit) +
                          " live views are open\n";
            room.prepare_payload();
            return send(std::move(room));
        }
        HttpResponse said;
        beast::error_code unknown;
        const bool from_this_machine = socket_.remote_endpoint(unknown).address().is_loopback() && !unknown;
        const OwnerAsks asks = owner_asks(request, from_this_machine, said);
        if (asks == OwnerAsks::park || asks == OwnerAsks::resume) hub_.owner_parked = asks == OwnerAsks::park;
        if (asks != OwnerAsks::nothing) return send(std::move(said));
        bool live = false;
        HttpResponse response = rig_tools::answer(request, live);
        if (!live && response.body().size() > 4096) {
            if (hub_.downloads >= download_limit)
                return send(refusal(http::status::service_unavailable, "too many pages are being sent: try again\n"));
            ++hub_.downloads;
            downloading_ = true;
        }
        if (!live) return send(std::move(response));
        if (hub_.live.taken() >= WebView::client_limit)
            return send(refusal(http::status::service_unavailable, "too many live views are open\n"));
        deadline_.cancel();
        std::make_shared<LiveSession>(std::move(socket_), hub_)->start(request);
    }

    void send(HttpResponse answer)
    {
        auto response = std::make_shared<HttpResponse>(std::move(answer));
        expire_after(write_time);
        http::async_write(socket_, *response, [self = shared_from_this(), response](beast::error_code, std::size_t) {
            self->deadline_.cancel();
            self->stop_downloading();
            beast::error_code ignored;
            self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
            self->socket_.cancel(ignored);  // the watch: the session ends here
        });
        watch_for_going_away();
    }

    // The browser sends nothing more after its request: anything that comes
    // (its close, or a reset) means it went away.
    void watch_for_going_away()
    {
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code error) {
            if (error != asio::error::operation_aborted && self->downloading_) self->let_go();
        });
    }

    void stop_downloading()
    {
        if (downloading_) --hub_.downloads;
        downloading_ = false;
    }

    tcp::socket socket_;
    asio::steady_timer deadline_;
    Hub& hub_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    bool turned_away_ = false;
    bool downloading_ = false;
};

}  // namespace

struct WebView::Server {
    // Sessions still queued in `io` point to the hub: it goes last.
    Hub hub;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    asio::steady_timer retry{io};
    std::thread thread;

    void accept()
    {
        acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
            if (error == asio::error::operation_aborted) return;
            if (error) {
                retry.expires_after(accept_retry_time);
                retry.async_wait([this](beast::error_code waited) {
                    if (!waited) accept();
                });
                return;
            }
            if (hub.waiting.size() >= waiting_limit) {
                if (const auto oldest = hub.waiting.front().lock()) oldest->turn_away();
                hub.waiting.pop_front();
            }
            beast::error_code ignored;
            socket.set_option(asio::socket_base::send_buffer_size(send_buffer), ignored);
            std::make_shared<HttpSession>(std::move(socket), hub)->start();
            accept();
        });
    }
};

WebView::WebView(const std::string& address, std::uint16_t port) : server_(std::make_unique<Server>())
{
    beast::error_code error;
    const tcp::endpoint endpoint(asio::ip::make_address_v4(address, error), port);
    if (!error) server_->acceptor.open(endpoint.protocol(), error);
    if (!error) host_os::prepare_listener(static_cast<host_os::Socket>(server_->acceptor.native_handle()));
    if (!error) server_->acceptor.bind(endpoint, error);
    if (!error) server_->acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        throw std::runtime_error("cannot serve the live view on " + address + ":" + std::to_string(port) + ": " +
                                 (error.category() == boost::system::system_category()
                                      ? host_os::error_text(error.value())
                                      : error.message()));
    // Known before the server thread starts, which then owns the acceptor.
    const tcp::endpoint local = server_->acceptor.local_endpoint();
    url_ = "http://" + local.address().to_string() + ":" + std::to_string(local.port()) + "/";
    server_->accept();
    server_->thread = std::thread([this] {
        host_os::keep_stop_requests_off_this_thread();
        server_->io.run();
    });
}

WebView::~WebView()
{
    Server& server = *server_;
    asio::post(server.io, [&server] {
        server.acceptor.close();
        // Every send still pending is cancelled before the end, which would
        // wait for it otherwise.
        const auto finish = [&server] {
            server.hub.live.each_open([](const std::shared_ptr<LiveSession>& open) { open->let_go(); });
            server.io.stop();
        };
        auto waiting = std::make_shared<std::size_t>(1);
        const auto one_done = [finish, waiting] {
            if (--*waiting == 0) finish();
        };
        server.hub.requests.each_open([](const std::shared_ptr<HttpSession>& open) { open->let_go(); });
        server.hub.live.each_open([&](const std::shared_ptr<LiveSession>& open) {
            ++*waiting;
            open->go_away(one_done);
        });
        server.retry.expires_after(farewell_time);
        server.retry.async_wait([finish](beast::error_code) { finish(); });
        one_done();
    });
    server.thread.join();
}

const std::atomic<bool>& WebView::owner_parked() const
{
    return server_->hub.owner_parked;
}

void WebView::publish(std::string state)
{
    auto shared = std::make_shared<const std::string>(std::move(state));
    asio::post(server_->io, [this, shared] {
        server_->hub.live.each_open([&](const std::shared_ptr<LiveSession>& open) { open->offer(shared); });
    });
}

}  // namespace rig_tools
