// The library's entry points, as the host sees them, and the frame builder
// behind the update, which benchmarks and tests also drive directly.
#pragma once

#include "guest_memory.h"
#include "link/telemetry_packet.h"
#include "rig_state.h"

#include <cstdint>

extern "C" {
// Version of the entry-point interface, read by the host.
extern const std::uint32_t drovel_api_version;

// Register 4: enable flag; 5: guest address of the destination text;
// 6: port; 7: boost shake strength in percent.
void tarn_motion_rig_configure(tarn::GuestMemory memory, tarn::GuestContext* context);

// Register 4: guest address of the frame record.
void tarn_motion_rig_update(tarn::GuestMemory memory, tarn::GuestContext* context);
}

namespace tarn {

// Reads the frame record at `record`, advances `state` by one frame and
// returns its datagram. Reads the boost shake setting under its lock.
TelemetryPacket build_packet(RigState& state, GuestMemory memory, std::uint64_t record);

}  // namespace tarn
