// The session report: one self-contained page, the live view's drawing code
// with a recorded session's data inside, that any browser opens offline.
#pragma once

#include <string>

namespace rig_tools {

// The report's page for `title`, with `data` (a JSON object) in it.
std::string report_html(const std::string& title, const std::string& data);

}  // namespace rig_tools
