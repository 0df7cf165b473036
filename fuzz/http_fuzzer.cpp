// Fuzzes the live view's answers to what a browser (or anyone who reaches the
// port) sends: the request read with the server's limits, then answered.
// Every answer must be one the server means to give, whole: the page only
// for GET or HEAD of the page, a Content-Length that is the body's (the
// page's for HEAD), and the live stream only for an upgrade of /live from no
// origin or the server's own.
#include "web/http_answers.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

void check(const rig_tools::HttpResponse& response, std::string_view method)
{
    const unsigned status = response.result_int();
    if (status != 200 && (status < 400 || status > 431)) std::abort();
    if (response.keep_alive()) std::abort();
    const bool head = method == "HEAD";
    const std::size_t length = std::stoul(std::string(response[http::field::content_length]));
    if (head ? !response.body().empty() : length != response.body().size()) std::abort();
    if (status == 200 && (length != rig_tools::live_page_html().size() || (method != "GET" && !head))) std::abort();
    std::ostringstream written;
    written << response;
    if (!written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    http::request_parser<http::string_body> parser;
    rig_tools::limit_request(parser);
    beast::error_code error;
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    // As the server reads: what has come so far, then the end of the
    // connection when the parser wants more.
    while (!error && !parser.is_done()) {
        std::size_t used = 0;
        if (!rest.empty()) {
            used = parser.put(boost::asio::buffer(rest.data(), rest.size()), error);
            rest.remove_prefix(used);
            if (error == http::error::need_more) error = {};
        }
        if (!error && used == 0) {
            parser.put_eof(error);
            if (!error && !parser.is_done()) return 0;
        }
    }
    if (error) {
        if (const auto response = rig_tools::answer_unreadable(error)) check(*response, "");
        return 0;
    }
    const rig_tools::HttpRequest request = parser.release();
    // Only the page's own origin, on this machine, lets a rig move.
    for (const bool from_this_machine : {true, false}) {
        rig_tools::HttpResponse said;
        const rig_tools::OwnerAsks asks = rig_tools::owner_asks(request, from_this_machine, said);
        const auto origin = request.find(http::field::origin);
        if (asks == rig_tools::OwnerAsks::resume &&
            (!from_this_machine || origin == request.end() ||
             origin->value() != "http://" + std::string(request[http::field::host])))
            std::abort();
        if (asks == rig_tools::OwnerAsks::nothing) continue;
        const unsigned status = said.result_int();
        if ((status == 200) != (asks != rig_tools::OwnerAsks::refused) || said.keep_alive() ||
            std::stoul(std::string(said[http::field::content_length])) != said.body().size())
            std::abort();
    }
    bool live = false;
    const rig_tools::HttpResponse response = rig_tools::answer(request, live);
    if (live) {
        if (request.target() != "/live" || !beast::websocket::is_upgrade(request)) std::abort();
        const auto origin = request.find(http::field::origin);
        if (origin != request.end() && origin->value() != "http://" + std::string(request[http::field::host]))
            std::abort();
        return 0;
    }
    check(response, request.method_string());
    return 0;
}
