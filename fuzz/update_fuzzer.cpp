// Fuzzes the update with sequences of arbitrary 60-byte frame records,
// interleaved with configure calls, through the exported entry points, and
// checks every datagram that reaches a loopback receiver. The same records
// also go through the frame builder on a state of the fuzzer's own, so every
// frame is checked even while the fuzzed settings keep the link down.
//
// Input: chunks of one selector byte followed by either a configure call
// (selector divisible by 16: enable byte and 32-bit shake percent) or a
// 60-byte record. Only loopback is ever configured.
#include "host/rig_host.h"
#include "os/os.h"
#include "tarn_motion_rig.h"

#include "datagram_invariants.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr std::size_t block_size = 4096;
constexpr std::uint32_t record_offset = 0x100;
constexpr std::uint32_t text_offset = 0x200;

struct Harness {
    std::uint8_t* memory = host_os::allocate_guarded(block_size);
    host_os::UdpSocket receiver = host_os::open_udp("127.0.0.1", 0);
    tarn::RigState shadow = tarn::initial_rig_state(0);
    tarn::GuestContext context{};

    Harness()
    {
        const char text[] = "127.0.0.1";
        for (std::size_t i = 0; i < sizeof text; ++i)
            memory[(text_offset + i) ^ 3u] = static_cast<std::uint8_t>(text[i]);
    }

    void configure(bool enabled, std::int32_t shake_percent)
    {
        context.gpr[4] = enabled ? 1 : 0;
        context.gpr[5] = 0xFFFFFFFF80000000ull + text_offset;
        context.gpr[6] = host_os::local_port(receiver.get());
        context.gpr[7] = static_cast<std::uint64_t>(static_cast<std::int64_t>(shake_percent));
        tarn_motion_rig_configure(memory, &context);
    }

    void update(const std::uint8_t* record)
    {
        std::memcpy(memory + record_offset, record, 60);
        const std::uint64_t address = 0xFFFFFFFF80000000ull + record_offset;

        const std::uint32_t sequence = shadow.sequence;
        const tarn::TelemetryPacket packet = tarn::build_packet(shadow, memory, address);
        datagram_invariants::check_datagram(&packet, sizeof packet);
        datagram_invariants::require(packet.sequence == sequence && shadow.sequence == sequence + 1,
                                     "sequence advances by one");

        context.gpr[4] = address;
        tarn_motion_rig_update(memory, &context);
        std::uint8_t datagram[512];
        int length;
        while ((length = host_os::receive(receiver.get(), datagram, sizeof datagram, 0)) >= 0)
            datagram_invariants::check_datagram(datagram, static_cast<std::size_t>(length));
    }
};

Harness& harness()
{
    static Harness shared = [] {
        Harness h;
        h.configure(true, 50);
        return h;
    }();
    return shared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Harness& h = harness();
    while (size > 0) {
        const std::uint8_t selector = *data++;
        --size;
        if (selector % 16 == 0) {
            if (size < 5) break;
            std::int32_t shake;
            std::memcpy(&shake, data + 1, sizeof shake);
            h.configure(data[0] % 4 != 0, shake);
            data += 5;
            size -= 5;
        } else {
            if (size < 60) break;
            h.update(data);
            data += 60;
            size -= 60;
        }
    }
    return 0;
}
