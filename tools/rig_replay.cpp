// rig-replay: sends the datagrams of a recording (a rig-monitor --pcap
// capture, or a --csv recording rebuilt byte for byte) to rig software
// again, at their recorded timing, so it can be tuned and a problem
// reproduced without the game.
#include "command_line.h"
#include "console_output.h"
#include "held_up.h"
#include "os/os.h"
#include "recordings/recording_readers.h"
#include "recordings/replay_pacing.h"
#include "relay/relay.h"
#include "wire/packet_fields.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using rig_tools::Clock;

constexpr int rest_copies = 3;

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

Clock::duration after(double seconds, double speed)
{
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds / speed));
}

// A valid datagram moved on by `sequences` and `seconds`, so that a pass of
// --loop continues the one before instead of repeating it.
std::string continued(const std::string& bytes, std::uint32_t sequences, double seconds)
{
    tarn::TelemetryPacket packet{};
    std::memcpy(&packet, bytes.data(), sizeof packet);
    packet.sequence += sequences;
    packet.time += seconds;
    return std::string(reinterpret_cast<const char*>(&packet), sizeof packet);
}

bool is_telemetry(const std::string& bytes)
{
    return rig_wire::datagram_problem(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()).empty();
}

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// A recording read from its start on each pass, never held whole: a capture
// of any size is replayed in bounded memory, its first datagram out at once.
struct Recording {
    std::string path;
    bool csv = false;
    bool every_payload = false;

    // Hands `take` each datagram in turn; what was left out goes to `capture`
    // and `cut_line`. False with the reason in `error`.
    bool read(const rig_tools::TakeDatagram& take, rig_tools::PcapReport& capture, int& cut_line,
              std::string& error) const
    {
        std::ifstream in(path, std::ios::binary);
        capture = {};
        capture.every_payload = every_payload;
        cut_line = 0;
        return csv ? rig_tools::read_csv_recording(in, take, error, cut_line)
                   : rig_tools::read_pcap(in, take, capture, error);
    }
};

// What was left out of the recording, and why, one note a reason.
std::vector<std::string> left_out(const rig_tools::PcapReport& capture, int cut_line)
{
    std::vector<std::string> notes;
    for (const auto& [reason, count] : capture.skipped)
        notes.push_back("left out " + std::to_string(count) + " records: " + reason);
    if (capture.cut_at_end) notes.emplace_back("the capture ends within a record, which was left out");
    if (cut_line > 0)
        notes.push_back("line " + std::to_string(cut_line) +
                        " is cut short (the recording ends within it) and was left out");
    return notes;
}

void print_left_out(rig_tools::ConsoleOutput& out, const rig_tools::PcapReport& capture, int cut_line)
{
    for (const std::string& note : left_out(capture, cut_line)) out.print("rig-replay: %s\n", note.c_str());
}

void print_pacing(rig_tools::ConsoleOutput& out, const rig_tools::PacingReport& pacing, bool csv)
{
    if (pacing.went_back > 0)
        out.print(
            "rig-replay: %llu time stamps lie behind the ones before them (up to %g s): those datagrams went "
            "out at once, and the pace followed the stamps after them\n",
            static_cast<unsigned long long>(pacing.went_back), rig_tools::longest_jump);
    if (pacing.jumped > 0)
        out.print(
            "rig-replay: %llu time stamps jump by more than %g s where the datagrams' own clocks do not: "
            "those datagrams were paced by their sender's clock, or a frame apart\n",
            static_cast<unsigned long long>(pacing.jumped), rig_tools::longest_jump);
    if (pacing.still > 0)
        out.print(
            "rig-replay: %llu datagrams carry the same time as the one before: they went a frame apart, "
            "or as many as their sequence numbers moved\n",
            static_cast<unsigned long long>(pacing.still));
    if (pacing.own_not_followed > 0)
        out.print(
            "rig-replay: %llu datagrams' own times lie behind the ones before them or jump by more than %g s: "
            "those stamps were not followed, and each went a frame after the one before\n",
            static_cast<unsigned long long>(pacing.own_not_followed), rig_tools::longest_jump);
    if (pacing.unstamped > 0 && !csv)
        out.print("rig-replay: %llu records have no time stamp: paced by their sender's clock, or a frame apart\n",
                  static_cast<unsigned long long>(pacing.unstamped));
}

