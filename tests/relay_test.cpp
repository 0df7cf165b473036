// The receiving thread's side: which datagrams are telemetry, a batch taken
// from the socket, what the receive step relays, the loop guard, and the
// forwarder's stop.
#include "relay/relay.h"
#include "bridge/bridge_policy.h"
#include "console_output.h"
#include "os/os.h"
#include "relay/forwarder.h"
#include "relay/loop_guard.h"
#include "relay/receive_step.h"
#include "support.h"
#include "wire/packet_fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using rig_tools::Layout;

constexpr host_os::Endpoint game{0x7F000001, 40000};

// `seconds` on the monitor's clock, from an arbitrary origin.
rig_tools::Clock::time_point at(double seconds)
{
    // The offset puts at(0) 10000 s after the clock's epoch, so no time used here equals a
    // default-constructed time_point. The cast is needed because a duration in double does not
    // convert to a whole-tick one by itself.
    return rig_tools::Clock::time_point(
        std::chrono::duration_cast<rig_tools::Clock::duration>(std::chrono::duration<double>(1e4 + seconds)));
}

// datagram_problem answers with a text that says what is wrong, and an empty text means the
// datagram is accepted.
TEST(DatagramCheckTest, AcceptsOnlyTelemetry)
{
    // An inactive packet must pass as well: the check is about the form of a datagram, not about
    // whether the game is driving.
    tarn::TelemetryPacket packet = test_support::telemetry(0, 0, tarn::flags_inactive);
    std::vector<std::uint8_t> bytes(sizeof packet);
    std::memcpy(bytes.data(), &packet, sizeof packet);
    EXPECT_EQ(rig_wire::datagram_problem(bytes.data(), bytes.size()), "");

    // The length has to match exactly: 191 bytes are refused, and so is the whole packet with one
    // byte added. The added byte is taken off again before the next checks.
    EXPECT_NE(rig_wire::datagram_problem(bytes.data(), 191), "");
    bytes.push_back(0);
    EXPECT_NE(rig_wire::datagram_problem(bytes.data(), bytes.size()), "");
    bytes.pop_back();
    // Each round breaks one byte in a fresh copy of the accepted packet, so a refusal can come
    // only from that byte.
    for (auto [offset, value] :
         {std::pair{0x00, 0x59}, std::pair{0x04, 3}, std::pair{0x06, 0x0E}, std::pair{0x0C, 4}}) {
        std::vector<std::uint8_t> broken = bytes;
        broken[static_cast<std::size_t>(offset)] = static_cast<std::uint8_t>(value);
        EXPECT_NE(rig_wire::datagram_problem(broken.data(), broken.size()), "") << "offset " << offset;
    }
}

