/*
 * Gives each test its own library instance by loading a uniquely named copy of the built file,
 * receives datagrams on a loopback UDP socket, and captures what the process prints. Library
 * copies and capture files take their names from one shared counter. A capture redirects both
 * output streams when constructed and ends at the first read or at destruction, so a test reads
 * its text only after the output it wants has been produced.
 */
#include "support.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace test_support {
namespace {

std::atomic<int> copies{0};

// The counter separates names within this process and the process id separates processes running
// side by side, as in "instance-0-4242.so".
std::string unique_name(const char* stem, const char* suffix)
{
    return host_os::executable_dir() + stem + std::to_string(copies++) + "-" + std::to_string(getpid()) + suffix;
}

void copy_file(const std::string& from, const std::string& to)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    // Inserting an empty buffer sets the fail bit on the output stream, so an empty source throws
    // just like one that cannot be opened.
    if (!in || !out) throw std::runtime_error("cannot copy " + from + " to " + to);
}

// Copies left by earlier test runs. Only old ones go, so that a test process
// running beside this one keeps its own; on Windows a copy still loaded
// cannot be removed and stays for a later run.
void remove_stale_copies()
{
    namespace fs = std::filesystem;
    const auto stale = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // The error_code overloads keep a failed listing or removal from throwing, so cleanup cannot
    // fail a test.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(host_os::executable_dir(), ignored)) {
        // The prefix has to stay the stem used by fresh_library_copy, or old copies would pile up.
        if (entry.path().filename().string().rfind("instance-", 0) == 0 && entry.last_write_time(ignored) < stale)
            fs::remove(entry.path(), ignored);
    }
}

}  // namespace

std::string fresh_library_copy()
{
    // A function-local static runs the cleanup once per process, before the first copy is made;
    // the comma expression only supplies a value to initialise it with.
    static const bool cleaned = (remove_stale_copies(), true);
    (void)cleaned;
    const std::string original = rig_host::RigHost::default_library_path();
    const std::string suffix = original.substr(original.find_last_of('.'));
    std::string copy = unique_name("instance-", suffix.c_str());
    copy_file(original, copy);
    return copy;
}

std::unique_ptr<rig_host::RigHost> load_fresh_library()
{
    return std::make_unique<rig_host::RigHost>(fresh_library_copy());
}

tarn::TelemetryPacket Datagram::packet() const
{
    tarn::TelemetryPacket packet{};
    // A short datagram leaves the remaining fields zero and a long one is cut off, so a test that
    // cares about length must check bytes.size() itself.
    std::memcpy(&packet, bytes.data(), std::min(bytes.size(), sizeof packet));
    return packet;
}

Receiver::Receiver(std::uint16_t port) : socket_(host_os::open_udp("127.0.0.1", port))
{
    if (!socket_) throw std::runtime_error("cannot open a loopback receiver");
    // Port 0 lets the system choose, so the actual number is read back from the socket.
    port_ = host_os::local_port(socket_.get());
}

std::optional<Datagram> Receiver::next(int timeout_ms)
{
    Datagram datagram;
    datagram.bytes.resize(2048);
    const int length =
        host_os::receive(socket_.get(), datagram.bytes.data(), datagram.bytes.size(), timeout_ms, &datagram.sender);
    // Only a negative length means nothing arrived; a length of zero is returned as an empty
    // datagram.
    if (length < 0) return std::nullopt;
    datagram.bytes.resize(static_cast<std::size_t>(length));
    return datagram;
}

bool Receiver::stays_quiet(int timeout_ms)
{
    // A datagram that does arrive is consumed here and will not be returned by a later next().
    return !next(timeout_ms).has_value();
}

OutputCapture::OutputCapture()
{
    // Text buffered before the capture is flushed to the original streams, or it would land in the
    // capture files.
    std::fflush(stdout);
    std::fflush(stderr);
    for (int stream = 0; stream < 2; ++stream) {
        paths_[stream] = unique_name(stream == 0 ? "stdout-" : "stderr-", ".txt");
        const int file = open(paths_[stream].c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        // Stream 0 is descriptor 1 and stream 1 is descriptor 2. The original must be duplicated
        // before dup2 replaces it, or it could not be restored.
        saved_[stream] = dup(stream + 1);
        dup2(file, stream + 1);
        close(file);
    }
}

OutputCapture::~OutputCapture()
{
    finish();
}

void OutputCapture::finish()
{
    // Both readers and the destructor come through here; a second pass would restore from
    // descriptors already closed.
    if (done_) return;
    done_ = true;
    // This flush must precede the restore, or text still buffered would go to the console and be
    // missing from the capture.
    std::fflush(stdout);
    std::fflush(stderr);
    for (int stream = 0; stream < 2; ++stream) {
        dup2(saved_[stream], stream + 1);
        close(saved_[stream]);
        std::ifstream in(paths_[stream], std::ios::binary);
        text_[stream].assign(std::istreambuf_iterator<char>(in), {});
        in.close();
        // A Windows C runtime writes text-mode newlines as CR LF.
        for (std::size_t at; (at = text_[stream].find("\r\n")) != std::string::npos;) text_[stream].erase(at, 1);
        std::remove(paths_[stream].c_str());
    }
}

std::string OutputCapture::out()
{
    finish();
    // Reading one stream ends the capture of both.
    return text_[0];
}

std::string OutputCapture::err()
{
    finish();
    return text_[1];
}

rig_host::FrameRecord level_record()
{
    return rig_host::FrameRecord{};
}

rig_host::FrameRecord inactive_record()
{
    rig_host::FrameRecord record;
    // Only this field is changed from what level_record returns.
    record.active = 0;
    return record;
}

}  // namespace test_support
