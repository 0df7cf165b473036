// The pieces of the tools that decide what a user is told: sequence
// accounting, datagram checks, the flight CSV and the capture reader.
#include "bridge.h"
#include "car_profile.h"
#include "console_output.h"
#include "flight.h"
#include "forwarder.h"
#include "held_up.h"
#include "live_places.h"
#include "monitor_view.h"
#include "os.h"
#include "packet_fields.h"
#include "recording_readers.h"
#include "replay_pacing.h"
#include "ride_survey.h"
#include "rig_host.h"
#include "sequence_tracker.h"
#include "session_recordings.h"
#include "session_report.h"
#include "state_slot.h"
#include "stop_rule.h"
#include "stretch_drawing.h"
#include "support.h"
#include "traffic.h"
#include "web_view.h"

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// One arrival: a sequence number and the sender's time stamp. Unless a case
// says otherwise, the sender stamps frame n at n / 60 s.
struct Arrival {
    // Held in 32 bits as the sender counts it, so a run may step from 0xFFFFFFFF to 0. The cases
    // that cross that step give their times by hand.
    std::uint32_t sequence;
    double time;
    // Left implicit so that a bare number in a brace list becomes an arrival. Frame 6 is stamped 6
    // / 60.0 = 0.1 s; the division is done in double precision.
    Arrival(std::uint32_t s) : sequence(s), time(s / 60.0) {}  // NOLINT: plain numbers read best in the table
    Arrival(std::uint32_t s, double t) : sequence(s), time(t) {}
};

// One row of the table below: what arrives, in that order, and the five counts it must lead to.
// The name becomes part of the test's own name through the lambda at the end of the table, so it
// has to be unique and made of letters, digits or underscores.
struct SequenceCase {
    const char* name;
    std::vector<Arrival> arrivals;
    rig_tools::SequenceCounts expected;  // received, lost, duplicated, out of order, restarts
};

// Carries no state of its own; it only binds the parameter type, and each case builds its tracker
// inside the test body.
class SequenceTrackerTest : public ::testing::TestWithParam<SequenceCase> {};

// Feeds one case's arrivals to a new tracker in table order and compares the counts at the end
// only. Since it looks after the last arrival, a number counted as lost for a moment may still be
// taken back when the late datagram turns up, as in LateArrivalIsNotLost: 0, 2, 1, 3 ends with
// nothing lost.
TEST_P(SequenceTrackerTest, CountsWhatWentWrong)
{
    rig_tools::SequenceTracker tracker;
    for (const Arrival& arrival : GetParam().arrivals) tracker.see(arrival.sequence, arrival.time);
    const rig_tools::SequenceCounts& counts = tracker.counts();
    const rig_tools::SequenceCounts& expected = GetParam().expected;
    // Each count is compared by itself, and without stopping, so that a failing case shows at once
    // which counts moved: a restart mistaken for duplicates, say, changes two of them.
    EXPECT_EQ(counts.received, expected.received);
    EXPECT_EQ(counts.lost, expected.lost);
    EXPECT_EQ(counts.duplicated, expected.duplicated);
    EXPECT_EQ(counts.out_of_order, expected.out_of_order);
    EXPECT_EQ(counts.restarts, expected.restarts);
}

// A sender that ran for `frames` frames and then started again, 2 s later.
std::vector<Arrival> restart_after(std::uint32_t frames, std::uint32_t again)
{
    // Both runs start at sequence 0, so the second repeats numbers the first already used. With
    // 600 and 300 frames, 900 datagrams are received, and the repeated numbers must come out as
    // one restart and not as 300 duplicates.
    std::vector<Arrival> arrivals;
    for (std::uint32_t s = 0; s < frames; ++s) arrivals.emplace_back(s);
    // The repeated numbers carry other times than before: sequence 0 was stamped 0.0 and now comes
    // with 0.5, sequence 60 was 1.0 and is now 1.5. Without that difference nothing in the
    // arrivals would tell a second run from copies of the first.
    for (std::uint32_t s = 0; s < again; ++s) arrivals.emplace_back(s, 0.5 + s / 60.0);
    return arrivals;
}

// At 10000 frames per second, with datagram 1 overtaken by 2000 others.
std::vector<Arrival> overtaken_by(std::uint32_t others)
{
    // Makes others + 5 arrivals: number 0, the overtaking ones, the late number 1, and three more
    // in order. That gives the 505 and 2005 received in the table, each with one out of order and
    // none lost.
    std::vector<Arrival> arrivals{{0, 0.0}};
    // Runs up to and including others + 1, since the overtaking numbers start at 2: for 500 others
    // that is 2 to 501.
    for (std::uint32_t s = 2; s <= others + 1; ++s) arrivals.emplace_back(s, s / 10000.0);
    // The late datagram keeps the stamp of its own place, 0.0001 s. A low sequence together with
    // an equally early time means a late arrival; it must not pass for a sender that started
    // again.
    arrivals.emplace_back(1, 1 / 10000.0);
    // Three arrivals in order after the late one show that the tracker goes on from the highest
    // number and not from 1, which would count a second gap.
    for (std::uint32_t s = others + 2; s < others + 5; ++s) arrivals.emplace_back(s, s / 10000.0);
    return arrivals;
}

// At 60 frames per second, datagram 100 held up for 3.3 s by the network.
std::vector<Arrival> late_by_seconds()
{
    std::vector<Arrival> arrivals;
    // Leaves out 100, stamped 1.67 s, and adds it only after 299, stamped 4.98 s: 3.3 s late by
    // the sender's clock, yet just 199 numbers behind. All 300 are received in the end, so nothing
    // may stay counted as lost.
    for (std::uint32_t s = 0; s < 300; ++s)
        if (s != 100) arrivals.emplace_back(s);
    arrivals.emplace_back(100);
    return arrivals;
}

