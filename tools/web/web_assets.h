// The web pages and their script, embedded at build time (cmake/embed.cmake)
// from the files in tools/web.
#pragma once

#include <string>

namespace rig_tools::assets {

extern const char rig_view_js[];
extern const char live_html[];
extern const char report_html[];

// Puts `value` in every place of `placeholder` in a page.
inline void replace_all(std::string& text, const std::string& placeholder, const std::string& value)
{
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

}  // namespace rig_tools::assets
