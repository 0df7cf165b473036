// Recording files: records are added whole and written out in batches, so a
// program that stops (or is stopped) leaves only complete records behind,
// and every write is checked.
#pragma once

#include "os.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace rig_tools {

// A recording could not be written; the text names the file and the reason.
struct RecordingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class RecordingFile {
public:
    RecordingFile() = default;
    ~RecordingFile();
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

    // Creates or replaces `path`; "-" is standard output. `header` is
    // written at once. Throws RecordingError.
    void open(const std::string& path, std::string_view header = {});
    bool is_open() const { return file_ != nullptr; }
    bool is_stdout() const { return file_ == stdout; }

    // One complete record, written at the next flush.
    void add(std::string_view record) { pending_.append(record); }
    // Writes out what was added. Throws RecordingError.
    void flush();
    // Flushes and closes. Throws RecordingError.
    void close();

private:
    [[noreturn]] void fail(int error_number);

    std::FILE* file_ = nullptr;
    std::string name_;
    std::string pending_;
};

// The header of a capture file (pcap, raw IPv4 link type, microseconds).
std::string pcap_header();
// One UDP datagram from `source` to `destination` as a capture record,
// stamped with the microseconds since the Unix epoch.
std::string pcap_record(const std::uint8_t* payload, std::size_t length, host_os::Endpoint source,
                        host_os::Endpoint destination, std::uint64_t unix_microseconds);

}  // namespace rig_tools
