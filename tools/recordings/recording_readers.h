// Readers of recordings for replay and reports: pcap captures (of the
// monitor or of any capture program) and rig-monitor CSV recordings. Each
// reads a stream, so that any bytes can be tried on it.
#pragma once

#include "link/telemetry_packet.h"
#include "wire/packet_fields.h"

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rig_tools {

// A datagram read back from a recording, with when it was received (or
// sent), in seconds from an origin of the recording's own.
struct RecordedDatagram {
    double seconds;
    std::string bytes;
    std::string sender;    // ADDRESS:PORT, as recorded; empty when unknown
    bool stamped = false;  // `seconds` is the capture's time stamp, not the sender's clock
};

// What a capture held besides the datagrams taken from it.
struct PcapReport {
    bool every_payload = false;                    // in: every UDP payload, not only telemetry datagrams
    std::map<std::string, std::uint64_t> skipped;  // records left out, by reason
    bool cut_at_end = false;                       // the file ends within a record, which was left out
};

// Takes each datagram read from a recording as it is read, so that a
// recording of any length is replayed in bounded memory; false to stop
// reading.
using TakeDatagram = std::function<bool(RecordedDatagram&&)>;

// Hands `take` the telemetry datagrams (or every UDP payload) of a pcap
// capture, one at a time as they are read: microsecond or nanosecond stamps, either byte order; raw IP,
// Ethernet (VLAN tags too), loopback and Linux cooked link types. Records
// that are not whole IPv4 UDP datagrams are skipped and counted in `report`.
// False with the reason in `error` when the stream is no such capture.
bool read_pcap(std::istream& in, const TakeDatagram& take, PcapReport& report, std::string& error);

// A line longer than this is no line of a recording (a row of every field
// takes under 1 KB): it is refused with its number, never read whole.
inline constexpr std::size_t longest_csv_line = std::size_t{64} * 1024;

// Hands `take` each row of a rig-monitor --csv recording, one at a time,
// with the cells of `columns` in that order and the line it stands on; `take`
// returns false, with the reason in its text, to refuse the recording, or
// with an empty text to stop reading. False with the reason
// in `error`, such as "has no column speed". A last line that ends without a
// line break and cannot be taken is a row cut short by a full disk or a
// crash: it is left out, and its number goes to `cut_line` (else 0).
struct CsvRow {
    int line = 0;
    std::vector<std::string> cells;
};
// The cells of `optional` columns follow, empty where the file lacks them.
bool read_csv_columns(std::istream& in, const std::vector<std::string>& columns,
                      const std::function<bool(const CsvRow&, std::string&)>& take, std::string& error, int& cut_line,
                      const std::vector<std::string>& optional = {});

// Reads a row's first cells as the `fields` they are, in the forms the
// monitor writes them, into `packet`, then checks that it is telemetry: why
// it is not, in words naming the row's line, or an empty text.
std::string read_row_fields(const std::vector<const rig_wire::PacketField*>& fields, const CsvRow& row,
                            tarn::TelemetryPacket& packet);

// Hands `take` the datagrams of a rig-monitor --csv recording one at a time,
// rebuilt byte for byte from their fields, at the senders' time stamps. False
// with the reason in `error`; a last row cut short is left out, its number in
// `cut_line`.
bool read_csv_recording(std::istream& in, const TakeDatagram& take, std::string& error, int& cut_line);

// The full scale a CSV recording says it was bridged with (its first
// record's bridge_g), if it says one.
std::optional<float> recorded_full_scale(std::istream& in);

}  // namespace rig_tools
