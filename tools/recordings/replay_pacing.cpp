#include "replay_pacing.h"

#include "packet_fields.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>

namespace rig_tools {
namespace {

// The telemetry datagram's own clock, if it is one.
std::optional<double> own_clock(const std::string& bytes)
{
    if (!rig_wire::datagram_problem(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()).empty())
        return std::nullopt;
    tarn::TelemetryPacket packet{};
    std::memcpy(&packet, bytes.data(), sizeof packet);
    if (!std::isfinite(packet.time)) return std::nullopt;
    return packet.time;
}

struct SenderClock {
    double time;  // its own clock at its latest datagram
    double due;   // when that datagram went out
};

}  // namespace

std::vector<double> replay_times(const std::vector<RecordedDatagram>& datagrams, PacingReport& report)
{
    std::vector<double> times;
    times.reserve(datagrams.size());
    std::map<std::string, SenderClock> senders;
    std::optional<std::pair<double, double>> timeline;  // the latest stamp believed, and when it went out
    double previous = 0;
    for (const RecordedDatagram& datagram : datagrams) {
        const std::optional<double> own = own_clock(datagram.bytes);
        const auto sender = own ? senders.find(datagram.sender) : senders.end();
        const std::optional<double> own_gap =
            sender != senders.end() ? std::optional<double>(*own - sender->second.time) : std::nullopt;
        // After the sender's own gap, when it is a sane one; else a frame on.
        const bool own_sane = own_gap && *own_gap >= 0 && *own_gap <= longest_jump;
        const double by_own = own_sane                         ? sender->second.due + *own_gap
                              : times.empty()                  ? 0.0
                              : own && sender == senders.end() ? previous
                                                               : previous + replay_frame;
        double at = by_own;
        if (datagram.stamped && timeline) {
            const double gap = datagram.seconds - timeline->first;
            const bool agrees = own_gap && std::fabs(*own_gap - gap) <= 1.0;
            if ((gap >= 0 && gap <= longest_jump) || (gap > 0 && agrees)) {
                at = timeline->second + gap;
                timeline = {datagram.seconds, at};
            } else if (gap < 0 && gap >= -longest_jump) {
                ++report.went_back;
                at = previous;
            } else {
                ++report.jumped;
                timeline = {datagram.seconds, std::max(at, previous)};
            }
        } else if (datagram.stamped) {
            at = times.empty() ? 0.0 : previous;
            timeline = {datagram.seconds, at};
        } else {
            ++report.unstamped;
        }
        at = std::max(at, previous);
        times.push_back(at);
        previous = at;
        if (own) senders[datagram.sender] = {*own, at};
    }
    return times;
}

}  // namespace rig_tools
