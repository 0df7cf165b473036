// rig-demo: loads the motion rig library the way a game's host does,
// configures it, and flies a scripted session (or a recorded one) through
// its entry points at 60 frames per second.
#include "flight.h"
#include "os.h"
#include "rig_host.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

struct Options {
    std::string library = rig_host::RigHost::default_library_path();
    std::string host = "127.0.0.1";
    std::int32_t port = 20790;
    std::int32_t shake = 50;
    bool fast = false;
    std::string replay;
    std::string write_flight;
};

[[noreturn]] void usage(const std::string& problem)
{
    std::fprintf(stderr,
                 "rig-demo: %s\n"
                 "usage: rig-demo [--library PATH] [--host ADDRESS] [--port PORT] [--shake PERCENT] [--fast]\n"
                 "                [--replay FILE.csv] [--write-flight FILE.csv]\n",
                 problem.c_str());
    std::exit(2);
}

Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--library") {
            options.library = value();
        } else if (arg == "--host") {
            options.host = value();
        } else if (arg == "--port") {
            options.port = std::atoi(value().c_str());
        } else if (arg == "--shake") {
            options.shake = std::atoi(value().c_str());
        } else if (arg == "--fast") {
            options.fast = true;
        } else if (arg == "--replay") {
            options.replay = value();
        } else if (arg == "--write-flight") {
            options.write_flight = value();
        } else {
            usage("unknown option " + arg);
        }
    }
    return options;
}

rig_host::Flight load_flight(const Options& options)
{
    if (options.replay.empty()) return rig_host::scripted_flight();
    std::ifstream in(options.replay);
    if (!in) usage("cannot read " + options.replay);
    rig_host::Flight flight;
    std::string error;
    if (!rig_host::read_flight_csv(in, flight.frames, error)) usage(options.replay + ": " + error);
    flight.segments.push_back({"replay of " + options.replay, 0, static_cast<int>(flight.frames.size())});
    return flight;
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);
    const rig_host::Flight flight = load_flight(options);
    if (!options.write_flight.empty()) {
        std::ofstream out(options.write_flight, std::ios::trunc);
        rig_host::write_flight_csv(out, flight.frames);
        std::printf("rig-demo: wrote %zu frames to %s\n", flight.frames.size(), options.write_flight.c_str());
        return out ? 0 : 1;
    }

    try {
        rig_host::RigHost rig(options.library);
        rig.configure(true, options.host, options.port, options.shake);

        const bool terminal = host_os::stdout_is_terminal();
        const auto start = std::chrono::steady_clock::now();
        std::size_t segment = 0;
        for (std::size_t frame = 0; frame < flight.frames.size(); ++frame) {
            rig.update(flight.frames[frame]);
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const bool new_segment =
                segment < flight.segments.size() && static_cast<int>(frame) == flight.segments[segment].first_frame;
            if (new_segment) {
                if (!terminal) std::printf("%7.2f s  %s\n", elapsed, flight.segments[segment].name.c_str());
                ++segment;
            }
            if (terminal && (frame % 6 == 0 || new_segment)) {
                std::printf("\r%7.2f s  frame %5zu of %zu  %-24s", elapsed, frame + 1, flight.frames.size(),
                            flight.segments[segment - 1].name.c_str());
            }
            std::fflush(stdout);
            // Fast still leaves a receiver on this machine time to keep up.
            const long long frame_us = options.fast ? 100 : 16667;
            std::this_thread::sleep_until(start +
                                          std::chrono::microseconds(frame_us * (static_cast<long long>(frame) + 1)));
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%srig-demo: flew %zu frames in %zu segments in %.2f s to %s:%d\n", terminal ? "\n" : "",
                    flight.frames.size(), flight.segments.size(), elapsed, options.host.c_str(), options.port);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "rig-demo: %s\n", error.what());
        return 1;
    }
}
