// The bridge to rig software: each layout's bytes for one datagram, written
// out by hand from the layouts' public tables; the "not driving" form; the
// millisecond stamp's wrap; and the --forward targets it is asked for.
#include "bridge.h"
#include "relay.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using rig_tools::Layout;

std::vector<std::uint8_t> from_hex(const std::string& hex)
{
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

std::vector<std::uint8_t> bytes_of(const rig_tools::LayoutDatagram& datagram)
{
    return {datagram.bytes.begin(), datagram.bytes.begin() + static_cast<std::ptrdiff_t>(datagram.size)};
}

tarn::TelemetryPacket active_packet()
{
    tarn::TelemetryPacket p{};
    p.magic = tarn::packet_magic;
    p.version = tarn::packet_version;
    p.kind = tarn::packet_kind;
    p.flags = tarn::flags_active;
    p.time = 12.3456;
    p.speed = 30.0f;
    p.throttle = 1.0f;
    p.bank = -0.5f;
    p.body_accel[0] = -2.5f;  // toward the left
    p.body_accel[1] = 4.0f;
    p.body_accel[2] = 1.25f;
    p.yaw_rate = 0.5f;
    p.pitch = 0.25f;
    p.roll = -0.125f;
    p.yaw = 1.5f;
    const float heave[] = {-30.0f, 6.0f, 12.0f, -60.0f};  // rear-left, rear-right, front-left, front-right
    for (int i = 0; i < 4; ++i) p.corner_heave[i] = heave[i];
    return p;
}

// Sled's first 84 bytes: IsRaceOn 1, TimestampMS 12345, three zero engine
// values, acceleration (-10, 16, 5), velocity (0, 0, 30), angular velocity
// (0, 0.5, 0), yaw 1.5, pitch 0.25, roll -0.125, suspension travel front-left
// 0.4, front-right 1.0, rear-left 0.75, rear-right 0.45. The rest is zero.
const std::string sled_head =
    "0100000039300000000000000000000000000000000020c1000080410000a04000000000000000000000f041000000000000003f000000"
    "000000c03f0000803e000000becdcccc3e0000803f0000403f6666e63e";
// Dash's bytes 232 to 310: speed 30 at 244, Accel 255 at 303, Steer -64 at 308.
const std::string dash_tail =
    "0000000000000000000000000000f04100000000000000000000000000000000000000000000000000000000000000000000000000000000"
    "000000000000000000000000000000ff00000000c00000";
// OutSim: Time 12345, angular velocity (0, 0, -0.5), heading -1.5, pitch
// 0.25, roll -0.125, acceleration (-10, 5, 16), velocity (0, 30, 0), position 0.
const std::string outsim_all =
    "393000000000000000000000000000bf0000c0bf0000803e000000be000020c10000a04000008041000000000000f04100000000000000"
    "000000000000000000";

TEST(BridgeTest, EachLayoutHoldsTheDatagramAsItsTableSays)
{
    const tarn::TelemetryPacket packet = active_packet();
    std::vector<std::uint8_t> sled = from_hex(sled_head);
    sled.resize(rig_tools::sled_size, 0);
    EXPECT_EQ(bytes_of(rig_tools::convert(Layout::sled, packet)), sled);

    std::vector<std::uint8_t> dash = sled;
    const std::vector<std::uint8_t> tail = from_hex(dash_tail);
    dash.insert(dash.end(), tail.begin(), tail.end());
    ASSERT_EQ(dash.size(), rig_tools::dash_size);
    EXPECT_EQ(bytes_of(rig_tools::convert(Layout::dash, packet)), dash);

    EXPECT_EQ(bytes_of(rig_tools::convert(Layout::outsim, packet)), from_hex(outsim_all));
}

TEST(BridgeTest, AnInactiveDatagramOrASilenceGivesTheNotDrivingForm)
{
    tarn::TelemetryPacket paused = active_packet();
    paused.flags = tarn::flags_inactive;
    // IsRaceOn 0, TimestampMS 12345, every suspension at rest (0.5), else zero.
    std::vector<std::uint8_t> sled(rig_tools::sled_size, 0);
    const std::vector<std::uint8_t> head = from_hex("0000000039300000");
    std::copy(head.begin(), head.end(), sled.begin());
    const std::vector<std::uint8_t> half = from_hex("0000003f0000003f0000003f0000003f");
    std::copy(half.begin(), half.end(), sled.begin() + 68);
    std::vector<std::uint8_t> dash = sled;
    dash.resize(rig_tools::dash_size, 0);
    std::vector<std::uint8_t> outsim(rig_tools::outsim_size, 0);
    outsim[0] = 0x39;
    outsim[1] = 0x30;

    const struct {
        Layout layout;
        const std::vector<std::uint8_t>& expected;
    } cases[] = {{Layout::sled, sled}, {Layout::dash, dash}, {Layout::outsim, outsim}};
    for (const auto& c : cases) {
        SCOPED_TRACE(rig_tools::layout_name(c.layout));
        EXPECT_EQ(bytes_of(rig_tools::convert(c.layout, paused)), c.expected);
        EXPECT_EQ(bytes_of(rig_tools::rest_form(c.layout, 12.3456)), c.expected);
    }
}

TEST(BridgeTest, ValuesThatAreNotNumbersReachTheRigAsZero)
{
    tarn::TelemetryPacket hostile = active_packet();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    hostile.body_accel[0] = nan;
    hostile.yaw = inf;
    hostile.corner_heave[2] = nan;
    hostile.bank = -inf;
    hostile.time = std::numeric_limits<double>::quiet_NaN();
    const rig_tools::LayoutDatagram dash = rig_tools::convert(Layout::dash, hostile);
    for (std::size_t offset = 0; offset + 4 <= 300; offset += 4) {
        float value = 0;
        std::memcpy(&value, dash.bytes.data() + offset, 4);
        EXPECT_TRUE(std::isfinite(value)) << "offset " << offset;
    }
    EXPECT_EQ(from_hex("00000000"), std::vector<std::uint8_t>(dash.bytes.begin() + 4, dash.bytes.begin() + 8));
    EXPECT_EQ(static_cast<std::int8_t>(dash.bytes[308]), 0);
}

TEST(BridgeTest, MillisecondsWrapAsTheLayoutsDo)
{
    const struct {
        double seconds;
        std::uint32_t expected;
    } cases[] = {
        {0.0, 0},
        {0.0169, 16},                // rounded down
        {4294967.295, 4294967295u},  // the last before the wrap
        {4294967.296, 0},            // wraps to 0
        {4294967.3, 4},              //
        {-1.0, 0},                   // not a time since load
        {std::numeric_limits<double>::infinity(), 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(rig_tools::layout_milliseconds(c.seconds), c.expected) << c.seconds;
}

TEST(BridgeTest, ForwardTargetsNameTheirLayoutOrAreRefusedInOneLine)
{
    const struct {
        const char* text;
        bool layouts_allowed;
        bool accepted;
        Layout layout;
        const char* error_part;
    } cases[] = {
        {"127.0.0.1:5300", true, true, Layout::unchanged, ""},
        {"sled:127.0.0.1:5300", true, true, Layout::sled, ""},
        {"dash:localhost:5300", true, true, Layout::dash, ""},
        {"outsim:127.0.0.1:4123", true, true, Layout::outsim, ""},
        {"forza:127.0.0.1:5300", true, false, Layout::unchanged, "'forza' is no layout (sled, dash or outsim)"},
        {"Sled:127.0.0.1:5300", true, false, Layout::unchanged, "'Sled' is no layout"},
        {"sled:127.0.0.1:0", true, false, Layout::unchanged, "is not a port number"},
        {"sled:a-label-longer-than-sixty-three-characters-never-resolves-without-asking-anyone.example:5300", true,
         false, Layout::unchanged, "does not resolve"},
        {"sled:127.0.0.1:5300", false, false, Layout::unchanged, "a layout such as 'sled:' is for rig-monitor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        rig_tools::RelayTarget target;
        std::string error;
        EXPECT_EQ(rig_tools::parse_relay_target(c.text, target, error, c.layouts_allowed), c.accepted) << error;
        if (c.accepted) {
            EXPECT_EQ(target.layout, c.layout);
        } else {
            EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
            EXPECT_EQ(error.find('\n'), std::string::npos);
        }
    }
}

}  // namespace
