// How well rig-monitor keeps a game's datagrams under a flood of junk, beside
// a bare poll + recvfrom loop on the same machine, in one run.
//
// Each round floods one receiver and then the other the same way: one thread
// sends 5-byte junk datagrams as fast as it can while a game sends telemetry
// at 60 Hz. Both receivers bind a socket with the same options, so the figures
// compare what each does with a datagram, not the buffer the system gave it.
// The monitor bridges to a Sled target, as an owner's would, and counts what
// it took in its summary.
//
//   flood_bench RIG_MONITOR [SECONDS=5] [ROUNDS=3]
#include "link/telemetry_packet.h"
#include "os/os.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Counts {
    std::uint64_t good = 0;
    std::uint64_t junk = 0;
};

// How hard and how long a receiver is flooded.
struct Flood {
    double seconds = 5;
    int threads = 1;  // each sends junk as fast as it can
};

struct Sent {
    std::uint64_t good = 0;
    std::uint64_t junk = 0;
};

tarn::TelemetryPacket game_packet(std::uint32_t sequence)
{
    tarn::TelemetryPacket packet{};
    packet.magic = tarn::packet_magic;
    packet.version = tarn::packet_version;
    packet.flags = tarn::flags_active;
    packet.sequence = sequence;
    packet.kind = tarn::packet_kind;
    packet.time = sequence / 60.0;
    packet.forward[2] = 1;
    packet.up[1] = 1;
    packet.speed = 50;
    for (float& spare : packet.spare) spare = tarn::packet_spare_value;
    for (float& scale : packet.corner_scale) scale = 1;
    return packet;
}

// Junk as fast as one thread can send it, and a game at 60 Hz, for `seconds`.
Sent flood_port(std::uint16_t port, const Flood& flood)
{
    const host_os::Endpoint to{0x7F000001, port};
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> junk{0};
    const auto send_junk = [&] {
        host_os::UdpSocket sock = host_os::open_udp_sender();
        std::string error;
        std::uint64_t sent = 0;
        while (!done)
            for (int i = 0; i < 64; ++i) sent += host_os::send_to(sock.get(), to, "junk!", 5, error) ? 1 : 0;
        junk += sent;
    };
    std::vector<std::thread> flooders;
    flooders.reserve(static_cast<std::size_t>(flood.threads));
    for (int i = 0; i < flood.threads; ++i) flooders.emplace_back(send_junk);
    host_os::UdpSocket game = host_os::open_udp_sender();
    std::string error;
    Sent sent;
    const auto start = Clock::now();
    const auto frames = static_cast<std::uint32_t>(flood.seconds * 60);
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(frame * 1000000ULL / 60));
        const tarn::TelemetryPacket packet = game_packet(frame);
        sent.good += host_os::send_to(game.get(), to, &packet, sizeof packet, error) ? 1 : 0;
    }
    done = true;
    for (std::thread& flooder : flooders) flooder.join();
    sent.junk = junk;
    return sent;
}

