// One pass of the monitor's receive loop, apart from the socket and the
// clock: it takes what one receive gave, with the time now and whether the
// owner holds the rig parked, and says what goes to the plain targets, what
// goes to the bridge targets (and from which datagram), which datagrams the
// monitor takes and what the owner is told. Forwarder::run reads the socket
// and the clock and hands them over; the tests drive the same step on a
// simulated clock.
//
// Plain targets get every telemetry datagram unchanged, but none that
// waited here too long: one freshness meter, the bridge's, judges both. A
// relay loop (a target that sends back to this monitor, directly or
// through other relays) would send every datagram round for ever: telemetry
// that comes back through another relay is dropped, with one note.
#pragma once

#include "bridge/bridge_policy.h"
#include "bridge/freshness.h"
#include "bridge/newest_held.h"
#include "link/telemetry_packet.h"
#include "loop_guard.h"
#include "os/os.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rig_tools {

// One datagram as a receive gave it.
struct Received {
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    host_os::Endpoint sender;
    double waited_seconds = -1;  // as the system measured it; negative where it does not
};

// What a bridge target gets, and the datagram of the batch it came from.
struct Bridged {
    static constexpr std::size_t no_datagram = static_cast<std::size_t>(-1);
    BridgeSend send;
    std::size_t from = no_datagram;  // this pass's datagram, if it came from one
};

// What one pass decided, in the order it was decided.
struct PassOut {
    std::vector<tarn::TelemetryPacket> relayed;  // to every plain target, unchanged
    std::vector<Bridged> bridged;                // to every bridge target
    std::vector<std::size_t> taken;              // the batch's datagrams the monitor takes
    std::vector<std::string> notes;

    void clear();
};

// What the bridge's sends are for.
enum class Bridging {
    off,
    preview,  // the live view's preview only: nothing is sent, nothing told
    targets,  // bridge targets (and the preview)
};

class ReceiveStep {
public:
    // The targets it serves; after `take_limit` datagrams (0: no limit) it
    // takes no more.
    ReceiveStep(BridgePolicy policy, bool relaying, Bridging bridging, std::uint64_t take_limit = 0);

    // One pass at `now` with what the receive gave (nothing: the socket was
    // empty); `out` is emptied first.
    void pass(const Received* batch, std::size_t count, Clock::time_point now, bool owner_parked, PassOut& out);
    // The monitor stops: the newest of a backlog still held goes on, for
    // nothing waits any more, and the rig parks.
    void stop(Clock::time_point now, PassOut& out);

    // Whether the loop should take what waits without waiting for more.
    bool draining() const { return freshness_.draining(); }
    bool took_all() const { return take_limit_ != 0 && taken_ >= take_limit_; }
    // Datagrams that came back through another relay and were dropped.
    std::uint64_t came_back() const { return came_back_; }
    // Telemetry too old for the plain targets, left out of the relay.
    std::uint64_t old_not_relayed() const { return old_not_relayed_; }

private:
    // One datagram: relayed and bridged as the rules say; false when it
    // came back round a loop of relays and was dropped.
    bool forward(const Received& datagram, std::size_t index, Clock::time_point now, PassOut& out);
    void follow_owner(bool parked, Clock::time_point now, PassOut& out);
    // After each datagram, and once a pass that took none: the drain ends
    // if it does now, what each path held goes on, and the bridge sends
    // what the time makes due.
    void bridge_turn(bool nothing_waiting, Clock::time_point now, PassOut& out);
    void relay_left_out(PassOut& out);
    // The drain ended: the plain targets get the newest it held, unless it
    // grew too old meanwhile.
    void release_held(Clock::time_point now, PassOut& out);
    static void add(const BridgeSend& send, std::size_t from, PassOut& out);

    BridgePolicy policy_;
    Freshness freshness_;
    LoopGuard loop_guard_;
    NewestHeld relay_held_;  // the newest of a backlog, for the plain targets
    bool relaying_;
    bool bridging_;  // the policy runs
    bool telling_;   // and what it would tell is told
    std::uint64_t take_limit_;
    std::uint64_t taken_ = 0;
    std::uint64_t came_back_ = 0;
    std::uint64_t old_not_relayed_ = 0;
};

}  // namespace rig_tools
