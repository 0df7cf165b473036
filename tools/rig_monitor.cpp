// rig-monitor: receives the motion rig's datagrams, checks each one, counts
// lost, duplicated and out-of-order ones per sender, and shows the telemetry
// live. It can record every decoded field (CSV or JSON lines), keep the raw
// datagrams in a capture file, relay every datagram unchanged to other
// receivers, and bridge it to rig software in the layouts that it already
// reads.
#include "command_line.h"
#include "os/os.h"
#include "preview/ride_survey.h"
#include "recordings/session_recordings.h"
#include "relay/forwarder.h"
#include "relay/relay.h"
#include "report/monitor_report.h"
#include "report/stop_rule.h"
#include "report/traffic.h"
#include "web/web_view.h"
#include "wire/packet_fields.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using rig_tools::Clock;

// Records are handed to their writers this often, so a killed monitor loses
// at most the datagrams of the last moment, never a partial record.
constexpr auto flush_interval = std::chrono::milliseconds(100);
// How long a requested stop waits for the recordings' writers at most.
constexpr auto close_time = std::chrono::milliseconds(500);
// Passed to the forwarder's take() on each pass of the main loop. The stop rule, the flush and the
// view are looked at only between passes, so a longer wait can make all of them later.
constexpr auto take_wait = std::chrono::milliseconds(20);
constexpr std::uint16_t default_web_port = 8790;
// The live view gives the previewed ride's share at the end stops over this span.
constexpr double preview_window = 20.0;

struct Options {
    std::string bind = "127.0.0.1";
    std::uint32_t bind_address = 0;  // the same, once checked
    std::uint16_t port = 20790;
    rig_tools::RecordingPaths recordings;
    std::vector<std::string> forwards;
    rig_tools::StopRule stop;
    bool no_view = false;
    std::string ready_file;
    std::string web;          // [ADDRESS:]PORT as given, or empty for none
    std::string web_address;  // where it is served, once checked
    std::uint16_t web_port = 0;
    float bridge_g = rig_tools::default_full_scale_g;
    bool bridge_craft_attitude = false;  // the craft's own angles, not a car's
    std::string game;                    // as given
    std::uint32_t game_address = 0;      // the address the bridge follows; 0: the first sender
    bool replace = false;                // recordings may write over files that exist
    bool ask = false;                    // the port of rig software on this machine, and the full scale, asked for
};

// On failure the reason is already printed and the socket returned tests false, so the caller only
// has to leave.
host_os::UdpSocket listen(const Options& options)
{
    host_os::SocketError error;
    host_os::UdpSocket sock = host_os::open_udp(options.bind.c_str(), options.port, &error);
    if (!sock) {
        std::fprintf(stderr, "rig-monitor: cannot listen on %s:%u: %s\n", options.bind.c_str(), options.port,
                     error.reason.c_str());
        if (error.address_in_use)
            std::fprintf(stderr,
                         "rig-monitor: another program already receives on port %u, most likely rig software; "
                         "close it, or choose another port with --port\n",
                         options.port);
    }
    return sock;
}

void say_where(rig_tools::ConsoleOutput& out, const rig_tools::MonitorStatus& status, host_os::Endpoint local,
               const Options& options, const rig_tools::Relay& relay)
{
    out.print("rig-monitor: listening on %s\n", status.listening.c_str());
    if (local.address >> 24 != 127) out.print("rig-monitor: datagrams from other machines can reach this port\n");
    if (!status.web_url.empty()) {
        out.print("rig-monitor: live view at %s\n", status.web_url.c_str());
        if (status.web_url.rfind("http://127.", 0) != 0)
            out.print(
                "rig-monitor: the live view is now reachable from the network: anyone who can reach this machine "
                "can watch it and park the rig; only the page on this machine lets it move again\n");
    }
    for (const rig_tools::RelayTarget& target : relay.targets()) {
        if (target.layout == rig_tools::Layout::unchanged)
            out.print("rig-monitor: relaying to %s\n", target.text.c_str());
        else
            out.print("rig-monitor: bridging to %s at a full scale of %g g\n", target.text.c_str(), options.bridge_g);
    }
    if (!status.recording.empty()) out.print("rig-monitor: recording to %s\n", status.recording.c_str());
}

