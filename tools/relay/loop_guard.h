// Tells a datagram that came back through another relay from a sender's own
// repeats. Each telemetry datagram is unique (its own sequence number and
// time), so the same bytes again from the sender that sent them first are a
// repeat on the network, to be relayed, recorded and counted like any other;
// the same bytes from any other sender went round through a relay, and
// relaying them again would send them round for ever. No clock is involved,
// so a loop is cut however busy the machine is.
//
// Only a monitor that relays unchanged can close such a loop, so only such a
// monitor asks. It remembers the last `remembered` datagrams it was asked
// about (at most 10 MiB, taken as it fills): a minute at 4 kHz, over an hour
// at 60 Hz, so that a relay held up that long still finds its copies known
// when they come back.
#pragma once

#include "os/os.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rig_tools {

class LoopGuard {
public:
    static constexpr std::size_t remembered = std::size_t{1} << 18;

    // Whether these bytes came from `sender` after another sender had sent
    // them; remembers them otherwise.
    bool came_back(const std::uint8_t* bytes, std::size_t length, host_os::Endpoint sender);

private:
    struct Seen {
        std::uint64_t digest = 0;  // 0: a free slot
        host_os::Endpoint sender;
    };
    std::size_t home_of(std::uint64_t digest) const;
    std::size_t slot_of(std::uint64_t digest) const;
    void forget(std::uint64_t digest);
    // Room for twice as many, up to `remembered`.
    void grow();

    // Open addressing with linear probing, half full at most.
    std::vector<Seen> table_;
    // The digests in the order they were remembered: once it is full at
    // `remembered`, the oldest is forgotten.
    std::vector<std::uint64_t> order_;
    std::size_t next_ = 0;
    std::size_t count_ = 0;
};

}  // namespace rig_tools
