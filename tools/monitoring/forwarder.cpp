/*
 * Runs the receive loop on its own thread: each pass takes at most one datagram off the socket,
 * drops it if it came round a relay loop, sends it on through the relay and the bridge policy, and
 * only then queues it for the monitor. The monitor collects the queue and the notes with take().
 * mutex_ guards the queue, the notes and the copied target counts, while the relay and the policy
 * are used without it, by the loop until stop() has joined the thread and by stop() afterwards.
 */
#include "forwarder.h"

#include "packet_fields.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace rig_tools {
namespace {

// Wall-clock time for the stored arrival; it can jump when the system clock is set, so intervals
// are measured on Clock instead.
std::uint64_t unix_microseconds()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

// The thread starts inside the initialiser list and may run before the constructor returns, so
// thread_ has to be declared after every member that run() uses.
Forwarder::Forwarder(host_os::Socket sock, Relay& relay, BridgePolicy policy, ConsoleOutput& report,
                     std::uint64_t take_limit)
    : sock_(sock),
      relay_(relay),
      policy_(std::move(policy)),
      report_(report),
      take_limit_(take_limit),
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
    // A second call returns here, so the destructor may follow an explicit stop() without parking
    // the rig twice.
    if (!thread_.joinable()) return;
    stopping_ = true;
    thread_.join();
    // Must come after the join: the loop could otherwise use the policy at the same time, or send
    // motion after the rest form.
    if (relay_.has_bridges()) send_bridged(policy_.stop(Clock::now()));
    const std::lock_guard<std::mutex> lock(mutex_);
    // Counts once more, so that the parking datagrams just sent are included.
    count_sent();
}

void Forwarder::note(std::string text)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    notes_.push_back(std::move(text));
}

std::vector<Arrival> Forwarder::take(std::chrono::milliseconds wait, std::vector<std::string>& notes)
{
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_for(lock, wait, [this] { return !pending_.empty() || !notes_.empty() || failed_; });
    std::vector<Arrival> taken;
    taken.swap(pending_);
    // Whatever the caller left in notes is swapped in and then cleared, so old notes are neither
    // returned twice nor queued again.
    notes.swap(notes_);
    notes_.clear();
    return taken;
}

std::vector<TargetCount> Forwarder::target_counts()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
}

// The caller holds mutex_. Copying the numbers here lets target_counts() answer without reading
// the relay while the loop is sending.
void Forwarder::count_sent()
{
    for (std::size_t i = 0; i < counts_.size(); ++i)
        counts_[i] = {relay_.targets()[i].sent, relay_.targets()[i].unheard};
}

void Forwarder::send_bridged(const BridgeSend& send)
{
    if (send.what == BridgeSend::What::motion) relay_.bridge(send.packet, send.frame, report_);
    if (send.what == BridgeSend::What::rest) relay_.park(send.frame.stamp, send.copies, report_);
}

void Forwarder::run()
{
    host_os::keep_stop_requests_off_this_thread();
    std::vector<std::uint8_t> buffer(65536);
    const bool bridging = relay_.has_bridges();
    const bool relaying = relay_.has_plain_targets();
    bool loop_noted = false;
    bool tick_sent = false;  // the pass's tick sent the bridge targets something
    // A limit of 0 means no limit. Datagrams that are not telemetry count towards it too, but
    // looped ones do not.
    while (!stopping_ && (take_limit_ == 0 || taken_ < take_limit_)) {
        host_os::Endpoint sender;
        std::string error;
        double waited = -1;
        // After a hold-up the bridge takes what waited without waiting for more.
        const int timeout_ms = bridging && policy_.draining() ? 0 : 20;
        // The short timeout brings the loop round even when nothing arrives, so that stopping_ is
        // noticed and the policy's tick can detect silence.
        const int length = host_os::receive(sock_, buffer.data(), buffer.size(), timeout_ms, &sender, &error, &waited);
        const auto now = Clock::now();
        if (length == host_os::receive_failed) {
            note("cannot receive: " + error);
            failed_ = true;
            arrived_.notify_one();
            return;
        }
        const bool arrived = length != host_os::no_datagram;
        // Capped at the buffer, so a reported length beyond it cannot cause a read past the end.
        const auto size = std::min(static_cast<std::size_t>(arrived ? length : 0), buffer.size());
        const bool telemetry = arrived && rig_wire::datagram_problem(buffer.data(), size).empty();
        // Only a plain relay can send a datagram round a loop of relays.
        const bool looped = relaying && telemetry && loop_guard_.came_back(buffer.data(), size, sender);
        if (looped) {
            if (!loop_noted)
                note("a relayed datagram came back from " + host_os::endpoint_text(sender) +
                     ": a relay sends to this monitor what it got from it, so datagrams that come back are dropped");
            loop_noted = true;
            ++came_back_;
        }
        const bool taken = arrived && !looped;
        taken_ += taken ? 1 : 0;
        if (telemetry && !looped && relaying) relay_.relay(buffer.data(), size, report_);
        if (bridging) {
            if (telemetry && !looped) {
                tarn::TelemetryPacket packet{};
                std::memcpy(&packet, buffer.data(), sizeof packet);
                send_bridged(policy_.arrive(sender, packet, now, waited));
            }
            // The silence is measured on every pass, whatever arrived.
            const BridgeSend due = policy_.tick(now, !arrived);
            send_bridged(due);
            tick_sent = due.what != BridgeSend::What::nothing;
        }
        std::vector<std::string> notes = bridging ? policy_.take_notes() : std::vector<std::string>{};
        // An idle pass takes no lock and wakes nobody.
        if (!taken && !tick_sent && notes.empty()) continue;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            for (std::string& text : notes) notes_.push_back(std::move(text));
            count_sent();
            // When the queue is full the newest datagram is left out and counted as missed; it has
            // already been sent on, so only the monitor's own record lacks it.
            if (taken && pending_.size() >= backlog_limit)
                ++missed_;
            else if (taken)
                pending_.push_back({now, unix_microseconds(), sender,
                                    std::string(reinterpret_cast<const char*>(buffer.data()), size)});
        }
        arrived_.notify_one();
    }
}

}  // namespace rig_tools
