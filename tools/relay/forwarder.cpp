/*
 * Runs the receive loop on a thread of its own: a batch from the socket goes through step_.pass(),
 * the decisions come back in out_, send() gives them to the relay, and only then does hand_over()
 * copy them into pending_ for take(). While the thread runs, it alone uses step_ and out_; stop()
 * uses them after the join. The mutex guards pending_ and counts_, which other threads read, while
 * the stop and failure flags and the missed count are atomics.
 */
#include "forwarder.h"

#include <algorithm>
#include <array>
#include <utility>

namespace rig_tools {
namespace {

std::uint64_t unix_microseconds()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

// The thread starts inside the initializer list, and thread_ is declared last so that every member
// run() touches is built before it. Bridge targets take precedence over previewing: with both, the
// step runs as Bridging::targets.
Forwarder::Forwarder(host_os::Socket sock, Relay& relay, BridgePolicy policy, ConsoleOutput& report,
                     std::uint64_t take_limit, const std::atomic<bool>* owner_parked, bool previewing)
    : sock_(sock),
      relay_(relay),
      step_(std::move(policy), relay.has_plain_targets(),
            relay.has_bridges() ? Bridging::targets
            : previewing        ? Bridging::preview
                                : Bridging::off,
            take_limit),
      report_(report),
      owner_parked_(owner_parked),
      counts_(relay.targets().size()),
      thread_([this] { run(); })
{
}

Forwarder::~Forwarder()
{
    stop();
}

void Forwarder::stop()
{
    // Makes a second call harmless, such as the destructor's after an explicit stop(). A thread
    // that ended early on a socket failure is still joinable, so the parking below happens then
    // too.
    if (!thread_.joinable()) return;
    stopping_ = true;
    thread_.join();
    const auto now = Clock::now();
    // With the thread joined, step_ and out_ belong to the caller. The null batch is allowed
    // because step_.stop() leaves out_.taken empty, so hand_over() never indexes it.
    step_.stop(now, out_);
    send(out_);
    hand_over(out_, nullptr, now);
}

Taken Forwarder::take(std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, wait, [this] {
        return !pending_.arrivals.empty() || !pending_.bridged.empty() || !pending_.notes.empty() || failed_;
    });
    // Swapped out under the lock, so each item is given out once and the backlog starts again from
    // zero. A wait that times out returns an empty Taken.
    return std::exchange(pending_, {});
}

std::vector<TargetCount> Forwarder::target_counts()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

void Forwarder::count_sent()
{
    for (std::size_t i = 0; i < counts_.size(); ++i)
        counts_[i] = {relay_.targets()[i].sent, relay_.targets()[i].unheard};
}

bool Forwarder::send(const PassOut& out)
{
    for (const tarn::TelemetryPacket& packet : out.relayed)
        relay_.relay(reinterpret_cast<const std::uint8_t*>(&packet), sizeof packet, report_);
    for (const Bridged& bridged : out.bridged) {
        const BridgeSend& send = bridged.send;
        if (send.what == BridgeSend::What::motion) relay_.bridge(send.packet, send.frame, report_);
        if (send.what == BridgeSend::What::rest) relay_.park(send.frame.stamp, send.copies, report_);
    }
    return !out.relayed.empty() || !out.bridged.empty();
}

void Forwarder::hand_over(const PassOut& out, const Received* batch, Clock::time_point now)
{
    // The wall clock is read once for the whole batch, and only when something was taken; `now` is
    // the same steady moment the step judged by.
    const std::uint64_t unix_now = out.taken.empty() ? 0 : unix_microseconds();
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& text : out.notes) pending_.notes.push_back(text);
        count_sent();
        for (const std::size_t i : out.taken) {
            // A full backlog keeps the older arrivals and turns away the new: with 8192 waiting,
            // the next one only raises missed_. By now it has already been sent on.
            if (pending_.arrivals.size() >= backlog_limit) {
                ++missed_;
                continue;
            }
            const Received& datagram = batch[i];
            // The bytes are copied because the next receive overwrites the buffers that batch
            // points into.
            pending_.arrivals.push_back({now, unix_now, datagram.sender,
                                         std::string(reinterpret_cast<const char*>(datagram.bytes), datagram.size)});
        }
        // The preview keeps up with what the bridge sends, or leaves it out.
        for (const Bridged& bridged : out.bridged)
            if (pending_.bridged.size() < backlog_limit) pending_.bridged.push_back({now, bridged.send});
    }
    arrived_.notify_one();
}

void Forwarder::run()
{
    host_os::keep_stop_requests_off_this_thread();
    // Datagrams are taken in batches: under a flood, one system call and one
    // hand-over to the monitor serve many.
    constexpr std::size_t capacity = 65536;
    // One 65536-byte slot for each datagram of a batch, so datagram 3 starts at offset 196608.
    std::vector<std::uint8_t> buffers(host_os::most_in_a_batch * capacity);
    std::array<host_os::Datagram, host_os::most_in_a_batch> datagrams{};
    std::array<Received, host_os::most_in_a_batch> batch{};
    bool stop_seen = false;
    std::size_t taken_since_stop = 0;
    while (!step_.took_all()) {
        // Read before the receive, so that an empty result after a stop was seen means the socket
        // held nothing more from before it. Checked afterwards, a stop could end the loop on a
        // receive made too early.
        stop_seen = stop_seen || stopping_;
        std::string error;
        // After a hold-up the loop takes what waited without waiting for
        // more; so does a stop, for what arrived before it.
        const int timeout_ms = step_.draining() || stop_seen ? 0 : 20;
        const int received = host_os::receive_batch(sock_, buffers.data(), capacity, datagrams.data(),
                                                    host_os::most_in_a_batch, timeout_ms, &error);
        const auto now = Clock::now();
        if (received == host_os::receive_failed) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                // The note alone satisfies the condition take() waits on, so a waiting monitor
                // wakes with the reason in hand.
                pending_.notes.push_back("cannot receive: " + error);
            }
            failed_ = true;
            arrived_.notify_one();
            return;
        }
        const auto count = static_cast<std::size_t>(received);
        for (std::size_t i = 0; i < count; ++i)
            batch[i] = {buffers.data() + i * capacity,
                        std::min(static_cast<std::size_t>(datagrams[i].length), capacity), datagrams[i].sender,
                        datagrams[i].waited_seconds};
        // Called with a count of 0 as well: an empty receive, after 20 ms at most, is what lets
        // sends that are due by time go out in silence.
        step_.pass(batch.data(), count, now, owner_parked_ != nullptr && owner_parked_->load(), out_);
        const bool sent = send(out_);
        if (!out_.taken.empty() || sent || !out_.notes.empty()) hand_over(out_, batch.data(), now);
        // Datagrams that keep coming never hold up a stop for long.
        taken_since_stop += stop_seen ? count : 0;
        // Checked after a whole batch, so the total can pass stop_drain_limit by part of a batch.
        if (stop_seen && (received == 0 || taken_since_stop >= stop_drain_limit)) break;
    }
}

}  // namespace rig_tools
