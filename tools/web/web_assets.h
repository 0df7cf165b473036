// The web pages, their scripts and the browser libraries they use (three.js,
// dygraphs), embedded at build time (cmake/embed.cmake).
#pragma once

#include <string>

namespace rig_tools::assets {

extern const char three_js[];
extern const char dygraph_js[];
extern const char dygraph_css[];
extern const char rig_3d_js[];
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

// A page with the libraries and the drawing code in the places it marks.
inline std::string with_libraries(const char* page)
{
    std::string html = page;
    replace_all(html, "/*DYGRAPH_CSS*/", dygraph_css);
    replace_all(html, "/*RIG_VIEW_JS*/", rig_view_js);
    replace_all(html, "/*RIG_3D_JS*/", rig_3d_js);
    // The libraries last, so that nothing in them is taken for a place.
    replace_all(html, "/*DYGRAPH_JS*/", dygraph_js);
    replace_all(html, "/*THREE_JS*/", three_js);
    return html;
}

}  // namespace rig_tools::assets
