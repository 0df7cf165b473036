// The newest datagram of a backlog, held while the receive loop drains what
// waited through a hold-up and handed on when the drain ends: the bridge
// and the plain relay each hold one this way.
#pragma once

#include "link/telemetry_packet.h"

#include <optional>
#include <utility>

namespace rig_tools {

class NewestHeld {
public:
    // Holds `packet`; true when it took the place of one held before, which
    // is then left out.
    bool hold(const tarn::TelemetryPacket& packet)
    {
        const bool replaced = held_.has_value();
        held_ = packet;
        return replaced;
    }
    // The held datagram, which is no longer held; none if nothing was.
    std::optional<tarn::TelemetryPacket> take() { return std::exchange(held_, std::nullopt); }
    // Leaves the held datagram out; true when one was held.
    bool drop() { return std::exchange(held_, std::nullopt).has_value(); }

private:
    std::optional<tarn::TelemetryPacket> held_;
};

}  // namespace rig_tools
