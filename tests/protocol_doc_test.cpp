// The protocol reference for rig-software authors must describe exactly the
// datagram the library sends: its field table is held to the packet layout.
#include "packet_fields.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct DocRow {
    std::size_t offset = 0;
    std::size_t size = 0;
    std::string type;
};

std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(' ');
    const auto last = text.find_last_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

std::map<std::string, DocRow> documented_fields()
{
    std::ifstream in(PROTOCOL_DOC);
    EXPECT_TRUE(in.good()) << PROTOCOL_DOC;
    std::map<std::string, DocRow> rows;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| 0x", 0) != 0) continue;
        std::vector<std::string> cells;
        std::stringstream cells_in(line.substr(1));
        for (std::string cell; std::getline(cells_in, cell, '|');) cells.push_back(trim(cell));
        rows[cells.at(3)] = {std::stoul(cells.at(0), nullptr, 16), std::stoul(cells.at(1)), cells.at(2)};
    }
    return rows;
}

const char* type_name(rig_host::FieldType type)
{
    switch (type) {
        case rig_host::FieldType::u16:
            return "u16";
        case rig_host::FieldType::u32:
            return "u32";
        case rig_host::FieldType::f32:
            return "f32";
        case rig_host::FieldType::f64:
            return "f64";
    }
    return "";
}

std::size_t type_size(rig_host::FieldType type)
{
    return type == rig_host::FieldType::u16 ? 2 : type == rig_host::FieldType::f64 ? 8 : 4;
}

TEST(ProtocolDocTest, FieldTableMatchesThePacketLayout)
{
    std::map<std::string, DocRow> rows = documented_fields();
    for (const auto& field : rig_host::packet_fields()) {
        const auto row = rows.find(field.name);
        ASSERT_NE(row, rows.end()) << field.name << " is not documented";
        EXPECT_EQ(row->second.offset, field.offset) << field.name;
        EXPECT_EQ(row->second.size, type_size(field.type)) << field.name;
        EXPECT_EQ(row->second.type, type_name(field.type)) << field.name;
        rows.erase(row);
    }
    // What the tools leave out: the magic, the reserved bytes, the spare word.
    EXPECT_EQ(rows["magic"].offset, offsetof(tarn::TelemetryPacket, magic));
    EXPECT_EQ(rows["reserved"].offset, offsetof(tarn::TelemetryPacket, reserved));
    EXPECT_EQ(rows["reserved"].size, sizeof(tarn::TelemetryPacket::reserved));
    EXPECT_EQ(rows["spare_word"].offset, offsetof(tarn::TelemetryPacket, spare_word));
    EXPECT_EQ(rows.size(), 3u) << "the reference documents fields the datagram does not have";
}

TEST(ProtocolDocTest, FieldTableCoversEveryByteOnce)
{
    std::vector<int> covered(sizeof(tarn::TelemetryPacket), 0);
    for (const auto& [name, row] : documented_fields())
        for (std::size_t i = row.offset; i < row.offset + row.size && i < covered.size(); ++i) ++covered[i];
    for (std::size_t i = 0; i < covered.size(); ++i) EXPECT_EQ(covered[i], 1) << "byte " << i;
}

}  // namespace