int run(int argc, char** argv)
{
    Recording recording;
    std::string destination;
    double speed = 1.0;
    bool loop = false;
    CLI::App app(
        "Sends the datagrams of a recording to rig software again, byte for byte, at their recorded timing: "
        "a --pcap capture of rig-monitor (or any capture of them), or a --csv recording. Stops at the end, "
        "or at Ctrl-C, with a datagram that tells the rig software the game is not in play.",
        "rig-replay");
    rig_tools::prepare(app);
    app.add_option("RECORDING", recording.path, "the recording: a capture (pcap or pcapng) or a rig-monitor FILE.csv")
        ->required()
        ->check(rig_tools::readable_file)
        ->type_name("FILE");
    app.add_option("DESTINATION", destination, "where rig software listens: HOST:PORT")
        ->required()
        ->type_name("HOST:PORT");
    app.add_option("--speed", speed, "how many times faster than recorded (0.5: half as fast; at least 0.001)")
        ->check(rig_tools::replay_speed)
        ->type_name("FACTOR");
    app.add_flag("--loop", loop,
                 "start again after the last datagram, until Ctrl-C; each pass continues the sequence numbers "
                 "and time stamps of the one before");
    app.add_flag("--all", recording.every_payload,
                 "send every UDP payload of a capture, not only the telemetry datagrams in it");
    rig_tools::parse(app, argc, argv);

    rig_tools::RelayTarget target;
    std::string error;
    if (!rig_tools::parse_relay_target(destination, target, error)) rig_tools::refuse(app, "DESTINATION", error);
    recording.csv = ends_with(recording.path, ".csv") || ends_with(recording.path, ".CSV");
    // Before anything is sent, a capture is read up to its first datagram; a
    // CSV recording, text that a person may have edited, is checked whole.
    rig_tools::PcapReport capture;
    int cut_line = 0;
    bool any = false;
    const bool readable = recording.read(
        [&](rig_tools::RecordedDatagram&&) {
            any = true;
            return recording.csv;
        },
        capture, cut_line, error);
    if (!readable) rig_tools::refuse(app, "RECORDING", recording.path + " " + error);
    if (!any) {
        std::string why;
        for (const std::string& note : left_out(capture, cut_line)) why += (why.empty() ? ": " : "; ") + note;
        rig_tools::refuse(app, "RECORDING", recording.path + " holds no datagrams to send" + why);
    }

    host_os::SocketError socket_error;
    const host_os::UdpSocket sock = host_os::open_udp_sender(&socket_error);
    if (!sock) {
        std::fprintf(stderr, "rig-replay: cannot open a socket: %s\n", socket_error.reason.c_str());
        return 1;
    }
    host_os::watch_stop_requests();
    // Lines never hold up the replay's pace: a console nobody reads only
    // misses them.
    rig_tools::ConsoleOutput out(host_os::standard_output), errors(host_os::standard_error);
    out.print("rig-replay: sending the datagrams of %s to %s at %g times their speed%s\n", recording.path.c_str(),
              host_os::endpoint_text(target.endpoint).c_str(), speed, loop ? ", over and over" : "");

    std::uint64_t sent = 0, failed = 0;
    std::string first_failure;
    const auto send = [&](const std::string& bytes) {
        std::string reason;
        if (host_os::send_to(sock.get(), target.endpoint, bytes.data(), bytes.size(), reason)) {
            ++sent;
        } else if (failed++ == 0) {
            first_failure = reason;
        }
    };
    // Every datagram is due at its time from the start of its pass, so no
    // rounding or early stamp adds up to a drift.
    const auto start = Clock::now();
    auto pass_start = start;
    rig_tools::PacingReport pacing;
    tarn::TelemetryPacket first_valid{}, last_valid{};
    // What a pass of --loop moves the next one on by: from the first valid
    // datagram to a frame after the last.
    std::uint32_t sequences = 0;
    double seconds = 0;
    bool read_failed = false;
    for (int pass = 0; pass == 0 || (loop && !host_os::stop_requested()); ++pass) {
        rig_tools::ReplayPacing pass_pacing;
        rig_tools::PacedSchedule schedule(pass_start);
        double last_due = 0;
        rig_tools::PcapReport pass_capture;
        int pass_cut_line = 0;
        const bool read = recording.read(
            [&](rig_tools::RecordedDatagram&& datagram) {
                last_due = pass_pacing.next(datagram);
                wait_until(schedule.due(after(last_due, speed)));
                if (host_os::stop_requested()) return false;
                schedule.sent(after(last_due, speed), Clock::now());
                const bool valid = is_telemetry(datagram.bytes);
                const std::string bytes =
                    valid && pass > 0 ? continued(datagram.bytes, sequences, seconds) : std::move(datagram.bytes);
                send(bytes);
                if (valid) {
                    if (pass == 0 && last_valid.magic != tarn::packet_magic)
                        std::memcpy(&first_valid, bytes.data(), sizeof first_valid);
                    std::memcpy(&last_valid, bytes.data(), sizeof last_valid);
                }
                return true;
            },
            pass_capture, pass_cut_line, error);
        if (pass == 0) {
            capture = pass_capture;
            cut_line = pass_cut_line;
            pacing = pass_pacing.report();
        }
        if (!read) {
            read_failed = true;
            break;
        }
        // A new pass follows the last datagram of the one before a frame later.
        pass_start = schedule.due(after(last_due + rig_tools::replay_frame, speed));
        if (last_valid.magic == tarn::packet_magic) {
            sequences = last_valid.sequence + 1 - first_valid.sequence;
            seconds = last_valid.time + 1.0 / 60.0 - first_valid.time;
        }
    }
    // Whatever the recording ended on, the rig software is left at rest.
    const bool rest = last_valid.magic == tarn::packet_magic;
    const std::uint64_t replayed = sent;
    if (rest) {
        // Several times, a frame apart, so that one lost datagram leaves no rig tilted.
        tarn::TelemetryPacket before = last_valid;
        for (int copy = 0; copy < rest_copies; ++copy) {
            const std::string bytes = rest_after(before);
            std::memcpy(&before, bytes.data(), sizeof before);
            if (copy > 0) std::this_thread::sleep_for(std::chrono::microseconds(16667));
            send(bytes);
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    print_left_out(out, capture, cut_line);
    print_pacing(out, pacing, recording.csv);
    out.print("rig-replay: sent %llu datagrams in %.2f s%s\n", static_cast<unsigned long long>(replayed), elapsed,
              rest ? ", then 3 that tell the rig software the game is not in play" : "");
    if (read_failed) {
        errors.print("rig-replay: %s %s\n", recording.path.c_str(), error.c_str());
        return 1;
    }
    if (failed > 0) {
        errors.print("rig-replay: %llu datagrams could not be sent: %s\n", static_cast<unsigned long long>(failed),
                     first_failure.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return rig_tools::run_guarded("rig-replay", run, argc, argv);
}
