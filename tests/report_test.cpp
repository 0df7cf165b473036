// What the monitor tells: sequence accounting, senders told apart, the
// terminal view and when it stops.
#include "os/os.h"
#include "report/monitor_view.h"
#include "report/sequence_tracker.h"
#include "report/stop_rule.h"
#include "report/traffic.h"
#include "web/session_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

// One arrival: a sequence number and the sender's time stamp. Unless a case
// says otherwise, the sender stamps frame n at n / 60 s.
struct Arrival {
    std::uint32_t sequence;
    double time;
    // The conversion is implicit so that a case can list bare numbers: 6 becomes frame 6 stamped
    // 0.1 s.
    Arrival(std::uint32_t s) : sequence(s), time(s / 60.0) {}  // NOLINT: plain numbers read best in the table
    // For cases where n / 60 would not do. Across the wrap, 0xFFFFFFFE would be stamped about 71.6
    // million seconds and the 0 after it 0 s, which would look like a sender that started again.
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
    // The order of the list is the order of arrival; the stamp is the sender's, so a late datagram
    // brings an old number and an old stamp together.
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
    // The second run uses numbers already seen but with other stamps: frame 0 had 0.0 and now has
    // 0.5. Only that tells a restart from 300 duplicates in restart_after(600, 300).
    for (std::uint32_t s = 0; s < again; ++s) arrivals.emplace_back(s, 0.5 + s / 60.0);
    return arrivals;
}

// A sender that ran for two seconds and started again half a second after
// its load, numbering on from beyond where it was (as a host that keeps its
// counter but reloads the library would).
std::vector<Arrival> restart_ahead()
{
    std::vector<Arrival> arrivals;
    for (std::uint32_t s = 0; s < 120; ++s) arrivals.emplace_back(s);
    // The number goes forward, from 119 to 150, while the stamp falls back from 1.98 s to 0.5 s.
    // That has to count as a restart, and the 30 numbers between must not count as lost.
    for (std::uint32_t s = 150; s < 160; ++s) arrivals.emplace_back(s, 0.5 + (s - 150) / 60.0);
    return arrivals;
}

// At 10000 frames per second, with datagram 1 overtaken by 2000 others.
std::vector<Arrival> overtaken_by(std::uint32_t others)
{
    std::vector<Arrival> arrivals{{0, 0.0}};
    for (std::uint32_t s = 2; s <= others + 1; ++s) arrivals.emplace_back(s, s / 10000.0);
    // Datagram 1 keeps the stamp that fits its number, so it is late and not a restart. With 500
    // others the total is 1 + 500 + 1 + 3 = 505.
    arrivals.emplace_back(1, 1 / 10000.0);
    for (std::uint32_t s = others + 2; s < others + 5; ++s) arrivals.emplace_back(s, s / 10000.0);
    return arrivals;
}

// At 60 frames per second, datagram 100 held up for 3.3 s by the network.
std::vector<Arrival> late_by_seconds()
{
    std::vector<Arrival> arrivals;
    for (std::uint32_t s = 0; s < 300; ++s)
        if (s != 100) arrivals.emplace_back(s);
    // Frame 100 was stamped 1.67 s and comes after frame 299, stamped 4.98 s.
    arrivals.emplace_back(100);
    return arrivals;
}

