/*
 * Converts a telemetry datagram between raw bytes and text, one named field at a time. A table of
 * name, offset and type, built once from the packet struct, drives both directions: field_text and
 * fields_json read bytes through it, and parse_field_text writes them back. Numbers go through
 * real_text and parse_real, so the locale does not affect them. The field functions take a bare
 * pointer and check no length, so received bytes should pass datagram_problem first.
 */
#include "packet_fields.h"

#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace rig_wire {
namespace {

using tarn::TelemetryPacket;

// Copies the bytes out instead of casting the pointer, since a datagram buffer need not be aligned
// for T and a cast would break the aliasing rules. The value is taken in the host's byte order,
// and the caller must ensure that offset + sizeof(T) lies inside the buffer.
template <typename T>
T load(const std::uint8_t* bytes, std::size_t offset)
{
    T value;
    std::memcpy(&value, bytes + offset, sizeof value);
    return value;
}

// The order of the entries here is the order in which fields_json writes its members. Array
// elements become separate fields.
std::vector<PacketField> build_fields()
{
    std::vector<PacketField> fields = {
        {"version", offsetof(TelemetryPacket, version), FieldType::u16},
        {"flags", offsetof(TelemetryPacket, flags), FieldType::u16},
        {"sequence", offsetof(TelemetryPacket, sequence), FieldType::u32},
        {"kind", offsetof(TelemetryPacket, kind), FieldType::u32},
        {"time", offsetof(TelemetryPacket, time), FieldType::f64},
    };
    const char* axes[] = {"x", "y", "z"};
    // The step must equal the element size, 8 for a double and 4 for a float: forward_z, with i =
    // 2, lies 16 bytes after the start of forward.
    for (std::size_t i = 0; i < 3; ++i)
        fields.push_back(
            {std::string("forward_") + axes[i], offsetof(TelemetryPacket, forward) + 8 * i, FieldType::f64});
    for (std::size_t i = 0; i < 3; ++i)
        fields.push_back({std::string("up_") + axes[i], offsetof(TelemetryPacket, up) + 8 * i, FieldType::f64});
    for (auto [name, offset] :
         {std::pair{"speed", offsetof(TelemetryPacket, speed)},
          std::pair{"throttle", offsetof(TelemetryPacket, throttle)},
          std::pair{"brake", offsetof(TelemetryPacket, brake)}, std::pair{"bank", offsetof(TelemetryPacket, bank)}})
        fields.push_back({name, offset, FieldType::f32});
    for (std::size_t i = 0; i < 3; ++i)
        fields.push_back({"spare_" + std::to_string(i), offsetof(TelemetryPacket, spare) + 4 * i, FieldType::f32});
    for (std::size_t i = 0; i < 3; ++i)
        fields.push_back(
            {std::string("body_accel_") + axes[i], offsetof(TelemetryPacket, body_accel) + 4 * i, FieldType::f32});
    for (auto [name, offset] :
         {std::pair{"yaw_rate", offsetof(TelemetryPacket, yaw_rate)},
          std::pair{"pitch", offsetof(TelemetryPacket, pitch)}, std::pair{"roll", offsetof(TelemetryPacket, roll)},
          std::pair{"yaw", offsetof(TelemetryPacket, yaw)}, std::pair{"impact", offsetof(TelemetryPacket, impact)}})
        fields.push_back({name, offset, FieldType::f32});
    for (std::size_t i = 0; i < 4; ++i)
        fields.push_back(
            {"corner_heave_" + std::to_string(i), offsetof(TelemetryPacket, corner_heave) + 4 * i, FieldType::f32});
    for (std::size_t i = 0; i < 4; ++i)
        fields.push_back(
            {"corner_scale_" + std::to_string(i), offsetof(TelemetryPacket, corner_scale) + 4 * i, FieldType::f32});
    return fields;
}

}  // namespace

// The shortest text that reads back to the same value, in no locale; the
// same spelling of non-finite values on every system.
template <typename Real>
std::string real_text(Real value)
{
    // Handled before to_chars, whose spelling of a NaN can vary with its sign and payload.
    // fields_json also relies on these exact words.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char text[40];
    // to_chars writes no terminating NUL, so the string is built from the start and the returned
    // end.
    const std::to_chars_result written = std::to_chars(text, text + sizeof text, value);
    return {text, written.ptr};
}

// The header only declares the template, so these two instantiations are what other source files
// link against; another type would need its own line here.
template std::string real_text(float value);
template std::string real_text(double value);

const std::vector<PacketField>& packet_fields()
{
    // Built on the first call, and kept until the program ends, so callers may hold the reference.
    static const std::vector<PacketField> fields = build_fields();
    return fields;
}

// Integers are formatted into the local buffer, while the real types return straight from
// real_text. At least field.offset plus the field's size must be readable at datagram.
std::string field_text(const PacketField& field, const std::uint8_t* datagram)
{
    char text[40];
    switch (field.type) {
        case FieldType::u16:
            std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(load<std::uint16_t>(datagram, field.offset)));
            break;
        case FieldType::u32:
            std::snprintf(text, sizeof text, "%" PRIu32, load<std::uint32_t>(datagram, field.offset));
            break;
        case FieldType::f32:
            return real_text(load<float>(datagram, field.offset));
        case FieldType::f64:
            return real_text(load<double>(datagram, field.offset));
    }
    return text;
}

std::string fields_json(const std::uint8_t* datagram)
{
    std::string members;
    for (const auto& field : packet_fields()) {
        const std::string text = field_text(field, datagram);
        // Only nan, inf and -inf contain an n or an i; a finite number has digits, a sign, a point
        // or an e at most.
        const bool finite = text.find_first_of("ni") == std::string::npos;
        // The comma goes before each member but the first. Names are inserted without escaping, so
        // a field name must not contain a quote or a backslash.
        members += (members.empty() ? "\"" : ",\"") + field.name + "\":" + (finite ? text : "null");
    }
    return members;
}

