// What plain relay targets get of the telemetry: every datagram unchanged,
// but none that waited on this machine longer than Freshness::limit, the
// same rule and the same measure the bridge uses, so that a monitor held up
// (Ctrl-Z, a stalled machine) never replays a burst of old motion to a
// second program. After such a hold-up, of what waited only the newest goes
// on, once nothing more waits. Repeats and reordering are passed on as they
// came: a plain target gets the game's stream, only not its stale part.
//
// The caller passes the time in, on every pass of its receive loop.
#pragma once

#include "freshness.h"
#include "link/telemetry_packet.h"
#include "newest_held.h"

#include <cstdint>
#include <optional>

namespace rig_tools {

class RelayFreshness {
public:
    enum class Verdict {
        relay,  // send it on now
        hold,   // the newest of a backlog so far: held, and sent when the drain ends
        old,    // leave it out
    };

    // The loop passed at `now`; it calls this first on every pass.
    void passed(Clock::time_point now);
    // A telemetry datagram that waited `waited_seconds` as the system measured
    // it (negative where it does not). A held datagram that a newer one
    // replaces is left out, and counted.
    Verdict arrive(const tarn::TelemetryPacket& packet, double waited_seconds, Clock::time_point now);
    // Whether the loop should take what waits without waiting for more.
    bool draining() const { return freshness_.draining(); }
    // At the end of a pass, `nothing_waiting` when the socket was empty: the
    // held datagram, when it goes on now.
    std::optional<tarn::TelemetryPacket> release(bool nothing_waiting, Clock::time_point now);
    // Datagrams left out as old.
    std::uint64_t left_out() const { return left_out_; }

private:
    Freshness freshness_;
    NewestHeld held_;
    std::uint64_t left_out_ = 0;
};

}  // namespace rig_tools
