// The UDP link to the rig: opened from the settings whenever they change,
// then one non-blocking send per frame. Failures leave the link down or lose
// one datagram; nothing is ever reported to the host beyond two console lines.
#pragma once

#include "link/telemetry_packet.h"
#include "rig_state.h"
#include "settings.h"

namespace tarn {

// Closes any open socket and marks the link down.
void close_link(RigState& state);

// Opens the link from settings copied under the lock. Prints
// "Motion rig: sending telemetry to ADDRESS:PORT" when it comes up, or
// refuses text that is not an IPv4 address on standard error.
void open_link(RigState& state, const LinkSettings& settings);

void send_packet(const RigState& state, const TelemetryPacket& packet);

}  // namespace tarn
