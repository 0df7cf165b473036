// Recording files: records are added whole and handed in batches to a
// writer thread of the file's own, so that a disk or a reader that does not
// keep up never holds up the program. What waits for the writer is bounded:
// records beyond it are left out and counted, never queued without end. A
// file cut by a failed write ends after its last whole record, and every
// record is either whole in the file or counted as left out.
#pragma once

#include "os/os.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace rig_tools {

// A recording could not be opened; the text names the file and the reason.
struct RecordingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class RecordingFile {
public:
    // Bytes that may wait for the writer; records beyond them are left out.
    static constexpr std::size_t backlog_limit = 4u << 20;

    RecordingFile() = default;
    // Closes without waiting for a writer that is stuck.
    ~RecordingFile();
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

    // Opens `path`, or creates it, "-" being standard output; `header` will
    // be the first thing written. Nothing is written, and a file that was
    // there keeps what it holds, until start(). Throws RecordingError.
    void open(const std::string& path, std::string_view header = {});
    // Empties a file that was there and starts writing.
    void start();
    // Gives up a recording not started: a file that open() created is
    // removed, so that a refused run leaves nothing behind.
    void abandon();
    // Started and not closed.
    bool is_open() const { return thread_.joinable(); }
    // The path, or "standard output".
    const std::string& name() const { return name_; }
    // Once opened: whether `path`, or the `other` recording, is the file this
    // one writes to, told by the file itself (a link or another name of it
    // included).
    bool writes_to(const std::string& path) const;
    bool shares_file_with(const RecordingFile& other) const;

    // One complete record, handed to the writer at the next flush.
    void add(std::string_view record)
    {
        batch_.append(record);
        batch_ends_.push_back(batch_.size());
    }
    // Hands what was added to the writer without waiting; when the backlog
    // has no room for it, it is left out and counted.
    void flush();
    // Why writing failed ("cannot write NAME: reason"), or empty.
    std::string failure() const;
    // Records that are not in the file: left out for want of room, lost in
    // a failed write, or still waiting when the file was closed.
    std::uint64_t left_out() const;
    // Hands over the last records and waits for the writer until `deadline`
    // at most: a writer still stuck then is left behind and what it held is
    // counted as left out.
    void close(std::chrono::steady_clock::time_point deadline);

private:
    struct Writer;

    std::string name_;
    std::string batch_;
    std::vector<std::size_t> batch_ends_;  // where each record of the batch ends
    std::shared_ptr<Writer> writer_;
    bool started_ = false;
    std::thread thread_;
};

// The header of a capture file (pcap, raw IPv4 link type, microseconds).
std::string pcap_header();
// One UDP datagram from `source` to `destination` as a capture record,
// stamped with the microseconds since the Unix epoch.
std::string pcap_record(const std::uint8_t* payload, std::size_t length, host_os::Endpoint source,
                        host_os::Endpoint destination, std::uint64_t unix_microseconds);

}  // namespace rig_tools
