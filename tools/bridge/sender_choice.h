// Which sender's telemetry moves the rig: one at a time, so that two streams
// (a game and a replay aimed at the same monitor) never mix. The first sender
// (or the first from the game's address, when given) is followed until it
// has been silent for `silence`; then whichever sends next.
#pragma once

#include "clock.h"
#include "os/os.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace rig_tools {

class SenderChoice {
public:
    static constexpr auto silence = std::chrono::milliseconds(500);

    enum class Choice {
        other,     // not followed: recorded, not bridged
        followed,  // the sender followed
        new_one,   // followed from now on
    };

    // `game_address` 0 follows whichever sender comes first.
    explicit SenderChoice(std::uint32_t game_address = 0) : game_address_(game_address) {}

    // A fresh datagram from `sender` at `now`.
    Choice choose(host_os::Endpoint sender, Clock::time_point now);
    // The followed sender's datagram was taken for the rig at `now`: until
    // then, and `silence` after, no other sender is followed.
    void heard(Clock::time_point now) { last_heard_ = now; }
    // Follows again the sender followed before the last switch, if `sender`
    // is that one (true then): a datagram of its that waited through the
    // monitor's own hold-up behind the one that made the switch shows that
    // it never fell silent. Until `keep_switch`.
    bool take_back(host_os::Endpoint sender);
    void keep_switch() { switched_ = false; }
    bool following() const { return following_; }
    host_os::Endpoint followed() const { return followed_; }
    Clock::time_point last_heard() const { return last_heard_; }
    // What the owner should be told, added to `notes`.
    void take_notes(std::vector<std::string>& notes);

private:
    std::uint32_t game_address_;
    std::vector<std::string> notes_;
    bool following_ = false;
    host_os::Endpoint followed_{};
    Clock::time_point last_heard_{};
    bool switched_ = false;  // from `before_`, heard last at `heard_before_`
    host_os::Endpoint before_{};
    Clock::time_point heard_before_{};
    bool other_noted_ = false;    // told that another sender is left out
    bool foreign_noted_ = false;  // told that a sender other than the game is
};

}  // namespace rig_tools
