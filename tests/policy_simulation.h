// The bridge's policy driven through one random schedule on a simulated
// clock, its rules checked after every step. Senders start, stop and restart
// on new ports, their clocks drift, pause and jump, their datagrams are
// repeated and reordered, the monitor is held up, a relay sends copies back,
// and the craft loops, rolls and spins. After every pass of the simulated
// receive loop:
//
// - no motion that waited here longer than the limit reaches the rig (where
//   the system stamps arrivals), or at most the newest of a backlog (where it
//   does not);
// - every fresh datagram of the only sender heard is bridged at once;
// - motion comes from one sender until that one was silent for the rest time,
//   no datagram twice, and never a copy that came back through a relay;
// - the rest form follows a silence on time;
// - stamps, as the unsigned 32-bit milliseconds receivers read, are newer
//   each time;
// - no angle moves further than the craft turned;
// - while the owner holds the rig parked, no motion: the rest form at once,
//   then every repeat time; once let go, motion from the next fresh datagram;
// - whatever reaches the rig is what the table of the rig's states gives
//   for the state it is in, followed here from what reached the rig and
//   from the events the schedule itself makes (the owner's button, the
//   stop): motion only in a state that passes a datagram on, the rest form
//   three times only for a silence while moving, a lone rest form only in a
//   state that repeats it.
//
// `Random` gives `below(n)`, a number under n (0 once it has run out), and
// `exhausted()`. The same schedule runs in the unit suite (from a seeded
// generator) and in the bridge's fuzz target (from its input).
#pragma once

#include "bridge_policy.h"
#include "car_angles.h"
#include "loop_guard.h"
#include "rig_states.h"
#include "support.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace policy_simulation {

using rig_tools::BridgePolicy;
using rig_tools::BridgeSend;
using rig_tools::Clock;
using Micros = std::chrono::microseconds;

// A rotation as a unit quaternion (w, x, y, z), in rig space: x right, y up,
// z forward.
struct Rotation {
    double w = 1, x = 0, y = 0, z = 0;
};

inline Rotation times(const Rotation& a, const Rotation& b)
{
    return {a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z, a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y,
            a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x, a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w};
}

inline Rotation about(double x, double y, double z, double angle)
{
    const double length = std::sqrt(x * x + y * y + z * z);
    const double s = std::sin(angle / 2) / length;
    return {std::cos(angle / 2), x * s, y * s, z * s};
}

// The angle between two orientations.
inline double angle_between(const Rotation& a, const Rotation& b)
{
    const double dot = std::fabs(a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z);
    return 2 * std::acos(std::min(dot, 1.0));
}

inline std::array<double, 3> turned(const Rotation& q, double x, double y, double z)
{
    const Rotation v = times(times(q, {0, x, y, z}), {q.w, -q.x, -q.y, -q.z});
    return {v.x, v.y, v.z};
}

// The angles as the library sends them: yaw of the nose about y (+pi/2
// facing +x), pitch nose up, roll to the right, right wing down.
struct Angles {
    float yaw, pitch, roll;
};

inline Angles angles_of(const Rotation& q)
{
    const auto forward = turned(q, 0, 0, 1), right = turned(q, 1, 0, 0), up = turned(q, 0, 1, 0);
    return {static_cast<float>(std::atan2(forward[0], forward[2])),
            static_cast<float>(std::asin(std::clamp(forward[1], -1.0, 1.0))),
            static_cast<float>(std::atan2(-right[1], up[1]))};
}

// The orientation that angles as sent stand for: yaw about y, then pitch
// about the right axis, then roll about the nose.
inline Rotation rotation_of(float yaw, float pitch, float roll)
{
    return times(times(about(0, 1, 0, yaw), about(1, 0, 0, -static_cast<double>(pitch))),
                 about(0, 0, 1, -static_cast<double>(roll)));
}

struct Datagram {
    host_os::Endpoint sender;
    tarn::TelemetryPacket packet;
    Rotation orientation;
    std::int64_t arrived_us = 0;  // when it reached this machine
    bool copy = false;            // came back through a relay
};

