// What the bridge to rig software sends, apart from sockets and clocks: the
// rules of docs/bridge-policy.md. The receive step drives it with the time
// passed in, and with its freshness meter's verdicts. The rig's state moves
// by the tables of rig_states.h; before a datagram is an event of them, it
// passes the rules of its own pieces:
//
// - InOrder: none overtaken by a newer datagram, none repeated;
// - the meter's verdict: none that waited too long, and of a backlog only
//   the newest (held in a NewestHeld until the drain ends);
// - SenderChoice: one sender is followed at a time;
// - StampClock: every stamp is newer than the one before;
// - CarMotion: the motion a car would feel, and angles that never jump.
#pragma once

#include "bridge.h"
#include "car_motion.h"
#include "freshness.h"
#include "in_order.h"
#include "newest_held.h"
#include "os/os.h"
#include "rig_states.h"
#include "sender_choice.h"
#include "stamp_clock.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rig_tools {

// What the bridge targets get now.
struct BridgeSend {
    enum class What { nothing, motion, rest };
    What what = What::nothing;
    int copies = 0;                  // of the rest form, each a millisecond newer than the one before
    BridgeFrame frame;               // the stamp, and for motion the motion and scale
    tarn::TelemetryPacket packet{};  // the datagram it comes from, if any
};

class BridgePolicy {
public:
    static constexpr auto rest_time = SenderChoice::silence;
    static constexpr auto rest_repeat = std::chrono::milliseconds(100);
    static constexpr int rest_copies = 3;

    // `game_address` 0 follows whichever sender comes first.
    // `craft_attitude`: the angles sent are the craft's own (see sent_attitude).
    explicit BridgePolicy(float full_scale_g = default_full_scale_g, std::uint32_t game_address = 0,
                          bool craft_attitude = false);

    // A valid telemetry datagram from `sender`, taken off the socket at
    // `now`, as the freshness meter judged it.
    BridgeSend arrive(host_os::Endpoint sender, const tarn::TelemetryPacket& packet, Clock::time_point now,
                      const Freshness::Judged& judged);
    // The drain of a backlog ended: the datagram held goes on, if any.
    BridgeSend drained(Clock::time_point now);
    // What the time alone makes due, on every pass of the receive loop;
    // `draining` while a backlog is drained.
    BridgeSend tick(Clock::time_point now, bool draining);
    // The monitor stops: the rig parks.
    BridgeSend stop(Clock::time_point now);
    // The owner parks the rig (true) or lets it move again (false). While
    // parked, no motion goes out: the "not driving" form goes `rest_copies`
    // times at once, then every `rest_repeat`, as in a silence.
    BridgeSend hold_parked(bool parked, Clock::time_point now);
    bool owner_parked() const { return state_ == RigState::parked_by_owner; }
    // What the owner should be told since the last call.
    std::vector<std::string> take_notes();

private:
    // The row of the table for `event` (`packet`: the datagram of a datagram
    // event, old from `old_from`).
    BridgeSend on(RigEvent event, Clock::time_point now, const tarn::TelemetryPacket* packet = nullptr,
                  Clock::time_point old_from = {});
    void tell(Told told);
    BridgeSend repeat_rest(Clock::time_point now);
    BridgeSend send(const tarn::TelemetryPacket& packet, Clock::time_point now);
    BridgeSend rest(int copies, Clock::time_point now);
    // `sender` is followed from now on, `before` was: its motion, as the rig has it or afresh.
    void follow(host_os::Endpoint before, host_os::Endpoint sender);
    void left_out_old();

    float full_scale_g_;
    bool craft_attitude_;
    InOrder in_order_;
    SenderChoice senders_;
    StampClock stamps_;
    CarMotion motion_;  // the followed sender's
    // The motion that reached the rig last, and whose: kept while another
    // sender is followed, until a rest, so that the rig's sender followed
    // again (a switch taken back) goes on where it was, and no other does.
    CarMotion rig_motion_;
    std::optional<host_os::Endpoint> rig_sender_;
    std::vector<std::string> notes_;

    RigState state_ = RigState::parked;
    NewestHeld held_;         // the newest of a backlog, sent when the drain ends
    bool old_noted_ = false;  // in this stretch of motion
    Clock::time_point next_rest_{};
};

}  // namespace rig_tools
