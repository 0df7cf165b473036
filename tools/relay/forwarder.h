// The monitor's receiving side: a thread of its own takes every datagram off
// the socket and sends it on at once, as the receive step decides (relayed
// unchanged, and converted for the bridge targets), then hands it to the
// rest of the monitor. Nothing the monitor shows or records can delay the
// rig's telemetry. This is the loop around the step: the socket, the clock,
// the sending and the hand-over.
#pragma once

#include "os/os.h"
#include "receive_step.h"
#include "relay.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rig_tools {

// One datagram as it arrived.
struct Arrival {
    Clock::time_point at;
    std::uint64_t unix_microseconds;
    host_os::Endpoint sender;
    std::string bytes;
};

// What went to the bridge targets, and when.
struct BridgedAt {
    Clock::time_point at;
    BridgeSend send;
};

// What the monitor takes from the forwarder at once.
struct Taken {
    std::vector<Arrival> arrivals;
    std::vector<BridgedAt> bridged;  // also with no bridge targets, for the preview
    std::vector<std::string> notes;  // the sender followed, a parked or resumed stream, a failed socket
};

// What went to one target so far.
struct TargetCount {
    std::uint64_t sent = 0;
    std::uint64_t unheard = 0;
};

class Forwarder {
public:
    // Datagrams that may wait for the monitor to take them; those beyond are
    // still relayed and bridged, and counted as missed.
    static constexpr std::size_t backlog_limit = 8192;

    // `report` takes the relay's failure lines. After `take_limit` datagrams
    // (0: no limit) the forwarder takes no more: a monitor asked for a count
    // relays and bridges exactly that many, however late it stops. While
    // `owner_parked` (if given) is set, the bridge holds the rig parked; it
    // is read on every pass. With `previewing`, what the bridge would send
    // is worked out even with no bridge target, for the live view.
    Forwarder(host_os::Socket sock, Relay& relay, BridgePolicy policy, ConsoleOutput& report,
              std::uint64_t take_limit = 0, const std::atomic<bool>* owner_parked = nullptr, bool previewing = false);
    ~Forwarder();
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    // What arrived and was sent since the last call, waiting up to `wait`
    // for something.
    Taken take(std::chrono::milliseconds wait);
    // What each target of the relay got so far, in the relay's order.
    std::vector<TargetCount> target_counts();
    // Datagrams sent on that the monitor did not take in time.
    std::uint64_t missed() const { return missed_; }
    // Once stopped: datagrams that came back through another relay and were
    // dropped, and telemetry too old for the plain targets.
    std::uint64_t came_back() const { return step_.came_back(); }
    std::uint64_t old_not_relayed() const { return step_.old_not_relayed(); }
    // The socket failed; the notes said why.
    bool failed() const { return failed_; }
    // Ends the thread, then parks every bridge target, which the caller's
    // next datagram could no longer do. What arrived before is still taken,
    // that which still waited on the socket included (stop_drain_limit
    // datagrams at most, should they keep coming).
    void stop();
    static constexpr std::size_t stop_drain_limit = backlog_limit;

private:
    void run();
    // Sends what a pass decided; true when it sent anything.
    bool send(const PassOut& out);
    // Gives the monitor what one pass took, and the notes.
    void hand_over(const PassOut& out, const Received* batch, Clock::time_point now);
    // Copies what each target got for the other threads; under the mutex.
    void count_sent();

    host_os::Socket sock_;
    Relay& relay_;
    ReceiveStep step_;
    ConsoleOutput& report_;
    const std::atomic<bool>* owner_parked_;
    PassOut out_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    Taken pending_;
    std::vector<TargetCount> counts_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> failed_{false};
    std::atomic<std::uint64_t> missed_{0};
    std::thread thread_;
};

}  // namespace rig_tools
