// The library as the host sees it: exports, the configure call, the link's
// states and console lines, and the datagram's header and inactive pattern.
#include "datagram_invariants.h"
#include "support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using rig_host::RigHost;
using test_support::Datagram;
using test_support::OutputCapture;
using test_support::Receiver;

namespace {

// Tests compare the console with this text to the last character, so the host is the address after
// its spaces are dropped and the port is the one after clamping.
std::string sending_line(const std::string& host, int port)
{
    return "Motion rig: sending telemetry to " + host + ":" + std::to_string(port) + "\n";
}

// The text stands between the quotes unaltered, so a trailing tab shows up in the line as a tab.
std::string refusal_line(const std::string& text)
{
    return "Motion rig: \"" + text + "\" is not an IPv4 address, telemetry is off\n";
}

// A receiver on a fixed port, so that a test may send there knowing that no
// rig software gets it; none when another program has the port.
std::unique_ptr<Receiver> hold_port(std::uint16_t port)
{
    // The exception becomes a null pointer so that the caller can skip its test; a port in use
    // says nothing about the library.
    try {
        return std::make_unique<Receiver>(port);
    } catch (const std::runtime_error&) {
        return nullptr;
    }
}

// Each test gets a newly loaded library, because the settings, the link and the sequence number
// live in it and the tests count datagrams from zero.
class LibraryTest : public ::testing::Test {
protected:
    std::unique_ptr<RigHost> rig = test_support::load_fresh_library();
    Receiver receiver;

    // Passes on settings only. The link opens in the next update, so a test that needs a working
    // link has to call update as well.
    void configure_to_receiver(int shake_percent = 50)
    {
        rig->configure(true, "127.0.0.1", receiver.port(), shake_percent);
    }

