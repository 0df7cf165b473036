/*
 * Turns telemetry datagrams, the passing of time and the owner's commands into what the rig gets
 * next: a motion, a rest form or nothing. Datagrams that pass the checks in arrive(), the one held
 * through a drain, a silence and the commands all become events for on(), which moves the state by
 * the table, then queues the note, sees to the held datagram and builds the send, in that order.
 * The motion track advances only when a motion is sent, and any rest form clears it. A returned
 * send has already used its stamps.
 */
#include "bridge_policy.h"

#include <optional>

namespace rig_tools {

BridgePolicy::BridgePolicy(float full_scale_g, std::uint32_t game_address, bool craft_attitude)
    : full_scale_g_(full_scale_g), craft_attitude_(craft_attitude), senders_(game_address)
{
}

// The senders' notes come before the policy's own, whichever arose first, and clearing the list
// hands each one out only once.
std::vector<std::string> BridgePolicy::take_notes()
{
    std::vector<std::string> taken;
    senders_.take_notes(taken);
    for (std::string& note : notes_) taken.push_back(std::move(note));
    notes_.clear();
    return taken;
}

// The motion track is told of the gap every time, but the note is queued once until a silence
// clears old_noted_, so a long backlog gives one line.
void BridgePolicy::left_out_old()
{
    motion_.skip();
    if (!old_noted_)
        notes_.push_back("motion older than " + seconds_text(Freshness::limit) +
                         " was left out of the bridge (the monitor or the network was held up); it is still recorded");
    old_noted_ = true;
}

BridgeSend BridgePolicy::rest(int copies, Clock::time_point now)
{
    BridgeSend send;
    send.what = BridgeSend::What::rest;
    send.copies = copies;
    // The clock is given the number of copies because each goes out a millisecond newer than the
    // last, and the next send must be newer than all of them.
    send.frame.stamp = stamps_.next(now, copies);
    send.frame.full_scale_g = full_scale_g_;
    // The heading starts afresh within +-pi, also for a sender followed again.
    motion_.reset();
    rig_motion_.reset();
    // With no sender on record neither test in follow() can match, so a change of sender after a
    // rest starts from a fresh motion.
    rig_sender_.reset();
    return send;
}

BridgeSend BridgePolicy::send(const tarn::TelemetryPacket& packet, Clock::time_point now)
{
    BridgeSend send;
    // Any value other than exactly flags_active counts as not driving.
    if (packet.flags != tarn::flags_active) {  // the game is not driving
        send = rest(1, now);
        send.packet = packet;
        return send;
    }
    send.what = BridgeSend::What::motion;
    send.frame.stamp = stamps_.next(now);
    send.frame.full_scale_g = full_scale_g_;
    send.frame.craft_attitude = craft_attitude_;
    send.frame.motion = motion_.next(packet);
    send.packet = packet;
    rig_sender_ = senders_.followed();
    return send;
}

// Say the rig last had A's motion and B is now followed: A's track is saved and B starts afresh.
// If the switch is taken back before B reached the rig, A's track is restored. Had B been sent,
// rig_sender_ would be B, and A would start afresh.
void BridgePolicy::follow(host_os::Endpoint before, host_os::Endpoint sender)
{
    if (rig_sender_ == before) rig_motion_ = motion_;
    if (rig_sender_ == sender)
        motion_ = rig_motion_;
    else
        motion_.reset();
}

BridgeSend BridgePolicy::on(RigEvent event, Clock::time_point now, const tarn::TelemetryPacket* packet,
                            Clock::time_point old_from)
{
    const RigRule rule = rig_rule(state_, event);
    state_ = rule.next;
    tell(rule.told);
    switch (rule.held) {
        case Held::kept:
            break;
        case Held::it:  // only a datagram's rows hold it
            if (packet != nullptr && held_.hold(*packet, old_from)) left_out_old();
            break;
        case Held::dropped:
            held_.drop();
            break;
    }
    switch (rule.to_rig) {
        case ToRig::nothing:
            return {};
        case ToRig::it:  // only a datagram's rows send it
            return packet != nullptr ? send(*packet, now) : BridgeSend{};
        case ToRig::rest_form_three_times:
            // The first repeat is due a full interval after these copies, not on the next tick.
            next_rest_ = now + rest_repeat;
            return rest(rest_copies, now);
    }
    return {};
}

void BridgePolicy::tell(Told told)
{
    switch (told) {
        case Told::nothing:
            return;
        case Told::owner_parked:
            notes_.push_back(
                "the owner parked the rig from the live view: the rig software is told that the game is not driving "
                "until the owner lets it move again; the monitor goes on counting and recording");
            return;
        case Told::silence:
            notes_.push_back("no telemetry for " + seconds_text(rest_time) +
                             ": the rig software was told that the game is not driving, so the rig parks");
            old_noted_ = false;  // motion after the silence is a stretch of its own
            return;
        case Told::back:
            notes_.push_back("telemetry is back: the rig software receives it again");
            return;
        case Told::owner_let_go:
            notes_.push_back("the owner let the rig move again from the live view");
            return;
    }
}

BridgeSend BridgePolicy::repeat_rest(Clock::time_point now)
{
    if (now < next_rest_) return {};
    // Counted from now rather than from the time it was due, so a late pass sends one repeat and
    // no burst to catch up.
    next_rest_ = now + rest_repeat;
    return rest(1, now);
}

BridgeSend BridgePolicy::arrive(host_os::Endpoint sender, const tarn::TelemetryPacket& packet, Clock::time_point now,
                                const Freshness::Judged& judged)
{
    const Freshness::Verdict verdict = judged.verdict;
    // A repeat, or an old datagram, tells nothing of who sends now.
    if (in_order_.overtaken(sender, packet.sequence)) return {};
    if (verdict == Freshness::Verdict::old) {
        left_out_old();
        return {};
    }
    const bool drained = verdict == Freshness::Verdict::drained;
    // What waited through a hold-up can hold the followed sender's datagrams
    // behind another's that seemed to come after a silence.
    const host_os::Endpoint before = senders_.followed();
    // The followed sender was read above because take_back() and choose() can both change it, and
    // follow() needs the earlier one to save its motion.
    if (drained && senders_.take_back(sender)) {
        follow(before, sender);
        held_.drop();  // the other sender's, never sent
    }
    const SenderChoice::Choice choice = senders_.choose(sender, now);
    if (choice == SenderChoice::Choice::other) return {};
    if (choice == SenderChoice::Choice::new_one) follow(before, sender);
    if (!drained) senders_.keep_switch();
    // Old, repeated and other senders' datagrams have returned by now, so they do not put off the
    // silence that tick() measures.
    senders_.heard(now);
    return on(drained ? RigEvent::drained_datagram : RigEvent::datagram, now, &packet, judged.old_from);
}

BridgeSend BridgePolicy::drained(Clock::time_point now)
{
    senders_.keep_switch();
    const NewestHeld::Taken held = held_.take(now);
    if (held.old) left_out_old();
    // It passes through the table in the state of this moment, so a parking during the drain still
    // counts.
    return held.packet ? on(RigEvent::datagram, now, &*held.packet) : BridgeSend{};
}

BridgeSend BridgePolicy::tick(Clock::time_point now, bool draining)
{
    const StateRule rule = state_rule(state_);
    // While what waited is drained, the sender may yet prove to be alive.
    const bool following = senders_.following() && !draining;
    const auto applies = [following](When when) {
        return when == When::always || (when == When::while_following && following);
    };
    // Silence is tested first and returns, so no repeat goes out in the same pass. During a drain,
    // rules marked while_following are off, but those marked always still apply.
    if (applies(rule.silence_judged) && now - senders_.last_heard() >= rest_time) return on(RigEvent::silence, now);
    if (applies(rule.rest_repeats)) return repeat_rest(now);
    return {};
}

BridgeSend BridgePolicy::hold_parked(bool parked, Clock::time_point now)
{
    return on(parked ? RigEvent::owner_parks : RigEvent::owner_lets_go, now);
}

BridgeSend BridgePolicy::stop(Clock::time_point now)
{
    return on(RigEvent::stop, now);
}

}  // namespace rig_tools
