// Fuzzes the readers of text that users hand the tools: a rig-monitor CSV
// recording (rig-replay, rig-plot), a flight CSV (rig-demo --replay) and a
// single field's text. Every datagram rebuilt from a recording must be
// telemetry, every field text taken must read back to the same bits.
//
// Input: one byte choosing the reader, then the text.
#include "host/flight.h"
#include "recordings/recording_readers.h"
#include "wire/packet_fields.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::istringstream in(text);
    std::string error;
    switch (data[0] % 3) {
        case 0: {
            std::vector<rig_tools::RecordedDatagram> datagrams;
            int cut_line = 0;
            if (rig_tools::read_csv_recording(
                    in,
                    [&](rig_tools::RecordedDatagram&& datagram) {
                        datagrams.push_back(std::move(datagram));
                        return true;
                    },
                    error, cut_line) != error.empty())
                std::abort();
            for (const auto& datagram : datagrams)
                if (!rig_wire::datagram_problem(reinterpret_cast<const std::uint8_t*>(datagram.bytes.data()),
                                                datagram.bytes.size())
                         .empty())
                    std::abort();
            break;
        }
        case 1: {
            std::vector<rig_host::FrameRecord> frames;
            if (rig_host::read_flight_csv(in, frames, error) != error.empty()) std::abort();
            break;
        }
        default: {
            for (const rig_wire::PacketField& field : rig_wire::packet_fields()) {
                tarn::TelemetryPacket packet{};
                auto* bytes = reinterpret_cast<std::uint8_t*>(&packet);
                if (!rig_wire::parse_field_text(field, text, bytes)) continue;
                tarn::TelemetryPacket again{};
                auto* again_bytes = reinterpret_cast<std::uint8_t*>(&again);
                if (!rig_wire::parse_field_text(field, rig_wire::field_text(field, bytes), again_bytes) ||
                    std::memcmp(&packet, &again, sizeof packet) != 0)
                    std::abort();
            }
        }
    }
    return 0;
}
