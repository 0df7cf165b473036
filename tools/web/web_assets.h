// The web pages and their script, embedded at build time (cmake/embed.cmake)
// from the files in tools/web.
#pragma once

namespace rig_tools::assets {

extern const char rig_view_js[];
extern const char live_html[];
extern const char report_html[];

}  // namespace rig_tools::assets
