#include "replay_pacing.h"

#include "packet_fields.h"

#include <algorithm>
#include <cmath>
#include <cstring>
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

}  // namespace

double ReplayPacing::next(const RecordedDatagram& datagram)
{
    const std::optional<double> own = own_clock(datagram.bytes);
    const auto sender = own ? senders_.find(datagram.sender) : senders_.end();
    const std::optional<double> own_gap =
        sender != senders_.end() ? std::optional<double>(*own - sender->second.time) : std::nullopt;
    // After the sender's own gap, when it is a sane one; else a frame on.
    const bool own_sane = own_gap && *own_gap >= 0 && *own_gap <= longest_jump;
    const double by_own = own_sane                          ? sender->second.due + *own_gap
                          : !previous_                      ? 0.0
                          : own && sender == senders_.end() ? *previous_
                                                            : *previous_ + replay_frame;
    double at = by_own;
    if (datagram.stamped && timeline_) {
        const double gap = datagram.seconds - timeline_->first;
        const bool agrees = own_gap && std::fabs(*own_gap - gap) <= 1.0;
        if ((gap >= 0 && gap <= longest_jump) || (gap > 0 && agrees)) {
            at = timeline_->second + gap;
            timeline_ = {datagram.seconds, at};
        } else if (gap < 0 && gap >= -longest_jump) {
            ++report_.went_back;
            at = *previous_;
        } else {
            ++report_.jumped;
            timeline_ = {datagram.seconds, std::max(at, *previous_)};
        }
    } else if (datagram.stamped) {
        at = previous_.value_or(0.0);
        timeline_ = {datagram.seconds, at};
    } else {
        ++report_.unstamped;
    }
    at = std::max(at, previous_.value_or(0.0));
    previous_ = at;
    if (own) {
        if (sender == senders_.end() && senders_.size() == most_senders) senders_.clear();
        senders_[datagram.sender] = {*own, at};
    }
    return at;
}

}  // namespace rig_tools
