// Writes received datagrams to a standard capture file (pcap, raw IPv4
// link type), so that capture tools can read what the monitor saw.
#pragma once

#include "os.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace rig_tools {

class PcapWriter {
public:
    PcapWriter() = default;
    ~PcapWriter();
    PcapWriter(const PcapWriter&) = delete;
    PcapWriter& operator=(const PcapWriter&) = delete;

    bool open(const std::string& path);
    // One UDP datagram from `source` to `destination`, stamped with the
    // microseconds since the Unix epoch.
    void write(const std::uint8_t* payload, std::size_t length, host_os::Endpoint source, host_os::Endpoint destination,
               std::uint64_t unix_microseconds);

private:
    std::FILE* file_ = nullptr;
};

}  // namespace rig_tools
