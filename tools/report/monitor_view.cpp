/*
 * Turns a MonitorStatus into text in three forms: a page of lines for the terminal, a single
 * status line, and a JSON object for the browser. Nothing is stored between calls; each form reads
 * the status and the Traffic it points to, which must not be null. The page is first collected as
 * unfolded lines and then folded to the width as the last step. Small helpers in the unnamed
 * namespaces word the counts, the silence and the sender, so that the forms agree with each other.
 */
#include "monitor_view.h"

#include "wire/packet_fields.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace rig_tools {
namespace {

// The result holds at most 511 characters; snprintf cuts off the rest. The values reach a C
// variadic call, so strings are passed as c_str() and 64-bit counts through wide.
template <typename... Values>
std::string format(const char* pattern, Values... values)
{
    char text[512];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

unsigned long long wide(std::uint64_t value)
{
    return static_cast<unsigned long long>(value);
}

// A bar for a value from -limit to limit: cells fill outward from the centre.
std::string bar(float value, float limit)
{
    constexpr long half = 12;
    // NaN is replaced first because lround has no defined result for it; it draws an empty bar.
    // Values beyond the limit fill their side completely.
    const float clamped = std::isnan(value) ? 0.0f : std::fmax(-limit, std::fmin(limit, value));
    // A value of 12.5 with a limit of 25 gives a reach of 6, which fills the six cells right of
    // the centre; -12.5 fills the six to its left. The bar is 25 cells wide whatever the value, so
    // columns stay aligned.
    const long reach = std::lround(clamped / limit * static_cast<float>(half));
    std::string cells;
    for (long i = -half; i <= half; ++i) {
        const bool filled = i < 0 ? i >= reach : i <= reach;
        cells += i == 0 ? '|' : (filled ? '#' : ' ');
    }
    return "[" + cells + "]";
}

std::string counts_text(const SequenceCounts& counts, std::uint64_t malformed)
{
    return format("lost %llu, duplicated %llu, out of order %llu, malformed %llu", wide(counts.lost),
                  wide(counts.duplicated), wide(counts.out_of_order), wide(malformed));
}

std::string silence_text(const MonitorStatus& status)
{
    // An unset value differs from zero: it means that no datagram has arrived since the start.
    if (!status.silent_seconds) return "nothing received yet";
    if (*status.silent_seconds >= 1.0) return format("no data for %.0f s", *status.silent_seconds);
    return format("last %.2f s ago", *status.silent_seconds);
}

std::string sender_name(const Sender& sender)
{
    // Port 0 stands for the pooled senders, which have no single endpoint to print.
    return sender.endpoint.port == 0 ? std::string("other senders") : host_os::endpoint_text(sender.endpoint);
}

void packet_lines(const tarn::TelemetryPacket& p, std::vector<std::string>& lines)
{
    const double deg = 180.0 / 3.14159265358979;
    // Any flags value other than exactly flags_active counts as paused, and the motion lines are
    // then left out altogether.
    if (p.flags != tarn::flags_active) {
        lines.push_back(format("PAUSED   sequence %u   time %.3f s   (the game is not in play)", p.sequence, p.time));
        return;
    }
    lines.push_back(format("ACTIVE   sequence %u   time %.3f s", p.sequence, p.time));
    lines.push_back("");
    lines.push_back(format("attitude    yaw %+8.2f deg   pitch %+7.2f deg   roll %+8.2f deg", p.yaw * deg,
                           p.pitch * deg, p.roll * deg));
    lines.push_back(format("speed       %8.2f units/s    yaw rate %+8.3f rad/s", p.speed, p.yaw_rate));
    const char* cue_names[] = {"sideways", "vertical", "forward "};
    // The heading stands on the first row only; the other rows pad with as many spaces, so the
    // three bars line up.
    for (int i = 0; i < 3; ++i)
        lines.push_back(format("%s %s %+7.2f %s", i == 0 ? "cues       " : "           ", cue_names[i], p.body_accel[i],
                               bar(p.body_accel[i], 25).c_str()));
    lines.push_back(format("controls    throttle %.2f   brake %.2f   bank %+.2f %s", p.throttle, p.brake, p.bank,
                           bar(p.bank, 1).c_str()));
    lines.push_back(format("impact      %.2f", p.impact));
    lines.push_back("");
    // Where each corner sits on the rig (docs/rig-setup.md).
    const char* corner_places[] = {"rear-left", "rear-right", "front-left", "front-right"};
    for (int i = 0; i < 4; ++i)
        lines.push_back(format("corner %d %-11s %+7.2f %s scale %.3f", i, corner_places[i], p.corner_heave[i],
                               bar(p.corner_heave[i], 60).c_str(), p.corner_scale[i]));
}

// The line in pieces of at most `columns`, broken at spaces where it can be
// (a word longer than a piece is broken where it must), each piece after
// the first indented.
void fold(const std::string& line, std::size_t columns, std::vector<std::string>& lines)
{
    // `columns` must be larger than this indent, or the room computed below would be zero or wrap
    // round. The clamp in live_page guarantees it.
    constexpr std::size_t indent = 2;
    std::string rest = line;
    std::string lead;
    while (lead.size() + rest.size() > columns) {
        const std::size_t room = columns - lead.size();
        // A space at index `room` itself still counts, since the piece before it is then exactly
        // `room` long. At 40 columns the first piece can hold 40 characters and the later ones 38,
        // after their indent.
        std::size_t cut = rest.rfind(' ', room);
        // With no space in reach, or only one at the very start, the cut falls at the full width;
        // a cut of 0 would remove nothing and the loop would never end.
        if (cut == std::string::npos || cut == 0) cut = room;
        lines.push_back(lead + rest.substr(0, cut));
        rest.erase(0, cut);
        // Drops the spaces at the break, so a continuation starts right after its indent. When
        // only spaces remain, find_first_not_of gives npos and the whole rest is erased.
        rest.erase(0, rest.find_first_not_of(' '));
        lead.assign(indent, ' ');
    }
    lines.push_back(lead + rest);
}

}  // namespace

std::vector<std::string> live_page(const MonitorStatus& status, std::size_t columns)
{
    // Narrower than this, nothing reads well: the terminal then folds too.
    columns = std::clamp<std::size_t>(columns, 40, view_columns);
    const Traffic& traffic = *status.traffic;
    const SequenceCounts counts = traffic.totals();
    std::vector<std::string> lines;
    lines.push_back(format("rig-monitor on %s   %.1f s   %.1f datagrams/s   %s", status.listening.c_str(),
                           status.running_seconds, status.datagrams_per_second, silence_text(status).c_str()));
    lines.push_back(format("%llu valid, ", wide(counts.received)) + counts_text(counts, traffic.malformed_total()) +
                    (counts.restarts > 0 ? format(", restarts %llu", wide(counts.restarts)) : std::string()));
    // Null until there is a latest sender, and the line is then left out. With several senders it
    // names only the most recent one and points to the list further down.
    if (const Sender* latest = traffic.latest())
        lines.push_back(format("from %s", sender_name(*latest).c_str()) +
                        (traffic.senders().size() > 1 ? format("   (%zu senders: see below)", traffic.senders().size())
                                                      : std::string()));
    if (!status.web_url.empty()) lines.push_back("in a browser: " + status.web_url);
    if (!status.recording.empty()) lines.push_back("recording to " + status.recording);
    lines.push_back("");
    // The packet stays on the page after the stream stops; the silence in the first line is what
    // tells that it is old.
    if (status.latest) {
        packet_lines(*status.latest, lines);
    } else {
        lines.push_back("waiting for telemetry...");
    }
    if (traffic.senders().size() > 1) {
        lines.push_back("");
        // The summary reads the sequence count for a sender with an address and `unfollowed` for
        // the pooled entry; the sum lets one pattern serve both.
        for (const Sender& sender : traffic.senders())
            lines.push_back(format("%-21s %llu valid, %llu malformed, lost %llu", sender_name(sender).c_str(),
                                   wide(sender.sequences.counts().received + sender.unfollowed), wide(sender.malformed),
                                   wide(sender.sequences.counts().lost)));
    }
    if (!status.last_problem.empty()) {
        lines.push_back("");
        lines.push_back("last malformed datagram: " + status.last_problem);
    }
    for (const TargetStatus& target : status.targets)
        lines.push_back(format("to %s: %llu sent", target.text.c_str(), wide(target.sent)) +
                        (target.unheard > 0 ? "; nothing listens there" : ""));
    if (!status.notice.empty()) lines.push_back(status.notice);
    std::vector<std::string> page;
    // Folding comes last, so long addresses, paths and notes obey the width as well as the fixed
    // lines. One line here can become several on the page.
    for (const std::string& line : lines) fold(line, columns, page);
    return page;
}

std::string status_line(const MonitorStatus& status)
{
    // Unlike the page, this stays a single line however long it gets, as it goes where there is no
    // terminal to fit.
    const Traffic& traffic = *status.traffic;
    const SequenceCounts counts = traffic.totals();
    return format("rig-monitor: %.0f s, %llu valid (%.1f/s), ", status.running_seconds, wide(counts.received),
                  status.datagrams_per_second) +
           counts_text(counts, traffic.malformed_total()) + ", " + silence_text(status) +
           (traffic.senders().size() > 1 ? format(", %zu senders", traffic.senders().size()) : std::string());
}

namespace {

// ,"ride":{...}: the previewed actuators in metres, and for heave, pitch and
// roll the share of the last 20 s's driving datagrams at its end stop. The advice is the
// program's own words, which hold no character that JSON escapes.
std::string ride_json(const RidePreviewStatus& ride)
{
    const RideCounts& counts = ride.last_20_s;
    // With no driving datagrams the share is 0 rather than 0/0, whose NaN is not valid JSON.
    // Otherwise 50 of 200 come out as 0.2500.
    const auto share = [&](std::uint64_t part) {
        return counts.driven == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(counts.driven);
    };
    // Each list is built without its brackets, which the pattern below supplies; the comma goes
    // before every element but the first.
    std::string actuators, at_end_stop, shares;
    for (std::size_t i = 0; i < 4; ++i) {
        const char* comma = i == 0 ? "" : ",";
        actuators += format("%s%.5f", comma, ride.pose.actuators[i]);
        at_end_stop += format("%s%s", comma, ride.pose.at_end_stop[i] ? "true" : "false");
    }
    for (std::size_t axis = 0; axis < platform_axis_count; ++axis)
        shares += format("%s%.4f", axis == 0 ? "" : ",", share(counts.axis_at_end_stop[axis]));
    // The advice is appended after the call, not passed through it, so its length does not count
    // against the limit of format. The leading comma means that this text can only follow another
    // member.
    return format(
               ",\"ride\":{\"driving\":%s,\"stroke\":%.4f,\"actuators\":[%s],\"at_end_stop\":[%s],\"shares\":[%s],"
               "\"driven\":%llu,\"at_end_stop_share\":%.4f,\"advice\":\"",
               ride.pose.driving ? "true" : "false", ride.stroke, actuators.c_str(), at_end_stop.c_str(),
               shares.c_str(), wide(counts.driven), share(counts.at_end_stop)) +
           ride.advice + "\"}";
}

}  // namespace

// Builds the object from left to right. The running time always comes first, so every later
// member, and the text of ride_json, can begin with a comma.
std::string status_json(const MonitorStatus& status)
{
    const Traffic& traffic = *status.traffic;
    const SequenceCounts counts = traffic.totals();
    std::string json =
        format("{\"running\":%.3f,\"rate\":%.1f,\"silent\":", status.running_seconds, status.datagrams_per_second);
    // null tells the browser that nothing has arrived yet, which a number could not.
    json += status.silent_seconds ? format("%.3f", *status.silent_seconds) : "null";
    json += format(
        ",\"counts\":{\"valid\":%llu,\"lost\":%llu,\"duplicated\":%llu,\"out_of_order\":%llu,"
        "\"malformed\":%llu,\"restarts\":%llu}",
        wide(counts.received), wide(counts.lost), wide(counts.duplicated), wide(counts.out_of_order),
        wide(traffic.malformed_total()), wide(counts.restarts));
    const Sender* latest = traffic.latest();
    json += ",\"sender\":\"" + (latest ? sender_name(*latest) : std::string()) + "\"";
    json += format(",\"senders\":%zu,\"listening\":\"%s\"", traffic.senders().size(), status.listening.c_str());
    json += ",\"targets\":[";
    // The first element is recognised by its address, so the loop needs no index. front() is
    // called only inside the loop, where the list cannot be empty.
    for (const TargetStatus& target : status.targets)
        json +=
            format("%s{\"to\":\"%s\",\"sent\":%llu,\"unheard\":%llu}", &target == &status.targets.front() ? "" : ",",
                   target.text.c_str(), wide(target.sent), wide(target.unheard));
    json += "]";
    // "parked" and "ride" are left out when they do not apply, while "hit" and "packet" are always
    // present and become null; a reader has to handle both ways of saying nothing.
    json += status.owner_parked ? ",\"parked\":true" : "";
    json += status.last_hit ? format(",\"hit\":{\"impact\":%s,\"at\":%.3f}",
                                     rig_wire::real_text(status.last_hit->first).c_str(), status.last_hit->second)
                            : std::string(",\"hit\":null");
    if (status.ride) json += ride_json(*status.ride);
    if (status.latest) {
        // fields_json takes the packet as raw bytes, so the struct is copied into a buffer of
        // exactly its size.
        std::uint8_t bytes[sizeof(tarn::TelemetryPacket)];
        std::memcpy(bytes, &*status.latest, sizeof bytes);
        json += ",\"packet\":{" + rig_wire::fields_json(bytes) + "}";
    } else {
        json += ",\"packet\":null";
    }
    return json + "}";
}

}  // namespace rig_tools
