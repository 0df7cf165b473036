/*
 * Turns the raw arguments of a configure call into settings in range, replacing unusable values
 * instead of reporting an error.
 */
#include "settings.h"

namespace tarn {

std::int32_t clamp_port(std::int32_t port)
{
    if (port < 1) return 1;
    if (port > 65535) return 65535;
    return port;
}

float boost_shake_from_percent(std::int32_t percent)
{
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    return static_cast<float>(percent) / 100.0f;
}

HostText read_host_text(GuestMemory memory, std::uint64_t address)
{
    if (is_null_guest_address(address)) return default_host;

    HostText text{};
    std::size_t length = 0;
    for (std::uint64_t offset = 0; offset < host_text_max; ++offset) {
        const std::uint8_t byte = read_guest_u8(memory, address + offset);
        if (byte == 0) break;
        // The offset still advances while the length does not: "a b" gives "ab", length 2.
        if (byte == ' ') continue;
        text[length++] = static_cast<char>(byte);
    }
    // Text of spaces alone also ends with length 0.
    return length == 0 ? default_host : text;
}

}  // namespace tarn