// The counts follow from the numbers. Gap: 0, 1, 4, 5 lacks 2 and 3, so two are lost.
// FirstOnesOutOfOrderWithAGap: 101, 98, 102, 100 spans 98 to 102 and lacks 99, so one is lost,
// while 98 and 100 came late. GapAcrossWrap: from 0xFFFFFFFF to 2 the numbers 0 and 1 are missing.
// LongGapThenLateOne: 0 to 5000 leaves 4999 missing, and the late 4999 brings that down to 4998. A
// new case needs its five counts in the order received, lost, duplicated, out of order, restarts.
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
                      SequenceCase{"LongGapThenLateOne", {{0, 0.0}, {5000, 0.5}, {4999, 0.4999}}, {3, 4998, 0, 1, 0}},
                      SequenceCase{"LateBySecondsWithinTheWindow", late_by_seconds(), {300, 0, 0, 1, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers two regimes: a few senders, each followed by its own sequence accounting, and more
// senders than the table holds, where totals must stay exact although the rest can no longer be
// told apart.
TEST(TrafficTest, TellsSendersApart)
{
    rig_tools::Traffic traffic;
    const auto now = rig_tools::Clock::now();
    // The two endpoints share an address and differ in the port alone, so a sender has to be known
    // by both together.
    const host_os::Endpoint game{0x7F000001, 5000};
    const host_os::Endpoint other{0x7F000001, 5001};
    for (std::uint32_t s = 0; s < 10; ++s) {
        traffic.valid(game, s, s / 60.0, now);
        // The same sequence numbers as the first sender, with times 3 s apart. Followed as one
        // stream the twenty datagrams would look like duplicates or restarts; followed apart they
        // are two streams of ten in order.
        traffic.valid(other, s, s / 60.0 + 3.0, now);
    }
    traffic.malformed(other, now);
    ASSERT_EQ(traffic.senders().size(), 2u);
    // Ten valid ones from each sender and one malformed make 21 arrivals, of which 20 are
    // received: a malformed datagram is an arrival but never enters the sequence counts.
    EXPECT_EQ(traffic.arrivals(), 21u);
    EXPECT_EQ(traffic.totals().received, 20u);
    EXPECT_EQ(traffic.totals().duplicated, 0u);
    // Index 1 is the sender that was seen second, so the list keeps the order of first arrival.
    EXPECT_EQ(traffic.senders()[1].malformed, 1u);
    // The malformed datagram came last and still makes its sender the latest one.
    EXPECT_EQ(traffic.latest()->endpoint.port, 5001);

    // A flood of senders ends up counted together, never forgotten, and
    // their numbers, which cannot be followed together, invent no losses.
    for (std::uint16_t port = 6000; port < 6100; ++port) {
        // Each of the 100 ports sends one malformed and three valid datagrams. Added to what came
        // before: 21 + 400 = 421 arrivals, 1 + 100 = 101 malformed, 20 + 300 = 320 received.
        traffic.malformed({0x7F000001, port}, now);
        // Every port starts at its own number: 6000 at 6000000, 6001 at 6001000. Were the senders
        // beyond the limit run through one tracker, each change of port would look like a gap of
        // nearly a thousand, which the zero losses below rule out.
        for (std::uint32_t s = 0; s < 3; ++s) traffic.valid({0x7F000001, port}, port * 1000u + s, s / 60.0, now);
    }
    EXPECT_EQ(traffic.senders().size(), rig_tools::Traffic::sender_limit);
    EXPECT_EQ(traffic.malformed_total(), 101u);
    EXPECT_EQ(traffic.arrivals(), 421u);
    EXPECT_EQ(traffic.totals().received, 320u);
    EXPECT_EQ(traffic.totals().lost, 0u);
    EXPECT_EQ(traffic.totals().restarts, 0u);
}

// Fills every field of the page with the widest or oddest value it can hold and checks the width
// of each line. A new field on the page should get its extreme here too.
TEST(MonitorViewTest, FitsEightyColumnsWhateverArrives)
{
    rig_tools::Traffic traffic;
    const auto now = rig_tools::Clock::now();
    // 39 senders with the longest dotted address, the highest sequence and a time of hundreds of
    // digits when written out plainly.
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
    // The status takes the traffic's address, so the traffic has to live as long as the status is
    // used. It is declared first for that reason.
    status.traffic = &traffic;
    status.latest = packet;
    // Longer than several lines of the page, so it can only fit if the view shortens or breaks it.
    status.last_problem = std::string(300, 'x');
    const auto page = rig_tools::live_page(status);
    // Guards the loop below, which would pass on an empty page without checking anything.
    EXPECT_GT(page.size(), 20u);
    for (const std::string& line : page) EXPECT_LE(line.size(), rig_tools::view_columns) << line;

    packet.flags = tarn::flags_inactive;
    status.latest = packet;
    bool paused = false;
    // rfind with position 0 looks at the start of the line only, so a line that merely mentions
    // PAUSED further along does not count.
    for (const std::string& line : rig_tools::live_page(status)) paused |= line.rfind("PAUSED", 0) == 0;
    EXPECT_TRUE(paused);
}

// Gives the same two targets to the page for people and to the JSON for programs, and compares
// both texts to the letter. The page turns a nonzero unheard count into words and leaves the
// number out; the JSON gives the number.
TEST(MonitorViewTest, NamesEachTargetWithWhatWentThereAndWhetherAnythingListens)
{
    rig_tools::Traffic traffic;
    rig_tools::MonitorStatus status;
    status.listening = "127.0.0.1:20790";
    status.traffic = &traffic;
    // Each target is its text, the datagrams sent and the ones unheard. The first has 0 unheard
    // and gets no remark; the second has 3 and gets one.
    status.targets = {{"dash:127.0.0.1:5300", 1234, 0}, {"outsim:127.0.0.1:4123", 56, 3}};
    const auto page = rig_tools::live_page(status);
    EXPECT_NE(std::find(page.begin(), page.end(), "to dash:127.0.0.1:5300: 1234 sent"), page.end());
    EXPECT_NE(std::find(page.begin(), page.end(), "to outsim:127.0.0.1:4123: 56 sent; nothing listens there"),
              page.end());
    // The expected text runs from the opening of the list to its closing bracket, so it also fixes
    // the order of the targets and that there are two of them.
    EXPECT_NE(rig_tools::status_json(status).find(
                  R"("targets":[{"to":"dash:127.0.0.1:5300","sent":1234,"unheard":0},{"to":"outsim:127.0.0.1:4123",)"
                  R"("sent":56,"unheard":3}])"),
              std::string::npos)
        << rig_tools::status_json(status);
}

// An empty answer means accepted and any text is the reason for a refusal. The test checks that
// there is a reason, not its wording.
TEST(DatagramCheckTest, AcceptsOnlyTelemetry)
{
    // Starts from an inactive datagram, which has to pass as telemetry just as an active one does.
    tarn::TelemetryPacket packet = test_support::telemetry(0, 0, tarn::flags_inactive);
    std::vector<std::uint8_t> bytes(sizeof packet);
    std::memcpy(bytes.data(), &packet, sizeof packet);
    EXPECT_EQ(rig_wire::datagram_problem(bytes.data(), bytes.size()), "");

    // Too short and too long are both refused: the length must match the packet exactly, so
    // trailing bytes are not passed over.
    EXPECT_NE(rig_wire::datagram_problem(bytes.data(), 191), "");
    bytes.push_back(0);
    EXPECT_NE(rig_wire::datagram_problem(bytes.data(), bytes.size()), "");
    // Takes the extra byte off again, so that the cases below fail for their one changed byte and
    // not for the length.
    bytes.pop_back();
    for (auto [offset, value] :
         {std::pair{0x00, 0x59}, std::pair{0x04, 3}, std::pair{0x06, 0x0E}, std::pair{0x0C, 4}}) {
        // A new copy for each case keeps exactly one byte wrong at a time. Changing the shared
        // bytes would let the first fault hide whether the later ones are noticed.
        std::vector<std::uint8_t> broken = bytes;
        broken[static_cast<std::size_t>(offset)] = static_cast<std::uint8_t>(value);
        EXPECT_NE(rig_wire::datagram_problem(broken.data(), broken.size()), "") << "offset " << offset;
    }
}

// Sends 41 datagrams over loopback before the first receive and then reads them in batches,
// checking order, length, sender and content. The lengths make each datagram recognisable, so a
// mix-up between the slots of the buffer would show.
TEST(ReceiveBatchTest, TakesWhatWaitsInOrderWithEachLengthAndSender)
{
    host_os::UdpSocket receiver = host_os::open_udp("127.0.0.1", 0);
    host_os::UdpSocket sender = host_os::open_udp("127.0.0.1", 0);
    ASSERT_TRUE(receiver && sender);
    // Both sockets were opened on port 0, so the system chose the port and it can only be learnt
    // from the open socket.
    const host_os::Endpoint to{0x7F000001, host_os::local_port(receiver.get())};
    // Lengths 0..39, each filled with its own length, and one too long.
    constexpr std::size_t capacity = 64;
    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length < 40; ++length) lengths.push_back(length);
    // 64 + 36 = 100 bytes, more than a slot of the buffer takes. It goes last, so the check on it
    // does not disturb the order of the others.
    lengths.push_back(capacity + 36);
    for (const std::size_t length : lengths) {
        // The fill byte is the length itself: datagram 7 is seven bytes of value 7. Length 0 sends
        // an empty datagram, which UDP allows and the receiver must report as an arrival of length
        // 0.
        const std::vector<std::uint8_t> bytes(length, static_cast<std::uint8_t>(length));
        std::string error;
        ASSERT_TRUE(host_os::send_to(sender.get(), to, bytes.data(), bytes.size(), error)) << error;
    }
    // One block cut into slots of `capacity` bytes: datagram i of a batch starts at i * capacity,
    // however short the ones before it are.
    std::vector<std::uint8_t> buffers(host_os::most_in_a_batch * capacity);
    std::array<host_os::Datagram, host_os::most_in_a_batch> datagrams{};
    std::size_t next = 0;
    int largest_batch = 0;
    // A call may return fewer than are waiting, so the loop runs until all 41 are accounted for;
    // `next` goes on across batches and ties each arrival to the length sent in that place.
    while (next < lengths.size()) {
        const int received = host_os::receive_batch(receiver.get(), buffers.data(), capacity, datagrams.data(),
                                                    host_os::most_in_a_batch, 10000);
        // Has to end the test and not merely note the failure: with nothing received `next` would
        // stand still and the loop would never finish.
        ASSERT_GT(received, 0) << "after " << next << " datagrams";
        ASSERT_LE(received, host_os::most_in_a_batch);
        largest_batch = std::max(largest_batch, received);
        for (int i = 0; i < received; ++i, ++next) {
            const host_os::Datagram& datagram = datagrams[static_cast<std::size_t>(i)];
            EXPECT_EQ(datagram.sender.port, host_os::local_port(sender.get()));
            if (lengths[next] > capacity) {
                // A datagram that did not fit is reported with a length above the capacity. That
                // is how a caller knows it was cut, and why the length must be compared with the
                // capacity before it is used to read the slot.
                EXPECT_GT(static_cast<std::size_t>(datagram.length), capacity);
                continue;
            }
            // Stops the test on a wrong length, since the count below reads that many bytes from
            // the slot.
            ASSERT_EQ(static_cast<std::size_t>(datagram.length), lengths[next]);
            const std::uint8_t* bytes = buffers.data() + static_cast<std::size_t>(i) * capacity;
            // Counting the fill byte over the whole length checks all of the content at once: the
            // count equals the length only if no byte differs.
            EXPECT_EQ(std::count(bytes, bytes + datagram.length, static_cast<std::uint8_t>(lengths[next])),
                      datagram.length)
                << "datagram " << next;
#if !defined(_WIN32)
            EXPECT_GE(datagram.waited_seconds, 0) << "the system stamps each arrival";
#endif
        }
    }
    // All 41 waited before the first call: a call takes more than one.
    EXPECT_GT(largest_batch, 1);
    // With everything taken, a call that asks for no wait returns 0, which is distinct from a
    // failure and is not an arrival of length 0.
    EXPECT_EQ(host_os::receive_batch(receiver.get(), buffers.data(), capacity, datagrams.data(), 4, 0), 0);
}

// A stop takes what already waited on the socket: a datagram that arrived
// before the owner's Ctrl-C is counted and recorded, however late the
// receiving thread got to it.
TEST(ForwarderTest, WhatWaitedOnTheSocketAtAStopIsStillTaken)
{
    host_os::UdpSocket sock = host_os::open_udp("127.0.0.1", 0);
    host_os::UdpSocket sender = host_os::open_udp_sender();
    ASSERT_TRUE(sock && sender);
    const host_os::Endpoint to{0x7F000001, host_os::local_port(sock.get())};
    // All 100 are sent before the forwarder exists, so they can only come from what the socket
    // held. Their four bytes are no telemetry, and they must be handed on all the same.
    for (int n = 0; n < 100; ++n) {
        std::string error;
        ASSERT_TRUE(host_os::send_to(sender.get(), to, "junk", 4, error)) << error;
    }
    rig_tools::Relay relay({});
    rig_tools::ConsoleOutput report(host_os::standard_error);
    // Declared after the socket, the relay and the report, so it is destroyed before them. It gets
    // the bare socket handle, while `sock` stays the owner and closes it.
    rig_tools::Forwarder forwarder(sock.get(), relay, rig_tools::BridgePolicy(), report);
    forwarder.stop();  // most likely before its thread took anything
    std::vector<std::string> notes;
    // With no time to wait, the take can only return what was collected by the end of stop(). All
    // 100 must be there in this one call, in which no notes are expected or checked.
    EXPECT_EQ(forwarder.take(std::chrono::milliseconds(0), notes).size(), 100u);
}

// What the stop's last pass raises (here: the bridge following the sender
// of datagrams that waited on the socket) comes out of the last take, for
// the monitor to tell.
TEST(ForwarderTest, NotesRaisedWhileItStopsComeOutOfTheLastTake)
{
    // The same stop as in the test before, now with valid telemetry and a bridge target, because a
    // note arises only where there is a sender to follow.
    host_os::UdpSocket sock = host_os::open_udp("127.0.0.1", 0);
    host_os::UdpSocket sender = host_os::open_udp_sender();
    ASSERT_TRUE(sock && sender);
    const host_os::Endpoint to{0x7F000001, host_os::local_port(sock.get())};
    // Three datagrams in sequence from one socket, so the bridge sees a single sender.
    for (std::uint32_t n = 0; n < 3; ++n) {
        const tarn::TelemetryPacket packet = test_support::telemetry(n);
        std::string error;
        ASSERT_TRUE(host_os::send_to(sender.get(), to, &packet, sizeof packet, error)) << error;
    }
    rig_tools::RelayTarget bridge;
    std::string error;
    // The parser fills `bridge` only as far as the text is valid, so the test ends here if it is
    // refused and the relay is never built from a half-read target.
    ASSERT_TRUE(rig_tools::parse_relay_target("sled:127.0.0.1:9", bridge, error, true)) << error;
    rig_tools::Relay relay({bridge});
    rig_tools::ConsoleOutput report(host_os::standard_error);
    rig_tools::Forwarder forwarder(sock.get(), relay, rig_tools::BridgePolicy(), report);
    forwarder.stop();
    std::vector<std::string> notes;
    // This one call has to bring both the datagrams and the notes: after the stop no later pass
    // would deliver a note left behind.
    EXPECT_EQ(forwarder.take(std::chrono::milliseconds(0), notes).size(), 3u);
    // Looks for the words within any note, so other notes may come along and the sender's port,
    // which differs from run to run, does not matter. The number of notes is printed if none
    // matches.
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& note) {
        return note.find("the bridge follows") != std::string::npos;
    })) << notes.size();
}

// Goes through the packet's field table by name, so it checks the table's offsets and types
// together with the text made from them.
TEST(FieldTextTest, ReadsBackToTheSameBits)
{
    tarn::TelemetryPacket packet{};
    packet.speed = 0.1f;
    packet.time = 1.0 / 3.0;
    packet.roll = -0.0f;
    // A view of the packet's bytes and not a copy: the values set further down are seen by
    // `text_of` without any renewal.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&packet);
    const auto text_of = [&](const std::string& name) {
        for (const auto& field : rig_wire::packet_fields())
            if (field.name == name) return rig_wire::field_text(field, bytes);
        // An unknown name gives a text that none of the expectations hold, so a renamed field
        // fails the comparison plainly.
        return std::string("missing");
    };
    // The shortest text that reads back to the same bits.
    EXPECT_EQ(text_of("speed"), "0.1");
    // Sixteen digits, where the single precision speed above needs one: each field is written in
    // its own precision. As a double, 0.1f would need 0.10000000149011612.
    EXPECT_EQ(text_of("time"), "0.3333333333333333");
    EXPECT_EQ(std::strtod(text_of("time").c_str(), nullptr), 1.0 / 3.0);
    // Negative zero equals zero in a comparison but has another bit pattern, so its sign must be
    // in the text for the bits to come back.
    EXPECT_EQ(text_of("roll"), "-0");

    // Values that are no finite numbers have fixed spellings in both precisions, independent of
    // the platform's own printing.
    packet.speed = std::numeric_limits<float>::quiet_NaN();
    packet.yaw = -std::numeric_limits<float>::infinity();
    packet.time = std::numeric_limits<double>::infinity();
    EXPECT_EQ(text_of("speed"), "nan");
    EXPECT_EQ(text_of("yaw"), "-inf");
    EXPECT_EQ(text_of("time"), "inf");
}

// Writes the flight as CSV and reads it back from the same stream, so the writer and the reader
// are checked against each other and not against a fixed text.
TEST(FlightCsvTest, RoundTripsTheScriptedFlight)
{
    const rig_host::Flight flight = rig_host::scripted_flight();
    std::stringstream csv;
    rig_host::write_flight_csv(csv, flight.frames);
    std::vector<rig_host::FrameRecord> read;
    std::string error;
    ASSERT_TRUE(rig_host::read_flight_csv(csv, read, error)) << error;
    // The sizes must agree first: the comparison below reads as many records from both sides as
    // were read back.
    ASSERT_EQ(read.size(), flight.frames.size());
    // Compares memory and not values, which is stricter: a -0 read back as 0, or a last bit lost
    // in a decimal text, makes it fail.
    EXPECT_EQ(std::memcmp(read.data(), flight.frames.data(), read.size() * sizeof(rig_host::FrameRecord)), 0);
}

// Each row has one fault, and the whole message is compared. Columns count from 1 and are named as
// in the record; a control character in the value is shown as an escape, so a stray carriage
// return is visible in the message.
TEST(FlightCsvTest, NamesTheLineAndColumnOfABadValue)
{
    // The faults cover too few values, text that is no number, an empty cell, an integer beyond 32
    // bits and a number beyond single precision. 99999999999 and 1e60 are well-formed numbers, so
    // they are refused for their size alone.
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
    // The guest memory is one block of 4096 bytes here, so its end is near enough to be tested
    // exactly.
    rig_host::RigHost rig(rig_host::RigHost::default_library_path(), 4096);
    EXPECT_THROW(rig.write_text(rig_host::text_address, std::string(70000, 'x')), std::out_of_range);
    // Configuring writes its text into the same block, so a text of 5000 characters must be
    // refused there as well as in a direct write.
    EXPECT_THROW(rig.configure(true, std::string(5000, 'x'), 20790, 50), std::out_of_range);
    // What fits is written, up to the last byte of the block.
    EXPECT_NO_THROW(rig.write_text(rig_host::guest_base + 4096 - 8, "1234567"));
    // Eight bytes are left from this address. Seven characters and the terminating zero fill them
    // exactly; eight characters would need a ninth byte, past the end of the block.
    EXPECT_THROW(rig.write_text(rig_host::guest_base + 4096 - 8, "12345678"), std::out_of_range);
}

