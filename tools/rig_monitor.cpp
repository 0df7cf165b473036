// rig-monitor: receives the motion rig's datagrams, checks each one, counts
// lost, duplicated and out-of-order ones, and shows the telemetry live.
// It can record every decoded field (CSV or JSON lines), keep the raw
// datagrams in a capture file, and relay every datagram unchanged to other
// receivers.
#include "os.h"
#include "packet_fields.h"
#include "pcap_writer.h"
#include "sequence_tracker.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Forward {
    std::string address;
    std::uint16_t port;
};

struct Options {
    std::string bind = "127.0.0.1";
    std::uint16_t port = 20790;
    std::string csv;
    std::string jsonl;
    std::string pcap;
    std::vector<Forward> forwards;
    std::uint64_t count = 0;  // 0: no limit
    double seconds = 0;       // 0: no limit
    double until_idle = 0;    // 0: no limit
    bool live = true;
};

[[noreturn]] void usage(const char* problem)
{
    std::fprintf(stderr,
                 "rig-monitor: %s\n"
                 "usage: rig-monitor [--bind ADDRESS] [--port PORT] [--csv FILE] [--jsonl FILE] [--pcap FILE]\n"
                 "                   [--forward HOST:PORT]... [--count N] [--seconds S] [--until-idle S] [--no-view]\n",
                 problem);
    std::exit(2);
}

std::uint16_t parse_port(const std::string& text)
{
    char* end = nullptr;
    const long port = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != '\0' || port < 1 || port > 65535) usage(("bad port: " + text).c_str());
    return static_cast<std::uint16_t>(port);
}

Options parse(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage((arg + " needs a value").c_str());
            return argv[++i];
        };
        if (arg == "--bind") {
            options.bind = value();
        } else if (arg == "--port") {
            options.port = parse_port(value());
        } else if (arg == "--csv") {
            options.csv = value();
        } else if (arg == "--jsonl") {
            options.jsonl = value();
        } else if (arg == "--pcap") {
            options.pcap = value();
        } else if (arg == "--forward") {
            const std::string target = value();
            const auto colon = target.rfind(':');
            if (colon == std::string::npos) usage(("--forward takes HOST:PORT, not " + target).c_str());
            options.forwards.push_back({target.substr(0, colon), parse_port(target.substr(colon + 1))});
        } else if (arg == "--count") {
            options.count = std::strtoull(value().c_str(), nullptr, 10);
        } else if (arg == "--seconds") {
            options.seconds = std::atof(value().c_str());
        } else if (arg == "--until-idle") {
            options.until_idle = std::atof(value().c_str());
        } else if (arg == "--no-view") {
            options.live = false;
        } else {
            usage(("unknown option " + arg).c_str());
        }
    }
    return options;
}

std::atomic<bool> interrupted{false};

extern "C" void on_interrupt(int)
{
    interrupted = true;
}

std::uint64_t unix_microseconds()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

std::uint32_t parse_ipv4(const std::string& text)
{
    unsigned a, b, c, d;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return 0;
    return (a << 24) | (b << 16) | (c << 8) | d;
}

// A bar for a value from -limit to limit: cells fill outward from the centre.
std::string bar(float value, float limit)
{
    constexpr long half = 12;
    const float clamped = std::fmax(-limit, std::fmin(limit, value));
    const long reach = std::lround(clamped / limit * static_cast<float>(half));
    std::string cells;
    for (long i = -half; i <= half; ++i) {
        const bool filled = i < 0 ? i >= reach : i <= reach;
        cells += i == 0 ? '|' : (filled ? '#' : ' ');
    }
    return "[" + cells + "]";
}

struct View {
    bool have_packet = false;
    tarn::TelemetryPacket packet{};
    std::string last_problem;
};

void draw(const View& view, const rig_tools::SequenceCounts& counts, std::uint64_t malformed, double elapsed)
{
    const double deg = 180.0 / 3.14159265358979;
    std::printf("\x1b[H\x1b[2J");
    std::printf(
        "tarn motion rig monitor   %.1f s   %llu datagrams   lost %llu   duplicated %llu   "
        "out of order %llu   malformed %llu\n\n",
        elapsed, static_cast<unsigned long long>(counts.received), static_cast<unsigned long long>(counts.lost),
        static_cast<unsigned long long>(counts.duplicated), static_cast<unsigned long long>(counts.out_of_order),
        static_cast<unsigned long long>(malformed));
    if (!view.have_packet) {
        std::printf("waiting for telemetry...\n");
    } else {
        const tarn::TelemetryPacket& p = view.packet;
        std::printf("%s   sequence %u   time %.3f s\n\n", p.flags == tarn::flags_active ? "ACTIVE" : "PAUSED",
                    p.sequence, p.time);
        std::printf("attitude    yaw %+8.2f deg   pitch %+7.2f deg   roll %+8.2f deg\n", p.yaw * deg, p.pitch * deg,
                    p.roll * deg);
        std::printf("speed       %8.2f units/s    yaw rate %+8.3f rad/s\n", p.speed, p.yaw_rate);
        std::printf("cues        sideways %+7.2f %s\n", p.body_accel[0], bar(p.body_accel[0], 25).c_str());
        std::printf("            vertical %+7.2f %s\n", p.body_accel[1], bar(p.body_accel[1], 25).c_str());
        std::printf("            forward  %+7.2f %s\n", p.body_accel[2], bar(p.body_accel[2], 25).c_str());
        std::printf("controls    throttle %.2f   brake %.2f   bank %+.2f %s\n", p.throttle, p.brake, p.bank,
                    bar(p.bank, 1).c_str());
        std::printf("impact      %.2f\n\n", p.impact);
        // The corners by their longitudinal and lateral signs.
        const char* corner_signs[] = {"(+,+)", "(+,-)", "(-,+)", "(-,-)"};
        for (int i = 0; i < 4; ++i)
            std::printf("corner %d %s  %+7.2f %s scale %.3f\n", i, corner_signs[i], p.corner_heave[i],
                        bar(p.corner_heave[i], 60).c_str(), p.corner_scale[i]);
    }
    if (!view.last_problem.empty()) std::printf("\nlast malformed datagram: %s\n", view.last_problem.c_str());
    std::fflush(stdout);
}

