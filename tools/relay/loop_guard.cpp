#include "loop_guard.h"

#include <algorithm>

namespace rig_tools {
namespace {

constexpr std::size_t first_capacity = 1024;

// FNV-1a: enough to tell a datagram that came back from a new one. Never 0,
// which marks a free slot.
std::uint64_t digest_of(const std::uint8_t* bytes, std::size_t length)
{
    std::uint64_t digest = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < length; ++i) digest = (digest ^ bytes[i]) * 0x100000001b3ull;
    return digest == 0 ? 1 : digest;
}

}  // namespace

std::size_t LoopGuard::home_of(std::uint64_t digest) const
{
    return static_cast<std::size_t>(digest ^ (digest >> 32)) & (table_.size() - 1);
}

std::size_t LoopGuard::slot_of(std::uint64_t digest) const
{
    const std::size_t mask = table_.size() - 1;
    std::size_t slot = home_of(digest);
    while (table_[slot].digest != 0 && table_[slot].digest != digest) slot = (slot + 1) & mask;
    return slot;
}

void LoopGuard::forget(std::uint64_t digest)
{
    const std::size_t mask = table_.size() - 1;
    std::size_t hole = slot_of(digest);
    if (table_[hole].digest == 0) return;
    // Moves back each later entry of the run that the hole would cut off
    // from its home slot.
    for (std::size_t slot = (hole + 1) & mask; table_[slot].digest != 0; slot = (slot + 1) & mask) {
        const std::size_t home = home_of(table_[slot].digest);
        if (((slot - home) & mask) < ((slot - hole) & mask)) continue;
        table_[hole] = table_[slot];
        hole = slot;
    }
    table_[hole] = {};
}

void LoopGuard::grow()
{
    // Full, so the oldest is first: the order goes on at the end.
    next_ = order_.size();
    order_.resize(std::max(first_capacity, 2 * order_.size()));
    std::vector<Seen> before(2 * order_.size());
    before.swap(table_);
    for (const Seen& seen : before)
        if (seen.digest != 0) table_[slot_of(seen.digest)] = seen;
}

bool LoopGuard::came_back(const std::uint8_t* bytes, std::size_t length, host_os::Endpoint sender)
{
    if (table_.empty()) grow();
    const std::uint64_t digest = digest_of(bytes, length);
    const std::size_t slot = slot_of(digest);
    if (table_[slot].digest == digest) return table_[slot].sender != sender;
    if (count_ == order_.size()) {
        if (order_.size() < remembered)
            grow();
        else
            forget(order_[next_]);
    }
    table_[slot_of(digest)] = {digest, sender};
    order_[next_] = digest;
    next_ = (next_ + 1) % order_.size();
    count_ = std::min(count_ + 1, order_.size());
    return false;
}

}  // namespace rig_tools
