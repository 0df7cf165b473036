// What the tools write to a console, a terminal or a pipe.
#include "console_output.h"
#include "os.h"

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

}  // namespace
