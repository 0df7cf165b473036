// Whether a datagram is the newest of its sender, by its sequence number: a
// datagram overtaken on the way by a newer one, or repeated, would move the
// rig back, and tells nothing of who sends now.
#pragma once

#include "os/os.h"

#include <array>
#include <cstdint>

namespace rig_tools {

class InOrder {
public:
    // Sequence numbers this far behind the newest are a sender that started
    // afresh, not a datagram overtaken on the way.
    static constexpr std::uint32_t reorder_window = 64;

    // Whether a newer datagram of `sender`, or the same, came before; if not,
    // this one is its newest from now on.
    bool overtaken(host_os::Endpoint sender, std::uint32_t sequence);

private:
    // The newest sequence number of each of the last senders heard.
    struct Newest {
        host_os::Endpoint sender;
        std::uint32_t sequence = 0;
        std::uint64_t used = 0;  // 0: a free place
    };

    std::array<Newest, 8> newest_{};
    std::uint64_t arrivals_ = 0;
};

}  // namespace rig_tools