// The bare loop: poll, then one recvfrom, counting telemetry by its magic.
Counts bare_loop(const Flood& flood, Sent& sent)
{
    host_os::UdpSocket sock = host_os::open_udp("127.0.0.1", 0);
    const std::uint16_t port = host_os::local_port(sock.get());
    std::atomic<bool> done{false};
    Counts counts;
    std::thread receiver([&] {
        std::vector<char> buffer(65536);
        const int fd = static_cast<int>(sock.get());
        while (!done) {
            pollfd waiting{fd, POLLIN, 0};
            if (poll(&waiting, 1, 20) <= 0) continue;
            const ssize_t length = recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT, nullptr, nullptr);
            std::uint32_t magic = 0;
            if (length >= 4) std::memcpy(&magic, buffer.data(), sizeof magic);
            if (length == sizeof(tarn::TelemetryPacket) && magic == tarn::packet_magic)
                ++counts.good;
            else if (length >= 0)
                ++counts.junk;
        }
    });
    sent = flood_port(port, flood);
    // What still waits is taken too, as the monitor takes it before it stops.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    done = true;
    receiver.join();
    return counts;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Counts monitor(const std::string& program, const Flood& flood, Sent& sent)
{
    const std::string ready = "flood_bench.ready", output = "flood_bench.out";
    std::remove(ready.c_str());
    host_os::UdpSocket rig = host_os::open_udp("127.0.0.1", 0);  // never read: the system drops what overflows
    const std::string target = "sled:127.0.0.1:" + std::to_string(host_os::local_port(rig.get()));
    std::vector<std::string> words = {program, "--port", "0", "--no-view", "--ready-file", ready, "--forward", target};
    std::vector<char*> arguments;
    arguments.reserve(words.size() + 1);
    for (std::string& word : words) arguments.push_back(word.data());
    arguments.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = 0;
    if (posix_spawn(&child, program.c_str(), &actions, nullptr, arguments.data(), environ) != 0) {
        std::fprintf(stderr, "flood_bench: cannot start %s\n", program.c_str());
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    std::string listening;
    for (int tries = 0; tries < 1000 && listening.empty(); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        listening = read_file(ready);
    }
    const auto colon = listening.find(':');
    const auto port = static_cast<std::uint16_t>(std::atoi(listening.c_str() + colon + 1));
    sent = flood_port(port, flood);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    const std::string summary = read_file(output);
    std::smatch found;
    Counts counts;
    if (std::regex_search(summary, found, std::regex(R"(rig-monitor: (\d+) datagrams,.*malformed (\d+))"))) {
        counts.good = std::stoull(found[1]);
        counts.junk = std::stoull(found[2]);
    } else {
        std::fprintf(stderr, "flood_bench: no summary from the monitor:\n%s\n", summary.c_str());
    }
    std::remove(ready.c_str());
    std::remove(output.c_str());
    return counts;
}

double percent(std::uint64_t part, std::uint64_t whole)
{
    return 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

void print(const char* receiver, const Counts& counts, const Sent& sent)
{
    std::printf("  %-11s good %4llu of %4llu (%5.1f %%), junk %8llu of %8llu (%5.1f %%)\n", receiver,
                static_cast<unsigned long long>(counts.good), static_cast<unsigned long long>(sent.good),
                percent(counts.good, sent.good), static_cast<unsigned long long>(counts.junk),
                static_cast<unsigned long long>(sent.junk), percent(counts.junk, sent.junk));
}

}  // namespace

// A whole-text number within [low, high], or nothing.
bool read_number(const char* text, double low, double high, double& value)
{
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0' && value >= low && value <= high;
}

int main(int argc, char** argv)
{
    double seconds = 5, rounds = 3;
    if (argc < 2 || argc > 4 || (argc > 2 && !read_number(argv[2], 0.1, 3600, seconds)) ||
        (argc > 3 && (!read_number(argv[3], 1, 1000, rounds) || rounds != std::floor(rounds)))) {
        std::fprintf(stderr,
                     "usage: flood_bench RIG_MONITOR [SECONDS=5] [ROUNDS=3]\n"
                     "  SECONDS: how long each receiver is flooded, 0.1 to 3600; ROUNDS: 1 to 1000\n");
        return 2;
    }
    const std::string program = argv[1];
    for (const int threads : {1, 2}) {
        const Flood flood{seconds, threads};
        std::printf("A 60 Hz game beside junk from %d thread%s, %.0f s each, bare loop and rig-monitor in turn:\n",
                    threads, threads == 1 ? "" : "s", seconds);
        for (int round = 1; round <= static_cast<int>(rounds); ++round) {
            Sent sent;
            const Counts bare = bare_loop(flood, sent);
            print("bare loop", bare, sent);
            const Counts taken = monitor(program, flood, sent);
            print("rig-monitor", taken, sent);
        }
    }
    return 0;
}