TEST(ConsoleTest, OutputThatIsNoConsoleGetsStatusLines)
{
    // The test runner reads this program's output through a pipe or a file.
    if (host_os::stdout_is_terminal()) GTEST_SKIP() << "standard output is a terminal";
    // Without a terminal the answer is `none`, and the caller then prints plain status lines
    // instead of redrawing a page in place.
    EXPECT_EQ(host_os::prepare_console(), host_os::Console::none);
}

// A carriage return is dropped only as part of the line's end. Inside a line it stays part of its
// value and is refused, as the '1.5\r' case above shows.
TEST(FlightCsvTest, TakesWindowsLineEnds)
{
    std::stringstream csv("# comment\r\n1,1,100,0,0,0,0,0,0,-1,0,1,0,0\r\n");
    std::vector<rig_host::FrameRecord> frames;
    std::string error;
    EXPECT_TRUE(rig_host::read_flight_csv(csv, frames, error)) << error;
    EXPECT_EQ(frames.size(), 1u);
}

// What a reader hands on, collected.
rig_tools::TakeDatagram into(std::vector<rig_tools::RecordedDatagram>& datagrams)
{
    // Holds a reference to the caller's vector, so the vector has to outlive the reading.
    // Returning true asks the reader for more; returning false would end the reading early without
    // an error.
    return [&datagrams](rig_tools::RecordedDatagram&& datagram) {
        // Moves the datagram out of the reader's hands, which is allowed because the reader passes
        // it as an rvalue.
        datagrams.push_back(std::move(datagram));
        return true;
    };
}

}  // namespace

namespace capture {

// Puts the lowest byte first, whatever the byte order of the machine the test runs on: 0xA1B2C3D4
// becomes D4 C3 B2 A1. The capture files built here are all in this order.
std::string le32(std::uint32_t value)
{
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i) & 0xFF);
    return out;
}

// Network order, highest byte first, for the fields inside packets: 0x0800 becomes 08 00. Only the
// low 16 bits are kept. The braces make a string of exactly two characters, zeros included.
std::string be16(unsigned value)
{
    return {static_cast<char>(value >> 8 & 0xFF), static_cast<char>(value & 0xFF)};
}

// An IPv4 UDP packet; `header_words` and `fragment` as the IP header gives them.
std::string ipv4_udp(const std::string& payload, unsigned header_words = 5, unsigned fragment = 0)
{
    // At least 20 bytes are laid out even if `header_words` says less. With 0 the packet is
    // otherwise complete but claims an impossible header length, which a reader must refuse before
    // using it as an offset.
    const std::size_t header = std::max(header_words, 5u) * 4;
    // Starts as zeros, so the header's checksum and both addresses stay 0 and the fields below are
    // the ones that carry a value.
    std::string ip(header, '\0');
    // Version 4 in the upper half of the byte and the header length in words of four bytes in the
    // lower: 5 words give 0x45.
    ip[0] = static_cast<char>(0x40 | header_words);
    // The total length covers the IP header, the 8 bytes of the UDP header and the payload. A
    // reader has to go by it, since a link may add bytes behind the packet.
    ip.replace(2, 2, be16(static_cast<unsigned>(header + 8 + payload.size())));
    // Flags and offset in one field: 0x2000 says more fragments follow, and 0x0010 is an offset of
    // 16 units of 8 bytes, thus a later fragment without the start of the datagram.
    ip.replace(6, 2, be16(fragment));
    ip[8] = 64;
    ip[9] = 17;
    // The UDP header: source port, destination port, its own length including these 8 bytes, and
    // checksum 0, which over IPv4 means that none was computed.
    return ip + be16(20790) + be16(20790) + be16(static_cast<unsigned>(8 + payload.size())) + be16(0) + payload;
}

std::string ethernet(const std::string& ip, const std::string& tags = "")
{
    // Twelve bytes stand for the two hardware addresses, then come any VLAN tags, then the type
    // 0x0800 for IPv4. A tag is four bytes, so each one moves the type and the packet further
    // back.
    return std::string(12, '\x02') + tags + be16(0x0800) + ip;
}

std::string record(const std::string& frame, std::uint32_t original = 0, std::uint32_t included = 0)
{
    const auto size = static_cast<std::uint32_t>(frame.size());
    // The record header: seconds, microseconds, bytes included, and bytes of the original packet.
    // A 0 for either length means the frame's true size; the others let a case claim more than is
    // there, such as 220 original bytes for a frame cut to 68.
    return le32(1) + le32(0) + le32(included ? included : size) + le32(original ? original : size) + frame;
}

std::string file(std::uint32_t link, const std::string& records)
{
    // The magic number, version 2.4, two unused words, the snap length and the link type. The
    // version is given with its length of 4, because a plain literal would end at the first zero
    // byte.
    return le32(0xA1B2C3D4u) + std::string("\x02\x00\x04\x00", 4) + le32(0) + le32(0) + le32(65535) + le32(link) +
           records;
}

// A pcapng block of `type` around `body`, padded to whole words.
std::string block(std::uint32_t type, std::string body)
{
    // Pads the body with zeros to a multiple of four: 5 bytes become 8, and 8 stay 8.
    body.resize((body.size() + 3) / 4 * 4, '\0');
    // The length counts the type and both copies of the length as well, 12 bytes beyond the padded
    // body: a body of 8 gives 20. It stands at both ends of the block, as the format asks.
    const auto length = static_cast<std::uint32_t>(body.size() + 12);
    return le32(type) + le32(length) + body + le32(length);
}

// A pcapng file: a section, one interface of `link` whose stamps count in
// `resolution` (the if_tsresol option: 9 for nanoseconds), and each frame as
// an enhanced packet on it, a million counts after the one before.
std::string pcapng(std::uint16_t link, const std::vector<std::string>& frames, char resolution_code = 9)
{
    std::string out =
        block(0x0A0D0D0Au, le32(0x1A2B3C4Du) + std::string("\x01\x00\x00\x00", 4) + std::string(8, '\xFF'));
    // The option's code 9 and its length 1, the one byte that matters, and three zeros that pad it
    // to a whole word.
    const std::string resolution = std::string("\x09\x00\x01\x00", 4) + resolution_code + std::string(3, '\0');
    // The interface block: link type, two reserved bytes, snap length 0 for no limit, the
    // resolution option, and four zeros that end the options.
    out += block(1, std::string{static_cast<char>(link & 0xFF), static_cast<char>(link >> 8), 0, 0} + le32(0) +
                        resolution + std::string(4, '\0'));
    // Counts in the unit the resolution gives, and fits the lower half of the stamp; the upper
    // half is written as 0 below. That holds for some 2700 frames before 32 bits run over, far
    // more than the tests use.
    std::uint32_t stamp = 1500000000u;
    for (const std::string& frame : frames) {
        const auto size = static_cast<std::uint32_t>(frame.size());
        // An enhanced packet on interface 0: the stamp's upper and lower halves, the captured and
        // the original length, then the frame. The lengths are the frame's true size, while
        // block() adds the padding.
        out += block(6, le32(0) + le32(0) + le32(stamp) + le32(size) + le32(size) + frame);
        stamp += 1000000u;
    }
    return out;
}

// A well-formed inactive telemetry datagram.
std::string inactive_telemetry()
{
    const tarn::TelemetryPacket packet = test_support::telemetry(0, 0, tarn::flags_inactive);
    // Taken with an explicit length, since the packet holds zero bytes that would end a C string.
    return {reinterpret_cast<const char*>(&packet), sizeof packet};
}

}  // namespace capture

// Each case is a whole capture file in memory. The cases vary the link layer around the same
// packet, or damage it, and state which payloads come out, what is counted as left out and for
// which reason, and whether the file ended in the middle of a record.
TEST(PcapReaderTest, TakesWholeTelemetryDatagramsAndSaysWhatItLeftOut)
{
    using namespace capture;
    const std::string telemetry = inactive_telemetry();
    const std::string dns = "\x12\x34\x01\x00";
    const struct {
        const char* name;
        std::string file;
        // Asks for UDP payloads that are no telemetry too; otherwise they are counted under "not
        // telemetry" and not handed on.
        bool every_payload;
        std::vector<std::string> payloads;
        // Reasons in the reader's own words, each with the number of packets left out for it. An
        // empty map demands that nothing at all was left out.
        std::map<std::string, std::uint64_t> skipped;
        // Set when the last record is incomplete or claims more bytes than any packet has. What
        // was read before it is still handed on and the reading succeeds.
        bool cut_at_end;
    } cases[] = {
        {"raw IPv4", file(228, record(ipv4_udp(telemetry))), false, {telemetry}, {}, false},
        {"IP options", file(228, record(ipv4_udp(telemetry, 6))), false, {telemetry}, {}, false},
        {"a header length below five words",
         file(228, record(ipv4_udp(telemetry, 0))),
         false,
         {},
         {{"not UDP", 1}},
         false},
        {"an Ethernet trailer", file(1, record(ethernet(ipv4_udp(telemetry)) + "FCS!")), false, {telemetry}, {}, false},
        {"a padded short frame",
         file(1, record(ethernet(ipv4_udp(dns)) + std::string(20, '\0'))),
         true,
         {dns},
         {},
         false},
        {"VLAN tags",
         file(1, record(ethernet(ipv4_udp(telemetry), be16(0x8100) + be16(5) + be16(0x8100) + be16(6)))),
         false,
         {telemetry},
         {},
         false},
        {"Windows loopback", file(0, record(le32(2) + ipv4_udp(telemetry))), false, {telemetry}, {}, false},
        {"Linux cooked",
         file(113, record(std::string(14, '\0') + be16(0x0800) + ipv4_udp(telemetry))),
         false,
         {telemetry},
         {},
         false},
        {"other traffic",
         file(228, record(ipv4_udp(dns)) + record(ipv4_udp(telemetry))),
         false,
         {telemetry},
         {{"not telemetry", 1}},
         false},
        {"other traffic, every payload asked for", file(228, record(ipv4_udp(dns))), true, {dns}, {}, false},
        {"cut by the snap length",
         file(228, record(ipv4_udp(telemetry).substr(0, 68), 220)),
         false,
         {},
         {{"cut short by the capture's snap length", 1}},
         false},
        {"fragments",
         file(228, record(ipv4_udp(telemetry, 5, 0x2000)) + record(ipv4_udp(telemetry, 5, 0x0010))),
         false,
         {},
         {{"IP fragments", 2}},
         false},
        {"a last record cut off",
         file(228, record(ipv4_udp(telemetry)) + record(ipv4_udp(telemetry)).substr(0, 100)),
         false,
         {telemetry},
         {},
         true},
        {"a record longer than any packet",
         file(228, record(ipv4_udp(telemetry)) + record("", 0, 0xFFFFFFFFu)),
         false,
         {telemetry},
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.file);
        std::vector<rig_tools::RecordedDatagram> datagrams;
        rig_tools::PcapReport report;
        // The report carries this wish into the reader as well as the counts out of it, so it must
        // be set before the call.
        report.every_payload = c.every_payload;
        std::string error;
        ASSERT_TRUE(rig_tools::read_pcap(in, into(datagrams), report, error)) << error;
        std::vector<std::string> payloads;
        for (const auto& datagram : datagrams) payloads.push_back(datagram.bytes);
        // The exact bytes are compared. This is what catches an Ethernet trailer or padding taken
        // into the payload: the packet's own length ends it, not the end of the frame.
        EXPECT_EQ(payloads, c.payloads);
        EXPECT_EQ(report.skipped, c.skipped);
        EXPECT_EQ(report.cut_at_end, c.cut_at_end);
    }
}

// The stamps in the file are the same each time, a million counts apart; only the interface's
// resolution changes. So the gap in seconds shows how the code was read.
TEST(PcapReaderTest, ReadsPcapngStampsInTheInterfacesResolution)
{
    const std::string telemetry = capture::inactive_telemetry();
    const struct {
        char code;
        // 1000000 counts of 10^-9 s are 0.001 s, and of 10^-6 s are 1 s. For 0x8A the high bit
        // asks for a power of two and the low bits give 10, so a count is 1/1024 s and the gap is
        // 976.5625 s.
        double gap;  // a million counts
    } cases[] = {
        {9, 0.001},                                     // a power of ten: nanoseconds
        {6, 1.0},                                       // microseconds
        {static_cast<char>(0x8A), 1000000.0 / 1024.0},  // the high bit: a power of two
    };
    for (const auto& c : cases) {
        // Through unsigned char, so that 0x8A is traced as 138 on platforms where char is signed,
        // and as a number instead of a control character.
        SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(c.code)));
        std::istringstream in(
            capture::pcapng(228, {capture::ipv4_udp(telemetry), capture::ipv4_udp(telemetry)}, c.code));
        std::vector<rig_tools::RecordedDatagram> datagrams;
        rig_tools::PcapReport report;
        std::string error;
        ASSERT_TRUE(rig_tools::read_pcap(in, into(datagrams), report, error)) << error;
        ASSERT_EQ(datagrams.size(), 2u);
        // The tolerance goes with the gap, because the stamps are large numbers whose difference
        // carries their rounding.
        EXPECT_NEAR(datagrams[1].seconds - datagrams[0].seconds, c.gap, c.gap * 1e-9);
    }
}

