/*
 * Writes recordings in batches and turns capture and CSV files back into datagrams. A
 * RecordingFile collects records in memory until flush() or close() hands them to the C stream; a
 * failed write goes through fail(), which closes the file and throws. pcap_header() must come
 * first in a capture, followed by the records pcap_record() builds with made-up IPv4 and UDP
 * headers. The readers return false with a reason instead of throwing, and datagrams appended
 * before an error was met stay in the caller's vector.
 */
#include "recording.h"

#include "packet_fields.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace rig_tools {
namespace {

constexpr std::uint32_t linktype_ipv4 = 228;
constexpr std::size_t ip_header_size = 20;
constexpr std::size_t udp_header_size = 8;
// The IPv4 total length is a 16-bit field, which leaves 65535 - 20 - 8 = 65507 bytes for a UDP
// payload.
constexpr std::size_t max_ip_length = 65535;

// Shifting gives the low byte first on any host, matching the byte order the magic number
// announces.
void put_le32(std::string& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

void put_be16(std::uint8_t* at, std::uint32_t value)
{
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

void put_be32(std::uint8_t* at, std::uint32_t value)
{
    put_be16(at, value >> 16);
    put_be16(at + 2, value & 0xFFFFu);
}

// The checksum field must still be zero when this runs, as it is part of the sum. Carries are
// folded back into the low 16 bits: a sum of 0x2ABCD becomes 0xABCF, and its complement 0x5430 is
// returned.
std::uint16_t ip_checksum(const std::uint8_t* header)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < ip_header_size; i += 2) sum += (header[i] << 8) | header[i + 1];
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

}  // namespace

// Records not yet flushed are dropped and errors go unreported here, so call close() first to keep
// the last batch. Standard output stays open for the rest of the program.
RecordingFile::~RecordingFile()
{
    if (file_ != nullptr && file_ != stdout) std::fclose(file_);
}

void RecordingFile::open(const std::string& path, std::string_view header)
{
    if (path == "-") {
        name_ = "standard output";
        file_ = stdout;
    } else {
        // Set before the file is opened, because fail() puts the name into its message.
        name_ = path;
        file_ = std::fopen(path.c_str(), "wb");
        if (file_ == nullptr) fail(errno);
    }
    pending_.assign(header);
    // Writing the header now makes an unwritable target show up in open() rather than at the first
    // batch.
    flush();
}

void RecordingFile::flush()
{
    if (file_ == nullptr || pending_.empty()) return;
    // A short write need not set errno. Clearing it keeps an older, unrelated error out of the
    // message; fail() then says "write failed".
    errno = 0;
    const std::size_t written = std::fwrite(pending_.data(), 1, pending_.size(), file_);
    // fwrite may leave bytes in the stream's own buffer, so the batch counts as written only after
    // fflush succeeds.
    if (written != pending_.size() || std::fflush(file_) != 0) fail(errno);
    pending_.clear();
}

void RecordingFile::close()
{
    if (file_ == nullptr) return;
    flush();
    std::FILE* file = file_;
    // Cleared before fclose, so that fail() does not close the same stream a second time. fclose
    // is checked because it can still report a write error.
    file_ = nullptr;
    if (file != stdout && std::fclose(file) != 0) fail(errno);
}

// Takes the error number as an argument because the fclose below may change errno. Afterwards the
// object counts as closed, so flush() and close() return at once.
void RecordingFile::fail(int error_number)
{
    pending_.clear();
    if (file_ != nullptr && file_ != stdout) std::fclose(file_);
    file_ = nullptr;
    throw RecordingError("cannot write " + name_ + ": " +
                         (error_number != 0 ? std::strerror(error_number) : "write failed"));
}

std::string pcap_header()
{
    std::string header;
    put_le32(header, 0xA1B2C3D4);      // microsecond time stamps, little-endian file
    put_le32(header, 2 | (4u << 16));  // version 2.4
    put_le32(header, 0);               // time zone
    put_le32(header, 0);               // accuracy
    put_le32(header, 65535);           // snapshot length
    put_le32(header, linktype_ipv4);
    return header;
}

std::string pcap_record(const std::uint8_t* payload, std::size_t length, host_os::Endpoint source,
                        host_os::Endpoint destination, std::uint64_t unix_microseconds)
{
    // A longer payload is cut to 65507 bytes, and the lengths written below describe the cut
    // datagram.
    if (length > max_ip_length - ip_header_size - udp_header_size)
        length = max_ip_length - ip_header_size - udp_header_size;
    const std::size_t ip_length = ip_header_size + udp_header_size + length;

    std::string record;
    put_le32(record, static_cast<std::uint32_t>(unix_microseconds / 1000000));
    put_le32(record, static_cast<std::uint32_t>(unix_microseconds % 1000000));
    // The captured length and the original length are the same, since the record holds the whole
    // datagram. A payload of 100 bytes gives 128.
    put_le32(record, static_cast<std::uint32_t>(ip_length));
    put_le32(record, static_cast<std::uint32_t>(ip_length));

    std::uint8_t headers[ip_header_size + udp_header_size] = {};
    headers[0] = 0x45;  // IPv4, five-word header
    put_be16(headers + 2, static_cast<std::uint32_t>(ip_length));
    headers[8] = 64;  // time to live
    headers[9] = 17;  // UDP
    put_be32(headers + 12, source.address);
    put_be32(headers + 16, destination.address);
    // Comes after the other IPv4 fields are filled in, as the checksum covers them. The ports and
    // UDP length lie beyond those 20 bytes and may follow.
    put_be16(headers + 10, ip_checksum(headers));
    put_be16(headers + 20, source.port);
    put_be16(headers + 22, destination.port);
    put_be16(headers + 24, static_cast<std::uint32_t>(udp_header_size + length));
    // A zero UDP checksum means "not computed", which IPv4 allows.
    record.append(reinterpret_cast<const char*>(headers), sizeof headers);
    record.append(reinterpret_cast<const char*>(payload), length);
    return record;
}

namespace {

// Bytes 01 02 03 04 give 0x04030201, or 0x01020304 when swapped. Nothing is bounds-checked, so the
// caller makes sure that four bytes exist at `at`. The cast to unsigned char stops bytes above
// 0x7F from being sign-extended.
std::uint32_t load32(const std::string& data, std::size_t at, bool swapped)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(data[at + static_cast<std::size_t>(i)]))
                 << (8 * (swapped ? 3 - i : i));
    return value;
}