namespace {

// In no locale, as C reads a number: a sign, then a decimal or a 0x
// hexadecimal number, or inf, infinity or nan. A value too small for the
// type reads as zero; one too large is refused.
template <typename Real>
bool parse_whole(const std::string& text, Real& value)
{
    const char* first = text.data();
    const char* const last = text.data() + text.size();
    const bool negative = first != last && *first == '-';
    // The sign is taken off here because from_chars accepts no leading plus, and because in
    // "-0x1p3" it stands before the prefix, which from_chars does not accept either.
    if (first != last && (*first == '+' || *first == '-')) ++first;
    auto format = std::chars_format::general;
    // Needs at least one character after the prefix. A bare "0x" is read as decimal instead, stops
    // at the x and is refused below.
    if (last - first > 2 && first[0] == '0' && (first[1] == 'x' || first[1] == 'X')) {
        first += 2;
        format = std::chars_format::hex;
    }
    // from_chars would take a minus itself, so without this test "--5" or "0x-5" would pass with a
    // second sign.
    if (first == last || *first == '+' || *first == '-') return false;
    Real read = 0;
    const std::from_chars_result result = std::from_chars(first, last, read, format);
    // Comes before the range test because from_chars moves ptr past the whole number even when it
    // is out of range, so trailing characters are refused in that case too.
    if (result.ptr != last) return false;
    if (result.ec == std::errc::result_out_of_range) {
        // Too small or too large: a negative exponent says which, when even
        // the widest type cannot hold the value.
        long double wide = 0;
        // For a float, "1e-50" fits the wide type and is below 1, so it becomes zero, while "1e50"
        // is refused. "1e-9999" does not fit even there, so the minus after its e decides.
        const bool held = std::from_chars(first, last, wide, format).ec == std::errc();
        const std::string_view digits(first, static_cast<std::size_t>(last - first));
        // In hexadecimal an e is a digit, so the exponent is marked by p instead.
        const std::size_t exponent = digits.find_first_of(format == std::chars_format::hex ? "pP" : "eE");
        const bool tiny =
            held ? std::fabs(wide) < 1
                 : exponent != std::string_view::npos && exponent + 1 < digits.size() && digits[exponent + 1] == '-';
        if (!tiny) return false;
        read = 0;
    } else if (result.ec != std::errc()) {
        return false;
    }
    // Negating after the read keeps the sign of zero: "-0" and a tiny negative number both give
    // -0. The output is written only on success.
    value = negative ? -read : read;
    return true;
}

}  // namespace

// The overload sets the range: "1e50" is refused for a float but read for a double.
bool parse_real(const std::string& text, float& value)
{
    return parse_whole<float>(text, value);
}

bool parse_real(const std::string& text, double& value)
{
    return parse_whole<double>(text, value);
}

bool parse_field_text(const PacketField& field, const std::string& text, std::uint8_t* datagram)
{
    if (text.empty()) return false;
    char* end = nullptr;
    if (field.type == FieldType::u16 || field.type == FieldType::u32) {
        // strtoull would skip leading spaces and accept a sign, turning "-1" into a huge value, so
        // only digits get through. The search covers the string's full length and so catches an
        // embedded NUL as well.
        if (text.find_first_not_of("0123456789") != std::string::npos) return false;
        const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
        const unsigned long long limit = field.type == FieldType::u16 ? 0xFFFFull : 0xFFFFFFFFull;
        // Refuses 65536 for a u16 instead of letting the cast wrap it to 0. Text too long for
        // strtoull comes back as its largest value, which also exceeds both limits.
        if (value > limit) return false;
        if (field.type == FieldType::u16) {
            const auto word = static_cast<std::uint16_t>(value);
            std::memcpy(datagram + field.offset, &word, sizeof word);
        } else {
            const auto word = static_cast<std::uint32_t>(value);
            std::memcpy(datagram + field.offset, &word, sizeof word);
        }
        return true;
    }
    // Parsed into a local first, so refused text leaves the datagram unchanged.
    if (field.type == FieldType::f32) {
        float value = 0;
        if (!parse_real(text, value)) return false;
        std::memcpy(datagram + field.offset, &value, sizeof value);
    } else {
        double value = 0;
        if (!parse_real(text, value)) return false;
        std::memcpy(datagram + field.offset, &value, sizeof value);
    }
    return true;
}

std::string datagram_problem(const std::uint8_t* bytes, std::size_t length)
{
    // Must stay first: the loads below use fixed offsets and are within bounds only once the
    // length is known to match. The expected values in these messages are literals, so they need
    // changing along with the struct or its constants.
    if (length != sizeof(TelemetryPacket)) return "length " + std::to_string(length) + ", not 192";
    if (load<std::uint32_t>(bytes, offsetof(TelemetryPacket, magic)) != tarn::packet_magic) return "no XRTM magic";
    if (load<std::uint16_t>(bytes, offsetof(TelemetryPacket, version)) != tarn::packet_version) return "version not 2";
    if (load<std::uint32_t>(bytes, offsetof(TelemetryPacket, kind)) != tarn::packet_kind) return "kind not 3";
    const auto flags = load<std::uint16_t>(bytes, offsetof(TelemetryPacket, flags));
    // Compares the whole word, so any other combination of bits is refused, even one that includes
    // all the bits of an accepted value.
    if (flags != tarn::flags_active && flags != tarn::flags_inactive) return "flags neither 0x000F nor 0x0002";
    return {};
}

}  // namespace rig_wire