TEST(PcapReaderTest, PassesOverBlocksOfAnySizeTheFormatAllows)
{
    // A 2 MB custom block and a 1.5 MB secrets block between datagrams.
    const std::string datagram = capture::ipv4_udp(capture::inactive_telemetry());
    // The file with one datagram is, byte for byte, the beginning of the file with two. Cutting
    // that many bytes off the second therefore leaves its last packet block alone, and the large
    // blocks can be put in between.
    const std::string one = capture::pcapng(228, {datagram});
    const std::string two = capture::pcapng(228, {datagram, datagram});
    // The bodies are 2 << 20 = 2097152 and 3 << 19 = 1572864 bytes, both above the reader's 1 MB
    // limit for a block worth keeping. Their lengths are valid, so they must be skipped by that
    // length and must not be taken for a damaged file.
    const std::string capture_file = one + capture::block(0x00000BAD, std::string(2 << 20, 'c')) +
                                     capture::block(10, std::string(3 << 19, 's')) + two.substr(one.size());
    std::istringstream in(capture_file);
    std::vector<rig_tools::RecordedDatagram> datagrams;
    rig_tools::PcapReport report;
    std::string error;
    ASSERT_TRUE(rig_tools::read_pcap(in, into(datagrams), report, error)) << error;
    EXPECT_EQ(datagrams.size(), 2u);
    EXPECT_FALSE(report.cut_at_end);
    // Both are counted under this one reason, while the datagram behind them is still read, as the
    // count of two datagrams shows.
    EXPECT_EQ(report.skipped["blocks longer than any datagram's (over 1 MB), passed over"], 2u);
}

TEST(PcapReaderTest, StopsReadingWhenAsked)
{
    const std::string datagram = capture::ipv4_udp(capture::inactive_telemetry());
    // Both formats are tried, because each has its own way through records or blocks, and each
    // must heed the answer.
    for (const std::string& file : {capture::file(228, capture::record(datagram) + capture::record(datagram)),
                                    capture::pcapng(228, {datagram, datagram})}) {
        std::istringstream in(file);
        int taken = 0;
        rig_tools::PcapReport report;
        std::string error;
        // The first datagram makes `taken` 1, and 1 < 1 is false, so the callback refuses more at
        // once. The reading still returns true: a stop that was asked for is not an error.
        EXPECT_TRUE(rig_tools::read_pcap(
            in, [&](rig_tools::RecordedDatagram&&) { return ++taken < 1; }, report, error))
            << error;
        EXPECT_EQ(taken, 1);
    }
}