TEST(ReceiveBatchTest, TakesWhatWaitsInOrderWithEachLengthAndSender)
{
    // Port 0 lets the system choose a free port, so tests can run side by side; local_port then
    // tells which one it chose.
    host_os::UdpSocket receiver = host_os::open_udp("127.0.0.1", 0);
    host_os::UdpSocket sender = host_os::open_udp("127.0.0.1", 0);
    ASSERT_TRUE(receiver && sender);
    const host_os::Endpoint to{0x7F000001, host_os::local_port(receiver.get())};
    // Lengths 0..39, each filled with its own length, and one too long.
    constexpr std::size_t capacity = 64;
    // Length 0 is included on purpose: an empty datagram is still a datagram and has to take its
    // place in the order.
    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length < 40; ++length) lengths.push_back(length);
    lengths.push_back(capacity + 36);
    for (const std::size_t length : lengths) {
        // The fill value names the datagram, so a payload put into the wrong slot shows up in the
        // content as well as in the length.
        const std::vector<std::uint8_t> bytes(length, static_cast<std::uint8_t>(length));
        std::string error;
        ASSERT_TRUE(host_os::send_to(sender.get(), to, bytes.data(), bytes.size(), error)) << error;
    }
    // One block serves the whole batch: datagram i has the `capacity` bytes that start at i *
    // capacity.
    std::vector<std::uint8_t> buffers(host_os::most_in_a_batch * capacity);
    std::array<host_os::Datagram, host_os::most_in_a_batch> datagrams{};
    std::size_t next = 0;
    int largest_batch = 0;
    // A call may return fewer datagrams than are waiting, so the loop goes on until all 41 are
    // seen. `next` runs on across the batches and is the index of the datagram expected next,
    // which is how the order is checked.
    while (next < lengths.size()) {
        const int received = host_os::receive_batch(receiver.get(), buffers.data(), capacity, datagrams.data(),
                                                    host_os::most_in_a_batch, 10000);
        // A result of 0 or less ends the test here; without this the loop would never finish if a
        // datagram were missing.
        ASSERT_GT(received, 0) << "after " << next << " datagrams";
        ASSERT_LE(received, host_os::most_in_a_batch);
        largest_batch = std::max(largest_batch, received);
        for (int i = 0; i < received; ++i, ++next) {
            const host_os::Datagram& datagram = datagrams[static_cast<std::size_t>(i)];
            EXPECT_EQ(datagram.sender.port, host_os::local_port(sender.get()));
            // For the 100-byte datagram only a reported length above the capacity of 64 is
            // required, not the exact 100, and its bytes are not compared. That is enough for a
            // caller to tell that it did not fit.
            if (lengths[next] > capacity) {
                EXPECT_GT(static_cast<std::size_t>(datagram.length), capacity);
                continue;
            }
            ASSERT_EQ(static_cast<std::size_t>(datagram.length), lengths[next]);
            const std::uint8_t* bytes = buffers.data() + static_cast<std::size_t>(i) * capacity;
            // As many bytes must equal the fill value as the datagram is long, so every byte is
            // right. For length 0 this compares 0 with 0.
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
    // The socket is empty by now, and a call that may not wait has to say so with 0, not with a
    // negative result.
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
    // The datagrams are sent before the forwarder exists, so all of them are on the socket when
    // its thread starts. Four bytes of junk are no telemetry, but they must still be counted as
    // arrivals.
    for (int n = 0; n < 100; ++n) {
        std::string error;
        ASSERT_TRUE(host_os::send_to(sender.get(), to, "junk", 4, error)) << error;
    }
    rig_tools::Relay relay({});
    rig_tools::ConsoleOutput report(host_os::standard_error);
    // Declared last, the forwarder is destroyed before the socket, the relay and the report it was
    // given.
    rig_tools::Forwarder forwarder(sock.get(), relay, rig_tools::BridgePolicy(), report);
    forwarder.stop();  // most likely before its thread took anything
    // take() may not wait here, so all 100 arrivals must have been collected by the time stop()
    // returned.
    EXPECT_EQ(forwarder.take(std::chrono::milliseconds(0)).arrivals.size(), 100u);
}

// What the stop's last pass raises (here: the bridge following the sender
// of datagrams that waited on the socket) comes out of the last take, for
// the monitor to tell.
TEST(ForwarderTest, NotesRaisedWhileItStopsComeOutOfTheLastTake)
{
    host_os::UdpSocket sock = host_os::open_udp("127.0.0.1", 0);
    host_os::UdpSocket sender = host_os::open_udp_sender();
    ASSERT_TRUE(sock && sender);
    const host_os::Endpoint to{0x7F000001, host_os::local_port(sock.get())};
    for (std::uint32_t n = 0; n < 3; ++n) {
        // These are valid packets, unlike the junk of the test before, because the note looked for
        // is about following a sender of telemetry.
        const tarn::TelemetryPacket packet = test_support::telemetry(n);
        std::string error;
        ASSERT_TRUE(host_os::send_to(sender.get(), to, &packet, sizeof packet, error)) << error;
    }
    rig_tools::RelayTarget bridge;
    std::string error;
    // The last argument allows a layout in front of the address; without it 'sled:' would be
    // refused.
    ASSERT_TRUE(rig_tools::parse_relay_target("sled:127.0.0.1:9", bridge, error, true)) << error;
    rig_tools::Relay relay({bridge});
    rig_tools::ConsoleOutput report(host_os::standard_error);
    rig_tools::Forwarder forwarder(sock.get(), relay, rig_tools::BridgePolicy(), report);
    forwarder.stop();
    // Taking after the stop is the point: a note raised during the last pass would be lost if
    // stop() dropped what nobody had taken yet.
    const rig_tools::Taken taken = forwarder.take(std::chrono::milliseconds(0));
    EXPECT_EQ(taken.arrivals.size(), 3u);
    const std::vector<std::string>& notes = taken.notes;
    // Only part of the note is compared, so the sender's port, which the system chose, does not
    // matter.
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& note) {
        return note.find("the bridge follows") != std::string::npos;
    })) << notes.size();
}

