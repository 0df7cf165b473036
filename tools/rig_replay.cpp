// rig-replay: sends the datagrams of a recording (a rig-monitor --pcap
// capture, or a --csv recording rebuilt byte for byte) to rig software
// again, at their recorded timing, so it can be tuned and a problem
// reproduced without the game.
#include "command_line.h"
#include "os.h"
#include "packet_fields.h"
#include "recording.h"
#include "relay.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The datagram the library sends for a frame out of play, following
// `last`: the next sequence number, a frame later, nothing moving.
std::string rest_after(const tarn::TelemetryPacket& last)
{
    tarn::TelemetryPacket rest = last;
    rest.flags = tarn::flags_inactive;
    rest.sequence = last.sequence + 1;
    rest.time = last.time + 1.0 / 60.0;
    rest.speed = rest.throttle = rest.brake = rest.bank = 0.0f;
    rest.body_accel[0] = rest.body_accel[1] = rest.body_accel[2] = 0.0f;
    rest.yaw_rate = rest.pitch = rest.roll = rest.impact = 0.0f;
    for (int i = 0; i < 4; ++i) {
        rest.corner_heave[i] = 0.0f;
        rest.corner_scale[i] = 1.0f;
    }
    return std::string(reinterpret_cast<const char*>(&rest), sizeof rest);
}

// Waits until `when`, or less when a stop is requested.
void wait_until(Clock::time_point when)
{
    while (!host_os::stop_requested() && Clock::now() < when)
        std::this_thread::sleep_until(std::min(when, Clock::now() + std::chrono::milliseconds(50)));
}

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

int run(int argc, char** argv)
{
    std::string recording;
    std::string destination;
    double speed = 1.0;
    bool loop = false;
    CLI::App app(
        "Sends the datagrams of a recording to rig software again, byte for byte, at their recorded timing: "
        "a --pcap capture of rig-monitor (or any capture of them), or a --csv recording. Stops at the end, "
        "or at Ctrl-C, with a datagram that tells the rig software the game is not in play.",
        "rig-replay");
    rig_tools::prepare(app);
    app.add_option("RECORDING", recording, "the recording: FILE.pcap or FILE.csv")
        ->required()
        ->check(rig_tools::readable_file)
        ->type_name("FILE");
    app.add_option("DESTINATION", destination, "where rig software listens: HOST:PORT")
        ->required()
        ->type_name("HOST:PORT");
    app.add_option("--speed", speed, "how many times faster than recorded (0.5: half as fast)")
        ->check(rig_tools::positive_factor)
        ->type_name("FACTOR");
    app.add_flag("--loop", loop, "start again from the beginning after the last datagram, until Ctrl-C");
    rig_tools::parse(app, argc, argv);

    rig_tools::RelayTarget target;
    std::string error;
    if (!rig_tools::parse_relay_target(destination, target, error)) rig_tools::refuse(app, "DESTINATION", error);
    std::vector<rig_tools::RecordedDatagram> datagrams;
    const bool read = ends_with(recording, ".csv") ? rig_tools::read_csv_recording(recording, datagrams, error)
                                                   : rig_tools::read_pcap(recording, datagrams, error);
    if (!read) rig_tools::refuse(app, "RECORDING", recording + " " + error);
    if (datagrams.empty()) rig_tools::refuse(app, "RECORDING", recording + " holds no datagrams");

    host_os::SocketError socket_error;
    const host_os::Socket sock = host_os::open_udp_sender(&socket_error);
    if (sock == host_os::no_socket) {
        std::fprintf(stderr, "rig-replay: cannot open a socket: %s\n", socket_error.reason.c_str());
        return 1;
    }
    host_os::watch_stop_requests();
    std::printf("rig-replay: sending %zu datagrams from %s to %s at %g times their speed%s\n", datagrams.size(),
                recording.c_str(), host_os::endpoint_text(target.endpoint).c_str(), speed,
                loop ? ", over and over" : "");
    std::fflush(stdout);

    std::uint64_t sent = 0, failed = 0;
    std::string first_failure;
    tarn::TelemetryPacket last_valid{};
    const auto send = [&](const std::string& bytes) {
        std::string reason;
        if (host_os::send_to(sock, target.endpoint, bytes.data(), bytes.size(), reason)) {
            ++sent;
        } else if (failed++ == 0) {
            first_failure = reason;
        }
    };
    const auto start = Clock::now();
    do {
        const auto pass_start = Clock::now();
        for (const rig_tools::RecordedDatagram& datagram : datagrams) {
            if (host_os::stop_requested()) break;
            // A time stamp that goes back (a restarted sender) sends at once.
            const double offset = (datagram.seconds - datagrams.front().seconds) / speed;
            if (offset > 0)
                wait_until(pass_start +
                           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(offset)));
            if (host_os::stop_requested()) break;
            send(datagram.bytes);
            if (rig_host::datagram_problem(reinterpret_cast<const std::uint8_t*>(datagram.bytes.data()),
                                           datagram.bytes.size())
                    .empty())
                std::memcpy(&last_valid, datagram.bytes.data(), sizeof last_valid);
        }
    } while (loop && !host_os::stop_requested());
    // Whatever the recording ended on, the rig software is left at rest.
    const bool rest = last_valid.magic == tarn::packet_magic;
    const std::uint64_t replayed = sent;
    if (rest) send(rest_after(last_valid));
    host_os::close_udp(sock);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("rig-replay: sent %llu datagrams in %.2f s%s\n", static_cast<unsigned long long>(replayed), elapsed,
                rest ? ", then one that tells the rig software the game is not in play" : "");
    if (failed > 0) {
        std::fprintf(stderr, "rig-replay: %llu datagrams could not be sent: %s\n",
                     static_cast<unsigned long long>(failed), first_failure.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return rig_tools::run_guarded("rig-replay", run, argc, argv);
}
