// Recording files: records are added whole and written out in batches, so a
// program that stops (or is stopped) leaves only complete records behind,
// and every write is checked.
#pragma once

#include "os.h"

#include <cstdint>
#include <cstdio>
#include <istream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// A datagram read back from a recording, with when it was received (or
// sent), in seconds from an origin of the recording's own.
struct RecordedDatagram {
    double seconds;
    std::string bytes;
};

// What a capture held besides the datagrams taken from it.
struct PcapReport {
    bool every_payload = false;                    // in: every UDP payload, not only telemetry datagrams
    std::map<std::string, std::uint64_t> skipped;  // records left out, by reason
    bool cut_at_end = false;                       // the file ends within a record, which was left out
};

// The telemetry datagrams (or every UDP payload) of a pcap capture, read as
// a stream: microsecond or nanosecond stamps, either byte order; raw IP,
// Ethernet (VLAN tags too), loopback and Linux cooked link types. Records
// that are not whole IPv4 UDP datagrams are skipped and counted in `report`.
// False with the reason in `error` when the stream is no such capture.
bool read_pcap(std::istream& in, std::vector<RecordedDatagram>& datagrams, PcapReport& report, std::string& error);

// The rows of a rig-monitor --csv recording with the cells of `columns`, in
// that order, and the line each row stands on. False with the reason in
// `error`, such as "has no column speed".
struct CsvRow {
    int line;
    std::vector<std::string> cells;
};
bool read_csv_columns(std::istream& in, const std::vector<std::string>& columns, std::vector<CsvRow>& rows,
                      std::string& error);

// The datagrams of a rig-monitor --csv recording, rebuilt byte for byte from
// their fields, at the senders' time stamps. False with the reason in `error`.
bool read_csv_recording(std::istream& in, std::vector<RecordedDatagram>& datagrams, std::string& error);

}  // namespace rig_tools
