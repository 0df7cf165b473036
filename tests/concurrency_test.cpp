// Configure may run on any thread while updates run: no race, no torn
// datagram, and no change lost.
#include "datagram_invariants.h"
#include "support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace {

using test_support::Receiver;

// Every field of the datagram, not only its header: a torn datagram would
// break one of them.
bool well_formed(const test_support::Datagram& datagram)
{
    return datagram_invariants::broken_invariant(datagram.bytes.data(), datagram.bytes.size()).empty();
}

TEST(ConcurrencyTest, ConfigureStormDuringUpdatesLosesNoChange)
{
    auto rig = test_support::load_fresh_library();
    Receiver first;
    Receiver second;
    rig->configure(true, "127.0.0.1", first.port(), 50);

    std::atomic<bool> updating{true};
    std::atomic<int> malformed{0};
    std::atomic<int> out_of_order{0};
    std::atomic<int> received{0};
    auto drain = [&](Receiver& receiver) {
        std::optional<std::uint32_t> previous;
        for (;;) {
            const auto datagram = receiver.next(100);
            if (!datagram) {
                if (!updating) return;
                continue;
            }
            ++received;
            if (!well_formed(*datagram)) ++malformed;
            // One update at a time: each receiver sees the sequence rise.
            const std::uint32_t sequence = datagram->packet().sequence;
            if (previous && sequence <= *previous) ++out_of_order;
            previous = sequence;
        }
    };
    std::thread drain_first(drain, std::ref(first));
    std::thread drain_second(drain, std::ref(second));

    // The configure thread has registers of its own, as a host thread would.
    // It alternates port changes with shake-only changes for as long as the
    // updates run, then has the last word: the second receiver, no shake.
    rig->write_text(rig_host::text_address, "127.0.0.1");
    std::thread configure_thread([&] {
        rig_host::GuestContext context{};
        context.gpr[4] = 1;
        context.gpr[5] = 0xFFFFFFFF00000000ull | rig_host::text_address;
        for (int i = 0; updating; ++i) {
            const bool port_change = i % 2 == 0;
            context.gpr[6] = (i / 2) % 2 == 0 ? first.port() : second.port();
            context.gpr[7] = static_cast<std::uint64_t>(port_change ? 50 : i % 101);
            rig->call_configure(context);
        }
        context.gpr[6] = second.port();
        context.gpr[7] = 0;
        rig->call_configure(context);
    });

    rig_host::FrameRecord boosting = test_support::level_record();
    boosting.boost_brake = 1;
    for (int i = 0; i < 20000; ++i) rig->update(i % 5 == 0 ? test_support::inactive_record() : boosting);
    updating = false;
    configure_thread.join();
    drain_first.join();
    drain_second.join();
    EXPECT_EQ(malformed.load(), 0);
    EXPECT_EQ(out_of_order.load(), 0);
    // Loopback may drop some when a drain falls behind, never most.
    EXPECT_GT(received.load(), 1000);

    // The settings of the last call are in force: the stream goes to the
    // second receiver, and boosting at rest adds no vibration.
    rig->update(boosting);
    const auto last = second.next();
    ASSERT_TRUE(last.has_value());
    ASSERT_TRUE(well_formed(*last));
    for (float heave : last->packet().corner_heave) EXPECT_EQ(heave, 0.0f);
    EXPECT_TRUE(first.stays_quiet(100));
}

}  // namespace
