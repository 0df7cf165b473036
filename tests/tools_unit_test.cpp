// The pieces of the tools that decide what a user is told: sequence
// accounting, datagram checks and the flight CSV.
#include "flight.h"
#include "os.h"
#include "rig_host.h"
#include "monitor_view.h"
#include "packet_fields.h"
#include "sequence_tracker.h"
#include "traffic.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// One arrival: a sequence number and the sender's time stamp. Unless a case
// says otherwise, the sender stamps frame n at n / 60 s.
struct Arrival {
    std::uint32_t sequence;
    double time;
    Arrival(std::uint32_t s) : sequence(s), time(s / 60.0) {}  // NOLINT: plain numbers read best in the table
    Arrival(std::uint32_t s, double t) : sequence(s), time(t) {}
};

struct SequenceCase {
    const char* name;
    std::vector<Arrival> arrivals;
    rig_tools::SequenceCounts expected;  // received, lost, duplicated, out of order, restarts
};

class SequenceTrackerTest : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(SequenceTrackerTest, CountsWhatWentWrong)
{
    rig_tools::SequenceTracker tracker;
    for (const Arrival& arrival : GetParam().arrivals) tracker.see(arrival.sequence, arrival.time);
    const rig_tools::SequenceCounts& counts = tracker.counts();
    const rig_tools::SequenceCounts& expected = GetParam().expected;
    EXPECT_EQ(counts.received, expected.received);
    EXPECT_EQ(counts.lost, expected.lost);
    EXPECT_EQ(counts.duplicated, expected.duplicated);
    EXPECT_EQ(counts.out_of_order, expected.out_of_order);
    EXPECT_EQ(counts.restarts, expected.restarts);
}

// A sender that ran for `frames` frames and then started again, 2 s later.
std::vector<Arrival> restart_after(std::uint32_t frames, std::uint32_t again)
{
    std::vector<Arrival> arrivals;
    for (std::uint32_t s = 0; s < frames; ++s) arrivals.emplace_back(s);
    for (std::uint32_t s = 0; s < again; ++s) arrivals.emplace_back(s, 0.5 + s / 60.0);
    return arrivals;
}

