// The live view in a browser: a small web server, on a thread of its own,
// that serves one page (embedded in the program) and streams the monitor's
// latest state to it over a WebSocket. Nothing the browsers do can slow the
// caller: each browser gets the newest state when it is ready for one, and
// states it had no time for are dropped, never queued. The page can park the
// rig and let it move again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace rig_tools {

class WebView {
public:
    // At most this many live streams at once; more are turned away.
    static constexpr std::size_t client_limit = 8;

    // Listens on `address`:`port` (port 0 picks one); throws
    // std::runtime_error when it cannot.
    WebView(const std::string& address, std::uint16_t port);
    ~WebView();
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    // http://ADDRESS:PORT/
    const std::string& url() const { return url_; }
    // Hands the newest state (a JSON object) to every browser.
    void publish(std::string state);
    // Set while the owner holds the rig parked from the page.
    const std::atomic<bool>& owner_parked() const;

private:
    struct Server;
    std::unique_ptr<Server> server_;
    std::string url_;
};

}  // namespace rig_tools
