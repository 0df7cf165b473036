// The monitor's receiving side: a thread of its own takes every datagram off
// the socket and sends it on at once (relayed unchanged, and converted for
// the bridge targets), then hands it to the rest of the monitor. Nothing the
// monitor shows or records can delay the rig's telemetry.
//
// It also keeps the rig from holding a tilt: when valid datagrams stop for
// `silence` (a paused or crashed game), every bridge target gets the "not
// driving" form once; the next datagram resumes the stream.
//
// A relay loop (a target that sends back to this monitor, directly or through
// another relay) would send every datagram round for ever: the same
// telemetry datagram arriving a third time within `echo_window` of its last
// relaying is dropped, with one note. A single repeat (a duplicate on the
// network) is still relayed, and so is anything that is not telemetry.
#pragma once

#include "os.h"
#include "relay.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rig_tools {

using Clock = std::chrono::steady_clock;

// One datagram as it arrived.
struct Arrival {
    Clock::time_point at;
    std::uint64_t unix_microseconds;
    host_os::Endpoint sender;
    std::string bytes;
};

class Forwarder {
public:
    static constexpr auto silence = std::chrono::milliseconds(500);
    static constexpr auto echo_window = std::chrono::milliseconds(5);

    // `report` takes the relay's failure lines.
    Forwarder(host_os::Socket sock, Relay& relay, std::FILE* report);
    ~Forwarder();
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    // What arrived since the last call, waiting up to `wait` for something.
    // Notes (a parked or resumed stream, a failed socket) come in `notes`.
    std::vector<Arrival> take(std::chrono::milliseconds wait, std::vector<std::string>& notes);
    // The socket failed; the notes said why.
    bool failed() const { return failed_; }
    // Ends the thread, then parks every bridge target, which the caller's
    // next datagram could no longer do.
    void stop();

private:
    void run();
    void note(std::string text);
    bool is_echo(std::uint64_t digest, Clock::time_point now) const;
    void remember_relayed(std::uint64_t digest, Clock::time_point now);

    struct Relayed {
        std::uint64_t digest = 0;
        Clock::time_point at{};  // when it was relayed last
        int times = 0;           // relayed in a row, each within echo_window of the one before
    };

    host_os::Socket sock_;
    Relay& relay_;
    std::FILE* report_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Arrival> pending_;
    std::vector<std::string> notes_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> failed_{false};
    double latest_time_ = 0;             // the latest valid datagram's time stamp
    std::array<Relayed, 16> relayed_{};  // the latest relayed datagrams, oldest overwritten
    std::size_t next_relayed_ = 0;
    std::thread thread_;
};

}  // namespace rig_tools
