// What the monitor tells its user: the terminal view (or a status line every
// few seconds where there is no terminal), the live view in a browser, notes
// as they come, and the summary at the end. It reads the counts; it changes
// nothing else.
#pragma once

#include "console_output.h"
#include "monitor_view.h"
#include "os/os.h"
#include "preview/ride_survey.h"
#include "relay/relay.h"
#include "traffic.h"
#include "web/web_view.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace rig_tools {

// What the summary names besides the traffic.
struct SessionEnd {
    std::uint64_t came_back = 0;          // dropped: came back through another relay
    std::uint64_t missed = 0;             // sent on, but not taken in time to count and record
    std::uint64_t old_not_relayed = 0;    // telemetry too old for the plain targets
    std::vector<std::string> incomplete;  // one line for each recording that misses datagrams
};

class MonitorReport {
public:
    // `out` takes the status lines, the notes and the summary; `live` draws
    // the terminal view there instead of status lines.
    MonitorReport(const Traffic& traffic, ConsoleOutput& out, bool live, Clock::time_point start);

    MonitorStatus& status() { return status_; }
    // Serves the live view from now on (not owned).
    void serve(WebView* web) { web_ = web; }
    // The live view shows the ride previewed by `ride` (not owned).
    void preview(const RideSurvey* ride) { ride_ = ride; }

    // A datagram was taken: `at` is when it arrived.
    void arrived(Clock::time_point at) { last_arrival_ = at; }
    // The datagram that arrived `at` carried a hit of `impact`.
    void hit(float impact, Clock::time_point at);
    // A note from the forwarder: in the live view, or as a line of its own.
    void tell(const std::string& note);
    void show(Clock::time_point now, bool final);
    void publish(Clock::time_point now);
    void summary(const std::vector<RelayTarget>& targets, const SessionEnd& end);

private:
    void update(Clock::time_point now);

    const Traffic& traffic_;
    ConsoleOutput& out_;
    bool live_;
    Clock::time_point start_;
    MonitorStatus status_;
    WebView* web_ = nullptr;
    const RideSurvey* ride_ = nullptr;
    Clock::time_point last_arrival_{};
    Clock::time_point last_shown_{};
    Clock::time_point last_published_{};
    bool drawn_ = false;
    std::uint64_t published_datagrams_ = 0;
    // Datagrams per second over the last second or so.
    std::uint64_t rate_counted_ = 0;
    Clock::time_point rate_since_;
};

}  // namespace rig_tools
