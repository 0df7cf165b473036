/*
 * Finds or adds the sender's entry for each datagram and counts it there as valid or malformed;
 * totals are summed over the entries on request.
 */
#include "traffic.h"

namespace rig_tools {

Sender& Traffic::sender(host_os::Endpoint from, Clock::time_point now)
{
    ++arrivals_;
    std::size_t index = 0;
    while (index < senders_.size() && senders_[index].endpoint != from) ++index;
    if (index == senders_.size()) {
        if (senders_.size() == sender_limit) {
            // The last entry stands for all the rest.
            index = sender_limit - 1;
            // With 32 entries taken, a 33rd sender blanks the last one's endpoint; the sender that
            // held it matches no more and lands here too, its earlier counts kept.
            senders_[index].endpoint = {};
        } else {
            senders_.push_back({from, {}, 0, 0, now, now});
        }
    }
    latest_ = index;
    senders_[index].last_heard = now;
    return senders_[index];
}

void Traffic::valid(host_os::Endpoint from, std::uint32_t sequence, double time, Clock::time_point now)
{
    Sender& known = sender(from, now);
    if (known.endpoint.port == 0)
        ++known.unfollowed;
    else
        known.sequences.see(sequence, time);
}

void Traffic::malformed(host_os::Endpoint from, Clock::time_point now)
{
    ++sender(from, now).malformed;
}

SequenceCounts Traffic::totals() const
{
    SequenceCounts sum;
    for (const Sender& s : senders_) {
        sum += s.sequences.counts();
        // These bypassed see(), so received lacks them until they are added here.
        sum.received += s.unfollowed;
    }
    return sum;
}

std::uint64_t Traffic::malformed_total() const
{
    std::uint64_t sum = 0;
    for (const Sender& s : senders_) sum += s.malformed;
    return sum;
}

}  // namespace rig_tools