template <typename Random>
class Simulation {
public:
    static constexpr std::int64_t limit_us = 500000;
    static constexpr std::int64_t pass_us = 20000;  // the receive loop's wait

    explicit Simulation(Random& random) : random_(random)
    {
        stamps_by_system_ = random_.below(2) == 0;
        relaying_ = random_.below(2) == 0;
        start_sender();
        advance(0);  // the loop's first pass
    }

    // Runs the schedule; "" when every rule held, else the first broken one.
    std::string run(int steps)
    {
        for (int step = 0; step < steps && failure_.empty() && !random_.exhausted(); ++step) act();
        if (failure_.empty()) {
            advance(2 * limit_us);
            const BridgeSend stopped = policy_.stop(at(now_us_));
            follow_table(stopped, rig_tools::RigEvent::stop);
            check(stopped);
        }
        return failure_;
    }

private:
    struct Sender {
        host_os::Endpoint endpoint;
        std::uint32_t sequence = 0;
        double clock = 0;  // the sender's own time, which nothing should believe
        Rotation orientation;
        bool live = true;
        Datagram last;
        bool sent = false;
    };

    static Clock::time_point at(std::int64_t us) { return Clock::time_point(Micros(us)); }

    void fail(const std::string& why)
    {
        if (failure_.empty()) failure_ = why + " at " + std::to_string(now_us_) + " us";
    }

    void start_sender()
    {
        if (senders_.size() >= 6) return;
        Sender sender;
        sender.endpoint = {0x7F000001, static_cast<std::uint16_t>(40000 + senders_.size())};
        sender.sequence = random_.below(4) == 0 ? 0xFFFFFFF0u : random_.below(1000);
        sender.clock = random_.below(4) == 0 ? 4294967.0 - random_.below(10) : random_.below(100000) / 10.0;
        sender.orientation = about(0, 1, 0, random_.below(628) / 100.0);
        senders_.push_back(sender);
    }

    Sender* live_sender()
    {
        std::vector<Sender*> live;
        for (Sender& sender : senders_)
            if (sender.live) live.push_back(&sender);
        return live.empty() ? nullptr : live[random_.below(static_cast<std::uint32_t>(live.size()))];
    }

    // The craft turns: mostly a little, sometimes a spin of up to half a
    // turn about the vertical, or through a loop or a roll.
    void fly(Sender& sender, tarn::TelemetryPacket& packet)
    {
        const Rotation before = sender.orientation;
        double yaw_turn = 0;
        switch (random_.below(6)) {
            case 0:  // a spin
                yaw_turn = (static_cast<double>(random_.below(179)) + 1) * std::numbers::pi / 180 *
                           (random_.below(2) == 0 ? 1 : -1);
                sender.orientation = times(about(0, 1, 0, yaw_turn), sender.orientation);
                break;
            case 1:  // over the top: about the craft's own right axis
                sender.orientation = times(sender.orientation, about(1, 0, 0, -0.2));
                break;
            case 2:  // a roll about its nose
                sender.orientation = times(sender.orientation, about(0, 0, 1, 0.3));
                break;
            default: {
                const double x = random_.below(201) - 100.0, y = random_.below(201) - 100.0,
                             z = random_.below(201) - 100.0;
                if (x != 0 || y != 0 || z != 0)
                    sender.orientation = times(sender.orientation, about(x, y, z, random_.below(100) / 500.0));
            }
        }
        const Angles angles = angles_of(sender.orientation);
        packet.yaw = angles.yaw;
        packet.pitch = angles.pitch;
        packet.roll = angles.roll;
        // The library's rate: the turn of the heading, its direction as the craft turned.
        const double heading_turn =
            std::remainder(static_cast<double>(angles.yaw) - angles_of(before).yaw, 2 * std::numbers::pi);
        packet.yaw_rate = static_cast<float>((yaw_turn != 0 ? yaw_turn : heading_turn) * 60);
    }

