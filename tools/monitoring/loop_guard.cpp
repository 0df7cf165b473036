#include "loop_guard.h"

namespace rig_tools {
namespace {

// FNV-1a: enough to tell a datagram that came back from a new one.
std::uint64_t digest_of(const std::uint8_t* bytes, std::size_t length)
{
    std::uint64_t digest = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < length; ++i) digest = (digest ^ bytes[i]) * 0x100000001b3ull;
    return digest;
}

}  // namespace

bool LoopGuard::came_back(const std::uint8_t* bytes, std::size_t length, host_os::Endpoint sender)
{
    const std::uint64_t digest = digest_of(bytes, length);
    for (const Seen& seen : seen_)
        if (seen.digest == digest && seen.sender.port != 0)
            return seen.sender.address != sender.address || seen.sender.port != sender.port;
    seen_[next_] = {digest, sender};
    next_ = (next_ + 1) % seen_.size();
    return false;
}

}  // namespace rig_tools