// A plain relay driven through the receive step as the monitor's loop
// drives it: a datagram sent every 16 ms, the loop passing at each arrival
// or every 20 ms, and at once while it drains; no pass while it is held up.
struct RelayRun {
    // Sequence numbers in the order they were relayed; waited[i] belongs to relayed[i].
    std::vector<int> relayed;
    std::vector<double> waited;  // how long each relayed one waited
    std::uint64_t left_out = 0;
};

// Both are in seconds on the simulated clock that starts at 0. A pass planned strictly between the
// start and the end is moved to the end; one planned exactly at the start still runs.
struct HoldUp {
    double from, seconds;
};

// Time is simulated: `t` jumps from one pass to the next and nothing sleeps, so a run gives the
// same result each time. Datagram n is sent at n * interval; with the defaults the last one, 299,
// is sent at 4.784 s.
RelayRun relay_through(bool stamped, const std::vector<HoldUp>& hold_ups, int count = 300, double interval = 0.016)
{
    const auto sent_at = [interval](int n) { return n * interval; };
    rig_tools::ReceiveStep step(rig_tools::BridgePolicy(), true, rig_tools::Bridging::off);
    rig_tools::PassOut out;
    std::array<tarn::TelemetryPacket, host_os::most_in_a_batch> packets{};
    // The entries of `batch` point into `packets`, so both arrays must outlive the pass. They are
    // filled again from the start for each pass.
    std::array<rig_tools::Received, host_os::most_in_a_batch> batch{};
    RelayRun run;
    int next = 0;
    double t = 0;
    // Sending the last datagram is not the end: while the step is draining it may still hold one
    // to relay or to count, so passes go on until it has settled.
    while (next < count || step.draining()) {
        std::size_t received = 0;
        // Takes what was sent by now, up to one full batch. The rest stays for the next pass, as
        // it would on a socket.
        for (; received < batch.size() && next < count && sent_at(next) <= t; ++received, ++next) {
            packets[received] = test_support::telemetry(static_cast<std::uint32_t>(next), sent_at(next));
            // With stamps the step is told how long the datagram really waited; -1 tells it that
            // the wait is unknown.
            batch[received] = {reinterpret_cast<const std::uint8_t*>(&packets[received]), sizeof packets[received],
                               game, stamped ? t - sent_at(next) : -1};
        }
        // The pass is made even when nothing was received, since an empty batch is how the step
        // learns that the backlog has ended.
        step.pass(batch.data(), received, at(t), false, out);
        for (const tarn::TelemetryPacket& relayed : out.relayed) {
            const int sequence = static_cast<int>(relayed.sequence);
            // Nothing goes on that waited too long, where arrivals are stamped.
            if (stamped) {
                EXPECT_LE(t - sent_at(sequence), 0.5) << "datagram " << sequence;
            }
            run.relayed.push_back(sequence);
            // The wait is worked out from the simulated sending time, so it is known here even
            // when the step itself was given no stamp.
            run.waited.push_back(t - sent_at(sequence));
        }
        // Right after datagram 0 at t = 0 the next one is due at 0.016, before the 20 ms are over,
        // so the loop passes at 0.016. While draining it passes again after 0.1 ms.
        double after = step.draining() ? t + 0.0001 : std::min(t + 0.020, next < count ? sent_at(next) : t + 0.020);
        // After a full batch the next datagram may already be due, which would put the next pass
        // at or before `t`. Time has to move on, or the loop could stand still.
        after = std::max(after, t + 0.0001);
        // With a hold-up of 2 s from 1.0, the pass planned for 1.008 happens at 3.0. The hold-ups
        // must be in order of time, so that a pass moved into a later one is moved again.
        for (const HoldUp& hold : hold_ups)
            if (after > hold.from && after < hold.from + hold.seconds) after = hold.from + hold.seconds;
        t = after;
    }
    run.left_out = step.old_not_relayed();
    return run;
}