    Datagram next_datagram(Sender& sender)
    {
        Datagram d;
        d.sender = sender.endpoint;
        const std::uint16_t flags = random_.below(10) == 0 ? tarn::flags_inactive : tarn::flags_active;
        d.packet = test_support::telemetry(sender.sequence++, 0, flags);
        tarn::TelemetryPacket& p = d.packet;
        // Senders that start and fly alike would send the same bytes, and
        // then which one a datagram came from could not be told: the spare
        // word, which the bridge does not read, tells them apart.
        p.spare_word = sender.endpoint.port;
        // A clock that drifts, stands still or jumps either way.
        switch (random_.below(8)) {
            case 0:
                sender.clock += 0.0;
                break;
            case 1:
                sender.clock += (static_cast<double>(random_.below(2000)) - 1000.0) / 10.0;
                break;
            default:
                sender.clock += (10 + random_.below(20)) / 1000.0;
        }
        p.time = sender.clock;
        fly(sender, p);
        d.orientation = sender.orientation;
        d.arrived_us = now_us_;
        sender.last = d;
        sender.sent = true;
        return d;
    }

    void deliver(const Datagram& d)
    {
        socket_.push_back(d);
        socket_.back().arrived_us = now_us_;
        if (!held_up()) next_pass_us_ = std::min(next_pass_us_, now_us_);
    }

    bool held_up() const { return now_us_ < held_until_us_; }

    void act()
    {
        const std::uint32_t choice = random_.below(100);
        Sender* sender = live_sender();
        if (choice < 55) {
            if (sender != nullptr) deliver(next_datagram(*sender));
        } else if (choice < 60) {
            if (sender != nullptr && sender->sent) deliver(sender->last);  // repeated on the way
        } else if (choice < 63) {
            if (sender != nullptr) {  // two overtake each other
                const Datagram first = next_datagram(*sender);
                deliver(next_datagram(*sender));
                deliver(first);
            }
        } else if (choice < 66) {
            start_sender();
        } else if (choice < 68) {
            if (sender != nullptr) sender->live = false;
        } else if (choice < 71) {
            if (relaying_ && !relayed_.empty()) {  // a copy comes back from another relay
                Datagram copy = relayed_[random_.below(static_cast<std::uint32_t>(relayed_.size()))];
                copy.sender = relay_;
                copy.copy = true;
                deliver(copy);
            }
        } else if (choice < 74) {
            // The monitor is held up (stopped, or starved of the processor).
            held_until_us_ = std::max(held_until_us_, now_us_ + 300000 + random_.below(2700) * 1000);
        } else if (choice < 76) {
            owner_wants_parked_ = !owner_wants_parked_;  // the live view's button
        } else if (choice < 94) {
            advance(random_.below(20) * 1000 + random_.below(1000));
        } else {
            advance(100000 + random_.below(1500) * 1000);  // a pause
        }
        if (!held_up()) advance(0);
    }

    // Simulated time moves on to `now + us`, the monitor's loop passing as
    // it would whenever it is not held up.
    void advance(std::int64_t us)
    {
        const std::int64_t end = now_us_ + us;
        while (failure_.empty()) {
            const std::int64_t next = std::max(next_pass_us_, held_until_us_);
            if (next > end) break;
            now_us_ = next;
            pass();
        }
        now_us_ = std::max(now_us_, end);
    }

    // One pass of the receive loop: one datagram taken if any waits.
    void pass()
    {
        const bool held_before = last_pass_us_ >= 0 && now_us_ - last_pass_us_ > limit_us;
        if (held_before) held_since_motion_ = held_since_rest_ = true, old_since_fresh_ = false, recovering_ = true;
        last_pass_us_ = now_us_;
        follow_owner();
        const bool arrived = !socket_.empty();
        if (arrived) {
            const Datagram d = socket_.front();
            socket_.pop_front();
            const double waited = stamps_by_system_ ? static_cast<double>(now_us_ - d.arrived_us) / 1e6 : -1;
            if (relaying_ &&
                guard_.came_back(reinterpret_cast<const std::uint8_t*>(&d.packet), sizeof d.packet, d.sender)) {
                if (!d.copy) fail("a sender's own datagram taken for a copy");
            } else {
                take(d, waited);
            }
        }
        if (!arrived) recovering_ = false;  // the backlog is drained
        const BridgeSend ticked = policy_.tick(at(now_us_), !arrived);
        follow_table(ticked);
        check(ticked);
        if (!policy_.draining()) switched_from_.reset();  // what waited is drained: the switch holds
        check_rest_on_time();
        // A draining loop asks again at once; an idle one waits for a datagram.
        next_pass_us_ = now_us_ + (policy_.draining() || !socket_.empty() ? 1 : pass_us);
    }

