// rig-monitor: receives the motion rig's datagrams, checks each one, counts
// lost, duplicated and out-of-order ones per sender, and shows the telemetry
// live. It can record every decoded field (CSV or JSON lines), keep the raw
// datagrams in a capture file, relay every datagram unchanged to other
// receivers, and bridge it to rig software in the layouts that it already
// reads.
#include "command_line.h"
#include "forwarder.h"
#include "monitor_view.h"
#include "os.h"
#include "packet_fields.h"
#include "recording_files.h"
#include "relay.h"
#include "traffic.h"
#include "web_view.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using rig_tools::Clock;
using Seconds = std::chrono::duration<double>;

// Recordings are written out this often, so a killed monitor loses at most
// the datagrams of the last moment, never a partial record.
constexpr auto flush_interval = std::chrono::milliseconds(100);
constexpr auto redraw_interval = std::chrono::milliseconds(100);
constexpr auto status_interval = std::chrono::seconds(5);
// Browsers get the newest state at most this often while datagrams arrive,
// and this often while none do.
constexpr auto web_interval = std::chrono::microseconds(16667);
constexpr auto web_idle_interval = std::chrono::milliseconds(250);
constexpr std::uint16_t default_web_port = 8790;

struct Options {
    std::string bind = "127.0.0.1";
    std::uint16_t port = 20790;
    std::string csv;
    std::string jsonl;
    std::string pcap;
    std::vector<std::string> forwards;
    std::uint64_t count = 0;  // 0: no limit
    double seconds = 0;       // 0: no limit
    double until_idle = 0;    // 0: no limit
    bool no_view = false;
    std::string ready_file;
    std::string web;  // [ADDRESS:]PORT, or empty for none
    float bridge_g = rig_tools::default_full_scale_g;
    std::string game;                // as given
    std::uint32_t game_address = 0;  // the address the bridge follows; 0: the first sender
};

std::string csv_header()
{
    std::string line;
    for (const auto& field : rig_wire::packet_fields()) line += field.name + ",";
    return line + "sender\n";
}

std::string csv_row(const std::uint8_t* datagram, const std::string& sender)
{
    std::string line;
    for (const auto& field : rig_wire::packet_fields()) line += rig_wire::field_text(field, datagram) + ",";
    return line + sender + "\n";
}

std::string json_line(const std::uint8_t* datagram, const std::string& sender)
{
    return "{" + rig_tools::fields_json(datagram) + ",\"sender\":\"" + sender + "\"}\n";
}

// Datagrams per second over the last second or so.
class RateMeter {
public:
    double update(std::uint64_t datagrams, Clock::time_point now)
    {
        const double span = Seconds(now - since_).count();
        if (span >= 1.0) {
            rate_ = static_cast<double>(datagrams - counted_) / span;
            counted_ = datagrams;
            since_ = now;
        }
        return rate_;
    }

private:
    std::uint64_t counted_ = 0;
    Clock::time_point since_ = Clock::now();
    double rate_ = 0;
};

class Monitor {
public:
    Monitor(const Options& options, std::vector<rig_tools::RelayTarget> targets)
        : options_(options), relay_(std::move(targets))
    {
    }

    // Returns the exit status.
    int run();

private:
    void open_recordings();
    void handle(const rig_tools::Arrival& arrival);
    void tell(const std::string& note);
    void show(Clock::time_point now, bool final);
    void publish(Clock::time_point now);
    void summary();
    bool done(Clock::time_point now) const;
    bool close_recordings();

    const Options& options_;
    rig_tools::Relay relay_;
    rig_tools::RecordingFile csv_;
    rig_tools::RecordingFile jsonl_;
    rig_tools::RecordingFile pcap_;
    std::FILE* report_ = stdout;  // status lines and the summary
    host_os::Console console_ = host_os::Console::none;
    host_os::Socket sock_ = host_os::no_socket;
    host_os::Endpoint local_;
    rig_tools::Traffic traffic_;
    rig_tools::MonitorStatus status_;
    RateMeter rate_;
    Clock::time_point start_ = Clock::now();
    Clock::time_point last_arrival_{};
    Clock::time_point last_shown_{};
    bool drawn_ = false;
    std::unique_ptr<rig_tools::WebView> web_;
    Clock::time_point last_published_{};
    std::uint64_t published_datagrams_ = 0;
    std::uint64_t came_back_ = 0;
};

