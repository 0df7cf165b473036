// What the tools write to a console, a terminal or a pipe.
#include "console_output.h"
#include "held_up.h"
#include "os/os.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

TEST(ConsoleTest, OutputThatIsNoConsoleGetsStatusLines)
{
    // The test runner reads this program's output through a pipe or a file.
    if (host_os::stdout_is_terminal()) GTEST_SKIP() << "standard output is a terminal";
    EXPECT_EQ(host_os::prepare_console(), host_os::Console::none);
}

#if !defined(_WIN32)
// An output nobody reads (a pipe filled to the last byte) holds up no
// writer: what does not fit is left out and counted, and once the output is
// read again the rest goes out.
TEST(ConsoleOutputTest, AnOutputNobodyReadsHoldsUpNoWriter)
{
    std::array<int, 2> pipe_ends{};
    ASSERT_EQ(pipe(pipe_ends.data()), 0);
    ASSERT_EQ(fcntl(pipe_ends[1], F_SETFL, O_NONBLOCK), 0);
    const std::string piece(1024, 'x');
    for (const std::size_t size : {piece.size(), std::size_t{1}})
        while (write(pipe_ends[1], piece.data(), size) > 0) {
        }
    ASSERT_EQ(fcntl(pipe_ends[1], F_SETFL, 0), 0);
    {
        rig_tools::ConsoleOutput out(pipe_ends[1]);
        for (int n = 0; n < 200; ++n) out.print("%s %d\n", piece.c_str(), n);  // 200 KB, never waiting
        EXPECT_GT(out.left_out(), 0u);
        EXPECT_FALSE(out.finish(std::chrono::steady_clock::now()));
        std::thread reader([&] {
            ASSERT_EQ(fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK), 0);
            std::array<char, 4096> drained{};
            while (!out.finish(std::chrono::steady_clock::now()))
                static_cast<void>(read(pipe_ends[0], drained.data(), drained.size()));
        });
        reader.join();
        EXPECT_FALSE(out.failed());
    }
    close(pipe_ends[0]);
    close(pipe_ends[1]);
}
#endif

// A 60 Hz sender held up for 2 s after frame 30 goes on a frame's time apart,
// never in a burst; 30 ms late at frame 60, it catches up with its schedule.
TEST(PacedScheduleTest, HeldUpItGoesOnAtItsPaceALittleLateItCatchesUp)
{
    using namespace std::chrono;
    using Clock = rig_tools::PacedSchedule::Clock;
    const auto frame_time = microseconds(16667);
    const Clock::time_point start{};
    rig_tools::PacedSchedule schedule(start);
    std::vector<Clock::duration> sent_at;
    Clock::time_point now = start;
    for (int frame = 0; frame < 120; ++frame) {
        sent_at.push_back(now - start);
        schedule.sent(frame_time * frame, now);
        now = std::max(now, schedule.due(frame_time * (frame + 1)));
        if (frame == 30) now += seconds(2);
        if (frame == 60) now += milliseconds(30);
    }
    for (int frame = 1; frame <= 60; ++frame) ASSERT_GE(sent_at[frame] - sent_at[frame - 1], frame_time) << frame;
    EXPECT_EQ(sent_at[31], frame_time * 31 + seconds(2));
    EXPECT_EQ(sent_at[60], frame_time * 60 + seconds(2));
    EXPECT_EQ(sent_at[61], frame_time * 61 + seconds(2) + milliseconds(30));
    EXPECT_EQ(sent_at[62], sent_at[61]);  // caught up with
    EXPECT_EQ(sent_at[119], frame_time * 119 + seconds(2));
}

}  // namespace