// The files recorded to, as the owner reads them.
std::string recording_files(const rig_tools::RecordingPaths& paths)
{
    std::string files;
    for (const std::string* file : {&paths.csv, &paths.jsonl, &paths.pcap})
        if (!file->empty())
            files += (files.empty() ? "" : ", ") + (*file == "-" ? "standard output" : rig_tools::quoted(*file));
    return files;
}

// Counts, records and shows one datagram that the forwarder has sent on.
void take(const rig_tools::Arrival& arrival, rig_tools::Traffic& traffic, rig_tools::MonitorReport& report,
          rig_tools::SessionRecordings& recordings)
{
    report.arrived(arrival.at);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(arrival.bytes.data());
    const std::size_t size = arrival.bytes.size();
    const std::string problem = rig_wire::datagram_problem(bytes, size);
    recordings.add(bytes, size, problem.empty(), arrival.sender, arrival.unix_microseconds);
    if (!problem.empty()) {
        traffic.malformed(arrival.sender, arrival.at);
        report.status().last_problem = problem + " (from " + host_os::endpoint_text(arrival.sender) + ")";
        return;
    }
    tarn::TelemetryPacket packet{};
    std::memcpy(&packet, bytes, sizeof packet);
    traffic.valid(arrival.sender, packet.sequence, packet.time, arrival.at);
    report.status().latest = packet;
    if (packet.impact > 0 && std::isfinite(packet.impact)) report.hit(packet.impact, arrival.at);
}

// Says each recording that failed, once; true when one did.
bool say_failures(const rig_tools::SessionRecordings& recordings, std::vector<std::string>& said,
                  rig_tools::ConsoleOutput& errors)
{
    const std::vector<std::string> failures = recordings.failures();
    // The caller keeps `said` between calls. A failure is recognised by its whole text, so a
    // recording whose text changed would be named again.
    for (const std::string& failure : failures)
        if (std::find(said.begin(), said.end(), failure) == said.end()) {
            errors.print("rig-monitor: %s\n", failure.c_str());
            said.push_back(failure);
        }
    // Failures said earlier count too: the result tells whether something has failed, not whether
    // something was printed.
    return !failures.empty();
}

// One answer from the console; none where nothing can be typed.
std::string ask(const std::string& question)
{
    std::printf("%s", question.c_str());
    std::fflush(stdout);
    std::string line;
    if (!std::getline(std::cin, line)) {
        line.clear();
        std::printf("\n");
        std::fflush(stdout);
    }
    return line;
}

// What the bridge's launcher leaves to the monitor: the port of rig software
// on this machine and the full scale, asked for here and checked as the
// options are, so that nothing typed passes through a shell.
void ask_for_rig_software(const CLI::App& app, Options& options)
{
    std::string port;
    std::string problem = rig_tools::typed_value(
        ask("Port your rig software listens on (its profile's settings show it): "), false, port);
    if (problem.empty() && port.empty())
        rig_tools::refuse(app, "the port",
                          "none was given: start the bridge again and type the number that your rig software's "
                          "profile listens on, such as 5300");
    if (problem.empty()) problem = rig_tools::port_number(port);
    if (!problem.empty()) rig_tools::refuse(app, "the port", problem);
    options.forwards.push_back("dash:127.0.0.1:" + port);
    if (app.count("--bridge-g") > 0) return;
    std::string scale;
    char question[96];
    std::snprintf(question, sizeof question, "Full scale in g, as the live view advises (Enter: the default, %g): ",
                  rig_tools::default_full_scale_g);
    problem = rig_tools::typed_value(ask(question), true, scale);
    if (problem.empty() && scale.empty()) return;
    if (problem.empty()) problem = rig_tools::bridge_scale(scale);
    if (!problem.empty()) rig_tools::refuse(app, "the full scale", problem + " (write decimals with a point, as 0.7)");
    options.bridge_g = std::strtof(scale.c_str(), nullptr);
}

