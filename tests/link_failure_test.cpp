// A link that cannot get a socket stays down without a word and comes up at
// the next change of settings. Running out of file descriptors is how the
// socket call is made to fail here.
#include "support.h"

#include <gtest/gtest.h>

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

}  // namespace
