/*
 * Places each number by its distance from the newest one: near behind it, a bitset tells a
 * duplicate from a late arrival; far behind, the sender restarted; ahead, the skipped numbers
 * count as lost until they turn up.
 */
#include "sequence_tracker.h"

namespace rig_tools {

void SequenceTracker::see(std::uint32_t sequence)
{
    ++counts_.received;
    // Unsigned subtraction read as signed carries across the wrap: 2 after 4294967295 is 3 ahead,
    // so two numbers were skipped.
    const auto ahead = static_cast<std::int32_t>(sequence - newest_);
    if (started_ && ahead <= 0 && static_cast<std::uint32_t>(-static_cast<std::int64_t>(ahead)) < window) {
        const auto behind = static_cast<std::size_t>(-static_cast<std::int64_t>(ahead));
        if (seen_[behind]) {
            ++counts_.duplicated;
        } else {
            // It was counted as lost when the numbers jumped past it.
            ++counts_.out_of_order;
            --counts_.lost;
            seen_[behind] = true;
        }
        return;
    }
    if (!started_ || ahead < 0) {
        if (started_) ++counts_.restarts;
        started_ = true;
        seen_.reset();
    } else {
        counts_.lost += static_cast<std::uint32_t>(ahead) - 1;
        seen_ = static_cast<std::uint32_t>(ahead) >= window ? std::bitset<window>()
                                                            : seen_ << static_cast<std::size_t>(ahead);
    }
    newest_ = sequence;
    seen_[0] = true;
}

}  // namespace rig_tools
