// A link that cannot get a socket stays down without a word and comes up at
// the next change of settings. Running out of file descriptors is how the
// socket call is made to fail here.
#include "support.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

TEST(LinkFailureTest, SocketCreationFailureLeavesTheLinkDownSilently)
{
    auto rig = test_support::load_fresh_library();
    test_support::Receiver receiver;
    test_support::Receiver other;
    test_support::OutputCapture output;

    rlimit limits{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limits), 0);
    const int next_free = dup(0);
    ASSERT_GE(next_free, 0);
    close(next_free);
    rlimit exhausted = limits;
    exhausted.rlim_cur = static_cast<rlim_t>(next_free);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &exhausted), 0);

    rig->configure(true, "127.0.0.1", receiver.port(), 50);
    for (int i = 0; i < 3; ++i) rig->update(test_support::level_record());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limits), 0);
    for (int i = 0; i < 3; ++i) rig->update(test_support::level_record());
    EXPECT_TRUE(receiver.stays_quiet()) << "without a change of settings the link stays down";

    rig->configure(true, "127.0.0.1", other.port(), 50);
    rig->update(test_support::level_record());
    const auto first = other.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->packet().sequence, 0u) << "no datagram was built while the link was down";
    EXPECT_EQ(output.err(), "");
    EXPECT_EQ(output.out(), "Motion rig: sending telemetry to 127.0.0.1:" + std::to_string(other.port()) + "\n");
}

// A terminal nobody reads, or a pipe whose reader stopped, takes nothing:
// the update that brings the link up goes on without its line.
TEST(LinkFailureTest, AnOutputThatTakesNothingNeverHoldsUpTheUpdate)
{
    auto rig = test_support::load_fresh_library();
    test_support::Receiver receiver;
    std::array<int, 2> pipe_ends{};
    ASSERT_EQ(pipe(pipe_ends.data()), 0);
    // Filled to the last byte, then blocking again, as a stopped reader leaves it.
    ASSERT_EQ(fcntl(pipe_ends[1], F_SETFL, O_NONBLOCK), 0);
    const std::array<char, 4096> bytes{};
    for (const std::size_t piece : {bytes.size(), std::size_t{1}})
        while (write(pipe_ends[1], bytes.data(), piece) > 0) {
        }
    ASSERT_EQ(fcntl(pipe_ends[1], F_SETFL, 0), 0);
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    ASSERT_EQ(dup2(pipe_ends[1], STDOUT_FILENO), STDOUT_FILENO);

    rig->configure(true, "127.0.0.1", receiver.port(), 50);
    std::atomic<bool> done{false};
    std::thread update([&] {
        rig->update(test_support::level_record());
        done = true;
    });
    const auto datagram = receiver.next();
    // An update stuck on its line is let go before the pipe is closed.
    ASSERT_EQ(fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK), 0);
    std::array<char, 4096> drained{};
    while (!done) static_cast<void>(read(pipe_ends[0], drained.data(), drained.size()));
    update.join();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    EXPECT_TRUE(datagram.has_value()) << "the update waited for its output";
}

}  // namespace
