// Counts lost, duplicated and out-of-order datagrams of one sender from
// their sequence numbers, which rise by one per datagram and wrap at 2^32,
// and their time stamps, which tell a restarted sender from a late datagram.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>

namespace rig_tools {

struct SequenceCounts {
    std::uint64_t received = 0;
    std::uint64_t lost = 0;  // never arrived, as far as can be told yet
    std::uint64_t duplicated = 0;
    std::uint64_t out_of_order = 0;
    std::uint64_t restarts = 0;  // the sender started counting afresh

    SequenceCounts& operator+=(const SequenceCounts& other);
};

class SequenceTracker {
public:
    // A datagram with this sequence number and time stamp (seconds since
    // the sender's library was loaded) has arrived.
    void see(std::uint32_t sequence, double time);
    const SequenceCounts& counts() const { return counts_; }

private:
    // Datagrams this far behind the newest are still told apart from
    // duplicates one by one.
    static constexpr std::uint32_t window = 1024;
    // One sender's datagrams are sent moments apart: a datagram stamped this
    // much earlier than the newest, with a sequence number not above it, comes
    // from a sender that started again rather than from the network's delay.
    static constexpr double restart_seconds = 1.0;

    void start(std::uint32_t sequence, double time);
    void mark(std::uint32_t sequence, double time);
    void late_arrival(std::uint64_t behind);
    // Whether a datagram `behind` the newest (within the window, not seen
    // yet) is stamped between the nearest ones around it that arrived.
    bool fits_between_neighbours(std::uint32_t behind, double time) const;

    bool started_ = false;
    std::uint32_t newest_ = 0;
    double newest_time_ = 0;
    std::uint64_t span_ = 0;                         // how far the newest is ahead of the first of this run
    std::bitset<window> seen_;                       // bit n: newest_ - n has arrived
    std::array<std::uint64_t, window> time_bits_{};  // by sequence % window
    SequenceCounts counts_;
};

}  // namespace rig_tools
