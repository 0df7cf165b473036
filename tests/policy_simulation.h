// What the monitor's receive step sends, driven through one random schedule
// on a simulated clock and judged only by what docs/bridge-policy.md
// promises the owner. Senders start, stop and restart on new ports, their
// clocks drift, pause and jump, their datagrams are repeated and reordered,
// the monitor is held up, a relay sends copies back, the owner parks and
// lets go, and the craft loops, rolls and spins. After every pass:
//
// - nothing that waited here longer than the age limit reaches the rig or a
//   plain target (where the system stamps arrivals), and of a backlog at
//   most its newest (where it does not); the newest of a backlog does go on;
// - every fresh datagram of the only sender heard is bridged at once;
// - the rig's motion switches to another sender only after the one before
//   was silent for the rest time (as its datagrams reached this machine),
//   no datagram is bridged twice, and no copy that came back through a
//   relay is taken;
// - the rest form follows a silence on time, three times at once and then
//   every repeat time until motion comes back; three at once only for a
//   silence, the owner's park or the stop; none alone while the rig moves;
// - while the owner holds the rig parked, only rest forms: three at once,
//   then one every repeat time; once let go, motion from the next datagram;
// - stamps, as the unsigned 32-bit milliseconds receivers read, are newer
//   each time; no angle moves further than the craft turned;
// - every datagram handed to the plain relay is relayed or counted as left
//   out, never both;
// - the owner is told: a silence, telemetry back, the park and the let-go,
//   the sender followed, old motion left out once a stretch, old telemetry
//   left out of the relay, copies that came back.
//
// `Random` gives `below(n)`, a number under n (0 once it has run out), and
// `exhausted()`. The same schedule runs in the unit suite (from a seeded
// generator) and in the policy's fuzz target (from its input).
#pragma once

#include "bridge/bridge_policy.h"
#include "bridge/car_angles.h"
#include "relay/receive_step.h"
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
#include <set>
#include <string>
#include <vector>

namespace policy_simulation {

using rig_tools::BridgePolicy;
using rig_tools::BridgeSend;
using rig_tools::Clock;
using rig_tools::PassOut;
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
    static constexpr std::int64_t repeat_us = std::chrono::duration_cast<Micros>(BridgePolicy::rest_repeat).count();

    explicit Simulation(Random& random) : random_(random)
    {
        stamps_by_system_ = random_.below(2) == 0;
        relaying_ = random_.below(2) == 0;
        step_.emplace(BridgePolicy(), relaying_, rig_tools::Bridging::targets);
        start_sender();
        advance(0);  // the loop's first pass
    }

