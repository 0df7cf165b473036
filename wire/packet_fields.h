// The datagram's fields by name, for tools that print, record or check
// them. Offsets come from the library's own packet struct, so the tools can
// never drift from what the library sends.
#pragma once

#include "link/telemetry_packet.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rig_wire {

enum class FieldType { u16, u32, f32, f64 };

struct PacketField {
    std::string name;  // e.g. "forward_x", "corner_heave_2"
    std::size_t offset;
    FieldType type;
};

// Every field of the datagram, in wire order; reserved bytes and the spare
// word are left out.
const std::vector<PacketField>& packet_fields();

// The field's value as text that reads back to the same bits; non-finite
// values are spelled nan, inf and -inf.
std::string field_text(const PacketField& field, const std::uint8_t* datagram);

// A datagram's fields as the members of a JSON object (without braces);
// non-finite values are null, since JSON has no spelling for them.
std::string fields_json(const std::uint8_t* datagram);

// Stores the value that field_text wrote into the datagram; false when the
// text is not such a value.
bool parse_field_text(const PacketField& field, const std::string& text, std::uint8_t* datagram);

// The shortest text that reads back to the same value, in no locale;
// non-finite values are spelled nan, inf and -inf.
template <typename Real>
std::string real_text(Real value);

// A number written as text, the whole text: no spaces around it, nothing
// after it (a NUL included), and no value too large for the type unless the
// text spells an infinity. False otherwise.
bool parse_real(const std::string& text, float& value);
bool parse_real(const std::string& text, double& value);

// Why a datagram is not a telemetry datagram, or an empty text when it is one.
std::string datagram_problem(const std::uint8_t* bytes, std::size_t length);

}  // namespace rig_wire
