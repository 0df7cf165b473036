// What rig-monitor shows: the live page (at most 80 columns) and the
// one-line status for outputs that are no terminal.
#pragma once

#include "link/telemetry_packet.h"
#include "traffic.h"

#include <optional>
#include <string>
#include <vector>

namespace rig_tools {

inline constexpr std::size_t view_columns = 80;

struct MonitorStatus {
    std::string listening;  // ADDRESS:PORT
    double running_seconds = 0;
    double datagrams_per_second = 0;
    std::optional<double> silent_seconds;  // since the last datagram, once one arrived
    const Traffic* traffic = nullptr;
    std::optional<tarn::TelemetryPacket> latest;  // the latest valid datagram
    std::string last_problem;                     // why the latest malformed one was
};

std::vector<std::string> live_page(const MonitorStatus& status);
std::string status_line(const MonitorStatus& status);

}  // namespace rig_tools