TEST(PcapReaderTest, RefusesWhatIsNoPcapCapture)
{
    // An empty file, a pcapng section without a valid byte order mark, a megabyte of zeros and a
    // valid header with a link type the reader does not take. Each must be refused in words that
    // say which it is.
    const struct {
        std::string bytes;
        const char* says;
    } cases[] = {
        {"", "too short"},
        {std::string("\x0A\x0D\x0D\x0A", 4) + std::string(40, '\0'), "pcapng section of unknown byte order"},
        {std::string(1 << 20, '\0'),
         "is not a pcap or pcapng capture file"},  // /dev/zero: refused after its first bytes
        {capture::file(105, ""), "has link type 105"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.bytes);
        std::vector<rig_tools::RecordedDatagram> datagrams;
        rig_tools::PcapReport report;
        std::string error;
        EXPECT_FALSE(rig_tools::read_pcap(in, into(datagrams), report, error));
        // Only a part of the message is compared, so the wording around it may change.
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

// The same parser reads telemetry cells in both precisions. It must take the whole text, so
// neither leading spaces nor a trailing carriage return is passed over, and it must do so the same
// way in every locale.
TEST(NumberTextTest, TakesTheWholeTextOrNothing)
{
    const struct {
        // A std::string and not a C string, so the case with a zero byte inside keeps its "junk"
        // and shows that the parser does not stop at the zero.
        std::string text;
        // Decides the limits as well as the rounding: 1e60 is refused as a float because it is
        // beyond that range, while too small a number such as 1e-50 is taken as zero.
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
        // Cut to 20 characters, or the case of 100000 digits would fill the log.
        SCOPED_TRACE(c.text.substr(0, 20));
        double value = 0;
        bool taken = false;
        if (c.single) {
            float single = 0;
            taken = rig_wire::parse_real(c.text, single);
            // Widening a float to a double is exact, so the comparison with 0.1f below asks for
            // the same single precision value and not for something close to 0.1.
            value = single;
        } else {
            taken = rig_wire::parse_real(c.text, value);
        }
        EXPECT_EQ(taken, c.taken);
        // The value is compared only where the text was taken; for a refused text the test demands
        // nothing of it.
        if (c.taken) {
            EXPECT_EQ(value, c.value);
        }
    }
    // Kept out of the table because NaN is unequal to itself and would fail the comparison there.
    double nan = 0;
    EXPECT_TRUE(rig_wire::parse_real("nan", nan) && std::isnan(nan));
}

// Reads a recording whose columns are shuffled and which has one extra, so columns must be found
// by their header names. A value that cannot be drawn becomes a gap in its column, whereas a
// missing key column refuses the whole file.
TEST(SessionReportTest, ReadsEachColumnAsTheDatagramHeldIt)
{
    // Columns in another order than the report's, with one it does not draw.
    const std::string header =
        "sender,corner_heave_3,corner_heave_2,corner_heave_1,corner_heave_0,impact,bank,brake,throttle,yaw_rate,"
        "body_accel_z,body_accel_y,body_accel_x,roll,pitch,yaw,flags,sequence,time\n";
    // The cell goes in the column yaw; the time goes on a second a row.
    const struct {
        std::string cell;
        // "010" must give 10, as leading zeros do not mean octal here. Text that is no number, an
        // empty cell and infinities all come out as NaN, so a drawing leaves a gap and its scale
        // is not stretched.
        double yaw;  // a single precision column; NaN for a gap
    } cases[] = {
        {"0.1", 0.1F},
        {"010", 10},
        {"0x1p-3", 0.125},
        {"1e60", NAN},  // beyond single precision: a gap, not an
                        // infinity
        {"1e999", NAN},
        {"inf", NAN},
        {"nan", NAN},
        {"", NAN},
        {"x", NAN},
    };
    std::string csv = header;
    // The row number serves as sequence and as time, so the rows follow each other without loss or
    // restart and each case can be found again by its row.
    for (std::size_t row = 0; row < std::size(cases); ++row)
        csv += "127.0.0.1:5000,1,2,3,4,0,0,0,0.5,0,0,0,0,0,0," + cases[row].cell + ",15," + std::to_string(row) + "," +
               std::to_string(row) + "\n";
    // Time is a double precision column.
    csv += "127.0.0.1:5000,1,2,3,4,0,0,0,0.5,0,0,0,0,0,0,0,15,9,10.1\n";
    // The same 1e60 that is a gap in a single precision column is a valid time here. The two added
    // rows continue the sequence with 9 and 10 after the nine cases.
    csv += "127.0.0.1:5000,1,2,3,4,0,0,0,0.5,0,0,0,0,0,0,0,15,10,1e60\n";
    std::istringstream in(csv);
    rig_tools::Session session;
    std::string error;
    ASSERT_TRUE(rig_tools::read_session(in, session, error)) << error;
    ASSERT_EQ(session.rows, std::size(cases) + 2);
    // So few rows are kept one by one, so the rows to draw equal the datagrams read. Longer
    // sessions are thinned, and then the two differ.
    EXPECT_EQ(session.datagrams, session.rows);
    const auto column = [&](const std::string& name) -> const rig_tools::SessionColumn& {
        const auto found = std::find_if(session.columns.begin(), session.columns.end(),
                                        [&](const rig_tools::SessionColumn& c) { return c.name == name; });
        // A wrong name ends the test with an exception that carries it, where using the end
        // iterator would be undefined.
        if (found == session.columns.end()) throw std::out_of_range(name);
        return *found;
    };
    EXPECT_TRUE(column("yaw").single);
    EXPECT_FALSE(column("time").single);
    // The header lists the corners from 3 down to 0 and the row holds 1, 2, 3, 4 there, so corner
    // 2 is the second value. Reading by position would give another number.
    EXPECT_EQ(column("corner_heave_2").values[0], 2);
    for (std::size_t row = 0; row < std::size(cases); ++row) {
        SCOPED_TRACE(cases[row].cell);
        const double read = column("yaw").values[row];
        // NaN needs a test of its own, since comparing it with itself is false; all other values
        // must match exactly.
        EXPECT_TRUE(std::isnan(cases[row].yaw) ? std::isnan(read) : read == cases[row].yaw) << read;
    }
    // 10.1 has no exact single precision form that widens back to the same double, so this fails
    // if the time passed through a float.
    EXPECT_EQ(column("time").values[std::size(cases)], 10.1);
    EXPECT_EQ(column("time").values[std::size(cases) + 1], 1e60);

    // Three texts that hold no session: nothing at all, a header without rows, and a header that
    // lacks a key column. Each is named in the error.
    for (const auto& [text, says] : {std::pair{"", "is empty"}, std::pair{header.c_str(), "holds no datagrams"},
                                     std::pair{"time,yaw\n1,2\n", "has no column sequence"}}) {
        std::istringstream refused(text);
        EXPECT_FALSE(rig_tools::read_session(refused, session, error));
        EXPECT_NE(error.find(says), std::string::npos) << error;
    }
}

TEST(StretchDrawingTest, KeepsEverySeriesExtremesInBoundedRoomAndEveryRowWhileTheyFit)
{
    // Two series: a slow wave with one spike each way, and a ramp with gaps.
    const auto row = [](int n) {
        // Row 700 jumps to 55 and row 1900 to -48 in a wave that otherwise stays within 1.
        // Thinning that took every n-th row or an average would lose them.
        const float wave = n == 700 ? 55.0F : n == 1900 ? -48.0F : static_cast<float>(std::sin(n / 50.0));
        // Every seventh value of the ramp is missing, beginning at row 3, so a gap can fall on the
        // last row. With 3000 rows, row 2999 is a gap and the greatest real value is 2998.
        return std::array<float, 2>{wave, n % 7 == 3 ? NAN : static_cast<float>(n)};
    };
    // With 8 stretches the drawing has room for 16 rows. The sizes are a single row, one below
    // that limit, the limit itself, one above it, and far beyond.
    for (const int rows : {1, 15, 16, 17, 3000}) {
        SCOPED_TRACE(rows);
        rig_tools::StretchDrawing drawing(2, 8);
        // The array that row() returns is a temporary and is gone when the statement ends, so the
        // drawing can rely on the pointer only during the call.
        for (int n = 0; n < rows; ++n) drawing.add(n / 60.0, row(n).data());
        std::vector<double> times;
        std::vector<std::vector<float>> series;
        drawing.drawn(times, series);
        // Two rows for each of the 8 stretches at most, however many were added.
        EXPECT_LE(times.size(), 16u);
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
        // The first and the last row stay whatever is thinned out between them, so the drawing
        // spans the whole session.
        EXPECT_EQ(times.front(), 0.0);
        EXPECT_EQ(times.back(), (rows - 1) / 60.0);
        for (std::size_t s = 0; s < 2; ++s) {
            // Extremes are compared over the real values only. Row 0 has a value in both series,
            // so neither list is empty even with a single row.
            std::vector<float> real;
            for (int n = 0; n < rows; ++n)
                if (!std::isnan(row(n)[s])) real.push_back(row(n)[s]);
            std::vector<float> drawn;
            for (const float value : series[s])
                if (!std::isnan(value)) drawn.push_back(value);
            EXPECT_EQ(*std::min_element(drawn.begin(), drawn.end()), *std::min_element(real.begin(), real.end()));
            EXPECT_EQ(*std::max_element(drawn.begin(), drawn.end()), *std::max_element(real.begin(), real.end()));
            // Only the wave is compared value by value: it has no gaps, so each row that fits must
            // appear in it once and in order.
            if (rows <= 16 && s == 0) {
                EXPECT_EQ(drawn, real);  // while the rows fit, every value as it came
            }
        }
    }
}

TEST(SessionReportTest, ARestartFollowsTheSessionBeforeAndCountsStayExactInBoundedRoom)
{
    // Key columns first and all the others the report draws, in the order the rows below fill
    // them.
    const std::string header =
        "time,sequence,flags,yaw,pitch,roll,body_accel_x,body_accel_y,body_accel_z,yaw_rate,"
        "throttle,brake,bank,impact,corner_heave_0,corner_heave_1,corner_heave_2,"
        "corner_heave_3\n";
    // Two sessions of 20 s, the game's clock starting again at 10 s; in each,
    // a pause every 5 s, an impact every 4 s, and 3 datagrams lost every 2 s.
    std::string csv = header;
    for (int session = 0; session < 2; ++session)
        for (int n = 0; n < 1200; ++n) {
            // At 60, 180 and so on up to 1140 three numbers are skipped: ten gaps of 3 in each
            // session, leaving 1200 - 30 = 1170 rows.
            if (n % 120 == 60) n += 3;
            // Flags 2 in the first 30 rows of every 300, so four pauses start in each session. The
            // session ends unpaused, so the pause that opens the second one stays a pause of its
            // own.
            const int flags = n % 300 < 30 ? 2 : 15;
            // Five rows in every 240 report an impact, which makes one impact and not five: five
            // in each session, at rows 0, 240, 480, 720 and 960.
            const int impact = n % 240 < 5 ? 1 : 0;
            csv += rig_wire::real_text(10 + n / 60.0) + "," + std::to_string(n) + "," + std::to_string(flags) +
                   ",0,0,0,0,0,0,0,0,0,0," + std::to_string(impact) + ",0,0,0,0\n";
        }
    // With 4096 stretches all 2340 rows fit and nothing is thinned; with 16 at most 32 rows
    // remain. The counts must be the same in both, so they cannot be taken from the thinned rows.
    for (const std::size_t stretches : {std::size_t{4096}, std::size_t{16}}) {
        SCOPED_TRACE(stretches);
        std::istringstream in(csv);
        rig_tools::Session session;
        std::string error;
        ASSERT_TRUE(rig_tools::read_session(in, session, error, stretches)) << error;
        EXPECT_EQ(session.datagrams, 2u * 1170);
        // Each session spans 1199 frames, and the second is set one frame after the end of the
        // first: 2 * 1199 / 60 + 1 / 60 = 39.98 s.
        EXPECT_NEAR(session.seconds, 2 * 1199 / 60.0 + 1 / 60.0, 1e-9);
        EXPECT_EQ(session.lost, 2u * 10 * 3);
        EXPECT_EQ(session.restarts.count(), 1u);
        EXPECT_EQ(session.paused.count(), 2u * 4);
        EXPECT_EQ(session.impacts.count(), 2u * 5);
        EXPECT_EQ(session.gaps.count(), 2u * 10);
        // The first column is the time. Although the recorded times step back at the restart, the
        // drawn ones must go on rising.
        const std::vector<double>& times = session.columns[0].values;
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
        EXPECT_LE(session.rows, 2 * stretches);
        ASSERT_FALSE(session.restarts.marks().empty());
        // The mark lies one frame after the last row of the first session, on the time scale of
        // the drawing, where the recording itself says 10 s again.
        EXPECT_NEAR(session.restarts.marks()[0].from, 10 + 1199 / 60.0 + 1 / 60.0, 1e-9);
        for (const rig_tools::Marks* marks : {&session.paused, &session.gaps, &session.impacts}) {
            // Marks close to each other may be joined to keep their number bounded, so there can
            // be fewer marks than events. The count goes on telling the true number.
            EXPECT_LE(marks->marks().size(), marks->count());
            EXPECT_LE(marks->marks().size(), stretches + 1);
        }
        if (stretches == 4096) {
            EXPECT_EQ(session.paused.marks().size(), 8u);  // drawn whole: every pause apart
        }
    }
    // A session that ends paused ends with that pause marked, to its last row.
    {
        std::string paused_at_end = header;
        // Six active rows and four paused ones, rows 6 to 9. No active row follows that would end
        // the pause, so the reader has to end it with the recording, at the last row's time of 9 /
        // 60 s.
        for (int n = 0; n < 10; ++n)
            paused_at_end += rig_wire::real_text(n / 60.0) + "," + std::to_string(n) + "," +
                             std::to_string(n < 6 ? 15 : 2) + ",0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\n";
        std::istringstream in(paused_at_end);
        rig_tools::Session session;
        std::string error;
        ASSERT_TRUE(rig_tools::read_session(in, session, error)) << error;
        EXPECT_EQ(session.paused.count(), 1u);
        ASSERT_EQ(session.paused.marks().size(), 1u);
        EXPECT_EQ(session.paused.marks()[0].first_row, 6u);
        EXPECT_EQ(session.paused.marks()[0].last_row, 9u);
        EXPECT_EQ(session.paused.marks()[0].to, 9 / 60.0);
    }
    // A restart tells nothing of datagrams lost, whichever way its sequence
    // goes: a game started afresh, its clock back at 0, a sender's count on.
    {
        std::istringstream restarted(
            header + "30,7,15,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\n0,5000,15,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\n");
        rig_tools::Session session;
        std::string error;
        ASSERT_TRUE(rig_tools::read_session(restarted, session, error)) << error;
        EXPECT_EQ(session.restarts.count(), 1u);
        // From 7 to 5000 would be 4992 lost within one run. As the time went from 30 back to 0,
        // the two numbers belong to different runs and say nothing about each other.
        EXPECT_EQ(session.lost, 0u);
        EXPECT_EQ(session.gaps.count(), 0u);
    }
    // A sequence counts in 32 bits: the largest step within them is a loss.
    for (const auto& [sequence, lost] : {std::pair{"4294967295", 4294967294u}, std::pair{"5", 4u}}) {
        SCOPED_TRACE(sequence);
        // The time moves on by 0.1 s so that this is no restart. A step from 0 to 5 misses 1 to 4,
        // four datagrams; the step to 4294967295 misses 4294967294, which must not turn negative
        // or overflow.
        std::istringstream stepped(header + "0,0,15,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\n0.1," + sequence +
                                   ",15,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\n");
        rig_tools::Session session;
        std::string error;
        ASSERT_TRUE(rig_tools::read_session(stepped, session, error)) << error;
        EXPECT_EQ(session.lost, lost);
    }
}

// Time, sequence and flags decide how a row is counted, so a bad one refuses the file with its
// line, unlike the drawn columns, where a bad cell is only a gap.
TEST(SessionReportTest, RowsThatSayNothingOfTheirDatagramAreRefusedNeverReadAsInactive)
{
    const std::string header =
        "time,sequence,flags,yaw,pitch,roll,body_accel_x,body_accel_y,body_accel_z,yaw_rate,"
        "throttle,brake,bank,impact,corner_heave_0,corner_heave_1,corner_heave_2,"
        "corner_heave_3\n";
    const std::string good = "0.5,7,15,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\n";
    // Each column in its field's own form, as rig-replay reads it: a sequence
    // and flags in whole numbers within their bits, flags of telemetry.
    for (const auto& [bad, words] :
         {std::pair{"nan,7,15", "has a time that is not a number on line 3"},
          std::pair{"inf,7,15", "has a time that is not a number on line 3"},
          std::pair{",7,15", "has a bad time on line 3"}, std::pair{"0.5,nan,15", "has a bad sequence on line 3"},
          std::pair{"0.5,7.0,15", "has a bad sequence on line 3"},
          std::pair{"0.5,1e10,15", "has a bad sequence on line 3"},
          std::pair{"0.5,4294967296,15", "has a bad sequence on line 3"},
          std::pair{"0.5,-1,15", "has a bad sequence on line 3"}, std::pair{"0.5,7,x", "has a bad flags on line 3"},
          std::pair{"0.5,7,15.0", "has a bad flags on line 3"}, std::pair{"0.5,7,65536", "has a bad flags on line 3"},
          std::pair{"0.5,7,3", "has a row on line 3 that is no telemetry datagram"}}) {
        SCOPED_TRACE(bad);
        // The bad text gives the three key cells, and the 15 zeros fill the other columns, so the
        // number of values is right and cannot be the reason for the refusal. The line break shows
        // that the row was not cut off.
        std::istringstream in(header + good + bad + ",0,0,0,0,0,0,0,0,0,0,0,0,0,0,0\n");
        rig_tools::Session session;
        std::string error;
        EXPECT_FALSE(rig_tools::read_session(in, session, error));
        // The messages differ by kind: nan is a readable time that is no usable number, an empty
        // cell is a bad one. 65536 and 4294967296 are one beyond 16 and 32 bits, and flags 3 can
        // be read but belong to no telemetry datagram.
        EXPECT_NE(error.find(words), std::string::npos) << error;
    }
}

TEST(CsvRecordingTest, KeepsEveryWholeRowOfACutRecordingAndRefusesEndlessLines)
{
    // A recording cut by a full disk: the last row ends within a value, or
    // within a line of too few values.
    std::istringstream whole(rig_tools::csv_header());
    std::string recording = whole.str();
    tarn::TelemetryPacket packet{};
    for (std::uint32_t n = 0; n < 3; ++n) {
        packet = test_support::telemetry(n, n / 60.0);
        recording += rig_tools::csv_row(reinterpret_cast<const std::uint8_t*>(&packet), "127.0.0.1:5000");
    }
    // Made from the same packet as the third row; only its text matters, since the cases cut it at
    // different places.
    const std::string fourth = rig_tools::csv_row(reinterpret_cast<const std::uint8_t*>(&packet), "127.0.0.1:5000");
    // A last row that lacks only its line break is whole.
    for (const std::size_t kept : {std::size_t{4}, std::size_t{40}, fourth.size() - 1}) {
        SCOPED_TRACE(kept);
        // 4 characters end within the first value and 40 within a line of too few values. Taking
        // away one character removes only the line break, and that row still counts as the fourth.
        std::istringstream in(recording + fourth.substr(0, kept));
        std::vector<rig_tools::RecordedDatagram> datagrams;
        std::string error;
        int cut_line = 0;
        ASSERT_TRUE(rig_tools::read_csv_recording(in, into(datagrams), error, cut_line)) << error;
        const bool whole = kept == fourth.size() - 1;
        EXPECT_EQ(datagrams.size(), whole ? 4u : 3u);
        // 0 means that nothing was cut. Otherwise it is the line left out, so the caller can tell
        // the user about it although the reading succeeded.
        EXPECT_EQ(cut_line, whole ? 0 : 5);
    }
    // The same row within the file is an error, with its line.
    std::istringstream inner(recording + fourth.substr(0, 40) + "\n" + fourth);
    std::vector<rig_tools::RecordedDatagram> datagrams;
    std::string error;
    int cut_line = 0;
    // Only the last line may be incomplete. Here a whole row follows the short one, so it cannot
    // come from a cut at the end and the file is refused.
    EXPECT_FALSE(rig_tools::read_csv_recording(inner, into(datagrams), error, cut_line));
    EXPECT_NE(error.find("line 5"), std::string::npos) << error;

    // A line longer than any row is refused with its number, unread.
    for (const std::string& text : {recording + std::string(100000, '7'), std::string(100000, 'x') + "\n"}) {
        std::istringstream endless(text);
        EXPECT_FALSE(rig_tools::read_csv_recording(endless, into(datagrams), error, cut_line));
        EXPECT_NE(
            error.find("longer than any recording's row can be on line " + std::string(text[0] == 'x' ? "1" : "5")),
            std::string::npos)
            << error;
    }
}

// A recording that rig-replay takes, rig-plot takes, and the other way
// round: each key column in every form an owner's tool might save.
TEST(CsvRecordingTest, ReplayAndReportTakeTheSameFormsOfEveryKeyColumn)
{
    tarn::TelemetryPacket packet = test_support::telemetry(7, 0.5);
    const std::string header = rig_tools::csv_header();
    const std::string row = rig_tools::csv_row(reinterpret_cast<const std::uint8_t*>(&packet), "127.0.0.1:5000");
    // Splits a line at its commas after dropping the line break, for the header and the row alike,
    // so that a name's place in the one is its value's place in the other.
    const auto cells_of = [](const std::string& line) {
        std::vector<std::string> cells;
        std::stringstream in(line.substr(0, line.find('\n')));
        for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
        return cells;
    };
    const std::vector<std::string> names = cells_of(header);
    for (const std::string column : {"time", "sequence", "flags"}) {
        // Forms that spreadsheets and scripts write, and some just outside the ranges. Whether a
        // form is taken depends on the column: 15.0 is a valid time but no whole number for a
        // sequence.
        for (const std::string text :
             {"15", "2", "15.0", "1.5e1", "1e300", "-1", "65536", "4294967296", "nan", "inf", "", " 15", "0x0F"}) {
            SCOPED_TRACE(column + " '" + text + "'");
            std::vector<std::string> cells = cells_of(row);
            cells[static_cast<std::size_t>(std::find(names.begin(), names.end(), column) - names.begin())] = text;
            std::string changed;
            for (const std::string& cell : cells) changed += (changed.empty() ? "" : ",") + cell;
            // A good row stands before the changed one, and the changed row ends with a line
            // break. Without the break the replay's reader could pass over it as a row cut off at
            // the end, and the comparison would mean nothing.
            const std::string recording = header + row + changed + "\n";

            std::istringstream for_replay(recording);
            std::vector<rig_tools::RecordedDatagram> datagrams;
            std::string replay_error;
            int cut_line = 0;
            const bool replayed = rig_tools::read_csv_recording(for_replay, into(datagrams), replay_error, cut_line);
            std::istringstream for_report(recording);
            rig_tools::Session session;
            std::string report_error;
            const bool reported = rig_tools::read_session(for_report, session, report_error);
            // Only agreement is asked, not which answer is right; both errors are printed so that
            // a difference shows which side refused and why.
            EXPECT_EQ(replayed, reported) << "rig-replay: " << replay_error << "\nrig-plot: " << report_error;
        }
    }
}

// Follows one slot through its states: idle, writing with nothing waiting, writing with one state
// waiting, and back to idle. The answer of offer() tells the caller whether to start a write now.
TEST(StateSlotTest, ASlowBrowserGetsTheNewestStateNextAndNothingQueues)
{
    rig_tools::StateSlot slot;
    const auto state = [](const char* text) { return std::make_shared<const std::string>(text); };
    EXPECT_TRUE(slot.offer(state("first")));  // written at once
    // While the first is being written, each further offer replaces the one that waits. The false
    // tells the caller not to start a second write beside the running one.
    EXPECT_FALSE(slot.offer(state("second")));
    EXPECT_FALSE(slot.offer(state("third")));
    EXPECT_FALSE(slot.offer(state("fourth")));
    // Called when a write has ended; returns the state to write next, here the fourth, and the
    // second and third are never sent.
    const rig_tools::StateSlot::State next = slot.written();
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, "fourth");
    // Handing out the fourth counts as starting its write, so the slot is still busy and an offer
    // now would have to wait.
    EXPECT_TRUE(slot.writing());
    // Ends the fourth's write. Nothing waits, so the result is null and the slot becomes idle,
    // which is why the next offer is to be written at once.
    EXPECT_FALSE(slot.written());  // nothing else waited
    EXPECT_FALSE(slot.writing());
    EXPECT_TRUE(slot.offer(state("fifth")));
}

TEST(StopRuleTest, StopsAtTheCountTheTimeOrTheSilenceWhicheverComesFirst)
{
    using std::chrono::milliseconds;
    // Any fixed point serves: the rule works on differences, so no case depends on the real clock.
    const rig_tools::Clock::time_point start{};
    struct Case {
        // Count, seconds and seconds of silence, in this order; 0 switches a limit off. With all
        // three at 0 it never stops, even after an hour and a million datagrams.
        rig_tools::StopRule rule;
        milliseconds now;
        std::uint64_t arrivals;
        milliseconds last_arrival;
        bool reached;
    };
    // The limits are inclusive: 2 s is not reached at 1999 ms and is reached at 2000 ms, and the
    // fifth datagram of five stops it. For the silence, 1000 - 500 ms meets the limit of 0.5 s and
    // 900 - 500 ms does not.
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
    // With a limit of two, one more is wanted after the first and none after the second, so a
    // batch can be cut off exactly at the count.
    EXPECT_TRUE((rig_tools::StopRule{2, 0, 0}.wants_more(1)));
    EXPECT_FALSE((rig_tools::StopRule{2, 0, 0}.wants_more(2)));
}

namespace pacing {

// `stamp` is the recording's time of arrival and `own_time` the time inside the packet. The two
// are set apart so that a case can spoil one of them; `stamped` false means that the recording
// gave no time of arrival.
rig_tools::RecordedDatagram telemetry_at(double stamp, double own_time, bool stamped = true,
                                         const std::string& sender = "10.0.0.1:5000", std::uint32_t sequence = 0)
{
    tarn::TelemetryPacket packet = test_support::telemetry(sequence, own_time);
    return {stamp, std::string(reinterpret_cast<const char*>(&packet), sizeof packet), sender, stamped};
}

// A session of `frames` at 60 Hz, stamped from `origin`.
std::vector<rig_tools::RecordedDatagram> session(int frames, double origin = 1.5e9)
{
    std::vector<rig_tools::RecordedDatagram> datagrams;
    // The sender's clock starts at 100 s and the stamps at `origin`, so the pacing can only use
    // differences within each clock and never compare one with the other.
    for (int n = 0; n < frames; ++n) datagrams.push_back(telemetry_at(origin + n / 60.0, 100 + n / 60.0));
    return datagrams;
}

// Runs a whole recording through one pacing object in order, as each answer depends on the
// datagrams before it. The report is taken after the last one, when its counts are complete.
std::vector<double> times(const std::vector<rig_tools::RecordedDatagram>& datagrams, rig_tools::PacingReport& report)
{
    rig_tools::ReplayPacing pacing;
    std::vector<double> times;
    for (const auto& datagram : datagrams) times.push_back(pacing.next(datagram));
    report = pacing.report();
    return times;
}

}  // namespace pacing

// A 60 Hz sender held up for 2 s after frame 30 goes on a frame's time apart,
// never in a burst; 30 ms late at frame 60, it catches up with its schedule.
TEST(PacedScheduleTest, HeldUpItGoesOnAtItsPaceALittleLateItCatchesUp)
{
    using namespace std::chrono;
    using Clock = rig_tools::PacedSchedule::Clock;
    // A 60th of a second rounded to whole microseconds, so all the sums below are exact and can be
    // compared for equality.
    const auto frame_time = microseconds(16667);
    const Clock::time_point start{};
    rig_tools::PacedSchedule schedule(start);
    std::vector<Clock::duration> sent_at;
    Clock::time_point now = start;
    // Plays the sender with a made-up clock: note the time, tell the schedule that the frame went
    // out, then move the clock to when the next is due. The order matters, since sent() is what
    // lets the schedule notice a delay.
    for (int frame = 0; frame < 120; ++frame) {
        sent_at.push_back(now - start);
        schedule.sent(frame_time * frame, now);
        // A frame that is already overdue goes out at the present time; the clock never moves
        // back.
        now = std::max(now, schedule.due(frame_time * (frame + 1)));
        // Both delays come after the frame's due time was worked out, so they hit frames 31 and
        // 61, which go out 2 s and 30 ms late.
        if (frame == 30) now += seconds(2);
        if (frame == 60) now += milliseconds(30);
    }
    for (int frame = 1; frame <= 60; ++frame) ASSERT_GE(sent_at[frame] - sent_at[frame - 1], frame_time) << frame;
    EXPECT_EQ(sent_at[31], frame_time * 31 + seconds(2));
    // After the long delay the whole schedule stays shifted by 2 s: frame 60 is still that much
    // behind its first plan, and none of the lost time was made up by sending faster.
    EXPECT_EQ(sent_at[60], frame_time * 60 + seconds(2));
    EXPECT_EQ(sent_at[61], frame_time * 61 + seconds(2) + milliseconds(30));
    // Frame 61 went out 30 ms late and frame 62 is due 16.667 ms after frame 61's planned time, so
    // it is overdue by 13 ms and leaves at once. Frame 63, due 33.3 ms after that plan, is on time
    // again.
    EXPECT_EQ(sent_at[62], sent_at[61]);  // caught up with
    // At the end only the 2 s shift is left; the 30 ms are gone.
    EXPECT_EQ(sent_at[119], frame_time * 119 + seconds(2));
}

TEST(ReplayPacingTest, RealCapturesStampsNeverStallOrDriftTheReplay)
{
    const double frame = rig_tools::replay_frame;
    // 1200 frames have 1199 intervals between them.
    const double span = 1199 * frame;  // 1200 frames
    struct Case {
        const char* what;
        // Spoils a regular session of 1200 frames in place. Each case gets a new session, so the
        // changes do not add up.
        std::function<void(std::vector<rig_tools::RecordedDatagram>&)> change;
        double last;  // where the last datagram lands
        // In the order went_back, jumped, unstamped, still, own_not_followed; values not given are
        // 0. One stray stamp counts as two jumps, there and back. Times cut to whole seconds
        // change 19 times in 20 s, so 1199 - 19 = 1180 steps stand still.
        rig_tools::PacingReport report;
    };
    const Case cases[] = {
        {"as recorded", [](auto&) {}, span, {}},
        {"simple packet blocks only: no stamps",
         [](auto& d) {
             for (auto& datagram : d) datagram.stamped = false, datagram.seconds = 0;
         },
         span,
         {0, 0, 1200}},
        {"one simple packet block among timed ones",
         [](auto& d) { d[60].stamped = false, d[60].seconds = 0; },
         span,
         {0, 0, 1}},
        {"one record stamped an hour back", [](auto& d) { d[600].seconds -= 3600; }, span, {0, 2, 0}},
        {"one record stamped a day ahead", [](auto& d) { d[600].seconds += 86400; }, span, {0, 2, 0}},
        {"every third stamp 20 ms early",
         [](auto& d) {
             // 20 ms is more than a frame of 16.7 ms, so each of these 400 stamps lies before the
             // one in front of it and is counted as having gone back.
             for (std::size_t i = 2; i < d.size(); i += 3) d[i].seconds -= 0.020;
         },
         span,
         {400, 0, 0}},
        // Times that do not move say nothing of the pace: a frame apart, as
        // the sequence numbers go, and never faster than recorded.
        {"every time 0 in a CSV recording",
         [](auto& d) {
             for (std::size_t i = 0; i < d.size(); ++i)
                 d[i] = pacing::telemetry_at(0, 0, false, "a", static_cast<std::uint32_t>(i));
         },
         span,
         {0, 0, 1200, 1199}},
        {"every time 0, every other datagram lost to the recording",
         [](auto& d) {
             // Only even sequence numbers are left, so neighbours were two frames apart when sent.
             // With the times useless, the numbers alone give the pace, and the replay takes twice
             // the span.
             for (std::size_t i = 0; i < d.size(); ++i)
                 d[i] = pacing::telemetry_at(0, 0, false, "a", static_cast<std::uint32_t>(2 * i));
         },
         2 * span,
         {0, 0, 1200, 1199}},
        {"times rounded to whole seconds in a CSV recording",
         [](auto& d) {
             for (std::size_t i = 0; i < d.size(); ++i)
                 d[i] = pacing::telemetry_at(0, std::floor(static_cast<double>(i) / 60), false);
         },
         span,
         {0, 0, 1200, 1180}},
        {"a capture's stamps all equal",
         [](auto& d) {
             for (auto& datagram : d) datagram.seconds = 1.5e9;
         },
         span,
         {0, 0, 0, 1199}},
        {"a capture's stamps rounded to whole seconds",
         [](auto& d) {
             for (auto& datagram : d) datagram.seconds = std::floor(datagram.seconds);
         },
         span,
         {0, 0, 0, 1180}},
        {"a CSV recording whose time runs backwards: a frame apart, and said",
         [](auto& d) {
             // Time falls by a frame with each datagram while the sequence rises. The steps are
             // not still but cannot be followed, so they are counted under own_not_followed.
             for (std::size_t i = 0; i < d.size(); ++i)
                 d[i] = pacing::telemetry_at(0, static_cast<double>(d.size() - i) / 60, false, "a",
                                             static_cast<std::uint32_t>(i));
         },
         span,
         {0, 0, 1200, 0, 1199}},
        {"a real pause of 30 s, the sender's clock agreeing",
         [](auto& d) {
             for (std::size_t i = 600; i < d.size(); ++i) {
                 // The stamps and the sender's own clock both move on by 30 s from datagram 600.
                 // As the two agree, the pause is real and has to be replayed in full, unlike a
                 // jump in the stamps alone.
                 d[i] = pacing::telemetry_at(d[i].seconds + 30, 130 + static_cast<double>(i) / 60);
             }
         },
         span + 30,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto datagrams = pacing::session(1200);
        c.change(datagrams);
        rig_tools::PacingReport report;
        const std::vector<double> times = pacing::times(datagrams, report);
        ASSERT_EQ(times.size(), datagrams.size());
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
        EXPECT_NEAR(times.back(), c.last, frame);  // within a frame of the session
        // The longest step allowed is two and a half frames, plus whatever the case adds to the
        // span, so the 30 s pause passes where it is expected and would fail in the other cases.
        for (std::size_t i = 1; i < times.size(); ++i)
            ASSERT_LE(times[i] - times[i - 1], c.last - span + 2.5 * frame);  // no stall
        EXPECT_EQ(report.went_back, c.report.went_back);
        EXPECT_EQ(report.jumped, c.report.jumped);
        EXPECT_EQ(report.unstamped, c.report.unstamped);
        EXPECT_EQ(report.still, c.report.still);
        EXPECT_EQ(report.own_not_followed, c.report.own_not_followed);
        // Where times stood still the steps must also be even, as a right total could hide bursts:
        // one frame each, or two where every other datagram was lost.
        if (c.report.still > 0) {
            for (std::size_t i = 1; i < times.size(); ++i)
                ASSERT_NEAR(times[i] - times[i - 1], c.last / 1199, 1e-6) << i;  // never faster than recorded
        }
    }
}

TEST(ReplayPacingTest, SeveralSendersOfACsvRecordingEachKeepTheirOwnPace)
{
    // Two flights 3 s apart on their own clocks, rows interleaved as recorded.
    std::vector<rig_tools::RecordedDatagram> datagrams;
    // The same 10 s of flight twice. The clocks differ by 3 s, so the interleaved rows step 3 s
    // forward and back again each time; followed as one stream they would be nothing but jumps.
    for (int n = 0; n < 600; ++n) {
        datagrams.push_back(pacing::telemetry_at(0, n / 60.0, false, "127.0.0.1:1"));
        datagrams.push_back(pacing::telemetry_at(0, 3 + n / 60.0, false, "127.0.0.1:2"));
    }
    rig_tools::PacingReport report;
    const std::vector<double> times = pacing::times(datagrams, report);
    // The end is 599 / 60 s after the start. The 3 s between the two clocks must not appear in the
    // replay.
    EXPECT_NEAR(times.back(), 599 / 60.0, rig_tools::replay_frame);
    // Compares each datagram with the one two places before, which is from the same sender, and
    // allows half a frame beyond that sender's own step.
    for (std::size_t i = 2; i < times.size(); ++i) ASSERT_LE(times[i] - times[i - 2], 1.5 / 60) << i;
    // What is no telemetry goes a frame after the datagram before.
    std::vector<rig_tools::RecordedDatagram> other{{0, "hello", "", false}, {0, "again", "", false}};
    EXPECT_EQ(pacing::times(other, report), (std::vector<double>{0, rig_tools::replay_frame}));
}

namespace car_profile {

using rig_tools::CarProfile;

// The bridge's own Sled bytes for a datagram of these cues and angles,
// stamped `ms`.
rig_tools::LayoutDatagram sled(std::uint32_t ms, float sideways, float vertical, float forward, float roll = 0,
                               bool full_bank = false, bool driving = true)
{
    // Builds the datagram through the bridge's own conversion, so the profile is tested with
    // exactly the bytes the bridge would send and a change of the layout reaches both.
    tarn::TelemetryPacket packet{};
    packet.flags = driving ? tarn::flags_active : tarn::flags_inactive;
    packet.body_accel[0] = sideways;
    packet.body_accel[1] = vertical;
    packet.body_accel[2] = forward;
    // When not driving, the rest form depends on the stamp alone and the cues are not used.
    if (!driving) return rig_tools::rest_form(rig_tools::Layout::sled, ms);
    rig_tools::BridgeFrame frame;
    frame.stamp = ms;
    // The bank goes into the motion's attitude and the pushes into its cues, while `full_bank`
    // chooses whether Roll carries the whole bank or only the part the push does not explain.
    frame.motion.attitude.roll = roll;
    frame.motion.cues = {sideways, vertical, forward};
    frame.full_scale_g = 2.0f;
    frame.full_bank = full_bank;
    return rig_tools::convert(rig_tools::Layout::sled, packet, frame);
}

const rig_tools::PlatformPose& feed(CarProfile& profile, const rig_tools::LayoutDatagram& datagram, double now)
{
    // `now` is the time of arrival, kept apart from the stamp inside the datagram so that a test
    // can let the two differ.
    return profile.receive(datagram.bytes.data(), datagram.size, now);
}

}  // namespace car_profile

// The demo's hard right turn (a bank of 20.6 degrees, a sideways cue of
// 23.6) held for 5 s: the profile tilts the rider out of the turn, as the
// push asks, with Roll as the bridge sends it by default; the craft's whole
// bank would tilt them into it.
TEST(CarProfileTest, AHardTurnTiltsTheRiderOutOfItWithTheDefaultRoll)
{
    for (const bool full_bank : {false, true}) {
        SCOPED_TRACE(full_bank ? "the whole bank" : "the bank beyond the push");
        rig_tools::CarProfile profile;
        rig_tools::PlatformPose pose;
        // 301 datagrams over 5 s, long enough for the rate-limited tilt to reach its limit. The
        // stamps are whole milliseconds, so the steps between them are 16 or 17 ms. 0.36 rad is
        // 20.6 degrees.
        for (int n = 0; n <= 300; ++n)
            pose = car_profile::feed(profile, car_profile::sled(1000 + 1000 * n / 60, 23.6f, 0, 0, 0.36f, full_bank),
                                     n / 60.0);
        if (full_bank) {
            EXPECT_GT(pose.roll, 0.0);  // right side down: into the turn
        } else {
            // Compared with the limit itself, so the tilt must have got all the way there and not
            // merely lean the right way.
            EXPECT_NEAR(pose.roll, -profile.settings().tilt_limit, 1e-9);  // left side down, fully
            EXPECT_GT(pose.actuators[1], pose.actuators[0]);               // right side up
        }
    }
}

TEST(CarProfileTest, TiltIsRateLimitedAndCappedAndTheOnsetWashesOut)
{
    rig_tools::CarProfile profile;
    const auto& s = profile.settings();
    double peak_heave = 0, last_pitch = 0, late_heave = 0;
    rig_tools::PlatformPose pose;
    // 1 g forward and 0.5 g upward, held for 10 s at 60 datagrams a second.
    for (int n = 0; n <= 600; ++n) {
        pose = car_profile::feed(profile, car_profile::sled(static_cast<std::uint32_t>(1000 * n / 60), 0, 6.25f, 12.5f),
                                 n / 60.0);
        // The longest step between stamps is 17 ms, so that is the most time the tilt has to move
        // between two datagrams; the small addition is for rounding.
        EXPECT_LE(pose.pitch - last_pitch, s.tilt_rate_limit * 0.017 + 1e-9) << n;
        EXPECT_LE(pose.pitch, s.tilt_limit + 1e-12);
        last_pitch = pose.pitch;
        peak_heave = std::max(peak_heave, pose.heave);
        // From the eighth second on, when the first push has had time to fade. The absolute value
        // is taken, so that an overshoot below the centre counts as well.
        if (n >= 480) late_heave = std::max(late_heave, std::fabs(pose.heave));
    }
    EXPECT_NEAR(pose.pitch, s.tilt_limit, 1e-9);  // nose up: pressed back into the seat
    EXPECT_GT(peak_heave, 0.01);
    // A platform has no room to follow a lasting push, so the heave shows only its onset. The tilt
    // is what stays, and the check on the pitch above covers it.
    EXPECT_LT(late_heave, 0.15 * peak_heave);  // the onset went, the platform came back
    // 0 to 600 inclusive, and the first datagram counts too.
    EXPECT_EQ(profile.driven(), 601u);
}

TEST(CarProfileTest, ClippingIsCountedAndTheRigGoesToItsCentreWhenNotDriving)
{
    struct Case {
        const char* what;
        bool rest_form;  // else a silence
    };
    // The platform has to come to rest in both cases: when it is told that nobody drives, and when
    // datagrams simply stop and nothing tells it so.
    for (const Case c : {Case{"not driving", true}, Case{"a silence", false}}) {
        SCOPED_TRACE(c.what);
        rig_tools::CarProfile profile;
        rig_tools::PlatformPose pose;
        // A hard upward push: heave at the end of its share of the stroke for
        // a while, and with it every actuator.
        for (int n = 0; n < 30; ++n)
            pose = car_profile::feed(profile, car_profile::sled(static_cast<std::uint32_t>(1000 * n / 60), 0, 37.5f, 0),
                                     n / 60.0);
        EXPECT_GT(profile.clipped()[0], 0u);
        // A pure heave moves all the actuators alike, so the first and the last are clipped
        // equally often.
        EXPECT_EQ(profile.clipped()[0], profile.clipped()[3]);
        EXPECT_TRUE(pose.axis_at_end_stop[0]);
        EXPECT_FALSE(pose.axis_at_end_stop[1]);
        // Heave is held to its share of the stroke, so the actuators stop there and leave the rest
        // of their travel to the other axes.
        EXPECT_DOUBLE_EQ(pose.actuators[0], profile.settings().heave_share * profile.settings().stroke);
        if (c.rest_form) car_profile::feed(profile, car_profile::sled(500, 0, 0, 0, 0, false, false), 30 / 60.0);
        // Only ticks from here on, without datagrams: some 2.5 s in which the profile has to move
        // by the passing time alone. In the second case it must first find out by itself that the
        // stream has gone silent.
        for (int n = 31; n < 180; ++n) pose = profile.tick(n / 60.0);
        EXPECT_FALSE(pose.driving);
        for (const double actuator : pose.actuators) EXPECT_LT(std::fabs(actuator), 0.001);
    }
}

// The time step is the datagrams' own (TimestampMS), as rig software takes
// it: the same datagrams arriving unevenly give the same platform.
// Stamps that jump by more than half a second while driving (a hold-up with
// no rest form between) start the filters afresh, as a new start does: the
// travel is a fresh profile's, not two seconds' worth of one step, and the
// tilt goes on from where it was, with no jump.
TEST(CarProfileTest, AStampJumpWhileDrivingStartsTheFiltersAfresh)
{
    rig_tools::CarProfile held_up, fresh;
    rig_tools::PlatformPose before;
    for (int n = 0; n < 60; ++n)
        before =
            car_profile::feed(held_up, car_profile::sled(static_cast<std::uint32_t>(1000 * n / 60), 6, 6, 6), n / 60.0);
    // The last stamp before was 983 ms, so this one lies 2017 ms ahead, well beyond the half
    // second up to which a step is integrated.
    const rig_tools::LayoutDatagram after = car_profile::sled(3000, 6, 6, 6);
    const rig_tools::PlatformPose resumed = car_profile::feed(held_up, after, 3.0);
    // The profile to compare with sees this datagram as its very first, at the same time of
    // arrival.
    const rig_tools::PlatformPose started = car_profile::feed(fresh, after, 3.0);
    EXPECT_TRUE(resumed.driving);
    // Exactly equal, so nothing of the filters' earlier state may be left in the travel.
    EXPECT_EQ(resumed.heave, started.heave);
    EXPECT_EQ(resumed.surge, started.surge);
    // The tilt is held at exactly its last value: resetting it with the filters would jerk the
    // rider level.
    EXPECT_EQ(resumed.pitch, before.pitch);
    EXPECT_EQ(resumed.roll, before.roll);
}

TEST(CarProfileTest, TheTimeStepIsTheStampsNotTheArrivals)
{
    rig_tools::CarProfile even, uneven;
    for (int n = 0; n <= 120; ++n) {
        const auto datagram = car_profile::sled(static_cast<std::uint32_t>(1000 * n / 60), 10, 5, -8);
        car_profile::feed(even, datagram, n / 60.0);
        // The same bytes arrive 0, 5 or 10 ms late in turn. If the arrival time entered the
        // filters, the two platforms would drift apart.
        car_profile::feed(uneven, datagram, n / 60.0 + (n % 3) * 0.005);
    }
    EXPECT_EQ(even.pose().actuators, uneven.pose().actuators);
    // Two profiles that never moved would agree as well; this makes sure there was something to
    // compare.
    EXPECT_NE(even.pose().actuators[0], 0.0);
}

// A window of 20 s counts what came within the last 20 one-second slots,
// whatever came before, and a slot's place used again starts afresh.
TEST(RideTallyTest, OnlyTheLastTwentySecondsCount)
{
    rig_tools::PlatformPose driving, at_end_stop, resting;
    driving.driving = at_end_stop.driving = true;
    // Axis 1 is pitch; the order is heave, pitch, roll, as in the clipping test above.
    at_end_stop.axis_at_end_stop[1] = true;
    // More than the whole stroke is asked for here and 0.95 of it below. Both lie beyond the 90 %
    // that counts as near the end, but only this pose is at an end stop.
    at_end_stop.stroke_used = 1.2;
    driving.stroke_used = 0.95;
    // The same poses go to a tally with a window of 20 s and to one without, so the difference
    // between their counts is the work of the window alone.
    rig_tools::RideTally window(20), whole;
    const std::pair<double, const rig_tools::PlatformPose*> poses[] = {
        {0.0, &at_end_stop}, {0.5, &at_end_stop}, {4.0, &driving},     {4.5, &resting},
        {19.9, &driving},    {20.2, &driving},    {23.0, &at_end_stop}};
    for (const auto& [at, pose] : poses) {
        window.add(*pose, at);
        whole.add(*pose, at);
    }
    // At 24.0 the window has let go of the poses at 0, 0.5 and 4.0, while the tally without a
    // window keeps them. The resting pose at 4.5 is driven in neither.
    const rig_tools::RideCounts last = window.counts(24.0), all = whole.counts(24.0);
    EXPECT_EQ(last.driven, 3u);  // 19.9, 20.2 (in the place of 0 and 0.5) and 23
    EXPECT_EQ(last.near_end, 3u);
    EXPECT_EQ(last.at_end_stop, 1u);
    EXPECT_EQ(last.axis_at_end_stop, (std::array<std::uint64_t, 3>{0, 1, 0}));
    // Twenty-one seconds after the last pose nothing is left, although no new pose came in to push
    // the old ones out: the window goes by the time asked for.
    EXPECT_EQ(window.counts(44.0).driven, 0u);
    // Seven poses less the resting one; at the end stops were those at 0, 0.5 and 23.
    EXPECT_EQ(all.driven, 6u);
    EXPECT_EQ(all.at_end_stop, 3u);
}

// A scale fits while at most 1 % of the driving datagrams ask for more than
// 90 % of the stroke.
TEST(RideAdviceTest, AScaleFitsWhileAtMostOnePercentNearsTheEnd)
{
    struct Case {
        std::uint64_t driven, near_end;
        bool fits;
    };
    // 10 of 1000 is exactly 1 % and fits, 11 does not. 15 of 1000 is there because 1.5 % cut to a
    // whole percent would pass, and 1 of 1 shows that a few datagrams get no allowance.
    const Case cases[] = {{100, 0, true},    {100, 1, true},    {100, 2, false}, {1000, 10, true},
                          {1000, 11, false}, {1000, 15, false}, {1, 1, false}};
    for (const Case& c : cases) {
        rig_tools::RideCounts counts;
        counts.driven = c.driven;
        counts.near_end = c.near_end;
        EXPECT_EQ(rig_tools::fits_stroke(counts), c.fits) << c.near_end << " of " << c.driven;
    }
}

// The rule of docs/rig-software.md: from 5 % at the end stops on, the axis
// most there and what to change; below it, nothing to change, and never a
// suggestion to go further.
TEST(RideAdviceTest, TheWordsNameTheAxisAtItsEndStopsAndWhatToChange)
{
    using Fit = rig_tools::FullScaleAdvice::Fit;
    struct Case {
        std::uint64_t driven, at_end_stop;
        // The axes need not add up to the total, as more than one can be at its end stop in the
        // same datagram: the first case has 30 in heave and 2 in pitch for 30 in all.
        std::array<std::uint64_t, 3> axes;  // heave, pitch, roll
        rig_tools::FullScaleAdvice advice;
        const char* said;
    };
    // Begins every sentence except the one for no driving at all, where the advice must be empty
    // because there is nothing to judge.
    const std::string lead = "With a typical car profile, the rig ";
    // 5 of 100 is already told as a problem and 4 of 100 is not, even when a lower scale is on
    // offer. Where no scale fits, the words turn to the intensity of the axis in the rig software.
    // 1 of 1000 reads "under 1 %", so it is not mistaken for the 0 % of none at all.
    const Case cases[] = {
        {0, 0, {0, 0, 0}, {Fit::unknown, 0}, ""},
        {100,
         30,
         {30, 2, 0},
         {Fit::fits, 1.5f},
         "would be at its end stops 30 % of the last 20 s at --bridge-g 2, most in heave: try --bridge-g 1.5."},
        {100,
         5,
         {0, 1, 5},
         {Fit::fits, 0.75f},
         "would be at its end stops 5 % of the last 20 s at --bridge-g 2, most in roll: try --bridge-g 0.75."},
        {100,
         30,
         {0, 30, 0},
         {Fit::none_fit, 0},
         "would be at its end stops 30 % of the last 20 s at --bridge-g 2, most in pitch, and no lower --bridge-g "
         "keeps it within 90 % of its stroke: lower the pitch intensity in the rig software."},
        {100, 4, {4, 0, 0}, {Fit::fits, 1.5f}, "keeps off its end stops (4 % of the last 20 s at --bridge-g 2)."},
        {1000,
         1,
         {1, 0, 0},
         {Fit::fits, 2.0f},
         "keeps off its end stops (under 1 % of the last 20 s at --bridge-g 2)."},
        {100, 0, {0, 0, 0}, {Fit::fits, 2.0f}, "keeps off its end stops (0 % of the last 20 s at --bridge-g 2)."},
    };
    for (const Case& c : cases) {
        rig_tools::RideCounts counts;
        counts.driven = c.driven;
        counts.at_end_stop = c.at_end_stop;
        counts.axis_at_end_stop = c.axes;
        EXPECT_EQ(rig_tools::ride_advice(counts, 2.0f, c.advice, "the last 20 s"),
                  c.driven == 0 ? std::string() : lead + c.said);
    }
}

// A stream whose connection closed frees its place although its object
// lives on (a write still pending holds it), and is offered nothing more.
TEST(LivePlacesTest, AClosedConnectionFreesItsPlaceWhileItsStreamLivesOn)
{
    // The least a stream needs here: a way to say whether it is open, and a count of what it was
    // offered. The places are a template, so no network is involved.
    struct Stream {
        bool open = true;
        int offered = 0;
        bool is_open() const { return open; }
    };
    rig_tools::LivePlaces<Stream> places;
    const auto reading = std::make_shared<Stream>(), stalled = std::make_shared<Stream>();
    places.take(reading);
    places.take(stalled);
    // The only owner is the temporary, so the stream is gone when the call returns. That it takes
    // no place shows that the places do not keep a stream alive.
    places.take(std::make_shared<Stream>());  // ended at once
    EXPECT_EQ(places.taken(), 2u);
    // Closed but still owned by this test, like a stream held by a write that never ends. The
    // place must go by the connection's state and not by whether the object exists.
    stalled->open = false;
    EXPECT_EQ(places.taken(), 1u);
    places.each_open([](const std::shared_ptr<Stream>& stream) { ++stream->offered; });
    EXPECT_EQ(reading->offered, 1);
    // A closed stream must be passed over when states are offered, or each would add to what it
    // can never send.
    EXPECT_EQ(stalled->offered, 0);
}

// States keep coming while a browser's upgrade is answered; none may go out
// before the answer is written, or it goes out framed as a client's (masked)
// and can cut into the answer itself, and the browser drops the connection.
TEST(WebViewTest, AStateOfferedDuringTheUpgradeWaitsForTheUpgrade)
{
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    using Browser = beast::websocket::stream<asio::ip::tcp::socket>;
    rig_tools::WebView view("127.0.0.1", 0);
    const std::string host = view.url().substr(7, view.url().size() - 8);  // http://HOST/
    const std::size_t colon = host.rfind(':');
    const asio::ip::tcp::endpoint server(asio::ip::make_address_v4(host.substr(0, colon)),
                                         static_cast<unsigned short>(std::stoi(host.substr(colon + 1))));
    asio::io_context io;
    // Connects and then asks for the upgrade; a failed connection leaves its error for the caller
    // and the handshake is not tried.
    const auto upgrade = [&](Browser& browser, beast::error_code& error) {
        browser.next_layer().connect(server, error);
        if (!error) browser.handshake(host, "/live", error);
    };
    // The watcher, a browser open (and sent a state) before the states
    // start, reads how far the server has come, so that a few dozen states
    // are always queued there and never more, however slow its thread is.
    Browser watcher(io);
    beast::error_code error;
    upgrade(watcher, error);
    beast::flat_buffer greeting;
    // Publishing and then reading it back proves that the watcher is fully connected before the
    // flood of states begins.
    view.publish("0");
    if (!error) watcher.read(greeting, error);
    ASSERT_FALSE(error) << error.message();

    // Publishes numbers from a thread of its own while the main thread opens connections, so that
    // states fall into the middle of upgrades. From here on only that thread reads from the
    // watcher.
    struct Publisher {
        rig_tools::WebView& view;
        Browser& watcher;
        std::atomic<bool> done{false}, watcher_failed{false};
        // Declared last on purpose: members are initialised in order, so the two flags and the
        // references are ready before the thread starts to use them.
        std::thread thread{[this] {
            long published = 0, seen = 0;
            beast::flat_buffer state;
            beast::error_code error;
            while (!done) {
                view.publish(std::to_string(++published));
                // Holds the publisher to 32 states ahead of what the watcher has seen. A slow
                // watcher may be sent only the newest state, so `seen` can jump ahead by several.
                // A failed read ends the wait, or the loop would never finish.
                while (published - seen > 32 && !watcher_failed) {
                    state.clear();
                    watcher.read(state, error);
                    watcher_failed = static_cast<bool>(error);
                    if (!error) seen = std::stol(beast::buffers_to_string(state.data()));
                }
            }
        }};
        ~Publisher()
        {
            // The flag first and then the join: the other way round would wait for ever. As this
            // is a destructor, the thread is ended on a failed assertion too.
            done = true;
            thread.join();
        }
    } publisher{view, watcher};

    // Whether a state falls into an upgrade is a matter of timing, so one try proves little; forty
    // give it many chances.
    for (int attempt = 0; attempt < 40; ++attempt) {
        Browser browser(io);
        upgrade(browser, error);
        beast::flat_buffer first;
        if (!error) browser.read(first, error);
        ASSERT_FALSE(error) << "upgrade " << attempt << ": " << error.message();
        ASSERT_FALSE(publisher.watcher_failed);
        // The publisher counts from 1, so the first message must read as a number above 0. A frame
        // mixed up with the upgrade's answer would have failed the handshake or the read before
        // this.
        EXPECT_GT(std::stol(beast::buffers_to_string(first.data())), 0);
        browser.close(beast::websocket::close_code::normal, error);
    }
}

#if !defined(_WIN32)
// An output nobody reads (a pipe filled to the last byte) holds up no
// writer: what does not fit is left out and counted, and once the output is
// read again the rest goes out.
TEST(ConsoleOutputTest, AnOutputNobodyReadsHoldsUpNoWriter)
{
    std::array<int, 2> pipe_ends{};
    ASSERT_EQ(pipe(pipe_ends.data()), 0);
    // Set while the pipe is filled, so that a write to the full pipe fails and ends the loop
    // instead of waiting for a reader that does not exist.
    ASSERT_EQ(fcntl(pipe_ends[1], F_SETFL, O_NONBLOCK), 0);
    const std::string piece(1024, 'x');
    // Large pieces first, then single bytes: a small write to a pipe is done whole or not at all,
    // so the last pieces can leave room for up to 1023 bytes.
    for (const std::size_t size : {piece.size(), std::size_t{1}})
        while (write(pipe_ends[1], piece.data(), size) > 0) {
        }
    // Back to a blocking pipe, the usual state of an output. A plain write to it would now hang,
    // so the output has to avoid that by its own means.
    ASSERT_EQ(fcntl(pipe_ends[1], F_SETFL, 0), 0);
    {
        rig_tools::ConsoleOutput out(pipe_ends[1]);
        // Far more than the output keeps for later, so part of it has to be left out. The loop
        // getting to its end at all is the proof that no print waited.
        for (int n = 0; n < 200; ++n) out.print("%s %d\n", piece.c_str(), n);  // 200 KB, never waiting
        EXPECT_GT(out.left_out(), 0u);
        // With a deadline of now it may only try and report: false means that text is still
        // waiting to go out.
        EXPECT_FALSE(out.finish(std::chrono::steady_clock::now()));
        // Empties the pipe and asks again in turn until everything kept has been written. The
        // reading end does not block, because it may find the pipe empty for a moment while the
        // output has still more to write.
        std::thread reader([&] {
            ASSERT_EQ(fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK), 0);
            std::array<char, 4096> drained{};
            while (!out.finish(std::chrono::steady_clock::now()))
                static_cast<void>(read(pipe_ends[0], drained.data(), drained.size()));
        });
        reader.join();
        // A full pipe is a delay and not an error, so after the rest went out the output must not
        // count as failed.
        EXPECT_FALSE(out.failed());
    }
    // Closed only after the block above has destroyed the output, which until then may still use
    // the writing end.
    close(pipe_ends[0]);
    close(pipe_ends[1]);
}
#endif
