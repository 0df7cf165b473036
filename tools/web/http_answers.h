// What the live view's server answers to a browser's request, apart from the
// sockets: the rules for what a request may be, over a parser that the
// server and a fuzz target feed alike.
#pragma once

#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>

#include <optional>
#include <string>

namespace rig_tools {

// The live view's page, with the drawing code it shares with the session report.
const std::string& live_page_html();

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// A request parser with the server's limits: a browser's header fits in
// 8 KB, and a browser sends the live view no body to speak of.
void limit_request(boost::beast::http::request_parser<boost::beast::http::string_body>& parser);

// The answer to a request that could not be read whole, or none when the
// connection just ended (or timed out) and is closed without a word.
std::optional<HttpResponse> answer_unreadable(const boost::beast::error_code& error);

// The answer to a request: the page, or a refusal. `live` is set instead for
// a request that may open the live stream, which the server then opens when
// it has room.
HttpResponse answer(const HttpRequest& request, bool& live);

// The owner's request to park the rig (POST /park) or to let it move again
// (POST /resume), checked: parking is taken from the live view's page and
// from anything on this machine, letting the rig move only from the live
// view's own page (its origin) on this machine (`from_this_machine`: the
// request came over loopback), so no other page, nor any other computer,
// can start a rig. `answer` gets what to send back, for these two requests
// only.
enum class OwnerAsks { nothing, park, resume, refused };
OwnerAsks owner_asks(const HttpRequest& request, bool from_this_machine, HttpResponse& answer);

// A plain text refusal, ready to send.
HttpResponse refusal(boost::beast::http::status status, const char* reason);

}  // namespace rig_tools