std::string csv_header()
{
    std::string line;
    for (const auto& field : rig_host::packet_fields()) line += (line.empty() ? "" : ",") + field.name;
    return line + "\n";
}

std::string csv_row(const std::uint8_t* datagram)
{
    std::string line;
    for (const auto& field : rig_host::packet_fields())
        line += (line.empty() ? "" : ",") + rig_host::field_text(field, datagram);
    return line + "\n";
}

std::string json_line(const std::uint8_t* datagram)
{
    std::string line = "{";
    for (const auto& field : rig_host::packet_fields()) {
        if (line.size() > 1) line += ",";
        line += "\"" + field.name + "\":" + rig_host::field_text(field, datagram);
    }
    return line + "}\n";
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parse(argc, argv);
    const host_os::Socket sock = host_os::open_udp(options.bind.c_str(), options.port);
    if (sock == host_os::no_socket) {
        std::fprintf(stderr, "rig-monitor: cannot listen on %s:%u\n", options.bind.c_str(), options.port);
        return 1;
    }
    const host_os::Endpoint local{parse_ipv4(options.bind), host_os::local_port(sock)};
    const host_os::Socket relay = options.forwards.empty() ? host_os::no_socket : host_os::open_udp("0.0.0.0", 0);

    std::ofstream csv;
    std::ofstream jsonl;
    rig_tools::PcapWriter pcap;
    if (!options.csv.empty()) {
        csv.open(options.csv, std::ios::trunc);
        csv << csv_header();
    }
    if (!options.jsonl.empty()) jsonl.open(options.jsonl, std::ios::trunc);
    if ((!options.csv.empty() && !csv) || (!options.jsonl.empty() && !jsonl) ||
        (!options.pcap.empty() && !pcap.open(options.pcap))) {
        std::fprintf(stderr, "rig-monitor: cannot write the recording files\n");
        return 1;
    }

    std::signal(SIGINT, on_interrupt);
    const bool live = options.live && host_os::stdout_is_terminal();
    std::printf("rig-monitor: listening on %s:%u\n", options.bind.c_str(), local.port);
    std::fflush(stdout);

    rig_tools::SequenceTracker tracker;
    std::uint64_t malformed = 0;
    View view;
    const auto start = Clock::now();
    auto last_arrival = start;
    auto last_draw = start - std::chrono::seconds(1);
    Clock::time_point first_arrival{};
    std::vector<std::uint8_t> buffer(65536);

    while (!interrupted) {
        const auto now = Clock::now();
        const double elapsed = std::chrono::duration<double>(now - start).count();
        if (options.seconds > 0 && elapsed >= options.seconds) break;
        if (options.count > 0 && tracker.counts().received + malformed >= options.count) break;
        if (options.until_idle > 0 && tracker.counts().received > 0 &&
            std::chrono::duration<double>(now - last_arrival).count() >= options.until_idle)
            break;
        if (live && now - last_draw >= std::chrono::milliseconds(200)) {
            draw(view, tracker.counts(), malformed, elapsed);
            last_draw = now;
        }

        host_os::Endpoint sender;
        const int length = host_os::receive(sock, buffer.data(), buffer.size(), 50, &sender);
        if (length <= 0) continue;
        last_arrival = Clock::now();
        const auto size = static_cast<std::size_t>(length);

        for (const Forward& target : options.forwards)
            host_os::send_to(relay, target.address.c_str(), target.port, buffer.data(), size);
        pcap.write(buffer.data(), size, sender, local, unix_microseconds());

        const std::string problem = rig_host::datagram_problem(buffer.data(), size);
        if (!problem.empty()) {
            ++malformed;
            view.last_problem = problem + " (from port " + std::to_string(sender.port) + ")";
            continue;
        }
        if (tracker.counts().received == 0) first_arrival = last_arrival;
        std::memcpy(&view.packet, buffer.data(), sizeof view.packet);
        view.have_packet = true;
        tracker.see(view.packet.sequence);
        if (csv.is_open()) csv << csv_row(buffer.data());
        if (jsonl.is_open()) jsonl << json_line(buffer.data());
    }
    if (live) draw(view, tracker.counts(), malformed, std::chrono::duration<double>(Clock::now() - start).count());

    const rig_tools::SequenceCounts& counts = tracker.counts();
    const double span = std::chrono::duration<double>(last_arrival - first_arrival).count();
    const double rate = counts.received > 1 && span > 0 ? static_cast<double>(counts.received - 1) / span : 0.0;
    std::printf(
        "rig-monitor: %llu datagrams, %.1f per second, lost %llu, duplicated %llu, out of order %llu, "
        "malformed %llu\n",
        static_cast<unsigned long long>(counts.received), rate, static_cast<unsigned long long>(counts.lost),
        static_cast<unsigned long long>(counts.duplicated), static_cast<unsigned long long>(counts.out_of_order),
        static_cast<unsigned long long>(malformed));
    if (counts.restarts > 0) {
        std::printf("rig-monitor: the sequence started afresh %llu times (the game restarted)\n",
                    static_cast<unsigned long long>(counts.restarts));
    }
    host_os::close_udp(sock);
    if (relay != host_os::no_socket) host_os::close_udp(relay);
    return 0;
}