    // Runs the schedule; "" when every promise held, else the first broken one.
    std::string run(int steps)
    {
        for (int step = 0; step < steps && failure_.empty() && !random_.exhausted(); ++step) act();
        if (failure_.empty()) {
            advance(2 * limit_us);
            step_->stop(at(now_us_), out_);
            owner_event_ = OwnerEvent::none;
            nothing_waited_ = true;
            judge(std::nullopt, Facts{}, true);
            check_counts();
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

    static std::string key_of(const Datagram& d)
    {
        return std::to_string(d.sender.port) + "/" + std::to_string(d.packet.sequence);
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
            // The monitor is held up (stopped, or starved of the processor);
            // held up already, it is held up again a moment into the drain
            // that follows.
            const std::int64_t length = 300000 + random_.below(2700) * 1000;
            if (held_up())
                held_again_ = {held_until_us_ + random_.below(4), length};
            else
                held_until_us_ = std::max(held_until_us_, now_us_ + length);
        } else if (choice < 76) {
            // The live view's button, pressed now, or a moment into the drain
            // after a hold-up.
            if (held_up())
                button_at_us_.push_back(held_until_us_ + random_.below(8));
            else
                owner_wants_parked_ = !owner_wants_parked_;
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

    // What the schedule alone says of a datagram taken now.
    struct Facts {
        bool in_order = false;  // newer than every one of its sender before
        bool fresh = false;     // neither waited too long nor in a backlog
        bool alone = false;     // no other sender heard within the rest time
        bool old = false;       // the system says it waited too long
    };

    Facts facts_of(const Datagram& d, double waited)
    {
        Facts f;
        std::uint32_t& newest = newest_by_port_[d.sender.port];
        f.in_order = !seen_port_[d.sender.port] || static_cast<std::int32_t>(d.packet.sequence - newest) > 0;
        seen_port_[d.sender.port] = true;
        if (f.in_order) newest = d.packet.sequence;
        f.old = waited > 0.5;
        if (f.old) recovering_ = true;
        f.fresh = !f.old && !recovering_;
        f.alone = true;
        for (const auto& [port, heard_us] : heard_us_)
            if (port != d.sender.port && now_us_ - heard_us < limit_us) f.alone = false;
        if (!f.old && f.in_order) {
            heard_us_[d.sender.port] = now_us_;
            heard_by_port_[d.sender.port].push_back({d.arrived_us, now_us_});
        }
        return f;
    }

    // One pass of the receive loop: one datagram taken if any waits, handed
    // to the step as the forwarder hands it what a receive gave.
    void pass()
    {
        for (auto at = button_at_us_.begin(); at != button_at_us_.end();)
            if (now_us_ >= *at)
                owner_wants_parked_ = !owner_wants_parked_, at = button_at_us_.erase(at);
            else
                ++at;
        const bool held_before = last_pass_us_ >= 0 && now_us_ - last_pass_us_ > limit_us;
        // The rest form cannot come on time while the loop is held up at all.
        if (last_pass_us_ >= 0 && now_us_ - last_pass_us_ > pass_us) held_since_motion_ = held_since_rest_ = true;
        if (held_before) {
            old_since_fresh_ = relay_old_since_fresh_ = false;
            recovering_ = true;
            last_hold_up_us_ = now_us_;
            hold_ups_us_.push_back(now_us_);
            // What was held through a drain and then held up again is left out as old.
            newest_pending_.reset();
            relay_pending_.reset();
        }
        last_pass_us_ = now_us_;
        const bool parks = owner_wants_parked_ && !owner_parked_, lets_go = !owner_wants_parked_ && owner_parked_;
        owner_parked_ = owner_wants_parked_;
        if (owner_parked_) newest_pending_.reset();
        std::optional<Datagram> d;
        if (!socket_.empty()) {
            d = socket_.front();
            socket_.pop_front();
        }
        const double waited = d && stamps_by_system_ ? static_cast<double>(now_us_ - d->arrived_us) / 1e6 : -1;
        const rig_tools::Received received{d ? reinterpret_cast<const std::uint8_t*>(&d->packet) : nullptr,
                                           d ? sizeof d->packet : 0, d ? d->sender : host_os::Endpoint{}, waited};
        step_->pass(&received, d ? 1 : 0, at(now_us_), owner_parked_, out_);
        nothing_waited_ = !d;
        Facts facts;
        if (d && out_.taken.empty()) {
            if (!d->copy) fail("a sender's own datagram taken for a copy");
            d.reset();
        } else if (d) {
            if (d->copy) fail("a copy that came back through a relay was taken as new");
            if (relaying_) relayed_.push_back(*d);
            if (relayed_.size() > 64) relayed_.erase(relayed_.begin());
            facts = facts_of(*d, waited);
            taken_.insert({d->packet.sequence, *d});
            if (owner_parked_) parked_when_taken_.insert(key_of(*d));
            taken_us_[key_of(*d)] = now_us_;
            arrived_us_[key_of(*d)] = d->arrived_us;
        }
        if (nothing_waited_) recovering_ = false;  // the backlog is drained
        owner_event_ = parks ? OwnerEvent::parks : lets_go ? OwnerEvent::lets_go : OwnerEvent::none;
        judge(d, facts, false);
        check_rest_on_time();
        // A draining loop asks again at once; an idle one waits for a datagram.
        next_pass_us_ = now_us_ + (step_->draining() || !socket_.empty() ? 1 : pass_us);
        if (held_again_ && now_us_ >= held_again_->first) {
            held_until_us_ = now_us_ + held_again_->second;
            held_again_.reset();
        }
    }

    enum class OwnerEvent { none, parks, lets_go };

    // Everything a pass (or the stop) sent and told, against the promises.
    void judge(const std::optional<Datagram>& d, const Facts& facts, bool stopping)
    {
        bool told_silence = false, told_back = false, told_parked = false, told_let_go = false;
        for (const std::string& note : out_.notes) {
            const auto starts = [&note](const std::string& words) { return note.rfind(words, 0) == 0; };
            told_silence = told_silence || starts("no telemetry for ");
            told_back = told_back || starts("telemetry is back: ");
            told_parked = told_parked || starts("the owner parked the rig from the live view: ");
            told_let_go = told_let_go || starts("the owner let the rig move again from the live view");
            if (starts("motion older than ")) {
                if (old_told_) fail("old motion told twice in one stretch");
                old_told_ = true;
            }
            if (starts("telemetry older than ")) ++relay_old_notes_;
            if (starts("a relayed datagram came back from ")) ++came_back_notes_;
            for (const char* follows : {"the bridge follows ", "the bridge now follows "})
                if (starts(follows)) told_follows_.push_back(note.substr(std::string(follows).size()));
        }
        if (owner_event_ == OwnerEvent::parks && !told_parked) fail("the owner's park was not told");
        if (owner_event_ != OwnerEvent::parks && told_parked) fail("a park told that the owner did not make");
        if (owner_event_ == OwnerEvent::lets_go && !told_let_go) fail("the owner's let-go was not told");
        if (owner_event_ != OwnerEvent::lets_go && told_let_go) fail("a let-go told that the owner did not make");
        if (owner_event_ == OwnerEvent::parks) after_silence_ = false, last_park_us_ = now_us_;
        if (owner_event_ == OwnerEvent::lets_go) rig_moving_ = false;

        bool parked_now = false, silence_rest = false, from_datagram_sent = false, this_one_sent = false;
        for (const rig_tools::Bridged& bridged : out_.bridged) {
            const BridgeSend& send = bridged.send;
            const bool from_datagram = send.packet.magic == tarn::packet_magic;
            const bool three =
                send.what == BridgeSend::What::rest && !from_datagram && send.copies == BridgePolicy::rest_copies;
            if (three) {
                if (owner_event_ == OwnerEvent::parks && !parked_now) {
                    parked_now = true;
                } else if (!stopping) {
                    if (!told_silence) fail("the rest form three times, but for no silence, park or stop");
                    // Silence counts from the last datagram of the followed sender taken.
                    if (rig_port_ && now_us_ - heard_us_[*rig_port_] < limit_us)
                        fail("a silence sooner than the rest time");
                    silence_rest = true;
                }
                rig_moving_ = false;
            } else if (send.what == BridgeSend::What::rest && !from_datagram && rig_moving_) {
                fail("a rest form alone while the rig moves");
            }
            if (from_datagram) {
                from_datagram_sent = true;
                this_one_sent = this_one_sent || bridged.from == 0;
            }
            check(send);
            if (send.what == BridgeSend::What::motion) rig_moving_ = true;
        }
        if (owner_event_ == OwnerEvent::parks && !parked_now) fail("parking sent no rest form at once");
        if (silence_rest != told_silence) fail("a silence told without its rest form, or the other way round");
        if (silence_rest) after_silence_ = true, old_told_ = false;  // motion after it is a stretch of its own
        if (after_silence_ && from_datagram_sent) {
            if (!told_back) fail("telemetry back after a silence, not told");
            after_silence_ = false;
        } else if (told_back) {
            fail("telemetry told back without a silence before it");
        }
        if (d) judge_taken(*d, facts, this_one_sent);
        // Once nothing more waits, the newest of a backlog has gone on, or it
        // grew too old meanwhile and was left out, and the owner was told.
        if (nothing_waited_ && newest_pending_ && !stopping) {
            if (!grown_old(*newest_pending_))
                fail("the newest of a backlog never reached the rig (" + *newest_pending_ + ")");
            else if (!old_told_)
                fail("the newest of a backlog left out as old, not told");
            newest_pending_.reset();
        }
        judge_relayed(d, facts);
    }

    // What the rules promise of the datagram taken now.
    void judge_taken(const Datagram& d, const Facts& facts, bool sent)
    {
        if (facts.old && facts.in_order && !old_told_) fail("motion older than the limit left out, not told");
        if (facts.fresh && facts.in_order && facts.alone && !owner_parked_ && !sent)
            fail("a fresh datagram of the only sender was left out (sequence " + std::to_string(d.packet.sequence) +
                 ")");
        // The newest of a backlog goes on once the backlog is drained; one
        // it replaces was left out as old, and the owner is told.
        const bool pending = !sent && !facts.old && facts.in_order && facts.alone && !owner_parked_;
        if (pending && newest_pending_ && !old_told_) fail("motion of a backlog left out, not told");
        if (pending)
            newest_pending_ = key_of(d);
        else
            newest_pending_.reset();
    }

    void judge_relayed(const std::optional<Datagram>& d, const Facts& facts)
    {
        if (!relaying_) return;
        if (d) {
            ++handed_to_relay_;
            relay_pending_ = facts.old ? std::nullopt : std::optional<std::string>(key_of(*d));
        }
        for (const tarn::TelemetryPacket& packet : out_.relayed) {
            ++relayed_count_;
            const Datagram* from = taken_as(packet);
            if (from == nullptr) return fail("relayed what the monitor never took");
            if (relay_pending_ == key_of(*from)) relay_pending_.reset();
            check_fresh(*from, "relayed", relay_old_since_fresh_);
        }
        if (relay_pending_ && grown_old(*relay_pending_)) relay_pending_.reset();
        if (nothing_waited_ && relay_pending_) fail("the newest of a backlog never reached the plain relay");
    }

    // Whether a datagram taken has waited longer than the limit by now: on
    // this machine, where the system stamps arrivals, else since it was taken.
    bool grown_old(const std::string& key)
    {
        return now_us_ - (stamps_by_system_ ? arrived_us_[key] : taken_us_[key]) > limit_us;
    }

    // The latest datagram taken with these bytes (a repeat has its own).
    const Datagram* taken_as(const tarn::TelemetryPacket& packet) const
    {
        const Datagram* from = nullptr;
        for (auto [it, end] = taken_.equal_range(packet.sequence); it != end; ++it)
            if (std::memcmp(&it->second.packet, &packet, sizeof packet) == 0) from = &it->second;
        return from;
    }

    // A datagram sent on (`what`: "relayed" or "bridged") is fresh, or at
    // most the newest of a backlog; `old_since_fresh` since the last fresh.
    void check_fresh(const Datagram& from, const std::string& what, bool& old_since_fresh)
    {
        if (taken_us_[key_of(from)] < last_hold_up_us_)
            fail(what + " a datagram taken before the monitor was held up again");
        // Taking what waits costs a moment, as a drain does: a millisecond of slack.
        const std::int64_t waited_us = now_us_ - from.arrived_us;
        if (waited_us <= limit_us + 1000) {
            old_since_fresh = false;
            return;
        }
        if (stamps_by_system_) fail("a datagram that waited " + std::to_string(waited_us) + " us " + what);
        // Unstamped, a backlog is what waited through a hold-up longer than the limit.
        if (from.arrived_us < last_hold_up_us_) {
            if (old_since_fresh) fail("two datagrams of a backlog " + what);
            old_since_fresh = true;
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
            return;  // a rest form for a silence, the owner's park or the stop
        }
        // Which datagram it came from: the one taken now, or the newest of a backlog.
        const tarn::TelemetryPacket& packet = send.packet;
        const Datagram* from = taken_as(packet);
        if (from == nullptr) return fail("sent from no datagram the monitor took");
        const std::string key = key_of(*from);
        if (!bridged_.insert({key, true}).second) fail("a datagram bridged twice: " + key);
        if (from->copy) fail("a copy from another relay bridged");
        if (newest_pending_ == key) newest_pending_.reset();
        check_fresh(*from, "bridged", old_since_fresh_);
        check_one_sender(*from);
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
        // After every rest the heading starts afresh, within half a turn.
        if (resting_ && std::fabs(send.frame.motion.attitude.yaw) > std::numbers::pi + 1e-4)
            fail("after a rest the heading did not start within half a turn");
        if (parked_when_taken_.contains(key)) fail("motion from a datagram taken while the owner held the rig parked");
        if (taken_us_[key] < last_park_us_) fail("motion from a datagram taken before the owner parked the rig");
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

    // The rig follows one sender until that one was silent for the rest
    // time: as this machine took its datagrams, but across a hold-up longer
    // than the limit as they reached this machine (what waited through it
    // shows the sender never fell silent); and the owner is told whom it
    // follows.
    void check_one_sender(const Datagram& from)
    {
        const std::uint16_t port = from.sender.port;
        if (rig_port_ && *rig_port_ != port) {
            const auto unbroken = [this](std::int64_t from_us, std::int64_t to_us) {
                return std::none_of(hold_ups_us_.begin(), hold_ups_us_.end(),
                                    [&](std::int64_t at) { return at > from_us && at <= to_us; });
            };
            std::int64_t longest = 0, arrived = rig_port_heard_.arrived_us, taken = rig_port_heard_.taken_us;
            for (const Heard& heard : heard_by_port_[*rig_port_]) {
                if (heard.arrived_us > arrived) longest = std::max(longest, heard.arrived_us - arrived);
                if (heard.taken_us > taken && unbroken(taken, heard.taken_us))
                    longest = std::max(longest, heard.taken_us - taken);
                arrived = std::max(arrived, heard.arrived_us);
                taken = std::max(taken, heard.taken_us);
            }
            longest = std::max(longest, now_us_ - arrived);
            if (unbroken(taken, now_us_)) longest = std::max(longest, now_us_ - taken);
            if (longest < limit_us - 1000) fail("two senders mixed");
        }
        if (!rig_port_ || *rig_port_ != port) {
            const std::string named = host_os::endpoint_text(from.sender);
            if (std::none_of(told_follows_.begin(), told_follows_.end(),
                             [&named](const std::string& rest) { return rest.rfind(named, 0) == 0; }))
                fail("the rig follows " + named + ", not told");
            told_follows_.clear();
            heard_by_port_.erase(port);
        }
        rig_port_ = port;
        rig_port_heard_ = {from.arrived_us, taken_us_[key_of(from)]};
        std::vector<Heard>& heard = heard_by_port_[port];
        heard.erase(std::remove_if(heard.begin(), heard.end(),
                                   [&from](const Heard& h) { return h.arrived_us < from.arrived_us; }),
                    heard.end());
    }

    // The rest form on time: motion, then silence, gives a rest form within
    // the rest time and a pass, then one every repeat time, unless the
    // monitor itself was held up; parked by the owner, one every repeat
    // time.
    void check_rest_on_time()
    {
        const bool parked = owner_parked_ || after_silence_;
        if (parked && !held_since_rest_ && now_us_ - last_rest_us_ > repeat_us + 2 * pass_us + 1000)
            fail(owner_parked_ ? "no rest form while the owner holds the rig parked"
                               : "the rest form did not repeat after a silence");
        if (motion_sent_ && !resting_ && !held_since_motion_ &&
            now_us_ - last_motion_us_ > limit_us + 2 * pass_us + 50000)
            fail("no rest form after a silence");
    }

    // After the stop: every datagram handed to the relay was relayed or
    // counted as left out, and the counts were told.
    void check_counts()
    {
        if (!relaying_) return;
        if (relayed_count_ + step_->old_not_relayed() != handed_to_relay_)
            fail("the relay sent " + std::to_string(relayed_count_) + " and counted " +
                 std::to_string(step_->old_not_relayed()) + " left out of " + std::to_string(handed_to_relay_));
        if (relay_old_notes_ != (step_->old_not_relayed() > 0 ? 1 : 0)) fail("old telemetry told not once");
        if (came_back_notes_ != (step_->came_back() > 0 ? 1 : 0)) fail("copies that came back told not once");
    }

    Random& random_;
    std::optional<rig_tools::ReceiveStep> step_;
    PassOut out_;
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
    std::optional<std::pair<std::int64_t, std::int64_t>> held_again_;  // from, for how long
    std::vector<std::int64_t> button_at_us_;  // the live view's button, pressed while the monitor is held up
    std::string failure_;

    // What the schedule made, and what was promised of it.
    std::map<std::uint16_t, std::uint32_t> newest_by_port_;
    std::map<std::uint16_t, bool> seen_port_;
    std::map<std::uint16_t, std::int64_t> heard_us_;
    struct Heard {
        std::int64_t arrived_us = 0, taken_us = 0;
    };
    std::map<std::uint16_t, std::vector<Heard>> heard_by_port_;  // the datagrams that count as heard
    std::vector<std::int64_t> hold_ups_us_;                      // the first pass after each longer than the limit
    std::multimap<std::uint32_t, Datagram> taken_;
    std::set<std::string> parked_when_taken_;  // taken while the owner held the rig parked
    std::map<std::string, std::int64_t> taken_us_, arrived_us_;
    std::int64_t last_hold_up_us_ = 0, last_park_us_ = 0;  // the first pass after each
    bool recovering_ = false;
    bool owner_wants_parked_ = false, owner_parked_ = false;
    OwnerEvent owner_event_ = OwnerEvent::none;
    bool nothing_waited_ = false;  // the socket had nothing to give on this pass

    // What reached the rig.
    std::map<std::string, bool> bridged_;
    std::optional<std::string> newest_pending_;  // a newest of a backlog not yet bridged
    bool stamped_ = false;
    std::uint32_t last_stamp_ = 0;
    bool resting_ = true;
    bool rig_moving_ = false;
    bool after_silence_ = false;
    bool motion_sent_ = false;
    std::uint16_t motion_port_ = 0;
    std::optional<std::uint16_t> rig_port_;  // the sender whose datagrams reached the rig last
    Heard rig_port_heard_;                   // its datagram that reached the rig last
    std::int64_t last_motion_us_ = 0;
    bool held_since_motion_ = false;
    bool old_since_fresh_ = false;
    std::int64_t last_rest_us_ = 0;
    bool held_since_rest_ = false;
    Rotation last_orientation_;
    rig_tools::Attitude last_attitude_;

    // What reached the plain relay, and what the owner was told.
    std::uint64_t handed_to_relay_ = 0, relayed_count_ = 0;
    std::optional<std::string> relay_pending_;  // the newest handed, not yet relayed
    bool relay_old_since_fresh_ = false;
    std::vector<std::string> told_follows_;  // since the rig last followed another sender
    bool old_told_ = false;                  // in this stretch of motion
    int relay_old_notes_ = 0, came_back_notes_ = 0;
};

}  // namespace policy_simulation