// At 10000 frames per second, with datagram 1 overtaken by 2000 others.
std::vector<Arrival> overtaken_by(std::uint32_t others)
{
    std::vector<Arrival> arrivals{{0, 0.0}};
    for (std::uint32_t s = 2; s <= others + 1; ++s) arrivals.emplace_back(s, s / 10000.0);
    arrivals.emplace_back(1, 1 / 10000.0);
    for (std::uint32_t s = others + 2; s < others + 5; ++s) arrivals.emplace_back(s, s / 10000.0);
    return arrivals;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SequenceTrackerTest,
    ::testing::Values(SequenceCase{"InOrder", {5, 6, 7, 8}, {4, 0, 0, 0, 0}},
                      SequenceCase{"Gap", {0, 1, 4, 5}, {4, 2, 0, 0, 0}},
                      SequenceCase{"Duplicate", {0, 1, 1, 2, 0}, {5, 0, 2, 0, 0}},
                      SequenceCase{"LateArrivalIsNotLost", {0, 2, 1, 3}, {4, 0, 0, 1, 0}},
                      SequenceCase{"LateThenDuplicate", {0, 2, 1, 1}, {4, 0, 1, 1, 0}},
                      SequenceCase{"FirstOnesOutOfOrder", {101, 100, 102}, {3, 0, 0, 1, 0}},
                      SequenceCase{"FirstOnesOutOfOrderWithAGap", {101, 98, 102, 100}, {4, 1, 0, 2, 0}},
                      SequenceCase{
                          "WrapsAround", {{0xFFFFFFFEu, 0.0}, {0xFFFFFFFFu, 0.1}, {0, 0.2}, {1, 0.3}}, {4, 0, 0, 0, 0}},
                      SequenceCase{"GapAcrossWrap", {{0xFFFFFFFFu, 0.0}, {2, 0.3}}, {2, 2, 0, 0, 0}},
                      SequenceCase{"LateAcrossWrap", {{0xFFFFFFFFu, 0.0}, {1, 0.2}, {0, 0.1}}, {3, 0, 0, 1, 0}},
                      SequenceCase{"SenderRestartedLongAfter", restart_after(5000, 2), {5002, 0, 0, 0, 1}},
                      SequenceCase{"SenderRestartedWithinTheWindow", restart_after(600, 300), {900, 0, 0, 0, 1}},
                      SequenceCase{"RestartedSenderCountsOnCleanly", restart_after(600, 900), {1500, 0, 0, 0, 1}},
                      SequenceCase{"OvertakenWithinTheWindow", overtaken_by(500), {505, 0, 0, 1, 0}},
                      SequenceCase{"OvertakenBeyondTheWindow", overtaken_by(2000), {2005, 0, 0, 1, 0}},
                      SequenceCase{"LongGapThenLateOne", {{0, 0.0}, {5000, 0.5}, {4999, 0.4999}}, {3, 4998, 0, 1, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrafficTest, TellsSendersApart)
{
    rig_tools::Traffic traffic;
    const auto now = rig_tools::Clock::now();
    const host_os::Endpoint game{0x7F000001, 5000};
    const host_os::Endpoint other{0x7F000001, 5001};
    for (std::uint32_t s = 0; s < 10; ++s) {
        traffic.valid(game, s, s / 60.0, now);
        traffic.valid(other, s, s / 60.0 + 3.0, now);
    }
    traffic.malformed(other, now);
    ASSERT_EQ(traffic.senders().size(), 2u);
    EXPECT_EQ(traffic.datagrams(), 21u);
    EXPECT_EQ(traffic.totals().received, 20u);
    EXPECT_EQ(traffic.totals().duplicated, 0u);
    EXPECT_EQ(traffic.senders()[1].malformed, 1u);
    EXPECT_EQ(traffic.latest()->endpoint.port, 5001);

    // A flood of senders ends up counted together, never forgotten.
    for (std::uint16_t port = 6000; port < 6100; ++port) traffic.malformed({0x7F000001, port}, now);
    EXPECT_EQ(traffic.senders().size(), rig_tools::Traffic::sender_limit);
    EXPECT_EQ(traffic.malformed_total(), 101u);
    EXPECT_EQ(traffic.datagrams(), 121u);
}

TEST(MonitorViewTest, FitsEightyColumnsWhateverArrives)
{
    rig_tools::Traffic traffic;
    const auto now = rig_tools::Clock::now();
    for (std::uint16_t port = 1; port < 40; ++port) traffic.valid({0xFFFFFFFF, port}, 0xFFFFFFFF, 1e300, now);
    tarn::TelemetryPacket packet{};
    packet.flags = tarn::flags_active;
    packet.sequence = 0xFFFFFFFF;
    packet.time = -1e300;
    packet.speed = 3e38f;
    packet.yaw = -3e38f;
    packet.yaw_rate = std::numeric_limits<float>::quiet_NaN();
    packet.corner_heave[0] = -std::numeric_limits<float>::infinity();
    rig_tools::MonitorStatus status;
    status.listening = "255.255.255.255:65535";
    status.running_seconds = 1e12;
    status.datagrams_per_second = 1e9;
    status.silent_seconds = 1e9;
    status.traffic = &traffic;
    status.latest = packet;
    status.last_problem = std::string(300, 'x');
    const auto page = rig_tools::live_page(status);
    EXPECT_GT(page.size(), 20u);
    for (const std::string& line : page) EXPECT_LE(line.size(), rig_tools::view_columns) << line;

    packet.flags = tarn::flags_inactive;
    status.latest = packet;
    bool paused = false;
    for (const std::string& line : rig_tools::live_page(status)) paused |= line.rfind("PAUSED", 0) == 0;
    EXPECT_TRUE(paused);
}

TEST(DatagramCheckTest, AcceptsOnlyTelemetry)
{
    tarn::TelemetryPacket packet{};
    packet.magic = tarn::packet_magic;
    packet.version = 2;
    packet.kind = 3;
    packet.flags = tarn::flags_inactive;
    std::vector<std::uint8_t> bytes(sizeof packet);
    std::memcpy(bytes.data(), &packet, sizeof packet);
    EXPECT_EQ(rig_host::datagram_problem(bytes.data(), bytes.size()), "");

    EXPECT_NE(rig_host::datagram_problem(bytes.data(), 191), "");
    bytes.push_back(0);
    EXPECT_NE(rig_host::datagram_problem(bytes.data(), bytes.size()), "");
    bytes.pop_back();
    for (auto [offset, value] :
         {std::pair{0x00, 0x59}, std::pair{0x04, 3}, std::pair{0x06, 0x0E}, std::pair{0x0C, 4}}) {
        std::vector<std::uint8_t> broken = bytes;
        broken[static_cast<std::size_t>(offset)] = static_cast<std::uint8_t>(value);
        EXPECT_NE(rig_host::datagram_problem(broken.data(), broken.size()), "") << "offset " << offset;
    }
}

TEST(FieldTextTest, ReadsBackToTheSameBits)
{
    tarn::TelemetryPacket packet{};
    packet.speed = 0.1f;
    packet.time = 1.0 / 3.0;
    packet.roll = -0.0f;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&packet);
    const auto text_of = [&](const std::string& name) {
        for (const auto& field : rig_host::packet_fields())
            if (field.name == name) return rig_host::field_text(field, bytes);
        return std::string("missing");
    };
    EXPECT_EQ(std::strtof(text_of("speed").c_str(), nullptr), 0.1f);
    EXPECT_EQ(std::strtod(text_of("time").c_str(), nullptr), 1.0 / 3.0);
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
    ASSERT_EQ(read.size(), flight.frames.size());
    EXPECT_EQ(std::memcmp(read.data(), flight.frames.data(), read.size() * sizeof(rig_host::FrameRecord)), 0);
}

TEST(FlightCsvTest, NamesTheLineAndColumnOfABadValue)
{
    const std::pair<const char*, const char*> cases[] = {
        {"1,1,100,0,0,0,0,0,0,-1,0,1,0\n", "line 3: 13 values, expected 14"},
        {"1,1,100,0,0,0,0,0,0,-1,0,1,0,x\n", "line 3, column 14 (bank_input): 'x' is not a 32-bit integer"},
        {"1,1,99999999999,0,0,0,0,0,0,-1,0,1,0,0\n",
         "line 3, column 3 (health): '99999999999' is not a 32-bit integer"},
        {"1,1,100,0,1.5\r,0,0,0,0,-1,0,1,0,0\n", "line 3, column 5 (position_x): '1.5\\r' is not a number"},
        {"1,1,100,0,0,0,0,0,0,-1,0,1,\t,0\n", "line 3, column 13 (up_z): '\\t' is not a number"},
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
    EXPECT_THROW(rig.write_text(rig_host::guest_base + 4096 - 8, "12345678"), std::out_of_range);
}

TEST(ConsoleTest, OutputThatIsNoConsoleGetsStatusLines)
{
    // The test runner reads this program's output through a pipe or a file.
    if (host_os::stdout_is_terminal()) GTEST_SKIP() << "standard output is a terminal";
    EXPECT_EQ(host_os::prepare_console(), host_os::Console::none);
}

TEST(FlightCsvTest, TakesWindowsLineEnds)
{
    std::stringstream csv("# comment\r\n1,1,100,0,0,0,0,0,0,-1,0,1,0,0\r\n");
    std::vector<rig_host::FrameRecord> frames;
    std::string error;
    EXPECT_TRUE(rig_host::read_flight_csv(csv, frames, error)) << error;
    EXPECT_EQ(frames.size(), 1u);
}

}  // namespace