    void take(const Datagram& d, double waited)
    {
        if (d.copy) fail("a copy that came back through a relay was taken as new");
        if (relaying_) relayed_.push_back(d);
        if (relayed_.size() > 64) relayed_.erase(relayed_.begin());
        // What the rules promise of this one, worked out from the schedule alone.
        std::uint32_t& newest = newest_by_port_[d.sender.port];
        const bool in_order = !seen_port_[d.sender.port] || static_cast<std::int32_t>(d.packet.sequence - newest) > 0;
        seen_port_[d.sender.port] = true;
        if (in_order) newest = d.packet.sequence;
        if (waited > 0.5) recovering_ = true;
        const bool fresh = waited <= 0.5 && !recovering_;
        bool alone = true;
        for (const auto& [port, heard_us] : heard_us_)
            if (port != d.sender.port && now_us_ - heard_us < limit_us) alone = false;
        if (waited <= 0.5) {
            // Another sender may be followed from now on if the one that
            // moved the rig last was silent long enough.
            const auto last = heard_us_.find(bridged_port_);
            if (in_order && (last == heard_us_.end() || now_us_ - last->second >= limit_us))
                may_follow_[d.sender.port] = true;
            if (in_order) heard_us_[d.sender.port] = now_us_;
        }
        if (waited <= 0.5 && in_order) follow(d.sender.port);
        taken_.insert({d.packet.sequence, d});

        const BridgeSend send = policy_.arrive(d.sender, d.packet, at(now_us_), waited);
        follow_table(send);
        check(send);
        if (fresh && in_order && alone && !owner_parked_ && send.what == BridgeSend::What::nothing)
            fail("a fresh datagram of the only sender was left out (sequence " + std::to_string(d.packet.sequence) +
                 ")");
    }

    // Whom the policy follows, worked out from the schedule: the first
    // sender, then whichever sends once that one was silent for the rest
    // time. In the drain of what waited through a hold-up, a datagram of the
    // sender followed before a switch shows that it never fell silent: it is
    // followed again. Parked by the owner, the policy goes on choosing as if
    // it bridged: the sender it follows then may move the rig once it is let
    // go, and so may the one that a switch made then is taken back to.
    void follow(std::uint16_t port)
    {
        bool as_if_bridged = owner_parked_;
        if (switched_from_ == port) {
            as_if_bridged = as_if_bridged || switched_while_parked_;
            switched_from_.reset();
            followed_ = port;
        } else if (!followed_ || (port != *followed_ && now_us_ - heard_us_.at(*followed_) >= limit_us)) {
            if (followed_) switched_from_ = *followed_, switched_while_parked_ = owner_parked_;
            followed_ = port;
        }
        if (as_if_bridged && followed_ == port) {
            bridged_any_ = true;
            bridged_port_ = port;
            may_follow_.clear();
        }
    }

    // The rig's state by the table: `driven` for an event the schedule made,
    // else what the receive loop sent says which event it was.
    void follow_table(const BridgeSend& send, std::optional<rig_tools::RigEvent> driven = std::nullopt)
    {
        using rig_tools::RigEvent;
        using rig_tools::ToRig;
        const bool from_datagram = send.packet.magic == tarn::packet_magic;
        const bool three_rests =
            send.what == BridgeSend::What::rest && !from_datagram && send.copies == BridgePolicy::rest_copies;
        const bool lone_rest = send.what == BridgeSend::What::rest && !from_datagram && send.copies == 1;
        if (driven) {
            const rig_tools::RigRule rule = rig_tools::rig_rule(rig_state_, *driven);
            const bool as_the_table_says =
                rule.to_rig == ToRig::rest_form_three_times ? three_rests : send.what == BridgeSend::What::nothing;
            if (!as_the_table_says) fail("not what the table sends for the schedule's own event");
            rig_state_ = rule.next;
            return;
        }
        if (send.what == BridgeSend::What::nothing) return;
        if (from_datagram) {
            const rig_tools::RigRule rule = rig_tools::rig_rule(rig_state_, RigEvent::datagram);
            if (rule.to_rig != ToRig::it) fail("a datagram passed on in a state that passes none on");
            rig_state_ = rule.next;
        } else if (three_rests) {
            const rig_tools::RigRule rule = rig_tools::rig_rule(rig_state_, RigEvent::silence);
            if (rule.to_rig != ToRig::rest_form_three_times) fail("the rest form three times but for a silence");
            rig_state_ = rule.next;
        } else if (!lone_rest || rig_tools::rest_repeat_in(rig_state_) == rig_tools::RestRepeat::never) {
            fail("a rest form in a state that repeats none");
        }
    }

