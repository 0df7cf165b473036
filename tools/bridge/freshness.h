// Whether telemetry is fresh enough to go on, to the rig or to a plain relay
// target alike, decided from what this machine measures, never from the
// sender's clock:
//
// - a datagram that the system says waited here longer than `limit` is old;
// - after the receive loop was held up longer than `limit` (a stopped or
//   starved monitor), what waited for it is old but its newest: the loop
//   drains the socket and the newest goes out once nothing more waits (or
//   after `drain_limit`, should datagrams never stop coming).
//
// One meter serves the receive loop: the caller passes the time in, on
// every pass.
#pragma once

#include <chrono>
#include <string>
#include "clock.h"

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

    enum class Verdict {
        fresh,    // it goes on now
        old,      // it is left out
        drained,  // taken in a drain: of what waited, only the newest goes on
    };
    struct Judged {
        Verdict verdict = Verdict::fresh;
        // From when it has waited longer than `limit`: one held through a
        // drain that lasts so long is left out as old.
        Clock::time_point old_from{};
    };

    // The loop passed at `now`; it calls this first on every pass.
    void passed(Clock::time_point now);
    // A datagram that waited `waited_seconds` as the system measured it
    // (negative where it does not), whoever sent it. One that is old starts
    // a drain: what came after it waited too, if not as long.
    Judged judge(double waited_seconds, Clock::time_point now);
    // Whether the loop drains what waited: a datagram is held until the
    // drain ends, when the newest held goes on.
    bool draining() const { return draining_; }
    // Whether a drain ends now: `nothing_waiting` when the socket was empty.
    bool drain_ends(bool nothing_waiting, Clock::time_point now);

private:
    void start_drain(Clock::time_point now);

    bool passed_before_ = false;
    Clock::time_point last_pass_{};
    bool draining_ = false;
    Clock::time_point drain_start_{};
};

}  // namespace rig_tools