void Monitor::open_recordings()
{
    if (!options_.csv.empty()) csv_.open(options_.csv, csv_header());
    if (!options_.jsonl.empty()) jsonl_.open(options_.jsonl);
    if (!options_.pcap.empty()) pcap_.open(options_.pcap, rig_tools::pcap_header());
}

// Each recording is written out and closed whatever became of the others.
bool Monitor::close_recordings()
{
    bool written = true;
    for (rig_tools::RecordingFile* file : {&csv_, &jsonl_, &pcap_}) {
        try {
            file->close();
        } catch (const rig_tools::RecordingError& failure) {
            std::fprintf(stderr, "rig-monitor: %s\n", failure.what());
            written = false;
        }
    }
    return written;
}

bool Monitor::done(Clock::time_point now) const
{
    if (options_.seconds > 0 && Seconds(now - start_).count() >= options_.seconds) return true;
    if (options_.count > 0 && traffic_.arrivals() >= options_.count) return true;
    // Idle counts from the last datagram, or from the start if none came.
    const Clock::time_point quiet_since = traffic_.arrivals() > 0 ? last_arrival_ : start_;
    return options_.until_idle > 0 && Seconds(now - quiet_since).count() >= options_.until_idle;
}

// Counts, records and shows one datagram that the forwarder has sent on.
void Monitor::handle(const rig_tools::Arrival& arrival)
{
    last_arrival_ = arrival.at;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(arrival.bytes.data());
    const std::size_t size = arrival.bytes.size();
    if (pcap_.is_open())
        pcap_.add(rig_tools::pcap_record(bytes, size, arrival.sender, local_, arrival.unix_microseconds));

    const std::string problem = rig_wire::datagram_problem(bytes, size);
    if (!problem.empty()) {
        traffic_.malformed(arrival.sender, arrival.at);
        status_.last_problem = problem + " (from " + host_os::endpoint_text(arrival.sender) + ")";
        return;
    }
    tarn::TelemetryPacket packet{};
    std::memcpy(&packet, bytes, sizeof packet);
    traffic_.valid(arrival.sender, packet.sequence, packet.time, arrival.at);
    status_.latest = packet;
    const std::string from = host_os::endpoint_text(arrival.sender);
    if (csv_.is_open()) csv_.add(csv_row(bytes, from));
    if (jsonl_.is_open()) jsonl_.add(json_line(bytes, from));
}

// A note from the forwarder: in the live view, or as a line of its own.
void Monitor::tell(const std::string& note)
{
    status_.notice = note;
    if (console_ != host_os::Console::ansi || options_.no_view) {
        std::fprintf(report_, "rig-monitor: %s\n", note.c_str());
        std::fflush(report_);
    }
}

void Monitor::show(Clock::time_point now, bool final)
{
    status_.running_seconds = Seconds(now - start_).count();
    status_.datagrams_per_second = rate_.update(traffic_.arrivals(), now);
    if (traffic_.arrivals() > 0) status_.silent_seconds = Seconds(now - last_arrival_).count();

    const bool live = console_ == host_os::Console::ansi && !options_.no_view;
    const auto interval = live ? std::chrono::duration_cast<Clock::duration>(redraw_interval)
                               : std::chrono::duration_cast<Clock::duration>(status_interval);
    if (!final && now - last_shown_ < interval) return;
    last_shown_ = now;
    if (live) {
        // Home, then each line over the old one: no flicker from clearing.
        std::string page = drawn_ ? "\x1b[H" : "\x1b[H\x1b[2J";
        for (const std::string& line : rig_tools::live_page(status_)) page += line + "\x1b[K\n";
        page += "\x1b[J";
        std::fputs(page.c_str(), stdout);
        std::fflush(stdout);
        drawn_ = true;
    } else if (!final && Seconds(now - start_) >= status_interval) {
        std::fprintf(report_, "%s\n", rig_tools::status_line(status_).c_str());
        std::fflush(report_);
    }
}

void Monitor::publish(Clock::time_point now)
{
    if (!web_) return;
    const bool fresh = traffic_.arrivals() != published_datagrams_;
    if (now - last_published_ < (fresh ? std::chrono::duration_cast<Clock::duration>(web_interval)
                                       : std::chrono::duration_cast<Clock::duration>(web_idle_interval)))
        return;
    last_published_ = now;
    published_datagrams_ = traffic_.arrivals();
    status_.running_seconds = Seconds(now - start_).count();
    status_.datagrams_per_second = rate_.update(traffic_.arrivals(), now);
    if (traffic_.arrivals() > 0) status_.silent_seconds = Seconds(now - last_arrival_).count();
    web_->publish(rig_tools::status_json(status_));
}