unsigned byte_at(const std::string& data, std::size_t at)
{
    return static_cast<unsigned char>(data[at]);
}

}  // namespace

bool read_pcap(const std::string& path, std::vector<RecordedDatagram>& datagrams, std::string& error)
{
    std::ifstream in(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), {});
    if (!in.eof() && in.fail()) {
        error = "cannot be read";
        return false;
    }
    if (data.size() < 24) {
        error = "is not a capture file (too short)";
        return false;
    }
    // Read as little-endian, so a file written in the other byte order shows its magic reversed.
    // The reversed nanosecond magic belongs in both tests below.
    const std::uint32_t magic = load32(data, 0, false);
    const bool swapped = magic == 0xD4C3B2A1u || magic == 0x4D3CB2A1u;
    const bool nanoseconds = magic == 0xA1B23C4Du || magic == 0x4D3CB2A1u;
    if (!swapped && !nanoseconds && magic != 0xA1B2C3D4u) {
        error = "is not a pcap capture file";
        return false;
    }
    const std::uint32_t link = load32(data, 20, swapped);
    if (link != 228 && link != 101 && link != 1) {
        error = "has link type " + std::to_string(link) + "; raw IPv4 or Ethernet is needed";
        return false;
    }
    for (std::size_t at = 24; at < data.size();) {
        if (data.size() - at < 16) {
            error = "ends within a record header";
            return false;
        }
        const double stamp = load32(data, at, swapped) + load32(data, at + 4, swapped) / (nanoseconds ? 1e9 : 1e6);
        const std::uint32_t included = load32(data, at + 8, swapped);
        at += 16;
        // Compared with the bytes left rather than by adding to `at`, so a huge length cannot
        // overflow.
        if (included > data.size() - at) {
            error = "ends within a record";
            return false;
        }
        std::size_t ip = at;
        const std::size_t end = at + included;
        // Moves on to the next record before any `continue`, so a skipped record cannot stall the
        // loop.
        at = end;
        if (link == 1) {
            // Bytes 12 and 13 of an Ethernet header hold the type, 0x0800 for IPv4; frames of
            // another type are skipped without an error.
            if (included < 14 || byte_at(data, ip + 12) != 0x08 || byte_at(data, ip + 13) != 0x00) continue;
            ip += 14;
        }
        if (end - ip < 28 || byte_at(data, ip) >> 4 != 4 || byte_at(data, ip + 9) != 17) continue;  // not IPv4 UDP
        // The low four bits give the header length in four-byte words: 5 puts the payload 28 bytes
        // in, 6 puts it 32 in. With options the headers can outgrow the 28 bytes checked above,
        // hence the second check.
        const std::size_t payload = ip + std::size_t{byte_at(data, ip) & 0x0Fu} * 4 + 8;
        if (payload > end) continue;
        datagrams.push_back({stamp, data.substr(payload, end - payload)});
    }
    return true;
}