    Datagram update_and_receive(const rig_host::FrameRecord& record = test_support::level_record())
    {
        rig->update(record);
        auto datagram = receiver.next();
        // ASSERT macros return without a value and cannot be used in a function that returns one.
        // The failure is recorded here and the caller goes on with an empty Datagram, which is why
        // several tests assert the size before they look inside.
        if (!datagram) ADD_FAILURE() << "no datagram arrived";
        return datagram.value_or(Datagram{});
    }
};

TEST_F(LibraryTest, InterfaceVersionReadsOne)
{
    EXPECT_EQ(rig->api_version(), 1u);
}

TEST_F(LibraryTest, FirstConfigureOpensTheLinkAndTheSameUpdateSendsSequenceZero)
{
    // Two captures split the console between the two calls: this one is read before the update,
    // the second covers the update alone. A line printed too early would therefore show in the
    // first.
    OutputCapture output;
    configure_to_receiver();
    EXPECT_EQ(output.out(), "") << "configure itself must not touch the link";
    OutputCapture opening;
    const Datagram first = update_and_receive();
    EXPECT_EQ(opening.out(), sending_line("127.0.0.1", receiver.port()));
    EXPECT_EQ(opening.err(), "");
    ASSERT_EQ(first.bytes.size(), 192u);
    EXPECT_EQ(first.packet().sequence, 0u);
}

TEST_F(LibraryTest, FirstConfigureEqualToTheDefaultsStillOpensTheLink)
{
    // The defaults name the rig port 20790. The datagram may go there only
    // while this test holds the port, so that no rig software receives it.
    const auto rig_port = hold_port(20790);
    if (!rig_port) GTEST_SKIP() << "port 20790 is taken, most likely by rig software: nothing is sent there";
    OutputCapture output;
    // A change check that merely compared these arguments with the stored defaults would find
    // nothing new and leave the link down.
    rig->configure(true, "127.0.0.1", 20790, 50);
    rig->update(test_support::level_record());
    EXPECT_EQ(output.out(), sending_line("127.0.0.1", 20790));
    EXPECT_TRUE(rig_port->next());
}

TEST_F(LibraryTest, EveryUpdateSendsOneDatagramOf192BytesWithConsecutiveSequence)
{
    configure_to_receiver();
    for (std::uint32_t i = 0; i < 50; ++i) {
        // Records 0, 3, 6 and so on are inactive, 17 of the 50. They too must send a datagram and
        // take a sequence number, so the count may not skip them.
        const auto record = i % 3 == 0 ? test_support::inactive_record() : test_support::level_record();
        const Datagram datagram = update_and_receive(record);
        ASSERT_EQ(datagram.bytes.size(), 192u);
        EXPECT_EQ(datagram.packet().sequence, i);
    }
    // Each update was matched with one received datagram, so anything still arriving now would be
    // a surplus one.
    EXPECT_TRUE(receiver.stays_quiet(100));
}

TEST_F(LibraryTest, FirstInactiveDatagramMatchesTheFixedPatternByteForByte)
{
    configure_to_receiver();
    const Datagram datagram = update_and_receive(test_support::inactive_record());
    ASSERT_EQ(datagram.bytes.size(), 192u);

    // Starting from zeros makes the comparison cover the whole datagram: a byte not set below must
    // be zero, padding included.
    std::vector<std::uint8_t> expected(192, 0);
    const std::uint8_t header[16] = {0x58, 0x52, 0x54, 0x4D, 0x02, 0x00, 0x02, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
    std::memcpy(expected.data(), header, sizeof header);
    // The time stamp is the only field that the pattern does not fix.
    std::memcpy(expected.data() + 0x10, datagram.bytes.data() + 0x10, 8);
    // Values are spelled out as bytes instead of being copied from a double, so the test also
    // fixes the byte order on the wire.
    const std::uint8_t one_double[8] = {0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
    std::memcpy(expected.data() + 0x40, one_double, 8);  // forward z
    std::memcpy(expected.data() + 0x50, one_double, 8);  // up y
    const std::uint8_t minus_one[4] = {0x00, 0x00, 0x80, 0xBF};
    // These three floats must hold minus one even in an inactive datagram, where zero would be the
    // easy mistake.
    for (int spare : {0x70, 0x74, 0x78}) std::memcpy(expected.data() + spare, minus_one, 4);
    const std::uint8_t one_float[4] = {0x00, 0x00, 0x80, 0x3F};
    // Four floats from 0xB0 end at 0xC0, which is 192, the end of the datagram.
    for (std::size_t corner = 0; corner < 4; ++corner) std::memcpy(expected.data() + 0xB0 + 4 * corner, one_float, 4);

    EXPECT_EQ(datagram.bytes, expected);
    const double time = datagram.packet().time;
    // The exact time cannot be known, so a window is checked. The upper bound catches a raw clock
    // reading that was never made relative to the load.
    EXPECT_GT(time, 0.0);
    EXPECT_LT(time, 60.0);
}

TEST_F(LibraryTest, ActiveDatagramHeaderDiffersOnlyInFlags)
{
    configure_to_receiver();
    const Datagram datagram = update_and_receive();
    const std::vector<std::uint8_t> header(datagram.bytes.begin(), datagram.bytes.begin() + 16);
    // Compared with the inactive header, only byte 6 differs: 0x0F here, 0x02 there.
    EXPECT_EQ(header, (std::vector<std::uint8_t>{0x58, 0x52, 0x54, 0x4D, 0x02, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                 0x03, 0x00, 0x00, 0x00}));
}

TEST_F(LibraryTest, TimeCountsFromLibraryLoadNotFromConfigure)
{
    rig->update(test_support::level_record());  // link down: does nothing
    const auto before = std::chrono::steady_clock::now();
    // The wait runs on the steady clock, so a change of the system time cannot shorten it.
    while (std::chrono::steady_clock::now() - before < std::chrono::milliseconds(300)) {
    }
    configure_to_receiver();
    // Had the count begun at configure, the value would be close to zero, because the update
    // follows at once.
    EXPECT_GE(update_and_receive().packet().time, 0.3);
}

// Configurations under which updates send nothing: the console shows only
// the expected line, and a link that was open is closed.
TEST_F(LibraryTest, ConfigurationsThatSendNothing)
{
    using Change = std::function<void(RigHost&, int port)>;
    // Builds a change that enables the link with the given text. Capturing the bare pointer is
    // enough, since the texts passed in are string literals and live as long as the program.
    const auto refused = [](const char* text) {
        return Change([text](RigHost& rig, int port) { rig.configure(true, text, port, 50); });
    };
    const struct {
        std::string name;
        bool linked_first;  // a working link before the change
        Change change;
        std::string err;
    } cases[] = {
        {"never configured", false, [](RigHost&, int) {}, ""},
        {"disabled", true, [](RigHost& rig, int port) { rig.configure(false, "127.0.0.1", port, 50); }, ""},
        {"enabled only above bit 31", false,
         [](RigHost& rig, int port) {
             // No update runs between this call and the next, so the enabled settings are never
             // acted on and no sending line is due.
             rig.configure(true, "127.0.0.1", port, 50);
             rig.context().gpr[4] = 0x0000000100000000ull;
             rig.call_configure();
         },
         ""},
        {"localhost", true, refused("localhost"), refusal_line("localhost")},
        {"a tab", true, refused("127.0.0.1\t"), refusal_line("127.0.0.1\t")},
        {"three parts", true, refused("127.0.1"), refusal_line("127.0.1")},
        {"a part above 255", true, refused("127.0.0.256"), refusal_line("127.0.0.256")},
        {"a name", true, refused("rig.example"), refusal_line("rig.example")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reloading for each case keeps the settings and link of the previous case out of this
        // one.
        rig = test_support::load_fresh_library();
        if (c.linked_first) {
            configure_to_receiver();
            // Takes the datagram off the receiver, which would otherwise break the silence
            // expected below.
            update_and_receive();
        }
        // Started after the link is up, so the sending line of the first update is not part of the
        // expected output.
        OutputCapture output;
        c.change(*rig, receiver.port());
        // Three updates, yet the expected error text holds one refusal line: a refused address is
        // reported once and not on every frame.
        for (int i = 0; i < 3; ++i) rig->update(test_support::level_record());
        EXPECT_TRUE(receiver.stays_quiet());
        EXPECT_EQ(output.out(), "");
        EXPECT_EQ(output.err(), c.err);
    }

    // Updates before the first configure left the state as it was at load;
    // they read no guest memory, so not even a record is needed.
    rig = test_support::load_fresh_library();
    // Register 4 carries the record address for an update, so zero stands for a null record;
    // call_update leaves the registers as they are set here.
    rig->set_register(4, 0);
    for (int i = 0; i < 5; ++i) rig->call_update();
    configure_to_receiver();
    const tarn::TelemetryPacket first = update_and_receive().packet();
    EXPECT_EQ(first.sequence, 0u);
    EXPECT_EQ(first.speed, 0.0f) << "the first active frame starts the cues afresh";
}

TEST_F(LibraryTest, ShakeOnlyChangeKeepsTheSocketWhileReEnablingReopensIt)
{
    configure_to_receiver(50);
    // The sender's port identifies the socket: it stays the same while the socket is open, so a
    // different one shows that a new socket was made.
    const std::uint16_t first_socket = update_and_receive().sender.port;

    {
        OutputCapture output;
        configure_to_receiver(80);
        const Datagram same = update_and_receive();
        EXPECT_EQ(same.sender.port, first_socket) << "a shake-only change must not reopen";
        EXPECT_EQ(output.out(), "");
    }
    {
        OutputCapture output;
        // No update comes between switching off and on, and the settings end up where they were.
        // The link must still reopen, so the change itself counts and not just the difference
        // between the old and the final settings.
        rig->configure(false, "127.0.0.1", receiver.port(), 80);
        configure_to_receiver(80);
        const Datagram reopened = update_and_receive();
        EXPECT_EQ(output.out(), sending_line("127.0.0.1", receiver.port())) << "one reopen, one line";
        EXPECT_NE(reopened.sender.port, first_socket);
        // Sequence 0 and 1 went out through the first socket.
        EXPECT_EQ(reopened.packet().sequence, 2u) << "the sequence carries on across a reopen";
    }
}

TEST_F(LibraryTest, PortChangeMovesTheStream)
{
    configure_to_receiver();
    update_and_receive();
    Receiver other;
    OutputCapture output;
    rig->configure(true, "127.0.0.1", other.port(), 50);
    rig->update(test_support::level_record());
    EXPECT_EQ(output.out(), sending_line("127.0.0.1", other.port()));
    const auto moved = other.next();
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->packet().sequence, 1u);
    // The datagram sent before the move was already taken, so the old receiver has nothing waiting
    // and any arrival means the stream still goes there.
    EXPECT_TRUE(receiver.stays_quiet());
}

TEST_F(LibraryTest, ExtremePortsArePrintedInDecimalAfterClamping)
{
    // The datagrams go to ports 1 and 65535: only while this test holds them.
    const auto lowest = hold_port(1);
    const auto highest = hold_port(65535);
    if (!lowest || !highest) GTEST_SKIP() << "port 1 or 65535 cannot be held here: nothing is sent there";
    // The order makes the clamped port differ at each step, 1 then 65535 then 1, so each update
    // has a reopening to announce.
    for (auto [argument, printed] : {std::pair{0, 1}, std::pair{70000, 65535}, std::pair{-5, 1}}) {
        OutputCapture output;
        rig->configure(true, "127.0.0.1", argument, 50);
        rig->update(test_support::level_record());
        EXPECT_EQ(output.out(), sending_line("127.0.0.1", printed)) << argument;
    }
}

TEST_F(LibraryTest, SpacesInTheAddressTextAreDroppedBeforeUse)
{
    OutputCapture output;
    // Spaces stand before, inside and after the address. The console line must show the cleaned
    // text, not the one passed in.
    rig->configure(true, " 127. 0.0.1 ", receiver.port(), 50);
    const Datagram datagram = update_and_receive();
    EXPECT_EQ(datagram.bytes.size(), 192u);
    EXPECT_EQ(output.out(), sending_line("127.0.0.1", receiver.port()));
}

TEST_F(LibraryTest, EnableFlagSetOnlyAboveBit31IsOff)
{
    OutputCapture output;
    configure_to_receiver();
    // The link was enabled but no update has run yet. Read as a 32-bit flag this register is zero,
    // so the updates below find it switched off and print nothing.
    rig->context().gpr[4] = 0x0000000100000000ull;
    rig->call_configure();
    for (int i = 0; i < 3; ++i) rig->update(test_support::level_record());
    EXPECT_TRUE(receiver.stays_quiet());
    EXPECT_EQ(output.out(), "");
}

TEST_F(LibraryTest, TextsDifferingOnlyInLetterCaseAreAChange)
{
    // Each change reopens the link, which refuses the name again.
    const char* texts[] = {"rig-pc", "RIG-PC", "RIG-PC", "rig-pc"};
    std::string expected;
    OutputCapture output;
    for (const char* text : texts) {
        rig->configure(true, text, receiver.port(), 50);
        rig->update(test_support::level_record());
    }
    // Four configure calls give three lines: the second "RIG-PC" equals the settings before it, so
    // the link is not tried again.
    EXPECT_EQ(output.err(), refusal_line("rig-pc") + refusal_line("RIG-PC") + refusal_line("rig-pc"));
}

TEST_F(LibraryTest, ExtremeRecordsStillGiveDatagramsWithinRange)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float big = std::numeric_limits<float>::max();
    const rig_host::FrameRecord level = test_support::level_record();
    // Returns a copy of the level record with one change applied, so each entry below is extreme
    // only in the fields it names.
    auto with = [&](auto change) {
        rig_host::FrameRecord record = level;
        change(record);
        return record;
    };
    // The order matters, because cues are worked out against the previous frame. Going from big to
    // -big makes the difference overflow, which neither record would do by itself.
    const rig_host::FrameRecord records[] = {
        with([&](auto& r) {
            r.position[0] = nan;
            r.position[1] = inf;
            r.position[2] = -inf;
        }),
        with([&](auto& r) {
            r.forward[0] = nan;
            r.forward[1] = nan;
            r.forward[2] = nan;
        }),
        with([&](auto& r) {
            r.position[0] = big;
            r.position[1] = -big;
        }),
        with([&](auto& r) {
            r.position[0] = -big;
            r.position[1] = big;
            r.frame_step = INT32_MIN;
        }),
        with([&](auto& r) {
            r.forward[0] = big;
            r.forward[1] = big;
            r.forward[2] = big;
        }),
        with([&](auto& r) {
            r.up[0] = 0;
            r.up[1] = 0;
            r.up[2] = 0;
            r.forward[2] = 0;
        }),
        with([&](auto& r) {
            r.up[0] = 1e-30f;
            r.forward[0] = 1e30f;
            r.frame_step = INT32_MAX;
        }),
        with([&](auto& r) {
            r.health = INT32_MAX;
            r.boost_brake = INT32_MAX;
            r.bank_input = INT32_MIN;
        }),
        with([&](auto& r) {
            r.health = INT32_MIN;
            r.boost_brake = INT32_MIN;
            r.bank_input = INT32_MAX;
        }),
        with([&](auto& r) {
            r.active = INT32_MIN;
            r.position[2] = 1e20f;
        }),
        with([&](auto& r) {
            r.active = 0;
            r.frame_step = 0;
            r.position[0] = nan;
        }),
        level,
    };
    // Full shake gives the vibration its widest swing, the hardest case for the range checks.
    configure_to_receiver(100);
    // Further rounds carry the filters and stored position left by the last records into the first
    // ones, a state that a single pass never reaches.
    for (int round = 0; round < 3; ++round) {
        for (const auto& record : records) {
            const Datagram datagram = update_and_receive(record);
            // The check returns a text naming what is broken; an empty one means that the datagram
            // keeps all its rules.
            EXPECT_EQ(datagram_invariants::broken_invariant(datagram.bytes.data(), datagram.bytes.size()), "");
        }
    }
}

TEST_F(LibraryTest, SendsToAnAbsentReceiverWithoutComplaint)
{
    std::uint16_t closed_port;
    {
        Receiver gone;
        // The receiver is destroyed at the end of this block, which leaves a port number that was
        // just in use and now has no listener.
        closed_port = gone.port();
    }
    OutputCapture output;
    rig->configure(true, "127.0.0.1", closed_port, 50);
    // On loopback, a datagram to a closed port may come back as an error on a later send. Twenty
    // updates give such an error time to appear, and it must neither print anything nor stop the
    // count.
    for (int i = 0; i < 20; ++i) rig->update(test_support::level_record());
    // The link stays up: moving to a live port afterwards continues the count.
    rig->configure(true, "127.0.0.1", receiver.port(), 50);
    // The unheard datagrams took sequence 0 to 19, so the first one at the live port carries 20.
    EXPECT_EQ(update_and_receive().packet().sequence, 20u);
    EXPECT_EQ(output.err(), "");
}

}  // namespace