TEST(ReceiveStepTest, AHeldUpMonitorRelaysOnlyTheNewestOfWhatWaitedAndCountsTheRest)
{
    struct Case {
        const char* name;
        std::vector<HoldUp> hold_ups;
        bool any_left_out;
    };
    // 0.45 s stays below the limit of 0.5 s, so nothing may be left out. In the fourth case the
    // pass at 3.0 still runs, but the next one, at 3.0001 at the earliest, falls into the second
    // hold-up and moves to 4.00005.
    const Case cases[] = {
        {"never held up", {}, false},
        {"held up for 0.45 s", {{1.0, 0.45}}, false},
        {"held up for 2 s", {{1.0, 2.0}}, true},
        {"held up again within the drain", {{1.0, 2.0}, {3.00005, 1.0}}, true},
        {"held up three times", {{0.5, 0.6}, {2.0, 1.5}, {4.0, 0.7}}, true},
    };
    for (const Case& c : cases) {
        // Without stamps the step has to find the backlog by other means, and the same totals must
        // come out.
        for (const bool stamped : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (stamped ? ", arrivals stamped" : ", no stamps"));
            const RelayRun run = relay_through(stamped, c.hold_ups);
            // Every datagram relayed once, in order, or counted.
            EXPECT_EQ(run.relayed.size() + run.left_out, 300u);
            // is_sorted lets equal neighbours through; the next check rules them out, and in a
            // sorted list that covers every duplicate.
            EXPECT_TRUE(std::is_sorted(run.relayed.begin(), run.relayed.end()));
            EXPECT_TRUE(std::adjacent_find(run.relayed.begin(), run.relayed.end()) == run.relayed.end());
            EXPECT_EQ(run.left_out > 0, c.any_left_out);
            // Of each backlog only its newest went on late; the last went on.
            const auto late = std::count_if(run.waited.begin(), run.waited.end(), [](double w) { return w > 0.5; });
            // At most one late datagram for each hold-up. In the stamped runs relay_through has
            // already checked that none waited longer than 0.5 s.
            EXPECT_LE(late, static_cast<long>(c.hold_ups.size()));
            // The last hold-up of any case ends at 4.7 s and datagram 299 is sent at 4.784 s, so
            // it never belongs to a backlog.
            EXPECT_EQ(run.relayed.back(), 299);
        }
    }
}

TEST(ReceiveStepTest, EveryRelayRuleHoldsThroughRandomSendersAndHoldUps)
{
    // The fixed seed makes a failing schedule come back under the same number when the test is run
    // again with the same standard library.
    std::mt19937_64 random(20261218);
    for (int schedule = 0; schedule < 2000; ++schedule) {
        const bool stamped = random() % 2 == 0;
        // From 2000 datagrams a second down to 20. Above 20 ms between datagrams, the loop also
        // makes passes with nothing to take.
        const double interval = std::uniform_real_distribution<double>(0.0005, 0.05)(random);
        const int count = static_cast<int>(random() % 400) + 1;
        std::vector<HoldUp> hold_ups;
        double from = 0;
        // Up to four hold-ups. `from` moves past the end of each before the next is drawn, so they
        // are in order and never overlap, as relay_through needs.
        for (auto n = random() % 5; n > 0; --n) {
            from += std::uniform_real_distribution<double>(0.001, 2.0)(random);
            const double seconds = std::uniform_real_distribution<double>(0.01, 3.0)(random);
            hold_ups.push_back({from, seconds});
            from += seconds;
        }
        SCOPED_TRACE("schedule " + std::to_string(schedule));
        const RelayRun run = relay_through(stamped, hold_ups, count, interval);
        ASSERT_EQ(run.relayed.size() + run.left_out, static_cast<std::size_t>(count));
        // Looks for a neighbour that is not larger than the one before it; finding none proves
        // both the order and that nothing was relayed twice.
        ASSERT_TRUE(std::adjacent_find(run.relayed.begin(), run.relayed.end(), std::greater_equal<>()) ==
                    run.relayed.end());
        const auto late = std::count_if(run.waited.begin(), run.waited.end(), [](double w) { return w > 0.5; });
        ASSERT_LE(late, static_cast<long>(hold_ups.size()));
        // A datagram sent after the last hold-up goes on: the stream resumes.
        const double last_sent = (count - 1) * interval;
        if (hold_ups.empty() || last_sent >= hold_ups.back().from + hold_ups.back().seconds) {
            // This has to come before back(), which is undefined on an empty vector.
            ASSERT_FALSE(run.relayed.empty());
            ASSERT_EQ(run.relayed.back(), count - 1);
        }
    }
}

TEST(LoopGuardTest, ASendersOwnRepeatsPassWhatComesBackThroughARelayDoesNot)
{
    rig_tools::LoopGuard guard;
    // The two differ in their last byte only, so the guard has to go by the whole content.
    const std::uint8_t first[] = {1, 2, 3}, second[] = {1, 2, 4};
    const host_os::Endpoint relay{0x7F000001, 40002};
    // The guard ties content to the endpoint it first came from. The same bytes from there are
    // repeats and pass; from any other endpoint they have come back.
    for (int repeat = 0; repeat < 3; ++repeat) EXPECT_FALSE(guard.came_back(first, 3, game)) << repeat;
    EXPECT_TRUE(guard.came_back(first, 3, relay));
    EXPECT_FALSE(guard.came_back(second, 3, relay));  // first heard from the relay: its own
    // The roles are reversed here: no endpoint is the game by nature, only the first to send these
    // bytes.
    EXPECT_TRUE(guard.came_back(second, 3, game));
}

