// The pieces of the tools that decide what a user is told: sequence
// accounting, datagram checks and the flight CSV.
#include "flight.h"
#include "packet_fields.h"
#include "sequence_tracker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <vector>

namespace {

struct SequenceCase {
    const char* name;
    std::vector<std::uint32_t> arrivals;
    rig_tools::SequenceCounts expected;
};

class SequenceTrackerTest : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(SequenceTrackerTest, CountsWhatWentWrong)
{
    rig_tools::SequenceTracker tracker;
    for (std::uint32_t sequence : GetParam().arrivals) tracker.see(sequence);
    const rig_tools::SequenceCounts& counts = tracker.counts();
    const rig_tools::SequenceCounts& expected = GetParam().expected;
    EXPECT_EQ(counts.received, expected.received);
    EXPECT_EQ(counts.lost, expected.lost);
    EXPECT_EQ(counts.duplicated, expected.duplicated);
    EXPECT_EQ(counts.out_of_order, expected.out_of_order);
    EXPECT_EQ(counts.restarts, expected.restarts);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SequenceTrackerTest,
    ::testing::Values(SequenceCase{"InOrder", {5, 6, 7, 8}, {4, 0, 0, 0, 0}},
                      SequenceCase{"Gap", {0, 1, 4, 5}, {4, 2, 0, 0, 0}},
                      SequenceCase{"Duplicate", {0, 1, 1, 2, 0}, {5, 0, 2, 0, 0}},
                      SequenceCase{"LateArrivalIsNotLost", {0, 2, 1, 3}, {4, 0, 0, 1, 0}},
                      SequenceCase{"LateThenDuplicate", {0, 2, 1, 1}, {4, 0, 1, 1, 0}},
                      SequenceCase{"WrapsAround", {0xFFFFFFFEu, 0xFFFFFFFFu, 0, 1}, {4, 0, 0, 0, 0}},
                      SequenceCase{"GapAcrossWrap", {0xFFFFFFFFu, 2}, {2, 2, 0, 0, 0}},
                      SequenceCase{"SenderRestarted", {5000, 5001, 0, 1}, {4, 0, 0, 0, 1}},
                      SequenceCase{"LongGapForgetsTheWindow", {0, 5000, 4999}, {3, 4998, 0, 1, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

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

TEST(FlightCsvTest, NamesTheLineOfABadValue)
{
    for (const char* text : {"1,1,100,0,0,0,0,0,0,-1,0,1,0\n", "1,1,100,0,0,0,0,0,0,-1,0,1,0,x\n",
                             "1,1,99999999999,0,0,0,0,0,0,-1,0,1,0,0\n"}) {
        std::stringstream csv(std::string("# comment\n\n") + text);
        std::vector<rig_host::FrameRecord> frames;
        std::string error;
        EXPECT_FALSE(rig_host::read_flight_csv(csv, frames, error)) << text;
        EXPECT_EQ(error.rfind("line 3:", 0), 0u) << error;
    }
}

}  // namespace
