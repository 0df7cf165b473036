// The receiving thread's side: which datagrams are telemetry, a batch taken
// from the socket, and the forwarder's stop.
#include "relay.h"
#include "bridge_policy.h"
#include "console_output.h"
#include "forwarder.h"
#include "os.h"
#include "packet_fields.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

TEST(DatagramCheckTest, AcceptsOnlyTelemetry)
{
    tarn::TelemetryPacket packet = test_support::telemetry(0, 0, tarn::flags_inactive);
    std::vector<std::uint8_t> bytes(sizeof packet);
    std::memcpy(bytes.data(), &packet, sizeof packet);
    EXPECT_EQ(rig_wire::datagram_problem(bytes.data(), bytes.size()), "");

    EXPECT_NE(rig_wire::datagram_problem(bytes.data(), 191), "");
    bytes.push_back(0);
    EXPECT_NE(rig_wire::datagram_problem(bytes.data(), bytes.size()), "");
    bytes.pop_back();
    for (auto [offset, value] :
         {std::pair{0x00, 0x59}, std::pair{0x04, 3}, std::pair{0x06, 0x0E}, std::pair{0x0C, 4}}) {
        std::vector<std::uint8_t> broken = bytes;
        broken[static_cast<std::size_t>(offset)] = static_cast<std::uint8_t>(value);
        EXPECT_NE(rig_wire::datagram_problem(broken.data(), broken.size()), "") << "offset " << offset;
    }
}

TEST(ReceiveBatchTest, TakesWhatWaitsInOrderWithEachLengthAndSender)
{
    host_os::UdpSocket receiver = host_os::open_udp("127.0.0.1", 0);
    host_os::UdpSocket sender = host_os::open_udp("127.0.0.1", 0);
    ASSERT_TRUE(receiver && sender);
    const host_os::Endpoint to{0x7F000001, host_os::local_port(receiver.get())};
    // Lengths 0..39, each filled with its own length, and one too long.
    constexpr std::size_t capacity = 64;
    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length < 40; ++length) lengths.push_back(length);
    lengths.push_back(capacity + 36);
    for (const std::size_t length : lengths) {
        const std::vector<std::uint8_t> bytes(length, static_cast<std::uint8_t>(length));
        std::string error;
        ASSERT_TRUE(host_os::send_to(sender.get(), to, bytes.data(), bytes.size(), error)) << error;
    }
    std::vector<std::uint8_t> buffers(host_os::most_in_a_batch * capacity);
    std::array<host_os::Datagram, host_os::most_in_a_batch> datagrams{};
    std::size_t next = 0;
    int largest_batch = 0;
    while (next < lengths.size()) {
        const int received = host_os::receive_batch(receiver.get(), buffers.data(), capacity, datagrams.data(),
                                                    host_os::most_in_a_batch, 10000);
        ASSERT_GT(received, 0) << "after " << next << " datagrams";
        ASSERT_LE(received, host_os::most_in_a_batch);
        largest_batch = std::max(largest_batch, received);
        for (int i = 0; i < received; ++i, ++next) {
            const host_os::Datagram& datagram = datagrams[static_cast<std::size_t>(i)];
            EXPECT_EQ(datagram.sender.port, host_os::local_port(sender.get()));
            if (lengths[next] > capacity) {
                EXPECT_GT(static_cast<std::size_t>(datagram.length), capacity);
                continue;
            }
            ASSERT_EQ(static_cast<std::size_t>(datagram.length), lengths[next]);
            const std::uint8_t* bytes = buffers.data() + static_cast<std::size_t>(i) * capacity;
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
    for (int n = 0; n < 100; ++n) {
        std::string error;
        ASSERT_TRUE(host_os::send_to(sender.get(), to, "junk", 4, error)) << error;
    }
    rig_tools::Relay relay({});
    rig_tools::ConsoleOutput report(host_os::standard_error);
    rig_tools::Forwarder forwarder(sock.get(), relay, rig_tools::BridgePolicy(), report);
    forwarder.stop();  // most likely before its thread took anything
    std::vector<std::string> notes;
    EXPECT_EQ(forwarder.take(std::chrono::milliseconds(0), notes).size(), 100u);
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
        const tarn::TelemetryPacket packet = test_support::telemetry(n);
        std::string error;
        ASSERT_TRUE(host_os::send_to(sender.get(), to, &packet, sizeof packet, error)) << error;
    }
    rig_tools::RelayTarget bridge;
    std::string error;
    ASSERT_TRUE(rig_tools::parse_relay_target("sled:127.0.0.1:9", bridge, error, true)) << error;
    rig_tools::Relay relay({bridge});
    rig_tools::ConsoleOutput report(host_os::standard_error);
    rig_tools::Forwarder forwarder(sock.get(), relay, rig_tools::BridgePolicy(), report);
    forwarder.stop();
    std::vector<std::string> notes;
    EXPECT_EQ(forwarder.take(std::chrono::milliseconds(0), notes).size(), 3u);
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& note) {
        return note.find("the bridge follows") != std::string::npos;
    })) << notes.size();
}

}  // namespace
