#include "session_report.h"

#include "web_assets.h"

namespace rig_tools {
namespace {

std::string html_escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::string report_html(const std::string& title, const std::string& data)
{
    std::string html = assets::with_libraries(assets::report_html);
    assets::replace_all(html, "/*TITLE*/", html_escaped(title));
    // Inside a script element only "</" could end it early; JSON may write it "<\/".
    std::string safe_data = data;
    assets::replace_all(safe_data, "</", "<\\/");
    assets::replace_all(html, "/*REPORT_DATA*/", safe_data);
    return html;
}

}  // namespace rig_tools
