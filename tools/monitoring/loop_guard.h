// Tells a datagram that came back through another relay from a sender's own
// repeats. Each telemetry datagram is unique (its own sequence number and
// time), so the same bytes again from the sender that sent them first are a
// repeat on the network, to be relayed, recorded and counted like any other;
// the same bytes from any other sender went round through a relay, and
// relaying them again would send them round for ever. No clock is involved,
// so a loop is cut however busy the machine is.
#pragma once

#include "os.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace rig_tools {

class LoopGuard {
public:
    // Whether these bytes came from `sender` after another sender had sent
    // them; remembers them otherwise.
    bool came_back(const std::uint8_t* bytes, std::size_t length, host_os::Endpoint sender);

private:
    struct Seen {
        std::uint64_t digest = 0;
        host_os::Endpoint sender;
    };
    // Far more than go round a loop of relays before they come back.
    std::array<Seen, 512> seen_{};
    std::size_t next_ = 0;
};

}  // namespace rig_tools
