// Fuzzes the capture reader that rig-replay uses with arbitrary files: it
// must take only whole UDP payloads, within the file and within the IP and
// UDP lengths, and only telemetry datagrams unless every payload is asked for.
//
// Input: one byte (odd: every payload), then the capture file.
#include "recordings/recording_readers.h"
#include "wire/packet_fields.h"

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    rig_tools::PcapReport report;
    report.every_payload = data[0] % 2 == 1;
    std::istringstream in(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    std::vector<rig_tools::RecordedDatagram> datagrams;
    std::string error;
    const bool read = rig_tools::read_pcap(
        in,
        [&](rig_tools::RecordedDatagram&& datagram) {
            datagrams.push_back(std::move(datagram));
            return true;
        },
        report, error);
    if (read != error.empty()) std::abort();
    std::size_t bytes = 0;
    for (const auto& datagram : datagrams) {
        bytes += datagram.bytes.size();
        if (datagram.bytes.size() > 65535 - 28) std::abort();
        const auto* payload = reinterpret_cast<const std::uint8_t*>(datagram.bytes.data());
        if (!report.every_payload && !rig_wire::datagram_problem(payload, datagram.bytes.size()).empty()) std::abort();
    }
    if (bytes > size) std::abort();  // nothing taken from outside the file
    return 0;
}
