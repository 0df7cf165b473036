// Counts lost, duplicated and out-of-order datagrams from their sequence
// numbers, which rise by one per datagram and wrap at 2^32.
#pragma once

#include <bitset>
#include <cstdint>

namespace rig_tools {

struct SequenceCounts {
    std::uint64_t received = 0;
    std::uint64_t lost = 0;  // never arrived, as far as can be told yet
    std::uint64_t duplicated = 0;
    std::uint64_t out_of_order = 0;
    std::uint64_t restarts = 0;  // the sender started counting afresh
};

class SequenceTracker {
public:
    void see(std::uint32_t sequence);
    const SequenceCounts& counts() const { return counts_; }

private:
    // A late datagram this far behind the newest is taken as a restarted
    // sender rather than as a very late one.
    static constexpr std::uint32_t window = 1024;

    bool started_ = false;
    std::uint32_t newest_ = 0;
    std::bitset<window> seen_;  // bit n: newest_ - n has arrived
    SequenceCounts counts_;
};

}  // namespace rig_tools
