#include "forwarder.h"

#include "packet_fields.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>

namespace rig_tools {
namespace {

std::uint64_t unix_microseconds()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

Forwarder::Forwarder(host_os::Socket sock, Relay& relay, BridgePolicy policy, ConsoleOutput& report,
                     std::uint64_t take_limit, const std::atomic<bool>* owner_parked)
    : sock_(sock),
      relay_(relay),
      policy_(std::move(policy)),
      report_(report),
      take_limit_(take_limit),
      bridging_(relay.has_bridges()),
      relaying_(relay.has_plain_targets()),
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
    if (!thread_.joinable()) return;
    stopping_ = true;
    thread_.join();
    // The newest of a backlog still held goes on: nothing waits any more.
    if (relaying_) release_held(true, Clock::now());
    if (bridging_) send_bridged(policy_.stop(Clock::now()));
    const std::lock_guard<std::mutex> lock(mutex_);
    if (bridging_)
        for (std::string& text : policy_.take_notes()) notes_.push_back(std::move(text));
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
    notes.swap(notes_);
    notes_.clear();
    return taken;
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

void Forwarder::send_bridged(const BridgeSend& send)
{
    if (send.what == BridgeSend::What::motion) relay_.bridge(send.packet, send.frame, report_);
    if (send.what == BridgeSend::What::rest) relay_.park(send.frame.stamp, send.copies, report_);
}

bool Forwarder::follow_owner(Clock::time_point now)
{
    if (owner_parked_ == nullptr || owner_parked_->load() == parked_by_owner_) return false;
    parked_by_owner_ = !parked_by_owner_;
    const BridgeSend due = policy_.hold_parked(parked_by_owner_, now);
    send_bridged(due);
    return due.what != BridgeSend::What::nothing;
}

bool Forwarder::tick(Clock::time_point now, bool nothing_arrived)
{
    const BridgeSend due = policy_.tick(now, nothing_arrived);
    send_bridged(due);
    return due.what != BridgeSend::What::nothing;
}

void Forwarder::relay_fresh(const tarn::TelemetryPacket& packet, double waited_seconds, Clock::time_point now)
{
    if (relay_freshness_.arrive(packet, waited_seconds, now) == RelayFreshness::Verdict::relay)
        relay_.relay(reinterpret_cast<const std::uint8_t*>(&packet), sizeof packet, report_);
}

void Forwarder::release_held(bool nothing_waiting, Clock::time_point now)
{
    if (const std::optional<tarn::TelemetryPacket> held = relay_freshness_.release(nothing_waiting, now))
        relay_.relay(reinterpret_cast<const std::uint8_t*>(&*held), sizeof *held, report_);
    const std::uint64_t old = relay_freshness_.left_out();
    if (old > 0 && old_not_relayed_ == 0)
        note("telemetry older than " + seconds_text(Freshness::limit) +
             " was left out of the relay (the monitor or the network was held up); it is still recorded");
    old_not_relayed_ = old;
}

bool Forwarder::forward(const std::uint8_t* bytes, std::size_t size, const host_os::Datagram& datagram,
                        Clock::time_point now)
{
    const bool telemetry = rig_wire::datagram_problem(bytes, size).empty();
    // Only a plain relay can send a datagram round a loop of relays.
    const bool looped = relaying_ && telemetry && loop_guard_.came_back(bytes, size, datagram.sender);
    if (looped) {
        if (came_back_ == 0)
            note("a relayed datagram came back from " + host_os::endpoint_text(datagram.sender) +
                 ": a relay sends to this monitor what it got from it, so datagrams that come back are dropped");
        ++came_back_;
    }
    if (!telemetry || looped) return !looped;
    tarn::TelemetryPacket packet{};
    std::memcpy(&packet, bytes, sizeof packet);
    if (relaying_) relay_fresh(packet, datagram.waited_seconds, now);
    if (bridging_) send_bridged(policy_.arrive(datagram.sender, packet, now, datagram.waited_seconds));
    return true;
}

void Forwarder::hand_over(std::vector<Arrival>& batch, std::vector<std::string>& notes)
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (std::string& text : notes) notes_.push_back(std::move(text));
        count_sent();
        for (Arrival& arrival : batch) {
            if (pending_.size() >= backlog_limit)
                ++missed_;
            else
                pending_.push_back(std::move(arrival));
        }
    }
    batch.clear();
    arrived_.notify_one();
}

void Forwarder::run()
{
    host_os::keep_stop_requests_off_this_thread();
    // Datagrams are taken in batches: under a flood, one system call and one
    // hand-over to the monitor serve many.
    constexpr std::size_t capacity = 65536;
    std::vector<std::uint8_t> buffers(host_os::most_in_a_batch * capacity);
    std::array<host_os::Datagram, host_os::most_in_a_batch> datagrams{};
    std::vector<Arrival> batch;
    const auto took_all = [this] { return take_limit_ != 0 && taken_ >= take_limit_; };
    bool stop_seen = false;
    std::size_t taken_since_stop = 0;
    while (!took_all()) {
        stop_seen = stop_seen || stopping_;
        std::string error;
        // After a hold-up the bridge takes what waited without waiting for
        // more; so does a stop, for what arrived before it.
        const bool draining = (bridging_ && policy_.draining()) || (relaying_ && relay_freshness_.draining());
        const int timeout_ms = draining || stop_seen ? 0 : 20;
        const int received = host_os::receive_batch(sock_, buffers.data(), capacity, datagrams.data(),
                                                    host_os::most_in_a_batch, timeout_ms, &error);
        const auto now = Clock::now();
        if (received == host_os::receive_failed) {
            note("cannot receive: " + error);
            failed_ = true;
            arrived_.notify_one();
            return;
        }
        const std::uint64_t unix_now = received > 0 ? unix_microseconds() : 0;
        if (relaying_) relay_freshness_.passed(now);
        // The silence is measured on every pass, whatever arrived.
        bool tick_sent = received == 0 && bridging_ && (follow_owner(now) || tick(now, true));
        for (int i = 0; i < received && !took_all(); ++i) {
            if (bridging_) tick_sent = follow_owner(now) || tick_sent;
            const std::uint8_t* bytes = buffers.data() + static_cast<std::size_t>(i) * capacity;
            const auto size = std::min(static_cast<std::size_t>(datagrams[i].length), capacity);
            const bool taken = forward(bytes, size, datagrams[i], now);
            if (bridging_) tick_sent = tick(now, false) || tick_sent;
            if (!taken) continue;
            ++taken_;
            batch.push_back(
                {now, unix_now, datagrams[i].sender, std::string(reinterpret_cast<const char*>(bytes), size)});
        }
        if (relaying_) release_held(received == 0, now);
        std::vector<std::string> notes = bridging_ ? policy_.take_notes() : std::vector<std::string>{};
        if (!batch.empty() || tick_sent || !notes.empty()) hand_over(batch, notes);
        // Datagrams that keep coming never hold up a stop for long.
        taken_since_stop += stop_seen ? static_cast<std::size_t>(received) : 0;
        if (stop_seen && (received == 0 || taken_since_stop >= stop_drain_limit)) break;
    }
}

}  // namespace rig_tools
