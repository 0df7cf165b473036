// Sends every datagram on to other receivers without ever waiting: plain
// targets get it unchanged, bridge targets in a layout that rig software
// already reads. A target that cannot take a datagram loses it, and the first
// failure of each target is reported with the system's reason.
#pragma once

#include "bridge/bridge.h"
#include "console_output.h"
#include "os/os.h"

#include <cstdint>
#include <string>
#include <vector>

namespace rig_tools {

struct RelayTarget {
    std::string text;  // as the user gave it
    host_os::Endpoint endpoint;
    Layout layout = Layout::unchanged;
    std::uint64_t sent = 0;
    std::uint64_t failures = 0;
    std::string first_failure;  // the system's reason
    std::uint64_t unheard = 0;  // times the system answered that nothing listens there
};

// "" while every datagram went out, else what went wrong, for the summary.
std::string target_problem(const RelayTarget& target);

// [LAYOUT:]HOST:PORT, with LAYOUT sled, dash or outsim (only when
// `layouts_allowed`) and HOST a name or an IPv4 address (a broadcast address
// too), resolved now. False with the reason in `error`.
bool parse_relay_target(const std::string& text, RelayTarget& target, std::string& error, bool layouts_allowed = false);

// Whether datagrams sent to `target` come back to a socket that listens on
// `listening`: the same port, and its own address, any address (0.0.0.0) or
// a broadcast address (255.255.255.255, the loopback network's, or one of
// `broadcasts`, this machine's networks' own: host_os::broadcast_addresses);
// every loopback address when it listens on all of them.
bool comes_back(host_os::Endpoint target, host_os::Endpoint listening, const std::vector<std::uint32_t>& broadcasts);

class Relay {
public:
    // Opens a sending socket for each target; throws std::runtime_error.
    explicit Relay(std::vector<RelayTarget> targets);
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Sends a datagram as it came to every plain target.
    void relay(const std::uint8_t* bytes, std::size_t length, ConsoleOutput& report);
    // Sends a valid telemetry datagram to every bridge target, converted.
    void bridge(const tarn::TelemetryPacket& packet, const BridgeFrame& frame, ConsoleOutput& report);
    // Sends every bridge target its layout's "not driving" form `copies`
    // times, stamped `stamp` and a millisecond newer each time.
    void park(std::uint32_t stamp, int copies, ConsoleOutput& report);

    bool has_bridges() const;
    bool has_plain_targets() const;
    const std::vector<RelayTarget>& targets() const { return targets_; }

private:
    void send(std::size_t index, const std::uint8_t* bytes, std::size_t length, ConsoleOutput& report);

    std::vector<RelayTarget> targets_;
    std::vector<host_os::UdpSocket> sockets_;  // one for each target, connected to it
};

}  // namespace rig_tools
