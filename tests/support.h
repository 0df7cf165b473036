// Shared fixtures of the black-box tests: a freshly loaded copy of the built
// library driven through the host stand-in, a loopback receiver for its
// datagrams, and a capture of the console lines it prints.
#pragma once

#include "host/rig_host.h"
#include "link/telemetry_packet.h"
#include "os/os.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// A copy of the built library under a name of its own, so every test starts
// from a library in its freshly loaded state.
std::string fresh_library_copy();

std::unique_ptr<rig_host::RigHost> load_fresh_library();

// A telemetry datagram as the library's header makes it (magic, version,
// kind), with these flags, sequence and time, and every other field zero.
inline tarn::TelemetryPacket telemetry(std::uint32_t sequence = 0, double time = 0,
                                       std::uint16_t flags = tarn::flags_active)
{
    tarn::TelemetryPacket packet{};
    packet.magic = tarn::packet_magic;
    packet.version = tarn::packet_version;
    packet.kind = tarn::packet_kind;
    packet.flags = flags;
    packet.sequence = sequence;
    packet.time = time;
    return packet;
}

struct Datagram {
    std::vector<std::uint8_t> bytes;
    host_os::Endpoint sender;

    tarn::TelemetryPacket packet() const;
};

class Receiver {
public:
    // On `port`, or on one the system picks; throws std::runtime_error when
    // the port is taken.
    explicit Receiver(std::uint16_t port = 0);
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    std::uint16_t port() const { return port_; }
    // The next datagram, or nothing within `timeout_ms`.
    std::optional<Datagram> next(int timeout_ms = 2000);
    // True when no datagram arrives within `timeout_ms`.
    bool stays_quiet(int timeout_ms = 200);

private:
    host_os::UdpSocket socket_;
    std::uint16_t port_;
};

// Redirects the process's standard output and error to files while alive.
class OutputCapture {
public:
    OutputCapture();
    ~OutputCapture();
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    std::string out();
    std::string err();

private:
    void finish();
    std::string read(int stream);
    int saved_[2] = {-1, -1};
    std::string paths_[2];
    std::string text_[2];
    bool done_ = false;
};

// A record of a level craft at rest at the origin, facing ahead.
rig_host::FrameRecord level_record();
rig_host::FrameRecord inactive_record();

}  // namespace test_support