// Returns the exit status.
int monitor(const Options& options, rig_tools::Relay& relay)
{
    const bool bridged = std::any_of(relay.targets().begin(), relay.targets().end(),
                                     [](const auto& target) { return target.layout != rig_tools::Layout::unchanged; });
    const bool recording_to_stdout =
        options.recordings.csv == "-" || options.recordings.jsonl == "-" || options.recordings.pcap == "-";
    // Status lines, the view and the summary never hold up the loop: a
    // terminal nobody reads only misses them.
    rig_tools::ConsoleOutput standard_output(host_os::standard_output), errors(host_os::standard_error);
    rig_tools::ConsoleOutput& out = recording_to_stdout ? errors : standard_output;
    const host_os::UdpSocket sock = listen(options);
    if (!sock) return 1;
    std::unique_ptr<rig_tools::WebView> web;
    rig_tools::SessionRecordings recordings;
    const host_os::Endpoint local{options.bind_address, host_os::local_port(sock.get())};
    // A live view that cannot be served leaves the bridge and the recordings
    // to go on: the owner is told how to get it back.
    if (!options.web_address.empty()) {
        try {
            web = std::make_unique<rig_tools::WebView>(options.web_address, options.web_port);
        } catch (const std::exception& failure) {
            std::fprintf(stderr,
                         "rig-monitor: the live view is off: %s; the monitor goes on without it. For the live "
                         "view, close the program that holds that port, or give another: --web %u\n",
                         failure.what(), options.web_port == 65535 ? 8791u : options.web_port + 1u);
        }
    }
    try {
        // Only once every port is ours: a monitor that cannot listen leaves
        // earlier recordings of the same names alone.
        recordings.open(options.recordings, local, bridged ? rig_wire::real_text(options.bridge_g) : "");
        if (!options.ready_file.empty() && recordings.writes_to(options.ready_file))
            throw rig_tools::RecordingError("--ready-file: " + rig_tools::quoted(options.ready_file) +
                                            " is a recording's file: give the ready file a file of its own");
        recordings.start();
    } catch (const rig_tools::RecordingError& refused) {
        // A file that cannot be opened is an option that cannot be used.
        std::fprintf(stderr, "rig-monitor: %s\n", refused.what());
        return 2;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "rig-monitor: %s\n", failure.what());
        return 1;
    }

    const Clock::time_point start = Clock::now();
    rig_tools::Traffic traffic;
    const bool live = !recording_to_stdout && !options.no_view && host_os::prepare_console() == host_os::Console::ansi;
    rig_tools::MonitorReport report(traffic, out, live, start);
    report.serve(web.get());
    // The live view's preview of the ride, here rather than on the
    // forwarder's thread: the relay's delay stays its own.
    std::optional<rig_tools::RideSurvey> ride;
    if (web) ride.emplace(options.bridge_g, preview_window);
    report.preview(ride ? &*ride : nullptr);
    const auto running = [&](Clock::time_point at) { return std::chrono::duration<double>(at - start).count(); };
    report.status().listening = host_os::endpoint_text(local);
    report.status().web_url = web ? web->url() : "";
    report.status().recording = recording_files(options.recordings);
    report.status().targets.resize(relay.targets().size());
    host_os::watch_stop_requests();
    say_where(out, report.status(), local, options, relay);
    // For scripts: the address it listens on, then the live view's, if any.
    if (!options.ready_file.empty())
        std::ofstream(options.ready_file) << report.status().listening << "\n" << report.status().web_url << "\n";

    int status = 0;
    Clock::time_point last_arrival{}, last_flush = start;
    rig_tools::Forwarder forwarder(
        sock.get(), relay,
        rig_tools::BridgePolicy(options.bridge_g, options.game_address, options.bridge_craft_attitude), errors,
        options.stop.count, web ? &web->owner_parked() : nullptr, ride.has_value());
    std::vector<std::string> failures;
    // What the forwarder took and sent, and the notes it raised meanwhile, each told.
    const auto take_in = [&](std::chrono::milliseconds wait) {
        const rig_tools::Taken taken = forwarder.take(wait);
        for (const rig_tools::Arrival& arrival : taken.arrivals) {
            if (!options.stop.wants_more(traffic.arrivals())) break;
            take(arrival, traffic, report, recordings);
            last_arrival = arrival.at;
        }
        if (ride)
            for (const rig_tools::BridgedAt& bridged : taken.bridged) ride->sent(bridged.send, running(bridged.at));
        for (const std::string& note : taken.notes) report.tell(note);
    };
    while (!host_os::stop_requested() && !options.stop.reached(Clock::now(), start, traffic.arrivals(), last_arrival)) {
        const auto now = Clock::now();
        report.status().owner_parked = web && web->owner_parked();
        if (ride) ride->tick(running(now));
        report.show(now, false);
        report.publish(now);
        if (now - last_flush >= flush_interval) {
            recordings.flush();
            last_flush = now;
        }
        if (say_failures(recordings, failures, errors) || forwarder.failed()) {
            status = 1;
            break;
        }
        take_in(take_wait);
        const std::vector<rig_tools::TargetCount> counts = forwarder.target_counts();
        for (std::size_t i = 0; i < counts.size(); ++i)
            report.status().targets[i] = {relay.targets()[i].text, counts[i].sent, counts[i].unheard};
    }
    // Tells the bridge targets that the game is not driving, so no rig holds
    // its last attitude after the monitor has gone; what was sent on before
    // the stop is recorded too.
    forwarder.stop();
    take_in(std::chrono::milliseconds(0));
    recordings.close(Clock::now() + close_time);
    if (say_failures(recordings, failures, errors)) status = 1;
    report.show(Clock::now(), true);
    report.summary(relay.targets(),
                   {forwarder.came_back(), forwarder.missed(), forwarder.old_not_relayed(), recordings.incomplete()});
    const std::uint64_t unshown = out.left_out() + (&out == &errors ? 0 : errors.left_out());
    if (unshown > 0)
        errors.print("rig-monitor: %llu writes to the console were left out: it did not take them in time\n",
                     static_cast<unsigned long long>(unshown));
    host_os::stop_completed();
    return status;
}

