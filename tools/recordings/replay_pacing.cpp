#include "replay_pacing.h"

#include "wire/packet_fields.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

namespace rig_tools {
namespace {

// The telemetry datagram, if it is one with a clock.
std::optional<tarn::TelemetryPacket> telemetry(const std::string& bytes)
{
    if (!rig_wire::datagram_problem(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()).empty())
        return std::nullopt;
    tarn::TelemetryPacket packet{};
    std::memcpy(&packet, bytes.data(), sizeof packet);
    if (!std::isfinite(packet.time)) return std::nullopt;
    return packet;
}

}  // namespace

double ReplayPacing::next(const RecordedDatagram& datagram)
{
    const std::optional<tarn::TelemetryPacket> packet = telemetry(datagram.bytes);
    const std::optional<double> own = packet ? std::optional<double>(packet->time) : std::nullopt;
    const auto sender = own ? senders_.find(datagram.sender) : senders_.end();
    std::optional<double> own_gap =
        sender != senders_.end() ? std::optional<double>(*own - sender->second.time) : std::nullopt;
    double own_due = sender != senders_.end() ? sender->second.due : 0.0;
    // After own times that were not followed, the clock of the last datagram
    // that was, when it makes sense of this one: a lone row that ran back
    // costs no pause, and a sender whose clock restarted is followed anew.
    if (sender != senders_.end() && sender->second.kept) {
        const double gap = *own - sender->second.kept->first;
        if (gap > 0 && gap <= longest_jump) own_gap = gap, own_due = sender->second.kept->second;
    }
    // A time that did not move: as many frames on as the sequence moved.
    const std::uint32_t steps = sender != senders_.end() ? packet->sequence - sender->second.sequence : 1;
    const double still_step = (steps >= 1 && steps <= 60 ? steps : 1) * replay_frame;
    // After the sender's own gap, when it is a sane one; else a frame on.
    const bool own_sane = own_gap && *own_gap > 0 && *own_gap <= longest_jump;
    const bool own_still = own_gap && *own_gap == 0;
    const double by_own = own_sane                          ? own_due + *own_gap
                          : !previous_                      ? 0.0
                          : own && sender == senders_.end() ? *previous_
                          : own_still                       ? *previous_ + still_step
                                                            : *previous_ + replay_frame;
    double at = by_own;
    bool still = own_still;
    if (datagram.stamped && timeline_) {
        const double gap = datagram.seconds - timeline_->first;
        const bool agrees = own_gap && std::fabs(*own_gap - gap) <= 1.0;
        still = gap == 0;
        if (still) {
            at = *previous_ + still_step;
        } else if ((gap > 0 && gap <= longest_jump) || (gap > 0 && agrees)) {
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
        if (own_gap && !own_sane && !own_still) ++report_.own_not_followed;
    }
    if (still) ++report_.still;
    at = std::max(at, previous_.value_or(0.0));
    previous_ = at;
    if (own) {
        if (sender == senders_.end() && senders_.size() == most_senders) senders_.clear();
        SenderClock& clock = senders_[datagram.sender];
        const bool followed = !own_gap || own_sane;
        if (!own_still) {
            const std::optional<std::pair<double, double>> kept = followed     ? std::nullopt
                                                                  : clock.kept ? clock.kept
                                                                               : std::make_pair(clock.time, clock.due);
            clock = {*own, at, packet->sequence, kept};
        }
        clock.sequence = packet->sequence;
    }
    return at;
}

}  // namespace rig_tools