TEST(LoopGuardTest, CopiesHeldUpForAMinuteAtAThousandASecondAreStillKnown)
{
    rig_tools::LoopGuard guard;
    const host_os::Endpoint relay{0x7F000001, 40002};
    // The number fills the first four bytes and the rest stay zero, so each n gives different
    // content. The array returned lives until the end of the full expression, long enough for the
    // call that uses its data().
    const auto datagram = [](std::uint32_t n) {
        std::array<std::uint8_t, 8> bytes{};
        std::memcpy(bytes.data(), &n, sizeof n);
        return bytes;
    };
    const std::uint32_t minute = 60000;
    for (std::uint32_t n = 0; n < minute; ++n) ASSERT_FALSE(guard.came_back(datagram(n).data(), 8, game)) << n;
    // The copies start only after all 60000 originals, so the guard must still know the oldest one
    // with 59999 newer ones behind it.
    for (std::uint32_t n = 0; n < minute; ++n) ASSERT_TRUE(guard.came_back(datagram(n).data(), 8, relay)) << n;
    // Its memory is bounded: what is older than the last `remembered` is forgotten.
    const auto remembered = static_cast<std::uint32_t>(rig_tools::LoopGuard::remembered);
    for (std::uint32_t n = minute; n < minute + remembered; ++n)
        ASSERT_FALSE(guard.came_back(datagram(n).data(), 8, game));
    // Every 97th is enough to sample the whole span, starting with the oldest that must still be
    // known.
    for (std::uint32_t n = minute; n < minute + remembered; n += 97)
        ASSERT_TRUE(guard.came_back(datagram(n).data(), 8, relay)) << n;
    // Datagram 0 has been pushed out by newer ones, so the relay now counts as its first sender
    // and it passes.
    EXPECT_FALSE(guard.came_back(datagram(0).data(), 8, relay));
}

TEST(RelayTargetTest, ForwardTargetsNameTheirLayoutOrAreRefusedInOneLine)
{
    // `layout` is compared only for accepted targets and `error_part` only for refused ones, so
    // the other value in each row is just a filler. The last row shows that the colons of an IPv6
    // address are not taken for a layout, even where layouts are not allowed.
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
        {"[::1]:5300", true, false, Layout::unchanged, "IPv6 addresses are not supported"},
        {"dash:[::1]:5300", true, false, Layout::unchanged, "IPv6 addresses are not supported"},
        {"[::1]:5300", false, false, Layout::unchanged, "IPv6 addresses are not supported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh target and error for each row, so nothing left by the row before can make this
        // one pass.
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

// Which targets would send the monitor's own datagrams back to it: a
// broadcast is known by the networks this machine is on, never by how its
// address ends.
TEST(RelayTargetTest, ABroadcastIsOneOfThisMachinesNetworksNotAnAddressEndingIn255)
{
    constexpr std::uint32_t here = 0x0A000005;                               // 10.0.0.5
    const std::vector<std::uint32_t> broadcasts = {0x0A0001FF, 0xC0A8017F};  // 10.0.1.255 (/23), 192.168.1.127 (/25)
    struct Case {
        const char* what;
        // A listening address of 0 means every address of this machine.
        host_os::Endpoint target, listening;
        bool back;
    };
    const Case cases[] = {
        {"its own address", {here, 20790}, {here, 20790}, true},
        {"another port", {here, 20791}, {here, 20790}, false},
        {"the /23 network's broadcast", {0x0A0001FF, 20790}, {0, 20790}, true},
        {"a host of the /23 network ending in 255", {0x0A0000FF, 20790}, {0, 20790}, false},
        {"the /25 network's broadcast, ending in 127", {0xC0A8017F, 20790}, {0, 20790}, true},
        {"everyone", {0xFFFFFFFF, 20790}, {here, 20790}, true},
        {"the loopback network's broadcast", {0x7FFFFFFF, 20790}, {0x7F000001, 20790}, true},
        {"another loopback address, listening on all", {0x7F000002, 20790}, {0, 20790}, true},
        {"another loopback address, listening on one", {0x7F000002, 20790}, {0x7F000001, 20790}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(rig_tools::comes_back(c.target, c.listening, broadcasts), c.back) << c.what;
}

}  // namespace
