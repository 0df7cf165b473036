/*
 * Turns each datagram into up to three records, a CSV row, a JSON object and a raw capture record,
 * each handed to a RecordingFile of its own. open() comes first, because it stores the local
 * endpoint and the bridge_g text that add() later puts into records; start() follows, then add()
 * and flush() as datagrams come, and close() at the end. The reports in failures() and
 * incomplete() are built from what the three writers say about themselves, so no tally is kept
 * here.
 */
#include "session_recordings.h"

#include "quoted.h"
#include "wire/packet_fields.h"

#include <iterator>
#include <utility>

namespace rig_tools {

std::string csv_header(const std::string& bridge_g)
{
    // Columns line up with csv_row() only because both walk packet_fields() in the same order and
    // test bridge_g the same way; change the two together. Each name brings its own trailing
    // comma, which "sender" then follows.
    std::string line;
    for (const auto& field : rig_wire::packet_fields()) line += field.name + ",";
    return line + "sender" + (bridge_g.empty() ? "" : ",bridge_g") + "\n";
}

std::string csv_row(const std::uint8_t* datagram, const std::string& sender, const std::string& bridge_g)
{
    std::string line;
    for (const auto& field : rig_wire::packet_fields()) line += rig_wire::field_text(field, datagram) + ",";
    return line + sender + (bridge_g.empty() ? "" : "," + bridge_g) + "\n";
}

namespace {

std::string json_line(const std::uint8_t* datagram, const std::string& sender, const std::string& bridge_g)
{
    // bridge_g goes in without quotes, so its text has to be a JSON value by itself: "2.5" gives
    // ,"bridge_g":2.5 at the end of the object.
    return "{" + rig_wire::fields_json(datagram) + ",\"sender\":\"" + sender + "\"" +
           (bridge_g.empty() ? "" : ",\"bridge_g\":" + bridge_g) + "}\n";
}

}  // namespace

void SessionRecordings::open(const RecordingPaths& paths, host_os::Endpoint local, const std::string& bridge_g)
{
    local_ = local;
    bridge_g_ = bridge_g;
    if (!paths.csv.empty()) csv_.open(paths.csv, csv_header(bridge_g));
    if (!paths.jsonl.empty()) jsonl_.open(paths.jsonl);
    if (!paths.pcap.empty()) pcap_.open(paths.pcap, pcap_header());
    const std::pair<const char*, const RecordingFile*> opened[] = {
        {"--csv", &csv_}, {"--jsonl", &jsonl_}, {"--pcap", &pcap_}};
    // Compares each pair once, later against earlier: --jsonl with --csv, then --pcap with both.
    // The error therefore quotes the later file and names the option that had it first.
    for (std::size_t i = 0; i < std::size(opened); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (opened[i].second->shares_file_with(*opened[j].second))
                throw RecordingError(quoted(opened[i].second->name()) + " is the " + opened[j].first +
                                     " recording already: give each recording a file of its own");
}

void SessionRecordings::start()
{
    for (RecordingFile* file : {&csv_, &jsonl_, &pcap_}) file->start();
}

bool SessionRecordings::writes_to(const std::string& path) const
{
    return csv_.writes_to(path) || jsonl_.writes_to(path) || pcap_.writes_to(path);
}

bool SessionRecordings::any() const
{
    return csv_.is_open() || jsonl_.is_open() || pcap_.is_open();
}

void SessionRecordings::add(const std::uint8_t* bytes, std::size_t size, bool valid, host_os::Endpoint sender,
                            std::uint64_t unix_microseconds)
{
    // The capture comes before the validity test, so it also gets datagrams that are not
    // telemetry. The two text formats read fields out of the bytes without being told the size, so
    // they depend on `valid` to vouch for the length.
    if (pcap_.is_open()) pcap_.add(pcap_record(bytes, size, sender, local_, unix_microseconds));
    if (!valid || !(csv_.is_open() || jsonl_.is_open())) return;
    const std::string from = host_os::endpoint_text(sender);
    if (csv_.is_open()) csv_.add(csv_row(bytes, from, bridge_g_));
    if (jsonl_.is_open()) jsonl_.add(json_line(bytes, from, bridge_g_));
}

void SessionRecordings::flush()
{
    for (RecordingFile* file : {&csv_, &jsonl_, &pcap_}) file->flush();
}

std::vector<std::string> SessionRecordings::failures() const
{
    std::vector<std::string> lines;
    for (const RecordingFile* file : {&csv_, &jsonl_, &pcap_})
        if (std::string failure = file->failure(); !failure.empty()) lines.push_back(std::move(failure));
    return lines;
}

void SessionRecordings::close(std::chrono::steady_clock::time_point deadline)
{
    // A fixed point in time is shared by all three, so waiting for one file uses up the time of
    // the next instead of adding to it.
    for (RecordingFile* file : {&csv_, &jsonl_, &pcap_}) file->close(deadline);
}

std::vector<std::string> SessionRecordings::incomplete() const
{
    const std::pair<const char*, const RecordingFile*> recordings[] = {
        {"CSV", &csv_}, {"JSON lines", &jsonl_}, {"capture", &pcap_}};
    std::vector<std::string> lines;
    // A recording can miss datagrams without having failed, so the count decides whether there is
    // a line and failure() only picks the reason. With 12 left out and no failure, the line ends
    // "12 datagrams are not in it, because it was not written as fast as they came".
    for (const auto& [kind, file] : recordings)
        if (const std::uint64_t missing = file->left_out(); missing > 0)
            lines.push_back(
                std::string("the ") + kind + " recording (" + file->name() +
                ") is incomplete: " + std::to_string(missing) + " datagrams are not in it, because " +
                (file->failure().empty() ? "it was not written as fast as they came" : "writing it failed"));
    return lines;
}

}  // namespace rig_tools