bool read_csv_columns(const std::string& path, const std::vector<std::string>& columns, std::vector<CsvRow>& rows,
                      std::string& error)
{
    // Splits at every comma and knows no quoting. An empty cell at the very end of a line is not
    // returned: "a,b," gives two cells.
    const auto split = [](const std::string& line) {
        std::vector<std::string> cells;
        std::stringstream row(line);
        for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
        return cells;
    };
    std::ifstream in(path);
    std::string line;
    if (!std::getline(in, line)) {
        error = "is empty";
        return false;
    }
    // Without this, a file with CRLF line ends would never match its last column name.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::vector<std::string> header = split(line);
    std::vector<std::size_t> wanted;
    for (const std::string& name : columns) {
        std::size_t index = 0;
        while (index < header.size() && header[index] != name) ++index;
        if (index == header.size()) {
            error = "has no column " + name + " (is it a rig-monitor --csv recording?)";
            return false;
        }
        wanted.push_back(index);
    }
    for (int number = 2; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        const std::vector<std::string> cells = split(line);
        CsvRow row{number, {}};
        for (std::size_t index : wanted) {
            // Only the wanted columns must be present; a row may lack others to their right.
            if (index >= cells.size()) {
                error = "has too few values on line " + std::to_string(number);
                return false;
            }
            row.cells.push_back(cells[index]);
        }
        rows.push_back(std::move(row));
    }
    // The loop ends both at the end of the file and on a read error; this tells them apart.
    if (in.bad()) {
        error = "cannot be read to its end";
        return false;
    }
    return true;
}

bool read_csv_recording(const std::string& path, std::vector<RecordedDatagram>& datagrams, std::string& error)
{
    const auto& fields = rig_host::packet_fields();
    std::vector<std::string> names;
    // The names go in field order, so cell i of a row belongs to field i in the loop below.
    for (const auto& field : fields) names.push_back(field.name);
    std::vector<CsvRow> rows;
    if (!read_csv_columns(path, names, rows, error)) return false;
    for (const CsvRow& row : rows) {
        tarn::TelemetryPacket packet{};
        packet.magic = tarn::packet_magic;
        // Points into the packet itself, so the parsed text lands in its members and packet.time
        // is already filled in when the datagram is stored.
        auto* bytes = reinterpret_cast<std::uint8_t*>(&packet);
        for (std::size_t i = 0; i < fields.size(); ++i)
            if (!rig_host::parse_field_text(fields[i], row.cells[i], bytes)) {
                error = "has a bad " + fields[i].name + " on line " + std::to_string(row.line);
                return false;
            }
        datagrams.push_back({packet.time, std::string(reinterpret_cast<const char*>(bytes), sizeof packet)});
    }
    return true;
}

}  // namespace rig_tools
