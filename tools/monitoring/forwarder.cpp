#include "forwarder.h"

#include "packet_fields.h"

#include <algorithm>
#include <cstring>

namespace rig_tools {
namespace {

std::uint64_t unix_microseconds()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// FNV-1a: enough to tell a datagram that came back from a new one.
std::uint64_t digest_of(const std::uint8_t* bytes, std::size_t length)
{
    std::uint64_t digest = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < length; ++i) digest = (digest ^ bytes[i]) * 0x100000001b3ull;
    return digest;
}

}  // namespace

Forwarder::Forwarder(host_os::Socket sock, Relay& relay, std::FILE* report)
    : sock_(sock), relay_(relay), report_(report), thread_([this] { run(); })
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
    relay_.park(latest_time_, report_);
}

void Forwarder::note(std::string text)
{
    const std::lock_guard<std::mutex> lock(mutex_);
    notes_.push_back(std::move(text));
}

bool Forwarder::is_echo(std::uint64_t digest, Clock::time_point now) const
{
    return std::any_of(relayed_.begin(), relayed_.end(), [&](const Relayed& relayed) {
        return relayed.digest == digest && now - relayed.at <= echo_window && relayed.times >= 2;
    });
}

void Forwarder::remember_relayed(std::uint64_t digest, Clock::time_point now)
{
    for (Relayed& relayed : relayed_)
        if (relayed.digest == digest && now - relayed.at <= echo_window) {
            relayed.at = now;
            ++relayed.times;
            return;
        }
    relayed_[next_relayed_] = {digest, now, 1};
    next_relayed_ = (next_relayed_ + 1) % relayed_.size();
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

void Forwarder::run()
{
    std::vector<std::uint8_t> buffer(65536);
    const bool bridging = relay_.has_bridges();
    const bool relaying = relay_.has_plain_targets();
    bool echo_noted = false;
    bool streaming = false;  // valid datagrams arrive, and the bridge passes them on
    bool parked = false;     // the bridge targets were parked for a silence
    Clock::time_point last_valid{};
    while (!stopping_) {
        host_os::Endpoint sender;
        std::string error;
        const int length = host_os::receive(sock_, buffer.data(), buffer.size(), 20, &sender, &error);
        const auto now = Clock::now();
        if (length == host_os::receive_failed) {
            note("cannot receive: " + error);
            failed_ = true;
            arrived_.notify_one();
            return;
        }
        if (length == host_os::no_datagram) {
            if (bridging && streaming && now - last_valid >= silence) {
                relay_.park(latest_time_ + std::chrono::duration<double>(now - last_valid).count(), report_);
                streaming = false;
                parked = true;
                note(
                    "no telemetry for 0.5 s: the rig software was told that the game is not driving, so the rig "
                    "parks");
            }
            continue;
        }
        const auto size = std::min(static_cast<std::size_t>(length), buffer.size());
        const bool telemetry = rig_host::datagram_problem(buffer.data(), static_cast<std::size_t>(length)).empty();
        if (relaying) {
            // Telemetry is never sent twice (each datagram has its own
            // number), so the same one again and again is a loop; other
            // bytes may repeat and are relayed as they come.
            const std::uint64_t digest = telemetry ? digest_of(buffer.data(), size) : 0;
            if (telemetry && is_echo(digest, now)) {
                if (!echo_noted)
                    note(
                        "a relayed datagram came back within 5 ms: a --forward target sends to this monitor, so "
                        "datagrams that come back are dropped");
                echo_noted = true;
                continue;
            }
            relay_.relay(buffer.data(), size, report_);
            if (telemetry) remember_relayed(digest, now);
        }
        if (telemetry) {
            tarn::TelemetryPacket packet{};
            std::memcpy(&packet, buffer.data(), sizeof packet);
            relay_.bridge(packet, report_);
            latest_time_ = packet.time;
            last_valid = now;
            if (parked) note("telemetry is back: the rig software receives it again");
            parked = false;
            streaming = true;
        }
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            pending_.push_back(
                {now, unix_microseconds(), sender, std::string(reinterpret_cast<const char*>(buffer.data()), size)});
        }
        arrived_.notify_one();
    }
}

}  // namespace rig_tools
