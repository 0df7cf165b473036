// The clock that every piece of the tools measures by: the time is read by
// the loops that drive the pieces, and passed in.
#pragma once

#include <chrono>

namespace rig_tools {

using Clock = std::chrono::steady_clock;

}  // namespace rig_tools
