// The newest datagram of a backlog, held while the receive loop drains what
// waited through a hold-up and handed on when the drain ends, unless it has
// grown too old meanwhile: the bridge and the plain relay each hold one
// this way.
#pragma once

#include "clock.h"
#include "link/telemetry_packet.h"

#include <optional>
#include <utility>

namespace rig_tools {

class NewestHeld {
public:
    // Holds `packet`, old from `old_from`; true when it took the place of
    // one held before, which is then left out.
    bool hold(const tarn::TelemetryPacket& packet, Clock::time_point old_from)
    {
        const bool replaced = held_.has_value();
        held_ = packet;
        old_from_ = old_from;
        return replaced;
    }
    struct Taken {
        std::optional<tarn::TelemetryPacket> packet;  // to hand on
        bool old = false;                             // one was held, but it is too old now
    };
    // What was held, which is no longer held.
    Taken take(Clock::time_point now)
    {
        const std::optional<tarn::TelemetryPacket> held = std::exchange(held_, std::nullopt);
        if (held && now > old_from_) return {std::nullopt, true};
        return {held, false};
    }
    // Leaves the held datagram out.
    void drop() { held_.reset(); }

private:
    std::optional<tarn::TelemetryPacket> held_;
    Clock::time_point old_from_{};
};

}  // namespace rig_tools
