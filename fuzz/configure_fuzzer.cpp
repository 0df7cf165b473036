// Fuzzes the configure call: any register values, any guest text bytes,
// terminated or not, high bytes included.
//
// Input: four 64-bit registers (4 to 7), then the text bytes. A non-null
// text address is moved into the text area and sign-extended, as the host
// guarantees; a null one keeps whatever upper half the fuzzer chose.
#include "os/os.h"
#include "settings.h"
#include "tarn_motion_rig.h"

#include "datagram_invariants.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr std::size_t block_size = 4096;
constexpr std::uint32_t text_area = 512;

std::uint8_t* guest_block()
{
    static std::uint8_t* block = host_os::allocate_guarded(block_size);
    return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 32) return 0;
    tarn::GuestContext context{};
    std::memcpy(&context.gpr[4], data, 32);
    const auto low = static_cast<std::uint32_t>(context.gpr[5]);
    if (low != 0) context.gpr[5] = 0xFFFFFFFF80000000ull + low % text_area;

    std::uint8_t* memory = guest_block();
    // Bytes past the input stay non-zero, so an unterminated text runs on.
    std::memset(memory, 'x', block_size);
    std::memcpy(memory, data + 32, std::min<std::size_t>(size - 32, block_size));

    tarn_motion_rig_configure(memory, &context);

    const tarn::HostText text = tarn::read_host_text(memory, context.gpr[5]);
    const std::size_t length = std::strlen(text.data());
    datagram_invariants::require(length >= 1 && length <= tarn::host_text_max, "host text is 1 to 255 bytes");
    datagram_invariants::require(std::memchr(text.data(), ' ', length) == nullptr, "host text has no spaces");
    const std::int32_t port = tarn::clamp_port(static_cast<std::int32_t>(context.gpr[6]));
    datagram_invariants::require(port >= 1 && port <= 65535, "port within 1..65535");
    const float shake = tarn::read_boost_shake();
    datagram_invariants::require(shake >= 0.0f && shake <= 1.0f, "boost shake within 0..1");
    return 0;
}
