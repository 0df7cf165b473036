// The monitor's receiving side: a thread of its own takes every datagram off
// the socket and sends it on at once (relayed unchanged, and converted for
// the bridge targets as the bridge policy decides), then hands it to the
// rest of the monitor. Nothing the monitor shows or records can delay the
// rig's telemetry.
//
// Plain targets get only well-formed telemetry, and none that waited here
// too long (RelayFreshness). A relay loop (a target that
// sends back to this monitor, directly or through other relays) would send
// every datagram round for ever: telemetry that comes back through another
// relay is dropped, with one note.
#pragma once

#include "bridge_policy.h"
#include "loop_guard.h"
#include "os.h"
#include "relay.h"
#include "relay_freshness.h"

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
    // is read before every datagram.
    Forwarder(host_os::Socket sock, Relay& relay, BridgePolicy policy, ConsoleOutput& report,
              std::uint64_t take_limit = 0, const std::atomic<bool>* owner_parked = nullptr);
    ~Forwarder();
    Forwarder(const Forwarder&) = delete;
    Forwarder& operator=(const Forwarder&) = delete;

    // What arrived since the last call, waiting up to `wait` for something.
    // Notes (the sender followed, a parked or resumed stream, a failed
    // socket) come in `notes`.
    std::vector<Arrival> take(std::chrono::milliseconds wait, std::vector<std::string>& notes);
    // What each target of the relay got so far, in the relay's order.
    std::vector<TargetCount> target_counts();
    // Datagrams that came back through another relay and were dropped.
    std::uint64_t came_back() const { return came_back_; }
    // Datagrams sent on that the monitor did not take in time.
    std::uint64_t missed() const { return missed_; }
    // Telemetry too old for the plain targets, left out of the relay.
    std::uint64_t old_not_relayed() const { return old_not_relayed_; }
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
    void note(std::string text);
    void send_bridged(const BridgeSend& send);
    // Relays and bridges one datagram; false when it came back round a loop
    // of relays and was dropped.
    bool forward(const std::uint8_t* bytes, std::size_t size, const host_os::Datagram& datagram, Clock::time_point now);
    // Relays one telemetry datagram to the plain targets, unless it is old.
    void relay_fresh(const tarn::TelemetryPacket& packet, double waited_seconds, Clock::time_point now);
    // At the end of a pass: relays the newest of a backlog once the drain ends.
    void release_held(bool nothing_waiting, Clock::time_point now);
    // Parks the bridge targets, or lets them move, as the owner asks now;
    // true when it sent.
    bool follow_owner(Clock::time_point now);
    // The bridge policy's turn to send what is due; true when it sent.
    bool tick(Clock::time_point now, bool nothing_arrived);
    // Gives the monitor what one pass took, and the notes; empties `batch`.
    void hand_over(std::vector<Arrival>& batch, std::vector<std::string>& notes);
    // Copies what each target got for the other threads; under the mutex.
    void count_sent();

    host_os::Socket sock_;
    Relay& relay_;
    BridgePolicy policy_;
    LoopGuard loop_guard_;
    RelayFreshness relay_freshness_;
    ConsoleOutput& report_;
    std::uint64_t take_limit_;
    bool bridging_;
    bool relaying_;
    const std::atomic<bool>* owner_parked_;
    bool parked_by_owner_ = false;  // as the policy was told
    std::uint64_t taken_ = 0;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Arrival> pending_;
    std::vector<std::string> notes_;
    std::vector<TargetCount> counts_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> failed_{false};
    std::atomic<std::uint64_t> came_back_{0};
    std::atomic<std::uint64_t> missed_{0};
    std::atomic<std::uint64_t> old_not_relayed_{0};
    std::thread thread_;
};

}  // namespace rig_tools
