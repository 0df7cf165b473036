// Fuzzes the session report's reader and packing: any text that reads as a
// recording must pack into data that unpacks, as the page unpacks it, to the
// same bits, with every value finite or NaN, single precision columns
// holding floats only, time never going back, and every number outside the
// packed columns one that JSON can hold.
#include "web/session_report.h"

#include <zlib.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Decodes base64 by shifting six bits per digit into group and taking a byte whenever eight are
// held; bits counts those not yet taken. For "QUI=", Q and U (16, 20) make 1044, and 1044 >> 4 is
// 65, 'A'; I (8) then completes 'B'. Older bits that stay in group are masked off.
std::string unbase64(const std::string& text)
{
    std::string out;
    std::uint32_t group = 0;
    int bits = 0;
    for (const char c : text) {
        const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* at = std::strchr(digits, c);
        if (c == '=') break;
        // strchr also finds the terminating zero, so a NUL character needs its own test.
        if (at == nullptr || c == '\0') std::abort();
        group = group << 6 | static_cast<std::uint32_t>(at - digits);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(group >> bits & 0xFF);
        }
    }
    return out;
}

// The closing text is looked for only past the opening one, so a quote that ends the opening
// marker isn't taken for the end of the value.
std::string between(const std::string& text, const std::string& before, const std::string& after)
{
    const std::size_t start = text.find(before);
    if (start == std::string::npos) std::abort();
    const std::size_t end = text.find(after, start + before.size());
    if (end == std::string::npos) std::abort();
    return text.substr(start + before.size(), end - start - before.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    rig_tools::Session session;
    std::string error;
    if (!rig_tools::read_session(in, session, error)) {
        if (error.empty()) std::abort();
        return 0;
    }
    std::size_t planes_size = 0;
    for (const rig_tools::SessionColumn& column : session.columns) {
        if (column.values.size() != session.rows) std::abort();
        // NaN is let through by name, as it would fail the comparison with its own float
        // conversion.
        for (const double value : column.values)
            if (std::isinf(value) || (column.single && !std::isnan(value) && static_cast<float>(value) != value))
                std::abort();
        planes_size += (column.single ? 4 : 8) * session.rows;
    }

    const std::vector<double>& times = session.columns.at(0).values;
    // Written as a negated >=, so that a NaN beside another time fails too.
    for (std::size_t i = 1; i < times.size(); ++i)
        if (!(times[i] >= times[i - 1])) std::abort();

    const std::string json = rig_tools::packed_session(session);
    // The search starts at this key because base64 text can spell inf or nan by chance. If the key
    // is absent, substr throws and the run ends as well.
    const std::string marks = json.substr(json.find("\"datagrams\":"));
    if (marks.find("inf") != std::string::npos || marks.find("nan") != std::string::npos) std::abort();
    if (between(json, "{\"rows\":", ",") != std::to_string(session.rows)) std::abort();
    const std::string packed = unbase64(between(json, "\"packed\":\"", "\""));
    // The spare byte keeps the buffer non-empty for zero rows and leaves room for one byte too
    // many to show in the unpacked length.
    std::vector<unsigned char> planes(planes_size + 1);
    uLongf unpacked = planes.size();
    if (uncompress(planes.data(), &unpacked, reinterpret_cast<const Bytef*>(packed.data()), packed.size()) != Z_OK ||
        unpacked != planes_size)
        std::abort();

    const std::size_t n = session.rows;
    std::size_t at = 0;
    for (const rig_tools::SessionColumn& column : session.columns) {
        const std::size_t width = column.single ? 4 : 8;
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < n; ++i) {
            std::uint64_t difference = 0;
            // A column is stored as byte planes, lowest byte of every row first: with 3 rows, byte
            // 2 of row 1 is at offset 2 * 3 + 1 = 7.
            for (std::size_t byte = 0; byte < width; ++byte)
                difference |= std::uint64_t{planes[at + byte * n + i]} << (8 * byte);
            // Each row holds the difference from the previous row's bit pattern, the first from
            // zero, so bits must carry over between rows.
            bits += difference;
            // The value as the page reads it, back to a double.
            double value = 0;
            if (width == 4) {
                // Single columns wrap at 32 bits: 1.0 then 0.5 is 0x3F800000 plus 0xFF800000,
                // which masks to 0x3F000000.
                bits &= 0xFFFFFFFF;
                const auto word = static_cast<std::uint32_t>(bits);
                float narrow = 0;
                std::memcpy(&narrow, &word, sizeof narrow);
                value = narrow;
            } else {
                std::memcpy(&value, &bits, sizeof value);
            }
            // Comparing bytes tells -0 from 0 and lets a NaN match itself, which == would not.
            if (std::memcmp(&value, &column.values[i], sizeof value) != 0) std::abort();
        }
        at += width * n;
    }
    return 0;
}