    void check(const BridgeSend& send)
    {
        if (send.what == BridgeSend::What::nothing) return;
        // Stamps as receivers read them: unsigned 32-bit milliseconds.
        if (stamped_ && static_cast<std::int32_t>(send.frame.stamp - last_stamp_) <= 0)
            fail("a stamp no newer than the one before");
        stamped_ = true;
        last_stamp_ = send.frame.stamp + static_cast<std::uint32_t>(send.copies > 1 ? send.copies - 1 : 0);
        const bool motion = send.what == BridgeSend::What::motion;
        if (motion && owner_parked_) fail("motion while the owner holds the rig parked");
        if (!motion) resting_ = true, last_rest_us_ = now_us_, held_since_rest_ = false;
        if (send.packet.magic != tarn::packet_magic) {
            if (motion) fail("motion from no datagram");
            return;  // a rest form for a silence or the stop
        }
        // Which datagram it came from: the one taken now, or the newest of a backlog.
        const tarn::TelemetryPacket& packet = send.packet;
        const Datagram* from = nullptr;
        for (auto [it, end] = taken_.equal_range(packet.sequence); it != end; ++it)
            if (std::memcmp(&it->second.packet, &packet, sizeof packet) == 0) from = &it->second;
        if (from == nullptr) return fail("sent from no datagram the monitor took");
        const std::string key = std::to_string(from->sender.port) + "/" + std::to_string(packet.sequence);
        if (!bridged_.insert({key, true}).second) fail("a datagram bridged twice: " + key);
        if (from->copy) fail("a copy from another relay bridged");
        // Taking what waits costs a moment, as a drain does: a millisecond of slack.
        const std::int64_t waited_us = now_us_ - from->arrived_us;
        if (waited_us > limit_us + 1000) {
            if (stamps_by_system_) fail("a datagram that waited " + std::to_string(waited_us) + " us bridged");
            if (old_since_fresh_) fail("two datagrams of a backlog bridged");
            old_since_fresh_ = true;
        } else {
            old_since_fresh_ = false;
        }
        // One sender at a time: another only once the last was silent.
        if (bridged_any_ && from->sender.port != bridged_port_ && !may_follow_[from->sender.port])
            fail("two senders mixed");
        may_follow_.clear();
        bridged_any_ = true;
        bridged_port_ = from->sender.port;
        if (!motion) return;
        // No angle moves further than the craft turned since the last motion.
        if (motion_sent_ && !resting_ && from->sender.port == motion_port_) {
            const double turn = angle_between(rotation_of(packet.yaw, packet.pitch, packet.roll), last_orientation_);
            const rig_tools::Attitude& a = send.frame.motion.attitude;
            // A car's pitch and roll may ease by a frame's ease besides (four ticks at most).
            const double slack = 1e-4 + 1e-6 * std::fabs(a.yaw), ease = rig_tools::CarAngles::ease_per_second * 4 / 60;
            if (std::fabs(a.yaw - last_attitude_.yaw) > turn + slack)
                fail("the heading moved further than the craft turned (" + std::to_string(turn) + " rad)");
            if (std::fabs(a.pitch - last_attitude_.pitch) > turn + ease + slack ||
                std::fabs(a.roll - last_attitude_.roll) > turn + ease + slack)
                fail("pitch or roll moved further than the craft turned (" + std::to_string(turn) + " rad), " +
                     std::to_string(a.pitch - last_attitude_.pitch) + " " +
                     std::to_string(a.roll - last_attitude_.roll));
        }
        if (std::fabs(send.frame.motion.attitude.pitch) > 1.5708f ||
            std::fabs(send.frame.motion.attitude.roll) > 1.5708f)
            fail("pitch or roll beyond a quarter turn");
        motion_sent_ = true;
        motion_port_ = from->sender.port;
        resting_ = false;
        last_motion_us_ = now_us_;
        held_since_motion_ = false;
        last_orientation_ = rotation_of(packet.yaw, packet.pitch, packet.roll);
        last_attitude_ = send.frame.motion.attitude;
    }

