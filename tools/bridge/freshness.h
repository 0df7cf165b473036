// Whether a datagram of the followed sender is fresh enough to move the rig,
// decided from what this machine measures, never from the sender's clock:
//
// - a datagram that the system says waited here longer than `limit` is old;
// - after the receive loop was held up longer than `limit` (a stopped or
//   starved monitor), what waited for it is old but its newest: the loop
//   drains the socket and the newest goes out once nothing more waits (or
//   after `drain_limit`, should datagrams never stop coming);
// - a datagram overtaken by a newer one from the same sender, by its
//   sequence number, or repeated, would move the rig back: it is left out.
//
// The caller passes the time in, on every pass of its receive loop.
#pragma once

#include "clock.h"
#include "os.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace rig_tools {

// A limit as the notes name it ("0.5 s"), so that they say what the code does.
std::string seconds_text(std::chrono::milliseconds span);

class Freshness {
public:
    static constexpr auto limit = std::chrono::milliseconds(500);
    static constexpr auto drain_limit = std::chrono::milliseconds(50);
    // A pause between two passes of a drain longer than this is the loop
    // held up, not draining: it does not count toward the drain's limit.
    static constexpr auto drain_stall = std::chrono::milliseconds(10);
    // Sequence numbers this far behind the newest are a sender that started
    // afresh, not a datagram overtaken on the way.
    static constexpr std::uint32_t reorder_window = 64;

    // The loop passed at `now` (it calls this first on every pass); true
    // when it was held up since the pass before.
    bool passed(Clock::time_point now);
    // Whether a datagram that waited `waited_seconds` as the system measured
    // it (negative where it does not) is too old for the rig, whoever sent it.
    bool too_old(double waited_seconds, Clock::time_point now);
    // Whether a newer datagram of `sender`, or the same, came before; if not,
    // this one is its newest from now on.
    bool overtaken(host_os::Endpoint sender, std::uint32_t sequence);
    // Whether the loop drains what waited: a datagram for the rig is held
    // until the drain ends, when the newest held goes on.
    bool draining() const { return draining_; }
    // Whether a drain ends now: `nothing_waiting` when the socket was empty.
    bool drain_ends(bool nothing_waiting, Clock::time_point now);

private:
    // The newest sequence number of each of the last senders heard: a
    // repeat never moves the rig, nor makes its sender followed.
    struct Newest {
        host_os::Endpoint sender;
        std::uint32_t sequence = 0;
        std::uint64_t used = 0;  // 0: a free place
    };

    void start_drain(Clock::time_point now);

    bool passed_before_ = false;
    Clock::time_point last_pass_{};
    bool draining_ = false;
    Clock::time_point drain_start_{};
    std::array<Newest, 8> newest_{};
    std::uint64_t arrivals_ = 0;
};

}  // namespace rig_tools