// Recordings never share a file with each other, with the ready file or
// with the status lines. A recording named by the file that standard output
// already writes to is taken as standard output, and the status lines go to
// standard error then.
void check_files(const CLI::App& app, rig_tools::RecordingPaths& recordings, const std::string& ready_file,
                 bool replace)
{
    const std::pair<const char*, std::string*> files[] = {
        {"--csv", &recordings.csv}, {"--jsonl", &recordings.jsonl}, {"--pcap", &recordings.pcap}};
    for (const auto& file : files) {
        std::string& path = *file.second;
        if (!path.empty() && path != "-" && host_os::names_file_of(path, host_os::standard_output)) path = "-";
        if (!path.empty() && path != "-" && host_os::names_file_of(path, host_os::standard_error))
            rig_tools::refuse(app, file.first,
                              rig_tools::quoted(path) +
                                  " is where standard error goes, so the monitor's notes would mix with "
                                  "the recording: send standard error elsewhere (2>FILE)");
        // A recording of an earlier session is never written over unasked.
        if (!replace && !path.empty() && path != "-" && rig_tools::regular_file_exists(path))
            rig_tools::refuse(
                app, file.first,
                rig_tools::quoted(path) + " exists: give the recording a new name, or add --replace to write over it");
    }
    for (std::size_t i = 0; i < std::size(files); ++i) {
        if (files[i].second->empty()) continue;
        for (std::size_t j = 0; j < i; ++j)
            if (!files[j].second->empty() && rig_tools::same_file(*files[i].second, *files[j].second))
                rig_tools::refuse(app, files[i].first,
                                  rig_tools::quoted(*files[i].second) + " is the " + files[j].first +
                                      " recording already: give each recording a file of its own");
        if (!ready_file.empty() && rig_tools::same_file(*files[i].second, ready_file))
            rig_tools::refuse(app, "--ready-file",
                              rig_tools::quoted(ready_file) + " is the " + files[i].first +
                                  " recording: give the ready file a file of its own");
        if (*files[i].second == "-" && host_os::share_file(host_os::standard_output, host_os::standard_error))
            rig_tools::refuse(app, files[i].first,
                              "standard output and standard error go to the same file, so the status lines would "
                              "mix with the recording: send standard error elsewhere (2>FILE)");
    }
}

