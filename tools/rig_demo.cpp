// rig-demo: loads the motion rig library the way a game's host does,
// configures it, and flies a scripted session (or a recorded one) through
// its entry points at 60 frames per second.
#include "command_line.h"
#include "console_output.h"
#include "held_up.h"
#include "host/flight.h"
#include "host/rig_host.h"
#include "os/os.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// How many inactive frames end a flight.
constexpr int rest_copies = 3;

struct Options {
    std::string library = rig_host::RigHost::default_library_path();
    std::string host = "127.0.0.1";
    std::uint16_t port = 20790;
    std::int32_t shake = 50;
    bool fast = false;
    bool pattern = false;
    std::string replay;
    std::string write_flight;
};

rig_host::Flight load_flight(const CLI::App& app, const Options& options)
{
    if (options.pattern) return rig_host::check_pattern();
    if (options.replay.empty()) return rig_host::scripted_flight();
    std::ifstream in(options.replay);
    rig_host::Flight flight;
    std::string error;
    if (!in || !rig_host::read_flight_csv(in, flight.frames, error))
        rig_tools::refuse(app, "--replay", options.replay + ": " + (error.empty() ? "cannot be read" : error));
    if (flight.frames.empty()) rig_tools::refuse(app, "--replay", options.replay + ": holds no frames");
    flight.segments.push_back({"replay of " + options.replay, 0, static_cast<int>(flight.frames.size())});
    return flight;
}

int write_flight(const Options& options, const rig_host::Flight& flight)
{
    std::ofstream out(options.write_flight, std::ios::trunc);
    if (out) rig_host::write_flight_csv(out, flight.frames);
    if (out) out.close();
    if (!out) {
        std::fprintf(stderr, "rig-demo: cannot write %s: %s\n", options.write_flight.c_str(), std::strerror(errno));
        return 1;
    }
    std::printf("rig-demo: wrote %zu frames to %s\n", flight.frames.size(), options.write_flight.c_str());
    return 0;
}

// Flies every frame at its pace, until the end or a stop request (Ctrl-C,
// a closed console, a termination signal), then brings the rig to rest.
// The destination is already a dotted address.
void fly(const Options& options, const rig_host::Flight& flight, const std::string& destination,
         rig_tools::ConsoleOutput& out)
{
    rig_host::RigHost rig(options.library);
    rig.configure(true, destination, options.port, options.shake);
    host_os::watch_stop_requests();

    const bool terminal = host_os::stdout_is_terminal();
    // Fast still leaves a receiver on this machine time to keep up.
    const auto frame_time = std::chrono::microseconds(options.fast ? 100 : 16667);
    const auto start = std::chrono::steady_clock::now();
    rig_tools::PacedSchedule schedule(start);
    const auto seconds_since = [](std::chrono::steady_clock::time_point from) {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    };
    std::vector<rig_host::FrameRecord> flown;
    std::size_t segment = 0;
    // A line written over the progress line is as long at least, so that
    // none of the progress line's words are left behind it.
    int progress_length = 0;
    for (std::size_t frame = 0; frame < flight.frames.size() && !host_os::stop_requested(); ++frame) {
        rig.update(flight.frames[frame]);
        flown.push_back(flight.frames[frame]);
        const double elapsed = seconds_since(start);
        const bool new_segment =
            segment < flight.segments.size() && static_cast<int>(frame) == flight.segments[segment].first_frame;
        if (new_segment) {
            const char* name = flight.segments[segment].name.c_str();
            const int length = std::snprintf(nullptr, 0, "%7.2f s  %s", elapsed, name);
            out.print("%s%7.2f s  %s%*s\n", terminal ? "\r" : "", elapsed, name,
                      terminal ? std::max(0, progress_length - length) : 0, "");
            ++segment;
        }
        if (terminal && (frame % 6 == 0 || new_segment)) {
            const char* name = flight.segments[segment - 1].name.c_str();
            const int length = std::snprintf(nullptr, 0, "%7.2f s  frame %5zu of %zu  %s", elapsed, frame + 1,
                                             flight.frames.size(), name);
            out.print("\r%7.2f s  frame %5zu of %zu  %s%*s", elapsed, frame + 1, flight.frames.size(), name,
                      std::max(0, progress_length - length), "");
            progress_length = length;
        }
        // Held up (Ctrl-Z, a stalled machine), the flight goes on at its pace.
        const auto offset = frame_time * static_cast<long long>(frame);
        schedule.sent(offset, std::chrono::steady_clock::now());
        std::this_thread::sleep_until(schedule.due(offset + frame_time));
    }
    const std::size_t session_frames = flown.size();
    const bool stopped = host_os::stop_requested();

    // No vibration on the way down, so the corners only follow the easing cues.
    rig.configure(true, destination, options.port, 0);
    std::vector<rig_host::FrameRecord> easing = rig_host::ease_to_rest(flown);
    // The last, inactive, frame several times, so that one lost datagram leaves no rig tilted.
    easing.insert(easing.end(), rest_copies - 1, easing.back());
    const auto easing_start = std::chrono::steady_clock::now();
    for (std::size_t frame = 0; frame < easing.size(); ++frame) {
        rig.update(easing[frame]);
        std::this_thread::sleep_until(easing_start + frame_time * (frame + 1));
    }
    out.print("%srig-demo: %s; %zu frames brought the rig to rest, the last %d inactive\n", terminal ? "\n" : "",
              stopped ? "stopped" : "the session is over", easing.size(), rest_copies);
    out.print("rig-demo: flew %zu frames in %zu segments in %.2f s to %s:%u\n", session_frames + easing.size(), segment,
              seconds_since(start), destination.c_str(), options.port);
    host_os::stop_completed();
}

