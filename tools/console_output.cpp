/*
 * Callers append text to a shared queue under a mutex; one thread takes the whole queue at once
 * and writes it with the mutex released, so a blocked output holds up that thread alone. A failed
 * write is remembered, and from then on new text is only counted. The destructor allows a short
 * wait, drops what is still queued, then joins the thread or leaves it behind.
 */
#include "console_output.h"

#include "os/os.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace rig_tools {

// What the program and the writer thread share; the thread keeps it alive,
// so that a thread left stuck on its output at exit touches nothing freed.
struct ConsoleOutput::Writer {
    std::mutex mutex;
    std::condition_variable changed;
    std::string queued;
    // Set while the thread holds text it took from the queue: an empty queue alone does not mean
    // that everything is written.
    bool writing = false;
    bool closing = false;
    bool failed = false;  // the output is gone (a closed pipe): later texts are dropped
    std::uint64_t left_out = 0;

    void run(int file)
    {
        host_os::keep_stop_requests_off_this_thread();
        std::string text;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return !queued.empty() || closing; });
            if (queued.empty()) return;
            // The swap leaves the previous, already written text in the queue; without the clear
            // it would go out again.
            text.swap(queued);
            queued.clear();
            writing = true;
            lock.unlock();
            std::size_t written = 0;
            std::string reason;
            const bool ok = host_os::write_all(file, text.data(), text.size(), written, reason);
            lock.lock();
            writing = false;
            failed = failed || !ok;
            changed.notify_all();
        }
    }
};

ConsoleOutput::ConsoleOutput(int file) : file_(file), writer_(std::make_shared<Writer>()) {}

ConsoleOutput::~ConsoleOutput()
{
    finish(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
    bool stuck = false;
    {
        const std::lock_guard<std::mutex> lock(writer_->mutex);
        writer_->closing = true;
        writer_->queued.clear();
        // If no write is under way here, the emptied queue and the closing flag leave the thread
        // nothing to do but return, so the join is short.
        stuck = writer_->writing;
    }
    writer_->changed.notify_all();
    if (!thread_.joinable()) return;
    // A thread stuck on an output that nobody reads ends with the program.
    if (stuck)
        thread_.detach();
    else
        thread_.join();
}

void ConsoleOutput::write(std::string_view text)
{
    {
        const std::lock_guard<std::mutex> lock(writer_->mutex);
        // Text already taken by the thread does not count. With 65,000 bytes queued, 500 more fit,
        // but 600 would pass 65,536 and are dropped.
        if (writer_->failed || writer_->queued.size() + text.size() > backlog_limit) {
            ++writer_->left_out;
            return;
        }
        writer_->queued.append(text);
    }
    // Started by the first text, whichever thread writes it.
    std::call_once(started_, [this] {
        const std::shared_ptr<Writer> writer = writer_;
        const int file = file_;
        thread_ = std::thread([writer, file] { writer->run(file); });
    });
    writer_->changed.notify_one();
}

void ConsoleOutput::print(const char* format, ...)
{
    std::va_list arguments;
    va_start(arguments, format);
    std::va_list measuring;
    // Measuring uses up an argument list, so it works on a copy and the formatting below keeps the
    // original.
    va_copy(measuring, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    if (length > 0) {
        std::string text(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(text.data(), text.size(), format, arguments);
        text.pop_back();
        write(text);
    }
    va_end(arguments);
}

bool ConsoleOutput::finish(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(writer_->mutex);
    const auto written = [this] { return writer_->queued.empty() && !writer_->writing; };
    writer_->changed.wait_until(lock, deadline, [&] { return writer_->failed || written(); });
    return !writer_->failed && written();
}

bool ConsoleOutput::failed() const
{
    const std::lock_guard<std::mutex> lock(writer_->mutex);
    return writer_->failed;
}

std::uint64_t ConsoleOutput::left_out() const
{
    const std::lock_guard<std::mutex> lock(writer_->mutex);
    return writer_->left_out;
}

}  // namespace rig_tools