// A number skipped counts as lost until it arrives, and then as out of order. In the case with
// 101, 98, 102, 100 the late 98 opens a gap of 99 and 100; 100 fills its place, so 99 alone stays
// lost and two were out of order. In the long gap 1 to 4999 are missing, and the arrival of 4999
// leaves 4998. Across the wrap, 0xFFFFFFFF followed by 2 loses 0 and 1.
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
                      SequenceCase{"SenderRestartedAheadOfWhereItWas", restart_ahead(), {130, 0, 0, 0, 1}},
                      SequenceCase{"OvertakenWithinTheWindow", overtaken_by(500), {505, 0, 0, 1, 0}},
                      SequenceCase{"OvertakenBeyondTheWindow", overtaken_by(2000), {2005, 0, 0, 1, 0}},
                      SequenceCase{"LongGapThenLateOne", {{0, 0.0}, {5000, 0.5}, {4999, 0.4999}}, {3, 4998, 0, 1, 0}},
                      SequenceCase{"LateBySecondsWithinTheWindow", late_by_seconds(), {300, 0, 0, 1, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TrafficTest, TellsSendersApart)
{
    rig_tools::Traffic traffic;
    const auto now = rig_tools::Clock::now();
    const host_os::Endpoint game{0x7F000001, 5000};
    const host_os::Endpoint other{0x7F000001, 5001};
    for (std::uint32_t s = 0; s < 10; ++s) {
        // Both senders use the numbers 0 to 9, so following them as one stream would report ten
        // duplicates.
        traffic.valid(game, s, s / 60.0, now);
        traffic.valid(other, s, s / 60.0 + 3.0, now);
    }
    traffic.malformed(other, now);
    ASSERT_EQ(traffic.senders().size(), 2u);
    // 20 valid datagrams and a malformed one: arrivals counts both kinds, while received counts
    // the valid ones only.
    EXPECT_EQ(traffic.arrivals(), 21u);
    EXPECT_EQ(traffic.totals().received, 20u);
    EXPECT_EQ(traffic.totals().duplicated, 0u);
    EXPECT_EQ(traffic.senders()[1].malformed, 1u);
    EXPECT_EQ(traffic.latest()->endpoint.port, 5001);

    // A flood of senders ends up counted together, never forgotten, and
    // their numbers, which cannot be followed together, invent no losses.
    for (std::uint16_t port = 6000; port < 6100; ++port) {
        traffic.malformed({0x7F000001, port}, now);
        // Each port has its own range of numbers. Followed as one stream, 6000002 and then 6001000
        // would invent 997 losses.
        for (std::uint32_t s = 0; s < 3; ++s) traffic.valid({0x7F000001, port}, port * 1000u + s, s / 60.0, now);
    }
    EXPECT_EQ(traffic.senders().size(), rig_tools::Traffic::sender_limit);
    // The flood adds 100 malformed and 300 valid datagrams to what was there: 1 + 100 malformed,
    // 21 + 400 arrivals and 20 + 300 received. None may go missing when senders are counted
    // together.
    EXPECT_EQ(traffic.malformed_total(), 101u);
    EXPECT_EQ(traffic.arrivals(), 421u);
    EXPECT_EQ(traffic.totals().received, 320u);
    EXPECT_EQ(traffic.totals().lost, 0u);
    EXPECT_EQ(traffic.totals().restarts, 0u);
}

TEST(MonitorViewTest, FitsEightyColumnsWhateverArrives)
{
    rig_tools::Traffic traffic;
    const auto now = rig_tools::Clock::now();
    // The longest address, the largest number and a huge stamp, from 39 senders, so that lines
    // about senders are as wide as they can get.
    for (std::uint16_t port = 1; port < 40; ++port) traffic.valid({0xFFFFFFFF, port}, 0xFFFFFFFF, 1e300, now);
    tarn::TelemetryPacket packet{};
    packet.flags = tarn::flags_active;
    packet.sequence = 0xFFFFFFFF;
    packet.time = -1e300;
    // Written out in full, 3e38 has 39 digits. Together with the values that are not finite, this
    // checks that no number can push a line past the width.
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
    // A single word of 300 characters has no space to be folded at.
    status.last_problem = std::string(300, 'x');
    const auto page = rig_tools::live_page(status);
    // The width check below would pass on an empty page, so the page must be shown to have
    // content.
    EXPECT_GT(page.size(), 20u);
    for (const std::string& line : page) EXPECT_LE(line.size(), rig_tools::view_columns) << line;

    packet.flags = tarn::flags_inactive;
    status.latest = packet;
    bool paused = false;
    // rfind from position 0 can match only at the start of the line, so the word elsewhere on the
    // page does not count.
    for (const std::string& line : rig_tools::live_page(status)) paused |= line.rfind("PAUSED", 0) == 0;
    EXPECT_TRUE(paused);
}

// A notice longer than the terminal is wide is folded at its spaces, whole:
// read back, the page holds every word of it, in order.
TEST(MonitorViewTest, LongLinesAreFoldedWholeAtAnyWidth)
{
    rig_tools::Traffic traffic;
    rig_tools::MonitorStatus status;
    status.listening = "127.0.0.1:20790";
    status.traffic = &traffic;
    // The last word, brackets included, has 122 characters. That is more than the 80 columns of
    // the widest page, so it has to be broken at every width tried.
    status.notice =
        "no telemetry for 0.5 s: the rig software is told that the game is not driving, so the rig parks; "
        "the next datagram lets it move again (" +
        std::string(120, 'x') + ")";
    for (const std::size_t columns :
         {std::size_t{200}, std::size_t{80}, std::size_t{79}, std::size_t{50}, std::size_t{20}}) {
        SCOPED_TRACE(columns);
        const auto page = rig_tools::live_page(status, columns);
        // The page never goes below 40 columns or above view_columns, whatever it is asked for: a
        // request for 20 is laid out at 40.
        const std::size_t width = std::clamp<std::size_t>(columns, 40, rig_tools::view_columns);
        std::string notice;
        bool in_notice = false;
        for (const std::string& line : page) {
            EXPECT_LE(line.size(), width) << line;
            // Once the notice has begun, each later line is taken as part of it, so this relies on
            // the notice being the last thing on the page.
            in_notice = in_notice || line.rfind("no telemetry", 0) == 0;
            if (in_notice) notice += (notice.empty() ? "" : " ") + line.substr(line.find_first_not_of(' '));
        }
        std::string words = status.notice;
        // Where a word longer than a line was broken, its pieces join with a space.
        notice.erase(std::remove(notice.begin(), notice.end(), ' '), notice.end());
        // With the spaces gone from both sides, the comparison covers every other character and
        // its order, but not where the lines were broken.
        words.erase(std::remove(words.begin(), words.end(), ' '), words.end());
        EXPECT_EQ(notice, words);
    }
}

TEST(MonitorViewTest, NamesEachTargetWithWhatWentThereAndWhetherAnythingListens)
{
    rig_tools::Traffic traffic;
    rig_tools::MonitorStatus status;
    status.listening = "127.0.0.1:20790";
    status.traffic = &traffic;
    // Each holds the target's name, how many were sent there and how many of those went unheard.
    // The last decides whether the page adds that nothing listens there: with 0 the line ends
    // after the count.
    status.targets = {{"dash:127.0.0.1:5300", 1234, 0}, {"outsim:127.0.0.1:4123", 56, 3}};
    const auto page = rig_tools::live_page(status);
    EXPECT_NE(std::find(page.begin(), page.end(), "to dash:127.0.0.1:5300: 1234 sent"), page.end());
    EXPECT_NE(std::find(page.begin(), page.end(), "to outsim:127.0.0.1:4123: 56 sent; nothing listens there"),
              page.end());
    // The two raw strings join into one piece of JSON, so the order of the keys and the absence of
    // spaces are checked as well.
    EXPECT_NE(rig_tools::status_json(status).find(
                  R"("targets":[{"to":"dash:127.0.0.1:5300","sent":1234,"unheard":0},{"to":"outsim:127.0.0.1:4123",)"
                  R"("sent":56,"unheard":3}])"),
              std::string::npos)
        << rig_tools::status_json(status);
}

TEST(StopRuleTest, StopsAtTheCountTheTimeOrTheSilenceWhicheverComesFirst)
{
    using std::chrono::milliseconds;
    // All times in the table are offsets from this fixed start, so the test reads no clock and the
    // limits can be hit to the millisecond.
    const rig_tools::Clock::time_point start{};
    struct Case {
        // The rule's values are a count, a time in seconds and a silence in seconds, in that
        // order. A zero turns its limit off.
        rig_tools::StopRule rule;
        milliseconds now;
        std::uint64_t arrivals;
        milliseconds last_arrival;
        bool reached;
    };
    // Each limit is reached at its exact value: with 0.5 s of silence and the last datagram at 500
    // ms, 900 ms is 400 ms of silence and too early, and 1000 ms is enough.
    const Case cases[] = {
        {{}, milliseconds(3600000), 1000000, milliseconds(0), false},  // no limit given
        {{5, 0, 0}, milliseconds(10), 4, milliseconds(10), false},
        {{5, 0, 0}, milliseconds(10), 5, milliseconds(10), true},
        {{0, 2.0, 0}, milliseconds(1999), 0, milliseconds(0), false},
        {{0, 2.0, 0}, milliseconds(2000), 0, milliseconds(0), true},
        // The silence counts from the last datagram, or from the start before the first.
        {{0, 0, 0.5}, milliseconds(900), 3, milliseconds(500), false},
        {{0, 0, 0.5}, milliseconds(1000), 3, milliseconds(500), true},
        {{0, 0, 0.5}, milliseconds(500), 0, milliseconds(0), true},
        {{0, 0, 0.5}, milliseconds(499), 0, milliseconds(0), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.rule.reached(start + c.now, start, c.arrivals, start + c.last_arrival), c.reached)
            << "count " << c.rule.count << ", seconds " << c.rule.seconds << ", until idle " << c.rule.until_idle
            << ", at " << c.now.count() << " ms";
    // The extra parentheses keep the commas inside the braces from being read as separate macro
    // arguments. With a count of 2, one arrival leaves room for another and two do not.
    EXPECT_TRUE((rig_tools::StopRule{2, 0, 0}.wants_more(1)));
    EXPECT_FALSE((rig_tools::StopRule{2, 0, 0}.wants_more(2)));
}

}  // namespace