void Monitor::summary()
{
    const rig_tools::SequenceCounts counts = traffic_.totals();
    double first = 0, last = 0;
    bool any = false;
    for (const rig_tools::Sender& sender : traffic_.senders()) {
        const double from = Seconds(sender.first_heard - start_).count();
        const double to = Seconds(sender.last_heard - start_).count();
        first = any ? std::min(first, from) : from;
        last = any ? std::max(last, to) : to;
        any = true;
    }
    const double span = last - first;
    const double rate = counts.received > 1 && span > 0 ? static_cast<double>(counts.received - 1) / span : 0.0;
    std::fprintf(report_,
                 "rig-monitor: %llu datagrams, %.1f per second, lost %llu, duplicated %llu, out of order %llu, "
                 "malformed %llu\n",
                 static_cast<unsigned long long>(counts.received), rate, static_cast<unsigned long long>(counts.lost),
                 static_cast<unsigned long long>(counts.duplicated),
                 static_cast<unsigned long long>(counts.out_of_order),
                 static_cast<unsigned long long>(traffic_.malformed_total()));
    if (counts.restarts > 0)
        std::fprintf(report_, "rig-monitor: the sequence started afresh %llu times (the sender restarted)\n",
                     static_cast<unsigned long long>(counts.restarts));
    for (const rig_tools::Sender& sender : traffic_.senders()) {
        const rig_tools::SequenceCounts& own = sender.sequences.counts();
        if (sender.endpoint.port == 0)
            std::fprintf(report_,
                         "rig-monitor:   from other senders: %llu datagrams, malformed %llu (more senders than %zu: "
                         "their sequence numbers were not followed)\n",
                         static_cast<unsigned long long>(sender.unfollowed),
                         static_cast<unsigned long long>(sender.malformed), rig_tools::Traffic::sender_limit - 1);
        else
            std::fprintf(report_, "rig-monitor:   from %s: %llu datagrams, lost %llu, malformed %llu\n",
                         host_os::endpoint_text(sender.endpoint).c_str(), static_cast<unsigned long long>(own.received),
                         static_cast<unsigned long long>(own.lost), static_cast<unsigned long long>(sender.malformed));
    }
    for (const rig_tools::RelayTarget& target : relay_.targets()) {
        std::fprintf(report_, "rig-monitor:   to %s: %llu datagrams sent%s\n", target.text.c_str(),
                     static_cast<unsigned long long>(target.sent), rig_tools::target_problem(target).c_str());
    }
    if (came_back_ > 0)
        std::fprintf(report_, "rig-monitor: %llu datagrams came back through another relay and were dropped\n",
                     static_cast<unsigned long long>(came_back_));
    std::fflush(report_);
}

