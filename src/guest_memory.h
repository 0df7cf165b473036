// The host hands every entry point its guest memory block and the guest's
// register context. Guest address 0x80000000 is byte 0 of the block; aligned
// 32-bit words lie in host byte order, while the guest numbers the bytes of a
// word from the most significant one, so a single byte sits at address XOR 3.
#pragma once

#include <cstdint>
#include <cstring>

namespace tarn {

using GuestMemory = std::uint8_t*;

// The host's register record begins with the general registers as 64-bit
// slots; the rest belongs to the host and is never touched.
struct GuestContext {
    std::uint64_t gpr[32];
};

inline constexpr std::uint64_t guest_base_address = 0x80000000u;

// A guest address, taken as its whole (sign-extended) 64-bit slot, maps with
// 64-bit wrap-around: 0xFFFFFFFF80000010 lands on byte 16 of the block.
inline const std::uint8_t* guest_to_host(GuestMemory memory, std::uint64_t address)
{
    return memory + (address + guest_base_address);
}

inline std::int32_t read_guest_i32(GuestMemory memory, std::uint64_t address)
{
    std::int32_t word;
    std::memcpy(&word, guest_to_host(memory, address), sizeof word);
    return word;
}

inline float read_guest_f32(GuestMemory memory, std::uint64_t address)
{
    float word;
    std::memcpy(&word, guest_to_host(memory, address), sizeof word);
    return word;
}

inline std::uint8_t read_guest_u8(GuestMemory memory, std::uint64_t address)
{
    return *guest_to_host(memory, address ^ 3u);
}

// Argument registers 4 to 7 carry the first four arguments of a guest call.
inline std::uint64_t guest_address_arg(const GuestContext& context, int reg)
{
    return context.gpr[reg];
}

inline std::int32_t guest_int_arg(const GuestContext& context, int reg)
{
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(context.gpr[reg]));
}

inline bool is_null_guest_address(std::uint64_t address)
{
    return static_cast<std::uint32_t>(address) == 0;
}

}  // namespace tarn
