// Text for a console, a terminal or a pipe, written by a thread of its own
// behind a bounded backlog. An output that nobody reads (a terminal after
// Ctrl-S, a Windows console held by a selection with QuickEdit, a pipe whose
// reader stopped) then never holds up the program's loops: what does not
// fit is left out and counted.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

// MinGW's printf family is its own C99 one (as libstdc++ asks), not the
// Microsoft runtime's that the plain printf attribute would check against.
#if defined(__MINGW32__)
#define RIG_PRINTF_FORMAT(format_index, first_argument) \
    __attribute__((format(gnu_printf, format_index, first_argument)))
#elif defined(__GNUC__)
#define RIG_PRINTF_FORMAT(format_index, first_argument) __attribute__((format(printf, format_index, first_argument)))
#else
#define RIG_PRINTF_FORMAT(format_index, first_argument)
#endif

namespace rig_tools {

class ConsoleOutput {
public:
    static constexpr std::size_t backlog_limit = std::size_t{64} * 1024;

    // host_os::standard_output or host_os::standard_error; nothing is
    // written, and no thread started, before the first text.
    explicit ConsoleOutput(int file);
    // Waits up to half a second for the backlog to be written.
    ~ConsoleOutput();
    ConsoleOutput(const ConsoleOutput&) = delete;
    ConsoleOutput& operator=(const ConsoleOutput&) = delete;

    // Never waits: the text is written whole, or left out whole.
    void write(std::string_view text);
    void print(const char* format, ...) RIG_PRINTF_FORMAT(2, 3);
    // Waits until everything handed over is written, or until `deadline`;
    // false when the output did not take it all by then.
    bool finish(std::chrono::steady_clock::time_point deadline);
    // Whether a write failed (a full disk, a closed pipe).
    bool failed() const;
    // Texts left out so far: the output did not take them in time.
    std::uint64_t left_out() const;

private:
    struct Writer;
    int file_;
    std::shared_ptr<Writer> writer_;
    std::once_flag started_;
    std::thread thread_;
};

}  // namespace rig_tools
