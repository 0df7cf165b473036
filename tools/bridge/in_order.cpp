/*
 * Keeps the newest sequence number of up to eight senders, replacing the least recently used.
 */
#include "in_order.h"

namespace rig_tools {

bool InOrder::overtaken(host_os::Endpoint sender, std::uint32_t sequence)
{
    ++arrivals_;
    Newest* place = &newest_[0];
    for (Newest& known : newest_) {
        if (known.used != 0 && known.sender == sender) {
            // Unsigned subtraction survives wraparound: newest 2 less sequence 4294967295 is 3, so
            // overtaken.
            if (static_cast<std::uint32_t>(known.sequence - sequence) < reorder_window) return true;
            place = &known;
            break;
        }
        if (known.used < place->used) place = &known;  // the longest unused, or a free one
    }
    *place = {sender, sequence, arrivals_};
    return false;
}

}  // namespace rig_tools
