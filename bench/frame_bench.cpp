// What an update costs the game's frame: the motion step alone, a whole
// update with its send, and the bare send it cannot avoid, measured in one
// run so that the update can be reported as a ratio to the send.
#include "host/flight.h"
#include "host/rig_host.h"
#include "link/platform.h"
#include "link/telemetry_packet.h"
#include "os/os.h"
#include "tarn_motion_rig.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace {

using rig_host::RigHost;

// The scripted flight laid out in guest memory, one record after another, so
// that every iteration reads a different frame as a game would.
struct FlightInMemory {
    std::vector<rig_host::FrameRecord> frames = rig_host::scripted_flight().frames;

    void write_to(RigHost& rig) const
    {
        for (std::size_t i = 0; i < frames.size(); ++i) rig.write_record(record_address(i), frames[i]);
    }
    static std::uint32_t record_address(std::size_t i)
    {
        return rig_host::guest_base + 0x1000 + 64 * static_cast<std::uint32_t>(i);
    }
};

// A receiver drained on its own thread, so that no send meets a full
// receive buffer and takes the kernel's cheap path of dropping the datagram.
// Every benchmark sends to this one.
struct Sink {
    host_os::UdpSocket socket = host_os::open_udp("127.0.0.1", 0);
    std::uint16_t port = host_os::local_port(socket.get());
    std::atomic<bool> running{true};
    std::atomic<std::uint64_t> received{0};
    std::thread drain{[this] {
        std::uint8_t datagram[256];
        while (running.load(std::memory_order_relaxed))
            if (host_os::receive(socket.get(), datagram, sizeof datagram, 20) >= 0)
                received.fetch_add(1, std::memory_order_relaxed);
    }};

    ~Sink()
    {
        running = false;
        drain.join();
    }
};

Sink& sink()
{
    static Sink shared;
    return shared;
}

// The library loaded as the host loads it, configured to the sink.
RigHost& configured_library()
{
    static std::unique_ptr<RigHost> rig = [] {
        auto loaded = std::make_unique<RigHost>(RigHost::default_library_path(), 1 << 20);
        FlightInMemory().write_to(*loaded);
        loaded->configure(true, "127.0.0.1", sink().port, 50);
        return loaded;
    }();
    return *rig;
}

// A socket opened exactly as the link opens its own, aimed at the sink.
struct BareSocket {
    SOCKET sock;
    sockaddr_in destination{};

    BareSocket()
    {
        tarn::net::startup();
        sock = tarn::net::open_udp_socket();
        tarn::net::set_nonblocking(sock);
        destination.sin_family = AF_INET;
        destination.sin_port = htons(sink().port);
        tarn::net::parse_ipv4("127.0.0.1", &destination.sin_addr);
    }
    ~BareSocket() { tarn::net::close_socket(sock); }
    void send(const tarn::TelemetryPacket& packet) const
    {
        tarn::net::send_datagram(sock, &packet, sizeof packet, destination);
    }
};

void update_frame(RigHost& rig, std::size_t& frame, std::size_t frames)
{
    frame = (frame + 1) % frames;
    rig.set_register(4, FlightInMemory::record_address(frame));
    rig.call_update();
}

