// How every message quotes a value.
#pragma once

#include "wire/csv_line.h"

#include <string>

namespace rig_tools {

// `text` between single quotes, its hidden characters shown (\n, \x00): the
// message stays one readable line.
inline std::string quoted(const std::string& text)
{
    return "'" + rig_wire::visible(text, 200) + "'";
}

}  // namespace rig_tools
