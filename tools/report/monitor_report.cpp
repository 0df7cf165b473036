/*
 * Gathers the monitor's state in one MonitorStatus and sends it to the terminal, the browser and
 * the closing summary. The receive loop reports events through arrived, hit and tell, then calls
 * show and publish, which limit their own rate and so can be called on every pass. Both refresh
 * the time-dependent figures through update before the status is turned into text. summary works
 * from the traffic totals and the relay targets instead, apart from the recording's name. The
 * traffic, the output, the web view and the ride are borrowed and must outlive this object.
 */
#include "monitor_report.h"

#include "bridge/freshness.h"
#include "os/os.h"

#include <algorithm>

namespace rig_tools {
namespace {

using Seconds = std::chrono::duration<double>;

constexpr auto redraw_interval = std::chrono::milliseconds(100);
constexpr auto status_interval = std::chrono::seconds(5);
// Browsers get the newest state at most this often while datagrams arrive,
// and this often while none do.
constexpr auto web_interval = std::chrono::microseconds(16667);
constexpr auto web_idle_interval = std::chrono::milliseconds(250);

// %llu needs exactly unsigned long long, while std::uint64_t is unsigned long on some platforms;
// passing it bare through a variadic call would not convert it.
unsigned long long count(std::uint64_t value)
{
    return static_cast<unsigned long long>(value);
}

}  // namespace

MonitorReport::MonitorReport(const Traffic& traffic, ConsoleOutput& out, bool live, Clock::time_point start)
    : traffic_(traffic), out_(out), live_(live), start_(start), rate_since_(start)
{
    // live_page, status_line and status_json follow this pointer without a null check, so it is
    // set before any of them can run.
    status_.traffic = &traffic_;
}

void MonitorReport::tell(const std::string& note)
{
    // Kept in both modes, but printed only without the live view, where a stray line would land in
    // the middle of the drawn page. A new note replaces the one before.
    status_.notice = note;
    if (!live_) {
        out_.print("rig-monitor: %s\n", note.c_str());
    }
}

void MonitorReport::hit(float impact, Clock::time_point at)
{
    status_.last_hit = {impact, Seconds(at - start_).count()};
}

void MonitorReport::update(Clock::time_point now)
{
    status_.running_seconds = Seconds(now - start_).count();
    const double span = Seconds(now - rate_since_).count();
    // The count is divided by the time that really passed, so it does not matter how late the call
    // comes or whether show or publish made it: 90 arrivals in 1.5 s give 60.0. Until a full
    // second has passed the earlier figure stands.
    if (span >= 1.0) {
        status_.datagrams_per_second = static_cast<double>(traffic_.arrivals() - rate_counted_) / span;
        rate_counted_ = traffic_.arrivals();
        rate_since_ = now;
    }
    // Before the first arrival last_arrival_ is still the clock's epoch and the difference would
    // mean nothing, so silent_seconds stays unset and the views say so. The caller has to pair
    // each arrival that the traffic counts with a call to arrived.
    if (traffic_.arrivals() > 0) status_.silent_seconds = Seconds(now - last_arrival_).count();
}

void MonitorReport::show(Clock::time_point now, bool final)
{
    update(now);
    // Both durations are cast to the clock's own type because the two arms of the conditional need
    // a common type.
    const auto interval = live_ ? std::chrono::duration_cast<Clock::duration>(redraw_interval)
                                : std::chrono::duration_cast<Clock::duration>(status_interval);
    // A final call ignores the interval, so the last page shows the closing state.
    if (!final && now - last_shown_ < interval) return;
    last_shown_ = now;
    if (live_) {
        // Home, then each line over the old one: no flicker from clearing.
        std::string page = drawn_ ? "\x1b[H" : "\x1b[H\x1b[2J";
        // A line as wide as the terminal would wrap on some: one column less.
        const std::size_t columns = host_os::console_columns();
        for (const std::string& line : live_page(status_, columns > 1 ? columns - 1 : view_columns))
            page += line + "\x1b[K\n";
        // Erases what is left below when this page has fewer lines than the one before.
        page += "\x1b[J";
        out_.write(page);
        drawn_ = true;
    } else if (!final && Seconds(now - start_) >= status_interval) {
        out_.print("%s\n", status_line(status_).c_str());
    }
}

void MonitorReport::publish(Clock::time_point now)
{
    if (web_ == nullptr) return;
    // Compared with the count at the last publication, not the last call: a datagram that arrives
    // 5 ms after one stays fresh and goes out on the first call after 16.667 ms, without waiting
    // for the 250 ms of the idle pace.
    const bool fresh = traffic_.arrivals() != published_datagrams_;
    if (now - last_published_ < (fresh ? std::chrono::duration_cast<Clock::duration>(web_interval)
                                       : std::chrono::duration_cast<Clock::duration>(web_idle_interval)))
        return;
    last_published_ = now;
    published_datagrams_ = traffic_.arrivals();
    update(now);
    if (ride_ != nullptr) {
        // Taken after update, so the ride's counts and its advice are asked for the same moment
        // that the status reports.
        const double running = status_.running_seconds;
        const RideCounts counts = ride_->counts(running);
        status_.ride =
            RidePreviewStatus{ride_->pose(), ride_->settings().stroke, counts,
                              ride_advice(counts, ride_->full_scale_g(), ride_->advice(running), "the last 20 s") +
                                  (counts.driven > 0 ? ride_->pace_note() : "")};
    }
    web_->publish(status_json(status_));
}

void MonitorReport::summary(const std::vector<RelayTarget>& targets, const SessionEnd& end)
{
    const SequenceCounts counts = traffic_.totals();
    double first = 0, last = 0;
    bool any = false;
    for (const Sender& sender : traffic_.senders()) {
        const double from = Seconds(sender.first_heard - start_).count();
        const double to = Seconds(sender.last_heard - start_).count();
        // The first sender sets both ends outright; comparing it with the initial zeros would
        // stretch the span back to the start of the monitor.
        first = any ? std::min(first, from) : from;
        last = any ? std::max(last, to) : to;
        any = true;
    }
    const double span = last - first;
    // n datagrams enclose n - 1 gaps, so 61 of them over one second make 60.0 per second. The span
    // runs from the first to the last datagram heard, which keeps idle time before and after out
    // of the rate; a single datagram or a span of zero gives 0.
    const double rate = counts.received > 1 && span > 0 ? static_cast<double>(counts.received - 1) / span : 0.0;
    out_.print(
        "rig-monitor: %llu datagrams, %.1f per second, lost %llu, duplicated %llu, out of order %llu, "
        "malformed %llu\n",
        count(counts.received), rate, count(counts.lost), count(counts.duplicated), count(counts.out_of_order),
        count(traffic_.malformed_total()));
    if (counts.restarts > 0)
        out_.print("rig-monitor: the sequence started afresh %llu times (the sender restarted)\n",
                   count(counts.restarts));
    for (const Sender& sender : traffic_.senders()) {
        const SequenceCounts& own = sender.sequences.counts();
        // Port 0 marks the entry that pools the senders beyond the limit. It has no sequence
        // counts worth printing, so its total comes from `unfollowed`.
        if (sender.endpoint.port == 0)
            out_.print(
                "rig-monitor:   from other senders: %llu datagrams, malformed %llu (more senders than %zu: "
                "their sequence numbers were not followed)\n",
                count(sender.unfollowed), count(sender.malformed), Traffic::sender_limit - 1);
        else
            out_.print("rig-monitor:   from %s: %llu datagrams, lost %llu, malformed %llu\n",
                       host_os::endpoint_text(sender.endpoint).c_str(), count(own.received), count(own.lost),
                       count(sender.malformed));
    }
    for (const RelayTarget& target : targets)
        out_.print("rig-monitor:   to %s: %llu datagrams sent%s\n", target.text.c_str(), count(target.sent),
                   target_problem(target).c_str());
    if (!status_.recording.empty()) out_.print("rig-monitor: recorded to %s\n", status_.recording.c_str());
    if (end.came_back > 0)
        out_.print("rig-monitor: %llu datagrams came back through another relay and were dropped\n",
                   count(end.came_back));
    if (end.old_not_relayed > 0)
        out_.print(
            "rig-monitor: %llu datagrams waited here longer than %s and were left out of the relay; they are "
            "recorded\n",
            count(end.old_not_relayed), seconds_text(Freshness::limit).c_str());
    if (end.missed > 0)
        out_.print(
            "rig-monitor: %llu datagrams were sent on but not counted, shown or recorded: the monitor "
            "fell behind them\n",
            count(end.missed));
    for (const std::string& line : end.incomplete) out_.print("rig-monitor: %s\n", line.c_str());
}

}  // namespace rig_tools
