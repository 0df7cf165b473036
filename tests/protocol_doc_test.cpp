// The protocol reference for rig-software authors must describe exactly the
// datagram the library sends: its field table is held to the packet layout,
// and its sample datagram to the scripted flight's.
#include "host/flight.h"
#include "support.h"
#include "wire/packet_fields.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Reads the protocol document once for its field table and once for its hex dump, and holds both
// against the code. documented_fields turns table rows into DocRow values keyed by field name; the
// first two tests compare them with packet_fields, the struct's offsets and the packet's size.
// documented_sample returns the bytes of the dump, which the last test compares with the datagram
// the library sends for frame 400 of the flight.
struct DocRow {
    std::size_t offset = 0;
    std::size_t size = 0;
    std::string type;
};

std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(' ');
    const auto last = text.find_last_not_of(' ');
    // A cell of spaces alone, or an empty one, finds no first character; without this case substr
    // would throw for a start past the end.
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

std::map<std::string, DocRow> documented_fields()
{
    std::ifstream in(PROTOCOL_DOC);
    EXPECT_TRUE(in.good()) << PROTOCOL_DOC;
    std::map<std::string, DocRow> rows;
    for (std::string line; std::getline(in, line);) {
        // Only rows whose first cell begins with 0x are fields, which passes over headings,
        // separator rows and prose.
        if (line.rfind("| 0x", 0) != 0) continue;
        std::vector<std::string> cells;
        // Dropping the leading bar makes the offset cell 0: "| 0x08 | 4 | u32 | name |" splits
        // into 0x08, 4, u32 and name. A row with fewer cells throws at cells.at, and a name given
        // twice keeps its later row.
        std::stringstream cells_in(line.substr(1));
        for (std::string cell; std::getline(cells_in, cell, '|');) cells.push_back(trim(cell));
        rows[cells.at(3)] = {std::stoul(cells.at(0), nullptr, 16), std::stoul(cells.at(1)), cells.at(2)};
    }
    return rows;
}

const char* type_name(rig_wire::FieldType type)
{
    switch (type) {
        case rig_wire::FieldType::u16:
            return "u16";
        case rig_wire::FieldType::u32:
            return "u32";
        case rig_wire::FieldType::f32:
            return "f32";
        case rig_wire::FieldType::f64:
            return "f64";
    }
    return "";
}

std::size_t type_size(rig_wire::FieldType type)
{
    return type == rig_wire::FieldType::u16 ? 2 : type == rig_wire::FieldType::f64 ? 8 : 4;
}

TEST(ProtocolDocTest, FieldTableMatchesThePacketLayout)
{
    std::map<std::string, DocRow> rows = documented_fields();
    for (const auto& field : rig_wire::packet_fields()) {
        const auto row = rows.find(field.name);
        ASSERT_NE(row, rows.end()) << field.name << " is not documented";
        EXPECT_EQ(row->second.offset, field.offset) << field.name;
        EXPECT_EQ(row->second.size, type_size(field.type)) << field.name;
        EXPECT_EQ(row->second.type, type_name(field.type)) << field.name;
        // Taking out each matched row leaves only those that packet_fields does not list, which
        // the checks below then name one by one.
        rows.erase(row);
    }
    // What the tools leave out: the magic, the reserved bytes, the spare word.
    ASSERT_EQ(rows.size(), 3u) << "the reference documents fields the datagram does not have";
    ASSERT_TRUE(rows.count("magic") && rows.count("reserved") && rows.count("spare_word"));
    EXPECT_EQ(rows.at("magic").offset, offsetof(tarn::TelemetryPacket, magic));
    EXPECT_EQ(rows.at("reserved").offset, offsetof(tarn::TelemetryPacket, reserved));
    EXPECT_EQ(rows.at("reserved").size, sizeof(tarn::TelemetryPacket::reserved));
    EXPECT_EQ(rows.at("spare_word").offset, offsetof(tarn::TelemetryPacket, spare_word));
}

TEST(ProtocolDocTest, FieldTableCoversEveryByteOnce)
{
    // One counter per byte of the packet: a gap in the table leaves 0, an overlap gives 2. The
    // second bound in the loop keeps a row that runs past the packet from writing outside the
    // vector.
    std::vector<int> covered(sizeof(tarn::TelemetryPacket), 0);
    for (const auto& [name, row] : documented_fields())
        for (std::size_t i = row.offset; i < row.offset + row.size && i < covered.size(); ++i) ++covered[i];
    for (std::size_t i = 0; i < covered.size(); ++i) EXPECT_EQ(covered[i], 1) << "byte " << i;
}

// The bytes of the document's sample datagram, from its hex dump.
std::vector<std::uint8_t> documented_sample()
{
    std::ifstream in(PROTOCOL_DOC);
    std::vector<std::uint8_t> bytes;
    bool in_sample = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("## A real datagram", 0) == 0) in_sample = true;
        if (!in_sample) continue;
        if (line.rfind("## Decoding", 0) == 0) break;
        // A dump line is four hex digits, two spaces, then a 48-character column holding up to
        // sixteen bytes at three characters each, hence 6 + 48 = 54. Shorter lines are passed
        // over, so a last line with fewer bytes counts only if padded to that width. Text after
        // the column is never parsed.
        if (line.size() < 54 || line.compare(4, 2, "  ") != 0 || line.find_first_not_of("0123456789abcdef") != 4)
            continue;
        std::stringstream hex(line.substr(6, 48));
        for (std::string byte; hex >> byte;) bytes.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
    }
    return bytes;
}

TEST(ProtocolDocTest, SampleDatagramIsFrame400OfTheScriptedFlight)
{
    const std::vector<std::uint8_t> documented = documented_sample();
    ASSERT_EQ(documented.size(), sizeof(tarn::TelemetryPacket));

    // rig-demo's defaults: shake 50.
    const auto rig = test_support::load_fresh_library();
    test_support::Receiver receiver;
    rig->configure(true, "127.0.0.1", receiver.port(), 50);
    const rig_host::Flight flight = rig_host::scripted_flight();
    std::optional<test_support::Datagram> sample;
    // Each frame's datagram is received before the next update, so the one left in sample after
    // the loop belongs to frame 400.
    for (std::size_t frame = 0; frame <= 400; ++frame) {
        rig->update(flight.frames[frame]);
        sample = receiver.next();
        ASSERT_TRUE(sample) << "frame " << frame;
    }
    ASSERT_EQ(sample->bytes.size(), documented.size());
    for (std::size_t i = 0; i < documented.size(); ++i) {
        if (i >= offsetof(tarn::TelemetryPacket, time) && i < offsetof(tarn::TelemetryPacket, time) + 8) continue;
        EXPECT_EQ(sample->bytes[i], documented[i]) << "byte 0x" << std::hex << i;
    }
}

}  // namespace