    // As the forwarder does before every datagram: the owner's choice
    // reaches the policy, and parking sends the rest form at once.
    void follow_owner()
    {
        if (owner_wants_parked_ == owner_parked_) return;
        owner_parked_ = owner_wants_parked_;
        const BridgeSend send = policy_.hold_parked(owner_parked_, at(now_us_));
        follow_table(send, owner_parked_ ? rig_tools::RigEvent::owner_parks : rig_tools::RigEvent::owner_lets_go);
        if (owner_parked_ && (send.what != BridgeSend::What::rest || send.copies != BridgePolicy::rest_copies))
            fail("parking sent no rest form at once");
        if (!owner_parked_ && send.what != BridgeSend::What::nothing) fail("letting the rig move sent something");
        check(send);
    }

    // The rest form on time: motion, then silence, gives a rest form within
    // the rest time and a pass, unless the monitor itself was held up; parked
    // by the owner, one every repeat time.
    void check_rest_on_time()
    {
        if (owner_parked_ && !held_since_rest_ &&
            now_us_ - last_rest_us_ >
                std::chrono::duration_cast<Micros>(BridgePolicy::rest_repeat).count() + 2 * pass_us + 1000)
            fail("no rest form while the owner holds the rig parked");
        if (motion_sent_ && !resting_ && !held_since_motion_ &&
            now_us_ - last_motion_us_ > limit_us + 2 * pass_us + 50000)
            fail("no rest form after a silence");
    }

    Random& random_;
    rig_tools::BridgePolicy policy_;
    rig_tools::LoopGuard guard_;
    bool stamps_by_system_ = false;
    bool relaying_ = false;
    host_os::Endpoint relay_{0x7F000001, 9999};
    std::vector<Sender> senders_;
    std::deque<Datagram> socket_;
    std::vector<Datagram> relayed_;
    std::int64_t now_us_ = 1000000;
    std::int64_t next_pass_us_ = 1000000;
    std::int64_t last_pass_us_ = -1;
    std::int64_t held_until_us_ = 0;
    std::string failure_;

    std::map<std::uint16_t, std::uint32_t> newest_by_port_;
    std::map<std::uint16_t, bool> seen_port_;
    std::map<std::uint16_t, std::int64_t> heard_us_;
    std::map<std::uint16_t, bool> may_follow_;  // since the last motion
    std::optional<std::uint16_t> followed_;
    std::optional<std::uint16_t> switched_from_;  // until what waited through a hold-up is drained
    bool switched_while_parked_ = false;
    std::map<std::string, bool> bridged_;
    std::multimap<std::uint32_t, Datagram> taken_;
    bool recovering_ = false;
    bool stamped_ = false;
    std::uint32_t last_stamp_ = 0;
    bool resting_ = true;
    bool motion_sent_ = false;
    std::uint16_t motion_port_ = 0;
    bool bridged_any_ = false;
    std::uint16_t bridged_port_ = 0;  // the sender of the last datagram bridged
    std::int64_t last_motion_us_ = 0;
    bool held_since_motion_ = false;
    bool old_since_fresh_ = false;
    bool owner_wants_parked_ = false, owner_parked_ = false;
    std::int64_t last_rest_us_ = 0;
    bool held_since_rest_ = false;
    Rotation last_orientation_;
    rig_tools::Attitude last_attitude_;
    rig_tools::RigState rig_state_ = rig_tools::RigState::parked;
};

}  // namespace policy_simulation
