// What the bridge to rig software decides, apart from sockets and clocks
// (the caller passes the time in, so tests can drive it tick by tick):
//
// - it follows one sender at a time: the first (or the first from the game's
//   address, when given) until that one falls silent for `rest_time`;
// - it parks the rig when the followed sender falls silent: the "not
//   driving" form `rest_copies` times at once, then every `rest_repeat`
//   while the silence lasts, and the same at stop;
// - no motion older than `rest_time` reaches the rig: a backlog after a
//   stall, or a datagram that arrives after a newer one, is left out;
// - every stamp it sends is newer than the one before, across restarts and
//   changes of sender;
// - the angles stay continuous from one datagram to the next.
#pragma once

#include "bridge.h"
#include "os.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace rig_tools {

using Clock = std::chrono::steady_clock;

// What the bridge targets get now.
struct BridgeSend {
    enum class What { nothing, motion, rest };
    What what = What::nothing;
    int copies = 0;     // of the rest form, each a millisecond newer than the one before
    BridgeFrame frame;  // the stamp, and for motion the attitude and scale
};

class BridgePolicy {
public:
    static constexpr auto rest_time = std::chrono::milliseconds(500);
    static constexpr auto rest_repeat = std::chrono::milliseconds(100);
    static constexpr int rest_copies = 3;

    // `game_address` 0 follows whichever sender comes first.
    explicit BridgePolicy(float full_scale_g = default_full_scale_g, std::uint32_t game_address = 0);

    // A valid telemetry datagram from `sender`, received at `now`.
    BridgeSend arrive(host_os::Endpoint sender, const tarn::TelemetryPacket& packet, Clock::time_point now);
    // On every pass of the receive loop, whatever arrived or not.
    BridgeSend tick(Clock::time_point now);
    // The monitor stops: the rig parks.
    BridgeSend stop(Clock::time_point now);
    // What the owner should be told since the last call.
    std::vector<std::string> take_notes();

private:
    void follow(host_os::Endpoint sender);
    BridgeSend rest(int copies, Clock::time_point now);
    Attitude continuous_attitude(const tarn::TelemetryPacket& packet);

    float full_scale_g_;
    std::uint32_t game_address_;
    std::vector<std::string> notes_;

    bool following_ = false;
    host_os::Endpoint followed_{};
    bool other_noted_ = false;    // told that another sender is left out
    bool foreign_noted_ = false;  // told that a sender other than the game is
    Clock::time_point last_valid_{};
    bool parked_ = true;  // nothing to park until motion was sent
    Clock::time_point next_rest_{};
    bool silence_told_ = false;

    // The followed stream: its newest time stamp, and how far its clock
    // trails ours at the least (a datagram trailing further by rest_time was
    // held up on the way).
    bool stream_known_ = false;
    double newest_time_ = 0;
    double least_lag_ = 0;
    bool stale_noted_ = false;
    bool held_up_ = false;  // skipping a backlog until it is caught up

    double stamp_offset_ = 0;      // added to the datagram's time
    double last_stamp_ = -0.001;   // the newest stamp sent
    double last_valid_stamp_ = 0;  // the last datagram's

    bool attitude_known_ = false;
    float last_yaw_ = 0;  // the datagram's
    float sent_yaw_ = 0;
};

}  // namespace rig_tools