int Monitor::run()
{
    const bool recording_to_stdout = options_.csv == "-" || options_.jsonl == "-";
    if (recording_to_stdout) report_ = stderr;
    host_os::SocketError error;
    sock_ = host_os::open_udp(options_.bind.c_str(), options_.port, &error);
    if (sock_ == host_os::no_socket) {
        std::fprintf(stderr, "rig-monitor: cannot listen on %s:%u: %s\n", options_.bind.c_str(), options_.port,
                     error.reason.c_str());
        if (error.address_in_use)
            std::fprintf(stderr,
                         "rig-monitor: another program already receives on port %u, most likely rig software; "
                         "close it, or choose another port with --port\n",
                         options_.port);
        return 1;
    }
    if (!options_.web.empty()) {
        const auto colon = options_.web.rfind(':');
        const std::string address = colon == std::string::npos ? "127.0.0.1" : options_.web.substr(0, colon);
        std::uint16_t port = 0;
        host_os::parse_port(options_.web.substr(colon + 1), port);  // checked with the options
        try {
            web_ = std::make_unique<rig_tools::WebView>(address, port);
        } catch (const std::exception& failure) {
            std::fprintf(stderr, "rig-monitor: %s\n", failure.what());
            host_os::close_udp(sock_);
            return 1;
        }
        status_.web_url = web_->url();
    }
    // Only once every port is ours: a monitor that cannot listen leaves
    // earlier recordings of the same names alone.
    try {
        open_recordings();
    } catch (const rig_tools::RecordingError& failure) {
        std::fprintf(stderr, "rig-monitor: %s\n", failure.what());
        host_os::close_udp(sock_);
        return 1;
    }
    std::uint32_t bind_address = 0;
    std::string unused;
    host_os::resolve_ipv4(options_.bind, bind_address, unused);  // a dotted address by now
    local_ = {bind_address, host_os::local_port(sock_)};
    status_.listening = host_os::endpoint_text(local_);
    status_.traffic = &traffic_;
    status_.targets.resize(relay_.targets().size());

    host_os::watch_stop_requests();
    console_ = recording_to_stdout ? host_os::Console::none : host_os::prepare_console();
    std::fprintf(report_, "rig-monitor: listening on %s\n", status_.listening.c_str());
    if (bind_address >> 24 != 127)
        std::fprintf(report_, "rig-monitor: datagrams from other machines can reach this port\n");
    std::fflush(report_);
    if (web_) {
        std::fprintf(report_, "rig-monitor: live view at %s\n", status_.web_url.c_str());
        if (status_.web_url.rfind("http://127.", 0) != 0)
            std::fprintf(report_,
                         "rig-monitor: the live view is now reachable from the network: anyone who can reach "
                         "this machine can watch it\n");
        std::fflush(report_);
    }
    // For scripts: the address it listens on, then the live view's, if any.
    if (!options_.ready_file.empty())
        std::ofstream(options_.ready_file) << status_.listening << "\n" << status_.web_url << "\n";

    int status = 0;
    auto last_flush = Clock::now();
    try {
        rig_tools::Forwarder forwarder(sock_, relay_, rig_tools::BridgePolicy(options_.bridge_g, options_.game_address),
                                       stderr);
        while (!host_os::stop_requested() && !done(Clock::now())) {
            const auto now = Clock::now();
            show(now, false);
            publish(now);
            if (now - last_flush >= flush_interval) {
                // All are flushed before a failure of one stops the monitor.
                std::exception_ptr failure;
                for (rig_tools::RecordingFile* file : {&csv_, &jsonl_, &pcap_}) {
                    try {
                        file->flush();
                    } catch (const rig_tools::RecordingError&) {
                        failure = std::current_exception();
                    }
                }
                if (failure) std::rethrow_exception(failure);
                last_flush = now;
            }
            std::vector<std::string> notes;
            for (const rig_tools::Arrival& arrival : forwarder.take(std::chrono::milliseconds(20), notes)) {
                if (options_.count > 0 && traffic_.arrivals() >= options_.count) break;
                handle(arrival);
            }
            for (const std::string& note : notes) tell(note);
            const std::vector<rig_tools::TargetCount> counts = forwarder.target_counts();
            for (std::size_t i = 0; i < counts.size(); ++i)
                status_.targets[i] = {relay_.targets()[i].text, counts[i].sent, counts[i].unheard};
            if (forwarder.failed()) {
                status = 1;
                break;
            }
        }
        // Tells the bridge targets that the game is not driving, so no rig
        // holds its last attitude after the monitor has gone (also when a
        // recording failed: the forwarder's end does it then).
        forwarder.stop();
        // Whatever was relayed and bridged before the stop is recorded too.
        std::vector<std::string> notes;
        for (const rig_tools::Arrival& arrival : forwarder.take(std::chrono::milliseconds(0), notes))
            if (options_.count == 0 || traffic_.arrivals() < options_.count) handle(arrival);
        came_back_ = forwarder.came_back();
    } catch (const rig_tools::RecordingError& failure) {
        std::fprintf(stderr, "rig-monitor: %s\n", failure.what());
        status = 1;
    }
    if (!close_recordings()) status = 1;
    show(Clock::now(), true);
    summary();
    host_os::close_udp(sock_);
    host_os::stop_completed();
    return status;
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
    app.add_option("--csv", options.csv, "record every valid datagram's fields as CSV (- for standard output)")
        ->check(rig_tools::writable_file_or_stdout)
        ->type_name("FILE");
    app.add_option("--jsonl", options.jsonl, "record them as JSON lines (- for standard output)")
        ->check(rig_tools::writable_file_or_stdout)
        ->type_name("FILE");
    app.add_option("--pcap", options.pcap, "keep every datagram received, raw, in a capture file")
        ->check(rig_tools::writable_file)
        ->type_name("FILE");
    app.add_option("--forward", options.forwards,
                   "relay every datagram unchanged to HOST:PORT (a name, an address or a broadcast address), or "
                   "with sled:, dash: or outsim: before it, converted to that layout for rig software that reads "
                   "it (see docs/rig-software.md); may be repeated")
        ->type_name("[LAYOUT:]HOST:PORT")
        ->default_str("");
    app.add_option("--count", options.count,
                   "stop after this many datagrams, malformed ones included (default: no limit)")
        ->check(rig_tools::positive_count)
        ->type_name("N")
        ->default_str("");
    app.add_option("--seconds", options.seconds, "stop after this many seconds (default: no limit)")
        ->check(rig_tools::positive_seconds)
        ->type_name("SECONDS")
        ->default_str("");
    app.add_option("--until-idle", options.until_idle,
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
                   "outsim: (car profiles are tuned for 1 to 2 g)")
        ->check(rig_tools::bridge_scale)
        ->type_name("G");
    app.add_option("--game", options.game,
                   "the bridge follows only datagrams from this address (default: the first sender, until it "
                   "falls silent)")
        ->type_name("ADDRESS");
    app.add_flag("--no-view", options.no_view, "print a status line every few seconds instead of the live view");
    app.add_option("--ready-file", options.ready_file,
                   "for scripts: once listening, write the address and port, and the live view's address, to FILE")
        ->check(rig_tools::writable_file)
        ->type_name("FILE");
    rig_tools::parse(app, argc, argv);

    std::uint32_t bind_address = 0;
    std::string reason;
    if (!host_os::resolve_ipv4(options.bind, bind_address, reason))
        rig_tools::refuse(app, "--bind", "'" + options.bind + "' is no IPv4 address of this machine (" + reason + ")");
    options.bind = host_os::address_text(bind_address);
    if (!options.game.empty() && !host_os::resolve_ipv4(options.game, options.game_address, reason))
        rig_tools::refuse(app, "--game", "'" + options.game + "' does not resolve to an IPv4 address (" + reason + ")");
    if (app.count("--game") > 0 && options.game_address == 0)
        rig_tools::refuse(app, "--game", "'" + options.game + "' is no address a game sends from");
    if (app.count("--web") > 0) {
        if (options.web.empty()) options.web = std::to_string(default_web_port);
        const auto colon = options.web.rfind(':');
        const std::string port = colon == std::string::npos ? options.web : options.web.substr(colon + 1);
        std::string checked = port;
        const std::string problem = rig_tools::listening_port(checked);
        if (!problem.empty()) rig_tools::refuse(app, "--web", problem);
        if (colon != std::string::npos) {
            std::uint32_t web_address = 0;
            if (!host_os::resolve_ipv4(options.web.substr(0, colon), web_address, reason))
                rig_tools::refuse(app, "--web",
                                  "'" + options.web.substr(0, colon) + "' is no IPv4 address of this machine");
            options.web = host_os::address_text(web_address) + ":" + port;
        }
    }
    const std::pair<const char*, const std::string*> recordings[] = {
        {"--csv", &options.csv}, {"--jsonl", &options.jsonl}, {"--pcap", &options.pcap}};
    for (std::size_t i = 0; i < std::size(recordings); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (!recordings[i].second->empty() && !recordings[j].second->empty() &&
                rig_tools::same_file(*recordings[i].second, *recordings[j].second))
                rig_tools::refuse(app, recordings[i].first,
                                  "'" + *recordings[i].second + "' is the " + recordings[j].first +
                                      " recording already: give each recording a file of its own");
    std::vector<rig_tools::RelayTarget> targets;
    for (const std::string& text : options.forwards) {
        rig_tools::RelayTarget target;
        if (!rig_tools::parse_relay_target(text, target, reason, true)) rig_tools::refuse(app, "--forward", reason);
        if (options.port != 0 && rig_tools::comes_back(target.endpoint, {bind_address, options.port}))
            rig_tools::refuse(app, "--forward",
                              "'" + text + "' is where this monitor listens: every datagram would come back to it");
        targets.push_back(target);
    }
    try {
        Monitor monitor(options, std::move(targets));
        return monitor.run();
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
