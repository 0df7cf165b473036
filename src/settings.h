// The telemetry settings that the game changes at run time through the
// configure call, and the rules that bring its arguments into range.
#pragma once

#include "guest_memory.h"

#include <array>
#include <cstdint>

namespace tarn {

// The destination address as text: 1 to 255 bytes, zero-terminated. A guest
// text ends at its first zero byte, so the terminator can never clash.
inline constexpr std::size_t host_text_max = 255;
using HostText = std::array<char, host_text_max + 1>;

inline constexpr HostText default_host = {'1', '2', '7', '.', '0', '.', '0', '.', '1'};
inline constexpr std::int32_t default_port = 20790;

// What the link needs to (re)open: copied under the settings lock.
struct LinkSettings {
    bool enabled;
    HostText host;
    std::int32_t port;
};

// Ports below 1 become 1, above 65535 become 65535.
std::int32_t clamp_port(std::int32_t port);

// Percent clamped to 0..100, then divided by 100 in single precision.
float boost_shake_from_percent(std::int32_t percent);

// Reads the zero-terminated guest text at `address`: at most 255 bytes, the
// last at address + 254; spaces are skipped but count toward the 255; an
// empty result or a null address gives the default "127.0.0.1".
HostText read_host_text(GuestMemory memory, std::uint64_t address);

// The boost shake strength in force, read under the settings lock.
float read_boost_shake();

}  // namespace tarn
