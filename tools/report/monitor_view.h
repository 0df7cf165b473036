// What rig-monitor shows: the live page (as wide as the terminal, 80 columns
// at most) and the one-line status for outputs that are no terminal.
#pragma once

#include "link/telemetry_packet.h"
#include "preview/ride_survey.h"
#include "traffic.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rig_tools {

inline constexpr std::size_t view_columns = 80;

// What went to one --forward target so far.
struct TargetStatus {
    std::string text;  // as the user gave it
    std::uint64_t sent = 0;
    std::uint64_t unheard = 0;  // times the system answered that nothing listens there
};

// The ride previewed through a typical car profile at the bridge's full
// scale, for the live view.
struct RidePreviewStatus {
    PlatformPose pose;
    double stroke = 0;     // m, each way from the centre
    RideCounts last_20_s;  // the preview's counts over the last 20 s
    std::string advice;    // in words, see ride_advice
};

struct MonitorStatus {
    std::string listening;  // ADDRESS:PORT
    std::string web_url;    // where a browser shows the live view, if it is served
    double running_seconds = 0;
    double datagrams_per_second = 0;
    std::optional<double> silent_seconds;  // since the last datagram, once one arrived
    const Traffic* traffic = nullptr;
    std::optional<tarn::TelemetryPacket> latest;  // the latest valid datagram
    // The latest hit (its impact, and when it came, in running seconds): a
    // hit lasts two datagrams, which the views, drawn a few times a second
    // from the latest, would show only by chance.
    std::optional<std::pair<float, double>> last_hit;
    std::string last_problem;  // why the latest malformed one was
    std::string notice;        // the latest word about the bridge or the socket
    std::string recording;     // the files recorded to, as told, or empty for none
    std::vector<TargetStatus> targets;
    bool owner_parked = false;  // the owner holds the rig parked from the live view
    std::optional<RidePreviewStatus> ride;
};

// The live page for a terminal `columns` wide: a longer line is folded at
// its spaces, never cut.
std::vector<std::string> live_page(const MonitorStatus& status, std::size_t columns = view_columns);
std::string status_line(const MonitorStatus& status);
// The same as one JSON object, for the live view in a browser.
std::string status_json(const MonitorStatus& status);

}  // namespace rig_tools
