// The monitor's recordings of one session: every valid datagram's fields as
// CSV and as JSON lines, and every datagram raw in a capture file. Each has
// a writer of its own; they are handed their records together, and every
// one that fails or falls behind is named.
#pragma once

#include "os/os.h"
#include "recording_files.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace rig_tools {

struct RecordingPaths {
    std::string csv;  // "-" for standard output, empty for none
    std::string jsonl;
    std::string pcap;
};

class SessionRecordings {
public:
    // Opens every recording named, the capture's records addressed to
    // `local`. Throws RecordingError for the first that cannot be opened, or
    // that writes to the file of one before it (another name for it). Nothing
    // is written until start(); recordings never started leave no file that
    // they created.
    // `bridge_g` is the full scale the monitor bridges with, as text, kept
    // with every record for the ride's preview (empty when nothing is
    // bridged).
    void open(const RecordingPaths& paths, host_os::Endpoint local, const std::string& bridge_g = "");
    void start();
    bool any() const;
    // Whether one of the open recordings writes to the file `path` names.
    bool writes_to(const std::string& path) const;

    // One datagram as it arrived; `valid` when it is the rig's telemetry.
    void add(const std::uint8_t* bytes, std::size_t size, bool valid, host_os::Endpoint sender,
             std::uint64_t unix_microseconds);
    // Hands what was added to the writers.
    void flush();
    // Why each recording that failed did, one line each.
    std::vector<std::string> failures() const;
    // Hands over the rest and waits for the writers until `deadline` at most.
    void close(std::chrono::steady_clock::time_point deadline);
    // Each recording that misses datagrams, and how many, one line each.
    std::vector<std::string> incomplete() const;

private:
    RecordingFile csv_;
    RecordingFile jsonl_;
    RecordingFile pcap_;
    host_os::Endpoint local_;
    std::string bridge_g_;
};

// The CSV recording's header line and one datagram's row; a column
// bridge_g after the sender holds the full scale the monitor bridged with,
// where it bridged (readers that look columns up by name pass it by).
std::string csv_header(const std::string& bridge_g = "");
std::string csv_row(const std::uint8_t* datagram, const std::string& sender, const std::string& bridge_g = "");

}  // namespace rig_tools
