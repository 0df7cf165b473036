#include "session_report.h"

#include "packet_fields.h"
#include "recording_readers.h"
#include "web_assets.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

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

std::string base64(const std::string& bytes)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t at = 0;
    for (; at + 3 <= bytes.size(); at += 3) {
        const std::uint32_t group = static_cast<std::uint8_t>(bytes[at]) << 16 |
                                    static_cast<std::uint8_t>(bytes[at + 1]) << 8 |
                                    static_cast<std::uint8_t>(bytes[at + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out += digits[(group >> shift) & 63];
    }
    if (at < bytes.size()) {
        const bool two = at + 1 < bytes.size();
        const std::uint32_t group =
            static_cast<std::uint8_t>(bytes[at]) << 16 | (two ? static_cast<std::uint8_t>(bytes[at + 1]) << 8 : 0);
        out += digits[group >> 18];
        out += digits[(group >> 12) & 63];
        out += two ? digits[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// zlib's deflate into a string, fed a block at a time.
class Deflater {
public:
    Deflater()
    {
        // The fastest level: the planes hold long runs that every level
        // finds, and it packs a million rows in a second.
        if (deflateInit(&stream_, Z_BEST_SPEED) != Z_OK) throw std::runtime_error("zlib cannot start");
    }
    ~Deflater() { deflateEnd(&stream_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // zlib counts its input in 32 bits: a block is fed a gigabyte at a time.
    void add(const std::vector<unsigned char>& block, int flush)
    {
        std::size_t fed = 0;
        do {
            const std::size_t piece = std::min<std::size_t>(block.size() - fed, std::size_t{1} << 30);
            stream_.next_in = const_cast<unsigned char*>(block.data() + fed);
            stream_.avail_in = static_cast<uInt>(piece);
            fed += piece;
            const int piece_flush = fed == block.size() ? flush : Z_NO_FLUSH;
            int status = Z_OK;
            do {
                unsigned char chunk[1 << 16];
                stream_.next_out = chunk;
                stream_.avail_out = sizeof chunk;
                status = deflate(&stream_, piece_flush);
                if (status == Z_STREAM_ERROR) throw std::runtime_error("zlib cannot pack the session");
                out_.append(reinterpret_cast<const char*>(chunk), sizeof chunk - stream_.avail_out);
            } while (stream_.avail_out == 0 || (piece_flush == Z_FINISH && status != Z_STREAM_END));
        } while (fed < block.size());
    }

    const std::string& out() const { return out_; }

private:
    z_stream stream_{};
    std::string out_;
};

}  // namespace

bool read_session(std::istream& in, Session& session, std::string& error)
{
    const std::vector<std::string> names = {
        "time",           "sequence",       "flags",          "yaw",           "pitch", "roll", "body_accel_x",
        "body_accel_y",   "body_accel_z",   "yaw_rate",       "throttle",      "brake", "bank", "impact",
        "corner_heave_0", "corner_heave_1", "corner_heave_2", "corner_heave_3"};
    const std::size_t key_columns = 3;  // time, sequence and flags
    session.columns.assign(names.size(), {});
    for (std::size_t c = 0; c < names.size(); ++c) {
        session.columns[c].name = names[c];
        for (const rig_wire::PacketField& field : rig_wire::packet_fields())
            if (field.name == names[c]) session.columns[c].single = field.type == rig_wire::FieldType::f32;
    }
    session.rows = 0;
    const bool read = read_csv_columns(
        in, names,
        [&](const CsvRow& row, std::string& problem) {
            for (std::size_t c = 0; c < key_columns; ++c) {
                double value = 0;
                if (!rig_wire::parse_real(row.cells[c], value) || !std::isfinite(value)) {
                    problem = "has a " + names[c] + " that is not a number on line " + std::to_string(row.line) +
                              " ('" + row.cells[c].substr(0, 20) + "')";
                    return false;
                }
            }
            for (std::size_t c = 0; c < row.cells.size(); ++c) {
                SessionColumn& column = session.columns[c];
                double value = 0;
                bool number = false;
                if (column.single) {
                    float narrow = 0;
                    number = rig_wire::parse_real(row.cells[c], narrow);
                    value = narrow;
                } else {
                    number = rig_wire::parse_real(row.cells[c], value);
                }
                column.values.push_back(number && std::isfinite(value) ? value
                                                                       : std::numeric_limits<double>::quiet_NaN());
            }
            ++session.rows;
            return true;
        },
        error, session.cut_line);
    if (!read) return false;
    if (session.rows == 0) {
        error = "holds no datagrams";
        return false;
    }
    return true;
}

std::string packed_session(const Session& session)
{
    Deflater deflater;
    std::vector<unsigned char> planes;
    std::string columns;
    for (std::size_t c = 0; c < session.columns.size(); ++c) {
        const SessionColumn& column = session.columns[c];
        const std::size_t width = column.single ? 4 : 8;
        planes.resize(width * session.rows);
        std::uint64_t previous = 0;
        for (std::size_t i = 0; i < session.rows; ++i) {
            std::uint64_t bits = 0;
            if (column.single) {
                const auto value = static_cast<float>(column.values[i]);
                std::uint32_t narrow = 0;
                std::memcpy(&narrow, &value, sizeof narrow);
                bits = narrow;
            } else {
                std::memcpy(&bits, &column.values[i], sizeof bits);
            }
            const std::uint64_t difference = bits - previous;
            previous = bits;
            for (std::size_t byte = 0; byte < width; ++byte)
                planes[byte * session.rows + i] = static_cast<unsigned char>(difference >> (8 * byte));
        }
        deflater.add(planes, c + 1 == session.columns.size() ? Z_FINISH : Z_NO_FLUSH);
        columns += (c == 0 ? "[\"" : ",[\"") + column.name + "\"," + std::to_string(width) + "]";
    }
    if (session.columns.empty()) deflater.add({}, Z_FINISH);
    return "{\"rows\":" + std::to_string(session.rows) + ",\"columns\":[" + columns + "],\"packed\":\"" +
           base64(deflater.out()) + "\"}";
}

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