int run(int argc, char** argv)
{
    Options options;
    CLI::App app(
        "Loads the motion rig library as a game's host does and flies a scripted session of about 19 "
        "seconds through it (or a recorded one), sending telemetry to rig software.",
        "rig-demo");
    rig_tools::prepare(app);
    app.add_option("--library", options.library, "the library to load")
        ->check(rig_tools::readable_file)
        ->type_name("FILE");
    app.add_option("--host", options.host, "where rig software listens: an IPv4 address or a host name")
        ->type_name("HOST");
    app.add_option("--port", options.port, "UDP port rig software listens on")
        ->check(rig_tools::port_number)
        ->type_name("PORT");
    app.add_option("--shake", options.shake, "boost shake strength in percent")
        ->check(rig_tools::percent)
        ->type_name("PERCENT");
    app.add_flag("--fast", options.fast, "fly at 10000 frames per second instead of 60");
    auto* pattern = app.add_flag("--pattern", options.pattern,
                                 "fly the rig check instead, one gentle movement at a time in 13 steps: sway left, "
                                 "sway right, surge forward, surge back, heave up, heave down, roll right, roll left, "
                                 "pitch up, pitch down, yaw right, yaw left, a hit; to map corners to actuators and "
                                 "axes (docs/rig-setup.md says what each step does)");
    app.add_option("--replay", options.replay,
                   "fly the frame records of a CSV file (as --write-flight writes) instead of the script")
        ->check(rig_tools::readable_file)
        ->type_name("FILE")
        ->excludes(pattern);
    app.add_option("--write-flight", options.write_flight,
                   "write the scripted session's frame records as CSV and fly nothing")
        ->check(rig_tools::writable_file)
        ->type_name("FILE");
    rig_tools::parse(app, argc, argv);

    const rig_host::Flight flight = load_flight(app, options);
    if (!options.write_flight.empty()) return write_flight(options, flight);

    // The library takes only dotted IPv4 addresses: names are looked up here.
    std::uint32_t address = 0;
    std::string reason;
    if (!host_os::resolve_ipv4(options.host, address, reason))
        rig_tools::refuse(app, "--host",
                          rig_tools::quoted(options.host) + " does not resolve to an IPv4 address (" + reason + ")");
    // Progress never holds up the flight's pace: a console nobody reads
    // (a selection in it, Ctrl-S) only misses lines.
    rig_tools::ConsoleOutput out(host_os::standard_output);
    try {
        fly(options, flight, host_os::address_text(address), out);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "rig-demo: %s\n", error.what());
        return 1;
    }
    out.finish(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
    return out.failed() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return rig_tools::run_guarded("rig-demo", run, argc, argv);
}