// The motion step over the flight's active frames (inactive ones are cheaper).
// With `after_send`, each step follows a bare send, as in a real update, and
// only the step is timed: the send's system call leaves the caches cold.
void run_motion_steps(benchmark::State& state, bool after_send)
{
    using Clock = std::chrono::steady_clock;
    RigHost& rig = configured_library();
    const FlightInMemory flight;
    const BareSocket bare;
    tarn::RigState rig_state = tarn::initial_rig_state(0);
    std::size_t frame = 0;
    for (auto _ : state) {
        do frame = (frame + 1) % flight.frames.size();
        while (flight.frames[frame].active == 0);
        const std::uint64_t record = 0xFFFFFFFF00000000ull | FlightInMemory::record_address(frame);
        if (after_send) bare.send(tarn::TelemetryPacket{});
        const auto start = Clock::now();
        const tarn::TelemetryPacket packet = tarn::build_packet(rig_state, rig.memory(), record);
        benchmark::DoNotOptimize(packet);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

void BM_MotionStep(benchmark::State& state)
{
    run_motion_steps(state, false);
}

void BM_MotionStepAfterSend(benchmark::State& state)
{
    run_motion_steps(state, true);
}

// The whole entry point as the host calls it, link up, with an optional
// second thread that calls configure (shake changes only) in a tight loop.
void run_updates(benchmark::State& state, bool configure_storm)
{
    RigHost& rig = configured_library();
    const std::size_t frames = FlightInMemory().frames.size();

    std::atomic<bool> running{true};
    std::thread storm;
    if (configure_storm) {
        storm = std::thread([&] {
            rig_host::GuestContext context{};
            context.gpr[4] = 1;
            context.gpr[5] = 0xFFFFFFFF00000000ull | rig_host::text_address;
            context.gpr[6] = sink().port;
            for (std::uint64_t i = 0; running.load(std::memory_order_relaxed); ++i) {
                context.gpr[7] = i % 101;
                rig.call_configure(context);
            }
        });
    }
    std::size_t frame = 0;
    for (auto _ : state) update_frame(rig, frame, frames);
    running = false;
    if (storm.joinable()) storm.join();
}

void BM_Update(benchmark::State& state)
{
    run_updates(state, false);
}

void BM_UpdateWhileConfiguring(benchmark::State& state)
{
    run_updates(state, true);
}

void BM_BareSend(benchmark::State& state)
{
    const BareSocket bare;
    const tarn::TelemetryPacket packet{};
    for (auto _ : state) bare.send(packet);
}

// Sends cost far more than the rest and vary from run to run on a shared
// machine, so the ratio is taken from rounds that each time a block of
// updates and a block of bare sends under the same conditions, alternating
// which of the two goes first.
struct RatioSpread {
    double min, lower_quartile, median, upper_quartile, max;
    int rounds;
};

RatioSpread paired_update_to_send_ratios()
{
    using Clock = std::chrono::steady_clock;
    RigHost& rig = configured_library();
    const BareSocket bare;
    const tarn::TelemetryPacket packet{};
    const std::size_t frames = FlightInMemory().frames.size();
    std::size_t frame = 0;
    const auto time_updates = [&] {
        const auto start = Clock::now();
        for (int i = 0; i < 2000; ++i) update_frame(rig, frame, frames);
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    const auto time_sends = [&] {
        const auto start = Clock::now();
        for (int i = 0; i < 2000; ++i) bare.send(packet);
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    std::vector<double> ratios;
    for (int round = 0; round < 61; ++round) {
        double updates, sends;
        if (round % 2 == 0) {
            updates = time_updates();
            sends = time_sends();
        } else {
            sends = time_sends();
            updates = time_updates();
        }
        ratios.push_back(updates / sends);
    }
    std::sort(ratios.begin(), ratios.end());
    const auto at = [&](double q) {
        return ratios[static_cast<std::size_t>(q * static_cast<double>(ratios.size() - 1))];
    };
    return {ratios.front(), at(0.25), at(0.5), at(0.75), ratios.back(), static_cast<int>(ratios.size())};
}

BENCHMARK(BM_MotionStep)->UseManualTime();
BENCHMARK(BM_MotionStepAfterSend)->UseManualTime();
BENCHMARK(BM_BareSend);
BENCHMARK(BM_Update);
BENCHMARK(BM_UpdateWhileConfiguring);

// Keeps the median of each benchmark to report the ratios at the end.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medians;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    std::vector<char*> arguments(argv, argv + argc);
    std::string repetitions = "--benchmark_repetitions=9";
    std::string aggregates = "--benchmark_report_aggregates_only=true";
    arguments.insert(arguments.begin() + 1, {repetitions.data(), aggregates.data()});
    int count = static_cast<int>(arguments.size());
    benchmark::Initialize(&count, arguments.data());

    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto& m = reporter.medians;
    const RatioSpread ratio = paired_update_to_send_ratios();
    std::printf(
        "\nupdate / bare send over %d paired rounds, order alternated, receiver drained:\n"
        "  median %.3f   (min %.3f, quartiles %.3f and %.3f, max %.3f)\n",
        ratio.rounds, ratio.median, ratio.min, ratio.lower_quartile, ratio.upper_quartile, ratio.max);
    std::printf("datagrams drained by the receiver: %llu\n", static_cast<unsigned long long>(sink().received.load()));
    if (m.contains("BM_Update") && m.contains("BM_BareSend")) {
        std::printf("median update / median bare send:           %.3f\n", m["BM_Update"] / m["BM_BareSend"]);
    }
    if (m.contains("BM_UpdateWhileConfiguring") && m.contains("BM_Update")) {
        std::printf("median update with configure storm / alone:  %.3f\n",
                    m["BM_UpdateWhileConfiguring"] / m["BM_Update"]);
    }
    if (m.contains("BM_MotionStepAfterSend")) {
        std::printf("median motion step right after a send: %.1f ns\n", m["BM_MotionStepAfterSend"]);
    }
    if (m.contains("BM_MotionStep")) {
        std::printf("median motion step: %.1f ns, %.5f%% of a 16.7 ms frame\n", m["BM_MotionStep"],
                    m["BM_MotionStep"] / 16.7e6 * 100.0);
    }
    return 0;
}
