// Fuzzes the monitor's accounting with arbitrary arrivals from many senders:
// the datagram check, then the per-sender counting and sequence tracking.
// Every arrival counts once, as valid or malformed, and no count runs away.
//
// Input: chunks of a sender byte, a length byte and that many datagram
// bytes (a datagram is 192 bytes at most here; the header of a valid one
// is filled in when its length is 192 and the sender byte is even).
#include "report/traffic.h"
#include "wire/packet_fields.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    rig_tools::Traffic traffic;
    const auto now = rig_tools::Clock::now();
    std::uint64_t arrivals = 0;
    while (size >= 2) {
        const std::uint8_t sender = data[0];
        const std::size_t length = data[1] == 255 ? sizeof(tarn::TelemetryPacket) : data[1] % 192;
        data += 2;
        size -= 2;
        std::uint8_t datagram[sizeof(tarn::TelemetryPacket)] = {};
        std::memcpy(datagram, data, std::min(length, size));
        const std::size_t used = std::min(length, size);
        data += used;
        size -= used;
        tarn::TelemetryPacket packet{};
        std::memcpy(&packet, datagram, sizeof packet);
        if (length == sizeof packet && sender % 2 == 0) {
            packet.magic = tarn::packet_magic;
            packet.version = tarn::packet_version;
            packet.kind = tarn::packet_kind;
            packet.flags = tarn::flags_active;
            std::memcpy(datagram, &packet, sizeof packet);
        }
        const host_os::Endpoint from{0x7F000001, static_cast<std::uint16_t>(1 + sender % 64)};
        ++arrivals;
        if (rig_wire::datagram_problem(datagram, length).empty())
            traffic.valid(from, packet.sequence, packet.time, now);
        else
            traffic.malformed(from, now);
    }
    const rig_tools::SequenceCounts totals = traffic.totals();
    if (traffic.arrivals() != arrivals || totals.received + traffic.malformed_total() != arrivals) std::abort();
    if (totals.duplicated + totals.out_of_order > totals.received) std::abort();
    return 0;
}
