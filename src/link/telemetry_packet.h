// The one datagram the library sends: 192 bytes, little-endian, no gaps,
// every double on a multiple of 8. docs/protocol.md describes it for readers
// on the rig side; the offsets below are checked at compile time.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace tarn {

inline constexpr std::uint32_t packet_magic = 0x4D545258;  // "XRTM" on the wire
inline constexpr std::uint16_t packet_version = 2;
inline constexpr std::uint32_t packet_kind = 3;
inline constexpr std::uint16_t flags_active = 0x000F;
inline constexpr std::uint16_t flags_inactive = 0x0002;
inline constexpr float packet_spare_value = -1.0f;

struct TelemetryPacket {
    std::uint32_t magic;
    std::uint16_t version;
    std::uint16_t flags;
    std::uint32_t sequence;
    std::uint32_t kind;
    double time;  // seconds since the library was loaded
    std::uint8_t reserved[24];
    double forward[3];
    double up[3];
    float speed;
    float throttle;
    float brake;
    float bank;
    float spare[3];
    std::uint32_t spare_word;
    float body_accel[3];  // along right, up, forward
    float yaw_rate;
    float pitch;
    float roll;
    float yaw;
    float impact;
    float corner_heave[4];
    float corner_scale[4];
};

// The struct is the wire image; that holds only on a little-endian host.
static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(TelemetryPacket) == 192);
static_assert(offsetof(TelemetryPacket, magic) == 0x00);
static_assert(offsetof(TelemetryPacket, version) == 0x04);
static_assert(offsetof(TelemetryPacket, flags) == 0x06);
static_assert(offsetof(TelemetryPacket, sequence) == 0x08);
static_assert(offsetof(TelemetryPacket, kind) == 0x0C);
static_assert(offsetof(TelemetryPacket, time) == 0x10);
static_assert(offsetof(TelemetryPacket, reserved) == 0x18);
static_assert(offsetof(TelemetryPacket, forward) == 0x30);
static_assert(offsetof(TelemetryPacket, up) == 0x48);
static_assert(offsetof(TelemetryPacket, speed) == 0x60);
static_assert(offsetof(TelemetryPacket, throttle) == 0x64);
static_assert(offsetof(TelemetryPacket, brake) == 0x68);
static_assert(offsetof(TelemetryPacket, bank) == 0x6C);
static_assert(offsetof(TelemetryPacket, spare) == 0x70);
static_assert(offsetof(TelemetryPacket, spare_word) == 0x7C);
static_assert(offsetof(TelemetryPacket, body_accel) == 0x80);
static_assert(offsetof(TelemetryPacket, yaw_rate) == 0x8C);
static_assert(offsetof(TelemetryPacket, pitch) == 0x90);
static_assert(offsetof(TelemetryPacket, roll) == 0x94);
static_assert(offsetof(TelemetryPacket, yaw) == 0x98);
static_assert(offsetof(TelemetryPacket, impact) == 0x9C);
static_assert(offsetof(TelemetryPacket, corner_heave) == 0xA0);
static_assert(offsetof(TelemetryPacket, corner_scale) == 0xB0);

}  // namespace tarn
