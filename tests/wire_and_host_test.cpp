// The rooms beneath the tools: the datagram's fields as text (wire/), and
// the host stand-in's flight files and guest memory (host/).
#include "host/flight.h"
#include "host/rig_host.h"
#include "support.h"
#include "wire/packet_fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(FieldTextTest, ReadsBackToTheSameBits)
{
    tarn::TelemetryPacket packet{};
    packet.speed = 0.1f;
    packet.time = 1.0 / 3.0;
    packet.roll = -0.0f;
    // This points into packet itself, not a copy, so text_of reads the fields as they stand at
    // each call and sees the values assigned further down.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&packet);
    const auto text_of = [&](const std::string& name) {
        for (const auto& field : rig_wire::packet_fields())
            if (field.name == name) return rig_wire::field_text(field, bytes);
        // An unknown name gives a text that matches none of the expected ones, so a renamed field
        // fails its comparison.
        return std::string("missing");
    };
    // The shortest text that reads back to the same bits.
    EXPECT_EQ(text_of("speed"), "0.1");
    EXPECT_EQ(text_of("time"), "0.3333333333333333");
    EXPECT_EQ(std::strtod(text_of("time").c_str(), nullptr), 1.0 / 3.0);
    // Minus zero equals zero as a number but differs in its sign bit, so only the sign in the text
    // brings the same bits back.
    EXPECT_EQ(text_of("roll"), "-0");

    packet.speed = std::numeric_limits<float>::quiet_NaN();
    packet.yaw = -std::numeric_limits<float>::infinity();
    packet.time = std::numeric_limits<double>::infinity();
    EXPECT_EQ(text_of("speed"), "nan");
    EXPECT_EQ(text_of("yaw"), "-inf");
    EXPECT_EQ(text_of("time"), "inf");
}

TEST(FlightCsvTest, RoundTripsTheScriptedFlight)
{
    const rig_host::Flight flight = rig_host::scripted_flight();
    std::stringstream csv;
    rig_host::write_flight_csv(csv, flight.frames);
    std::vector<rig_host::FrameRecord> read;
    std::string error;
    ASSERT_TRUE(rig_host::read_flight_csv(csv, read, error)) << error;
    // This has to stop the test on a mismatch, because the comparison below reads read.size()
    // records from both arrays.
    ASSERT_EQ(read.size(), flight.frames.size());
    // Comparing bytes catches what == would let pass, such as -0 read back as 0.
    EXPECT_EQ(std::memcmp(read.data(), flight.frames.data(), read.size() * sizeof(rig_host::FrameRecord)), 0);
}

TEST(FlightCsvTest, NamesTheLineAndColumnOfABadValue)
{
    // Control characters appear escaped in the messages: the expected text holds a backslash and a
    // letter, not the character. A trailing comma still opens a 14th, empty value, so the last
    // case fails on its column and not on the count.
    const std::pair<const char*, const char*> cases[] = {
        {"1,1,100,0,0,0,0,0,0,-1,0,1,0\n", "line 3: 13 values, expected 14"},
        {"1,1,100,0,0,0,0,0,0,-1,0,1,0,x\n", "line 3, column 14 (bank_input): 'x' is not a 32-bit integer"},
        {"1,1,99999999999,0,0,0,0,0,0,-1,0,1,0,0\n",
         "line 3, column 3 (health): '99999999999' is not a 32-bit integer"},
        {"1,1,100,0,1.5\r,0,0,0,0,-1,0,1,0,0\n",
         "line 3, column 5 (position_x): '1.5\\r' is not a number within single precision"},
        {"1,1,100,0,0,0,0,0,0,-1,0,1,\t,0\n",
         "line 3, column 13 (up_z): '\\t' is not a number within single precision"},
        {"1,1,100,0,0,1e60,0,0,0,-1,0,1,0,0\n",
         "line 3, column 6 (position_y): '1e60' is not a number within single precision"},
        {"1,1,100,0,0,0,0,0,0,-1,0,1,0,\n", "line 3, column 14 (bank_input): '' is not a 32-bit integer"},
    };
    for (const auto& [text, message] : cases) {
        std::stringstream csv(std::string("# comment\n\n") + text);
        std::vector<rig_host::FrameRecord> frames;
        std::string error;
        EXPECT_FALSE(rig_host::read_flight_csv(csv, frames, error)) << text;
        EXPECT_EQ(error, message);
    }
}

