// Every datagram the monitor receives, counted once as valid or malformed,
// per sender (address and port).
#pragma once

#include "clock.h"
#include "os/os.h"
#include "sequence_tracker.h"

#include <chrono>
#include <cstdint>
#include <vector>

namespace rig_tools {

struct Sender {
    host_os::Endpoint endpoint;  // 0.0.0.0:0 stands for every sender past the limit
    SequenceTracker sequences;
    std::uint64_t malformed = 0;
    // Valid datagrams of the senders past the limit: their numbers, from
    // many senders at once, would only invent losses, so none are followed.
    std::uint64_t unfollowed = 0;
    Clock::time_point first_heard;
    Clock::time_point last_heard;
};

class Traffic {
public:
    // Senders told apart; datagrams of any more are counted together.
    static constexpr std::size_t sender_limit = 32;

    void valid(host_os::Endpoint from, std::uint32_t sequence, double time, Clock::time_point now);
    void malformed(host_os::Endpoint from, Clock::time_point now);

    // The valid datagrams of every sender, and what their numbers tell.
    SequenceCounts totals() const;
    std::uint64_t malformed_total() const;
    // Every datagram received, valid or malformed.
    std::uint64_t arrivals() const { return arrivals_; }
    const std::vector<Sender>& senders() const { return senders_; }
    // The sender of the latest datagram, if any arrived.
    const Sender* latest() const { return latest_ < senders_.size() ? &senders_[latest_] : nullptr; }

private:
    Sender& sender(host_os::Endpoint from, Clock::time_point now);

    std::vector<Sender> senders_;
    std::size_t latest_ = ~std::size_t{0};
    std::uint64_t arrivals_ = 0;
};

}  // namespace rig_tools
