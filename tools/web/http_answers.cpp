#include "http_answers.h"

#include "web_assets.h"
#include "web_view.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <string>
#include <string_view>

namespace rig_tools {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

bool is_ipv4_or_localhost(std::string_view host)
{
    if (host == "localhost") return true;
    beast::error_code error;
    boost::asio::ip::make_address_v4(std::string(host), error);
    return !error;
}

// A page of another site open in the owner's browser must not read the
// stream or take its places: a browser names the page's origin, which must
// be this server as the browser reached it. A name other than localhost is
// refused too, so a name that an attacker points at this machine does not
// pass. Scripts send no origin and are welcome.
bool origin_allowed(const HttpRequest& request)
{
    const auto origin = request.find(http::field::origin);
    if (origin == request.end()) return true;
    const std::string_view host = request[http::field::host];
    const std::string_view name = host.substr(0, host.rfind(':'));
    return is_ipv4_or_localhost(name) && origin->value() == "http://" + std::string(host);
}

// Stricter than origin_allowed: a request without an origin, such as a script's, fails here.
bool from_own_page(const HttpRequest& request)
{
    return request.find(http::field::origin) != request.end() && origin_allowed(request);
}

// Every answer closes the connection, and a HEAD request gets the headers
// that GET would, without the body.
HttpResponse finished(HttpResponse response, bool head)
{
    response.set(http::field::server, "rig-monitor");
    if (response.result() != http::status::ok) response.set(http::field::content_type, "text/plain");
    response.keep_alive(false);
    // The length is taken from the body, so this must run before a HEAD answer's body is cleared;
    // the other way round it would announce a length of 0.
    response.prepare_payload();
    if (head) response.body().clear();
    return response;
}

}  // namespace

const std::string& live_page_html()
{
    static const std::string page = [] { return assets::with_libraries(assets::live_html); }();
    return page;
}

void limit_request(http::request_parser<http::string_body>& parser)
{
    // Going over either limit ends the read with an error that answer_unreadable turns into status
    // 431 or 413.
    parser.header_limit(8 * 1024);
    parser.body_limit(1024);
}

std::optional<HttpResponse> answer_unreadable(const beast::error_code& error)
{
    if (error == http::error::header_limit)
        return refusal(http::status::request_header_fields_too_large, "the request's header is too long\n");
    if (error == http::error::body_limit) return refusal(http::status::payload_too_large, "the request is too long\n");
    // A closed or cut connection is reported in the same error category as malformed HTTP, so
    // those two are excluded by name. Errors of other categories, such as the socket's, fall
    // through to no answer.
    if (error != http::error::end_of_stream && error != http::error::partial_message &&
        error.category() == http::make_error_code(http::error::bad_method).category())
        return refusal(http::status::bad_request, "not an HTTP request\n");
    return std::nullopt;
}

HttpResponse answer(const HttpRequest& request, bool& live)
{
    live = false;
    if (request.target() == "/live" && beast::websocket::is_upgrade(request)) {
        if (!origin_allowed(request)) return refusal(http::status::forbidden, "only the live view's own page\n");
        live = true;
        // With `live` set, this empty response is only a placeholder and not something to send.
        return {};
    }
    HttpResponse response;
    response.version(request.version());
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        response.result(http::status::method_not_allowed);
        response.set(http::field::allow, "GET, HEAD");
        response.body() = "only GET\n";
    } else if (request.target() != "/" && request.target() != "/index.html") {
        response.result(http::status::not_found);
        response.body() = "not found\n";
    } else {
        response.result(http::status::ok);
        response.set(http::field::content_type, "text/html; charset=utf-8");
        response.set(http::field::cache_control, "no-store");
        response.body() = live_page_html();
    }
    return finished(std::move(response), request.method() == http::verb::head);
}

OwnerAsks owner_asks(const HttpRequest& request, bool from_this_machine, HttpResponse& answer)
{
    const bool park = request.target() == "/park", resume = request.target() == "/resume";
    if (!park && !resume) return OwnerAsks::nothing;
    if (request.method() != http::verb::post) {
        answer = refusal(http::status::method_not_allowed, "only POST\n");
        answer.set(http::field::allow, "POST");
        return OwnerAsks::refused;
    }
    // Anyone who can see the page may park the rig, which is always safe;
    // only the owner, at the monitor's own computer, lets it move again. A
    // program elsewhere can forge the page's origin, not where it is.
    if (resume && !(from_this_machine && from_own_page(request))) {
        answer = refusal(http::status::forbidden,
                         "only the live view's page on the monitor's own computer lets the rig move again\n");
        return OwnerAsks::refused;
    }
    if (park && !from_this_machine && !from_own_page(request)) {
        answer = refusal(http::status::forbidden, "only the live view's own page or this machine parks the rig\n");
        return OwnerAsks::refused;
    }
    answer = refusal(http::status::ok, park ? "parked\n" : "the rig may move\n");
    return park ? OwnerAsks::park : OwnerAsks::resume;
}

HttpResponse refusal(http::status status, const char* reason)
{
    HttpResponse response(status, 11);
    response.body() = reason;
    return finished(std::move(response), false);
}

}  // namespace rig_tools