TEST(HostStandInTest, RefusesTextsLongerThanItsGuestMemory)
{
    rig_host::RigHost rig(rig_host::RigHost::default_library_path(), 4096);
    EXPECT_THROW(rig.write_text(rig_host::text_address, std::string(70000, 'x')), std::out_of_range);
    EXPECT_THROW(rig.configure(true, std::string(5000, 'x'), 20790, 50), std::out_of_range);
    // What fits is written, up to the last byte of the block.
    EXPECT_NO_THROW(rig.write_text(rig_host::guest_base + 4096 - 8, "1234567"));
    // The text takes its characters and a closing zero: seven need 8 bytes and end exactly at the
    // block's end, eight need 9 and run one past it.
    EXPECT_THROW(rig.write_text(rig_host::guest_base + 4096 - 8, "12345678"), std::out_of_range);
}

TEST(FlightCsvTest, TakesWindowsLineEnds)
{
    // The carriage return goes as part of the line end. Inside a row it stays in the value and is
    // refused, as the '1.5\r' case above shows.
    std::stringstream csv("# comment\r\n1,1,100,0,0,0,0,0,0,-1,0,1,0,0\r\n");
    std::vector<rig_host::FrameRecord> frames;
    std::string error;
    EXPECT_TRUE(rig_host::read_flight_csv(csv, frames, error)) << error;
    EXPECT_EQ(frames.size(), 1u);
}

TEST(NumberTextTest, TakesTheWholeTextOrNothing)
{
    // Too small and too large differ: 1e-50 is taken as zero, while 1e60 is refused as a float.
    // The text with a zero byte is built with its length, 6, so that the junk after the 5 reaches
    // the parser.
    const struct {
        std::string text;
        bool single;  // read as a float, else as a double
        bool taken;
        double value;
    } cases[] = {
        {"5", true, true, 5},
        {"-0.25", false, true, -0.25},
        {"0x1p3", true, true, 8},
        {"+5", true, true, 5},
        {"1e-50", true, true, 0},           // below single precision: zero
        {"0.100000001", true, true, 0.1f},  // as earlier recordings spelled it
        {"+-5", true, false, 0},
        {"--5", false, false, 0},
        {"5,5", false, false, 0},  // no locale's decimal comma
        {"inf", true, true, HUGE_VAL},
        {"-Infinity", false, true, -HUGE_VAL},
        {std::string("5\0junk", 6), true, false, 0},
        {" 5", true, false, 0},
        {"1.5\r", true, false, 0},
        {"", false, false, 0},
        {"1e60", true, false, 0},    // beyond single precision
        {"1e999", false, false, 0},  // beyond double precision
        {std::string(100000, '9'), false, false, 0},
    };
    for (const auto& c : cases) {
        // Cut short so that a failure does not print the text of 100000 nines.
        SCOPED_TRACE(c.text.substr(0, 20));
        double value = 0;
        bool taken = false;
        // The type of the second argument sets the range the text must fit. Widening a float to
        // double is exact, so both branches can share one comparison.
        if (c.single) {
            float single = 0;
            taken = rig_wire::parse_real(c.text, single);
            value = single;
        } else {
            taken = rig_wire::parse_real(c.text, value);
        }
        EXPECT_EQ(taken, c.taken);
        if (c.taken) {
            EXPECT_EQ(value, c.value);
        }
    }
    // NaN equals nothing, itself included, so it cannot go through the table's EXPECT_EQ.
    double nan = 0;
    EXPECT_TRUE(rig_wire::parse_real("nan", nan) && std::isnan(nan));
}

}  // namespace
