/*
 * Decides what one receive leads to, with no socket or clock of its own, and writes the decisions
 * into a PassOut the caller reuses. pass() first applies the owner's parking, then takes each
 * datagram through forward() and gives the bridge a turn after it; an empty receive gets one turn
 * by itself. A single Freshness judges for both paths: fresh telemetry is relayed at once, while
 * that of a backlog is held until the drain ends and bridge_turn() releases it. The counts and the
 * held packet live on between passes.
 */
#include "receive_step.h"

#include "wire/packet_fields.h"

#include <cstring>
#include <optional>
#include <utility>

namespace rig_tools {

void PassOut::clear()
{
    relayed.clear();
    bridged.clear();
    taken.clear();
    notes.clear();
}

// A preview runs the policy like real targets do, so bridging_ is set for both; only telling_
// tells them apart, and it keeps the policy's notes from the owner.
ReceiveStep::ReceiveStep(BridgePolicy policy, bool relaying, Bridging bridging, std::uint64_t take_limit)
    : policy_(std::move(policy)),
      relaying_(relaying),
      bridging_(bridging != Bridging::off),
      telling_(bridging == Bridging::targets),
      take_limit_(take_limit)
{
}

void ReceiveStep::add(const BridgeSend& send, std::size_t from, PassOut& out)
{
    // Dropping `nothing` here lets callers pass on whatever the policy returns, and leaves only
    // real sends in out.bridged.
    if (send.what != BridgeSend::What::nothing) out.bridged.push_back({send, from});
}

void ReceiveStep::relay_left_out(PassOut& out)
{
    // Each one is counted, but only the first, when the count was still 0, adds a note.
    if (old_not_relayed_++ == 0)
        out.notes.push_back("telemetry older than " + seconds_text(Freshness::limit) +
                            " was left out of the relay (the monitor or the network was held up); it is still "
                            "recorded");
}

void ReceiveStep::release_held(Clock::time_point now, PassOut& out)
{
    const NewestHeld::Taken held = relay_held_.take(now);
    if (held.packet) out.relayed.push_back(*held.packet);
    if (held.old) relay_left_out(out);
}

void ReceiveStep::follow_owner(bool parked, Clock::time_point now, PassOut& out)
{
    // Acts on a change only, so pass() can call it each time without repeating the send.
    if (parked != policy_.owner_parked()) add(policy_.hold_parked(parked, now), Bridged::no_datagram, out);
}

void ReceiveStep::bridge_turn(bool nothing_waiting, Clock::time_point now, PassOut& out)
{
    // Asked before the bridging_ test, because a monitor that only relays also has a held packet
    // to release when the drain ends.
    const bool drain_ended = freshness_.drain_ends(nothing_waiting, now);
    if (drain_ended && relaying_) release_held(now, out);
    if (!bridging_) return;
    const BridgeSend held = drain_ended ? policy_.drained(now) : BridgeSend{};
    // The newest of a backlog is this turn's send; the time's own waits for the next.
    add(held.what != BridgeSend::What::nothing ? held : policy_.tick(now, freshness_.draining()), Bridged::no_datagram,
        out);
}

bool ReceiveStep::forward(const Received& datagram, std::size_t index, Clock::time_point now, PassOut& out)
{
    // An empty problem text means telemetry, and is what makes the fixed-size copy further down
    // valid.
    const bool telemetry = rig_wire::datagram_problem(datagram.bytes, datagram.size).empty();
    // Only a plain relay can send a datagram round a loop of relays.
    const bool looped = relaying_ && telemetry && loop_guard_.came_back(datagram.bytes, datagram.size, datagram.sender);
    if (looped) {
        if (came_back_++ == 0)
            out.notes.push_back("a relayed datagram came back from " + host_os::endpoint_text(datagram.sender) +
                                ": a relay sends to this monitor what it got from it, so datagrams that come back "
                                "are dropped");
        // Leaves before the freshness meter and the policy see it, and false keeps it out of
        // out.taken and the take limit.
        return false;
    }
    // Other datagrams are neither relayed nor bridged, yet the monitor still takes them and they
    // count towards the limit.
    if (!telemetry) return true;
    tarn::TelemetryPacket packet{};
    std::memcpy(&packet, datagram.bytes, sizeof packet);
    const Freshness::Judged judged = freshness_.judge(datagram.waited_seconds, now);
    if (relaying_) {
        const Freshness::Verdict verdict = judged.verdict;
        if (verdict == Freshness::Verdict::fresh) out.relayed.push_back(packet);
        // hold() runs only for a drained packet, and its true result counts one datagram as left
        // out, just as an old verdict does.
        if (verdict == Freshness::Verdict::old ||
            (verdict == Freshness::Verdict::drained && relay_held_.hold(packet, judged.old_from)))
            relay_left_out(out);
    }
    if (bridging_) add(policy_.arrive(datagram.sender, packet, now, judged), index, out);
    return true;
}

void ReceiveStep::pass(const Received* batch, std::size_t count, Clock::time_point now, bool owner_parked, PassOut& out)
{
    out.clear();
    if (bridging_) follow_owner(owner_parked, now, out);
    freshness_.passed(now);
    // The limit is tested before each datagram, not once a batch: with a limit of 10, 8 taken and
    // 4 in the batch, the first two are taken and the rest are not even relayed, provided none
    // came back.
    for (std::size_t i = 0; i < count && !took_all(); ++i) {
        if (forward(batch[i], i, now, out)) {
            ++taken_;
            out.taken.push_back(i);
        }
        bridge_turn(false, now, out);
    }
    if (count == 0) bridge_turn(true, now, out);
    if (telling_)
        for (std::string& note : policy_.take_notes()) out.notes.push_back(std::move(note));
}

void ReceiveStep::stop(Clock::time_point now, PassOut& out)
{
    out.clear();
    // Passing true says nothing waits any more, which can end a drain that was still open. The
    // held packet is released before the policy parks the rig.
    if (freshness_.drain_ends(true, now) && relaying_) release_held(now, out);
    if (!bridging_) return;
    add(policy_.stop(now), Bridged::no_datagram, out);
    if (telling_)
        for (std::string& note : policy_.take_notes()) out.notes.push_back(std::move(note));
}

}  // namespace rig_tools