int run(int argc, char** argv)
{
    Options options;
    CLI::App app(
        "Receives the motion rig's telemetry datagrams, checks and counts them, shows them live, and can "
        "record and relay them. Stops at Ctrl-C or when a limit below is reached.",
        "rig-monitor");
    rig_tools::prepare(app);
    app.add_option("--bind", options.bind, "address or name to listen on (0.0.0.0: every interface)")
        ->type_name("ADDRESS");
    app.add_option("--port", options.port, "UDP port to listen on (0: any free one, named once listening)")
        ->check(rig_tools::listening_port)
        ->type_name("PORT");
    app.add_option("--csv", options.recordings.csv,
                   "record every valid datagram's fields as CSV (- for standard output)")
        ->check(rig_tools::writable_file_or_stdout)
        ->type_name("FILE");
    app.add_option("--jsonl", options.recordings.jsonl, "record them as JSON lines (- for standard output)")
        ->check(rig_tools::writable_file_or_stdout)
        ->type_name("FILE");
    app.add_option("--pcap", options.recordings.pcap,
                   "keep every datagram received, raw, in a capture file (- for standard output, for a capture "
                   "program reading it live)")
        ->check(rig_tools::writable_file_or_stdout)
        ->type_name("FILE");
    app.add_flag("--replace", options.replace,
                 "write the recordings over files of the same names (default: refuse names that exist)");
    app.add_option("--forward", options.forwards,
                   "relay every datagram unchanged to HOST:PORT (a name, an address or a broadcast address), or "
                   "with sled:, dash: or outsim: before it, converted to that layout for rig software that reads "
                   "it (see docs/rig-software.md); may be repeated")
        ->type_name("[LAYOUT:]HOST:PORT")
        ->default_str("");
    app.add_option("--count", options.stop.count,
                   "stop after this many datagrams, malformed ones included (default: no limit)")
        ->check(rig_tools::positive_count)
        ->type_name("N")
        ->default_str("");
    app.add_option("--seconds", options.stop.seconds, "stop after this many seconds (default: no limit)")
        ->check(rig_tools::positive_seconds)
        ->type_name("SECONDS")
        ->default_str("");
    app.add_option("--until-idle", options.stop.until_idle,
                   "stop after this many seconds without a datagram (default: no limit)")
        ->check(rig_tools::positive_seconds)
        ->type_name("SECONDS")
        ->default_str("");
    app.add_option("--web", options.web,
                   "serve the live view to a browser on [ADDRESS:]PORT (alone: 127.0.0.1:" +
                       std::to_string(default_web_port) + "; only this machine unless an address is given)")
        ->expected(0, 1)
        ->type_name("[ADDRESS:]PORT");
    app.add_option("--bridge-g", options.bridge_g,
                   "the acceleration in g that a full cue reaches rig software as through sled:, dash: and "
                   "outsim: (the live view says when a ride would reach the rig's end stops, and what to change)")
        ->check(rig_tools::bridge_scale)
        ->type_name("G");
    app.add_flag("--bridge-craft-attitude,--bridge-full-bank", options.bridge_craft_attitude,
                 "Pitch and Roll through sled:, dash: and outsim: are the craft's own, whole, for profiles that show "
                 "a craft (default: a car's, within a few degrees, and Roll only the bank beyond what a turn's "
                 "sideways push accounts for, so that a car profile tilts the rider out of a turn)");
    app.add_option("--game", options.game,
                   "the bridge follows only datagrams from this address (default: the first sender, until it "
                   "falls silent)")
        ->type_name("ADDRESS");
    app.add_flag("--ask", options.ask,
                 "for the bridge's launcher: ask on the console for the port of rig software on this machine, "
                 "and for the full scale unless --bridge-g gives it, and bridge to it in the Dash layout");
    app.add_flag("--no-view", options.no_view, "print a status line every few seconds instead of the live view");
    app.add_option("--ready-file", options.ready_file,
                   "for scripts: once listening, write the address and port, and the live view's address, to FILE")
        ->check(rig_tools::writable_file)
        ->type_name("FILE");
    rig_tools::parse(app, argc, argv);
    if (options.ask) ask_for_rig_software(app, options);

    std::string reason;
    if (!host_os::resolve_ipv4(options.bind, options.bind_address, reason))
        rig_tools::refuse(app, "--bind",
                          rig_tools::quoted(options.bind) + " is no IPv4 address of this machine (" + reason + ")");
    options.bind = host_os::address_text(options.bind_address);
    if (!options.game.empty() && !host_os::resolve_ipv4(options.game, options.game_address, reason))
        rig_tools::refuse(app, "--game",
                          rig_tools::quoted(options.game) + " does not resolve to an IPv4 address (" + reason + ")");
    if (app.count("--game") > 0 && options.game_address == 0)
        rig_tools::refuse(app, "--game", rig_tools::quoted(options.game) + " is no address a game sends from");
    if (app.count("--web") > 0) {
        if (options.web.empty()) options.web = std::to_string(default_web_port);
        const auto colon = options.web.rfind(':');
        std::string port = colon == std::string::npos ? options.web : options.web.substr(colon + 1);
        const std::string problem = rig_tools::listening_port(port);
        if (!problem.empty()) rig_tools::refuse(app, "--web", problem);
        host_os::parse_port(port, options.web_port);
        std::uint32_t web_address = 0x7F000001;
        if (colon != std::string::npos && !host_os::resolve_ipv4(options.web.substr(0, colon), web_address, reason))
            rig_tools::refuse(app, "--web",
                              rig_tools::quoted(options.web.substr(0, colon)) + " is no IPv4 address of this machine");
        options.web_address = host_os::address_text(web_address);
    }
    check_files(app, options.recordings, options.ready_file, options.replace);
    std::vector<rig_tools::RelayTarget> targets;
    const std::vector<std::uint32_t> broadcasts = host_os::broadcast_addresses();
    for (const std::string& text : options.forwards) {
        rig_tools::RelayTarget target;
        if (!rig_tools::parse_relay_target(text, target, reason, true)) rig_tools::refuse(app, "--forward", reason);
        if (options.port != 0 &&
            rig_tools::comes_back(target.endpoint, {options.bind_address, options.port}, broadcasts))
            rig_tools::refuse(
                app, "--forward",
                rig_tools::quoted(text) + " is where this monitor listens: every datagram would come back to it");
        targets.push_back(target);
    }
    try {
        rig_tools::Relay relay(std::move(targets));
        return monitor(options, relay);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "rig-monitor: %s\n", error.what());
        return 1;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    return rig_tools::run_guarded("rig-monitor", run, argc, argv);
}
