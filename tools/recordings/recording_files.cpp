#include "recording_files.h"

#include <cerrno>
#include <cstring>

namespace rig_tools {
namespace {

constexpr std::uint32_t linktype_ipv4 = 228;
constexpr std::size_t ip_header_size = 20;
constexpr std::size_t udp_header_size = 8;
constexpr std::size_t max_ip_length = 65535;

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

std::uint16_t ip_checksum(const std::uint8_t* header)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < ip_header_size; i += 2) sum += (header[i] << 8) | header[i + 1];
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

}  // namespace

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
        name_ = path;
        file_ = std::fopen(path.c_str(), "wb");
        if (file_ == nullptr) fail(errno);
    }
    pending_.assign(header);
    flush();
}

void RecordingFile::flush()
{
    if (file_ == nullptr || pending_.empty()) return;
    errno = 0;
    const std::size_t written = std::fwrite(pending_.data(), 1, pending_.size(), file_);
    if (written != pending_.size() || std::fflush(file_) != 0) fail(errno);
    pending_.clear();
}

void RecordingFile::close()
{
    if (file_ == nullptr) return;
    flush();
    std::FILE* file = file_;
    file_ = nullptr;
    if (file != stdout && std::fclose(file) != 0) fail(errno);
}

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
    if (length > max_ip_length - ip_header_size - udp_header_size)
        length = max_ip_length - ip_header_size - udp_header_size;
    const std::size_t ip_length = ip_header_size + udp_header_size + length;

    std::string record;
    put_le32(record, static_cast<std::uint32_t>(unix_microseconds / 1000000));
    put_le32(record, static_cast<std::uint32_t>(unix_microseconds % 1000000));
    put_le32(record, static_cast<std::uint32_t>(ip_length));
    put_le32(record, static_cast<std::uint32_t>(ip_length));

    std::uint8_t headers[ip_header_size + udp_header_size] = {};
    headers[0] = 0x45;  // IPv4, five-word header
    put_be16(headers + 2, static_cast<std::uint32_t>(ip_length));
    headers[8] = 64;  // time to live
    headers[9] = 17;  // UDP
    put_be32(headers + 12, source.address);
    put_be32(headers + 16, destination.address);
    put_be16(headers + 10, ip_checksum(headers));
    put_be16(headers + 20, source.port);
    put_be16(headers + 22, destination.port);
    put_be16(headers + 24, static_cast<std::uint32_t>(udp_header_size + length));
    // A zero UDP checksum means "not computed", which IPv4 allows.
    record.append(reinterpret_cast<const char*>(headers), sizeof headers);
    record.append(reinterpret_cast<const char*>(payload), length);
    return record;
}

}  // namespace rig_tools
