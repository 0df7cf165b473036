#include "recording_files.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <utility>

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

// What the program and the file's writer thread share; the thread keeps it
// alive, so that a writer left behind never touches a closed file object.
struct RecordingFile::Writer {
    std::mutex mutex;
    std::condition_variable changed;
    std::string queued;                    // handed over, not yet taken by the thread
    std::vector<std::size_t> queued_ends;  // where each record of `queued` ends
    std::uint64_t writing_records = 0;     // taken by the thread, being written
    std::uint64_t whole_written = 0;       // of those, the ones whole in the file
    std::uint64_t left_out = 0;
    std::string failure;
    bool closing = false;
    bool finished = false;
    int file = -1;
    bool owns_file = true;  // false for standard output
    bool created = false;   // by this program
    std::string name;

    // Written a few whole records at a time, so that a writer stuck on a
    // reader, or a failed write, says exactly which records are whole in the
    // file: a piece of up to 4096 bytes (PIPE_BUF) goes into a pipe whole or
    // not at all.
    static constexpr std::size_t piece_size = 4096;

    void run()
    {
        host_os::keep_stop_requests_off_this_thread();
        std::uint64_t good_size = 0;  // bytes that end with a whole record
        std::string writing;
        std::vector<std::size_t> ends;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return !queued.empty() || closing; });
            if (queued.empty()) break;
            writing.swap(queued);
            queued.clear();
            ends.swap(queued_ends);
            queued_ends.clear();
            writing_records = ends.size();
            whole_written = 0;
            lock.unlock();
            std::size_t done = 0;  // bytes of `writing` in the file
            std::string reason;
            bool ok = true;
            for (std::size_t record = 0; ok && done < writing.size();) {
                // As many records as fit in a piece, at least one (the header goes with the first).
                std::size_t records = record + 1;
                while (records < ends.size() && ends[records] - done <= piece_size) ++records;
                const std::size_t end = records <= ends.size() ? ends[records - 1] : writing.size();
                std::size_t written = 0;
                ok = host_os::write_all(file, writing.data() + done, end - done, written, reason);
                if (!ok) {
                    // A record cut in two: the file goes back to where the last whole one ended.
                    if (written > 0) host_os::cut_file(file, good_size);
                    break;
                }
                done = end;
                good_size += written;
                record = records;
                lock.lock();
                whole_written = std::min(records, ends.size());
                lock.unlock();
            }
            lock.lock();
            if (!ok) {
                failure = "cannot write " + name + ": " + reason;
                left_out += writing_records - whole_written + queued_ends.size();
                writing_records = whole_written = 0;
                queued.clear();
                queued_ends.clear();
                break;
            }
            writing_records = whole_written = 0;
        }
        std::string reason;
        if (owns_file && !host_os::close_file(file, reason) && failure.empty())
            failure = "cannot write " + name + ": " + reason;
        finished = true;
        changed.notify_all();
    }
};

RecordingFile::~RecordingFile()
{
    if (is_open())
        close(std::chrono::steady_clock::now());
    else
        abandon();
}

void RecordingFile::open(const std::string& path, std::string_view header)
{
    auto writer = std::make_shared<Writer>();
    if (path == "-") {
        writer->name = "standard output";
        writer->file = host_os::standard_output;
        writer->owns_file = false;
    } else {
        std::string reason;
        writer->name = path;
        writer->file = host_os::open_for_writing(path, reason, writer->created);
        if (writer->file < 0) throw RecordingError("cannot write " + path + ": " + reason);
    }
    name_ = writer->name;
    writer->queued.assign(header);
    writer_ = writer;
}

void RecordingFile::start()
{
    if (!writer_ || started_) return;
    started_ = true;
    if (writer_->owns_file) host_os::cut_file(writer_->file, 0);
    thread_ = std::thread([writer = writer_] { writer->run(); });
}

void RecordingFile::abandon()
{
    if (!writer_ || started_) return;
    std::string reason;
    if (writer_->owns_file) host_os::close_file(writer_->file, reason);
    if (writer_->created) std::remove(writer_->name.c_str());
    writer_.reset();
}

void RecordingFile::flush()
{
    if (!is_open() || batch_.empty()) return;
    {
        const std::lock_guard<std::mutex> lock(writer_->mutex);
        if (!writer_->failure.empty() || writer_->queued.size() + batch_.size() > backlog_limit) {
            writer_->left_out += batch_ends_.size();
        } else {
            for (const std::size_t end : batch_ends_) writer_->queued_ends.push_back(writer_->queued.size() + end);
            writer_->queued += batch_;
        }
    }
    writer_->changed.notify_one();
    batch_.clear();
    batch_ends_.clear();
}

bool RecordingFile::writes_to(const std::string& path) const
{
    return writer_ && host_os::names_file_of(path, writer_->file);
}

bool RecordingFile::shares_file_with(const RecordingFile& other) const
{
    return writer_ && other.writer_ && host_os::share_file(writer_->file, other.writer_->file);
}

std::string RecordingFile::failure() const
{
    if (!writer_) return {};
    const std::lock_guard<std::mutex> lock(writer_->mutex);
    return writer_->failure;
}

std::uint64_t RecordingFile::left_out() const
{
    if (!writer_) return 0;
    const std::lock_guard<std::mutex> lock(writer_->mutex);
    return writer_->left_out;
}

void RecordingFile::close(std::chrono::steady_clock::time_point deadline)
{
    if (!is_open()) return;
    flush();
    std::unique_lock<std::mutex> lock(writer_->mutex);
    writer_->closing = true;
    writer_->changed.notify_all();
    if (writer_->changed.wait_until(lock, deadline, [this] { return writer_->finished; })) {
        lock.unlock();
        thread_.join();
        return;
    }
    // Stuck on a reader that stopped reading: the program does not wait for
    // it, and what it held never reaches the file.
    writer_->left_out += writer_->queued_ends.size() + writer_->writing_records - writer_->whole_written;
    writer_->writing_records = writer_->whole_written = 0;
    writer_->queued.clear();
    writer_->queued_ends.clear();
    lock.unlock();
    thread_.detach();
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
