// Relays every datagram unchanged to other receivers without ever waiting:
// a target that cannot take a datagram loses it, and the first failure of
// each target is reported with the system's reason.
#pragma once

#include "os.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace rig_tools {

struct RelayTarget {
    std::string text;  // as the user gave it
    host_os::Endpoint endpoint;
    std::uint64_t failures = 0;
};

// HOST:PORT with HOST a name or an IPv4 address (a broadcast address too),
// resolved now. False with the reason in `error`.
bool parse_relay_target(const std::string& text, RelayTarget& target, std::string& error);

class Relay {
public:
    // Opens the sending socket when there are targets; throws std::runtime_error.
    explicit Relay(std::vector<RelayTarget> targets);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Sends to every target; failures go to `report` once per target.
    void send(const std::uint8_t* bytes, std::size_t length, std::FILE* report);
    const std::vector<RelayTarget>& targets() const { return targets_; }

private:
    std::vector<RelayTarget> targets_;
    host_os::Socket sock_ = host_os::no_socket;
};

}  // namespace rig_tools
