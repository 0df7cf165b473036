/*
 * Turns what the bridge sent into a previewed ride and a sentence of advice. RideSurvey::sent
 * first moves a datagram's arrival onto GamePace's preview time, then runs it through a separate
 * profile and tally for each full scale, the bridge's own at the front. Ticks, counts and advice
 * read their times through the same GamePace, so they agree with the times the tallies were filled
 * at. ride_advice words the outcome, and PreviewedRide feeds the same path from bare telemetry.
 */
#include "ride_survey.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace rig_tools {
namespace {

// A share of the driving datagrams beyond 90 % of the stroke that a hard
// moment may take: the advice keeps the rest of the ride within it.
constexpr double near_end_share = 0.01;
// From this share at the end stops on, the owner is told.
constexpr double too_much_at_end_stops = 0.05;

// `whole` must not be 0; ride_advice returns before calling when nothing was driven. 1 of 200
// reads "under 1 %" rather than a rounded figure, while 0 of 200 stays "0 %".
std::string percent(std::uint64_t part, std::uint64_t whole)
{
    const double share = 100.0 * static_cast<double>(part) / static_cast<double>(whole);
    if (part > 0 && share < 1) return "under 1 %";
    char text[16];
    std::snprintf(text, sizeof text, "%.0f %%", share);
    return text;
}

std::string scale_text(float g)
{
    char text[16];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(g));
    return text;
}

// Times are held within about 31 years either way, where every clock
// and slot number holds them; one beyond (or no number) stands at its edge.
double held(double seconds)
{
    constexpr double most = 1e9;
    // NaN is caught first because its comparisons are all false, so clamp would hand it back
    // unchanged.
    return std::isnan(seconds) ? 0.0 : std::clamp(seconds, -most, most);
}

Clock::time_point clock_at(double seconds)
{
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(held(seconds))));
}

// The smoothed step between datagrams beyond which they come at no game's
// pace: a quarter of a tick, and one and a half of its longest frames (four
// ticks). A gap as long as the bridge's silence is a pause, no step.
constexpr double fastest_step = 1.0 / 240;
constexpr double slowest_step = 0.1;
constexpr double pause = 0.5;

}  // namespace

double GamePace::datagram(double now)
{
    if (!known_) {
        known_ = true;
        last_ = preview_ = now;
        return preview_;
    }
    // A clock that steps back counts as no time passed, so the preview time never runs backwards
    // here.
    const double step = std::max(0.0, now - last_);
    last_ = now;
    // Each step moves the average by a twentieth of the difference, so one late datagram does not
    // change the pace. From 16.7 ms, datagrams 1 ms apart need 32 steps to bring it under the 4.2
    // ms limit.
    if (step < pause) step_ += (step - step_) * 0.05;
    at_pace_ = step_ >= fastest_step && step_ <= slowest_step;
    // A pause passes at its real length even off pace. Otherwise three datagrams 1 ms apart move
    // the preview on by 50 ms, not 3.
    preview_ += at_pace_ || step >= pause ? step : 1.0 / 60;
    return preview_;
}

std::string RideSurvey::pace_note() const
{
    if (pace_.at_game_pace()) return "";
    return " Its datagrams came at no game's pace: it was previewed as if played at 60 frames a second.";
}

RideTally::RideTally(double window_seconds) : slot_seconds_(window_seconds / slot_count) {}

void RideTally::add(const PlatformPose& pose, double now)
{
    if (!pose.driving) return;
    // Over the whole ride every datagram counts in the first slot.
    const std::int64_t number =
        slot_seconds_ > 0 ? static_cast<std::int64_t>(std::floor(held(now) / slot_seconds_)) : 0;
    RideCounts& slot = slots_[static_cast<std::size_t>(((number % slot_count) + slot_count) % slot_count)];
    std::int64_t& slot_number = slot_numbers_[static_cast<std::size_t>(&slot - slots_.data())];
    // A different number means the slot still holds an earlier turn of the ring. With 1 s slots,
    // 43.5 s is number 43 in slot 3, which may still hold number 23. Over the whole ride the
    // number stays 0, so nothing is cleared.
    if (slot_number != number) {
        slot = {};
        slot_number = number;
    }
    ++slot.driven;
    slot.near_end += pose.stroke_used > 0.9 ? 1 : 0;
    // A datagram with two axes at their stops counts once here but once for each axis, so the axis
    // counts can add up to more than `at_end_stop`.
    bool at_end_stop = false;
    for (std::size_t axis = 0; axis < platform_axis_count; ++axis) {
        slot.axis_at_end_stop[axis] += pose.axis_at_end_stop[axis] ? 1 : 0;
        at_end_stop = at_end_stop || pose.axis_at_end_stop[axis];
    }
    slot.at_end_stop += at_end_stop ? 1 : 0;
}

RideCounts RideTally::counts(double now) const
{
    const std::int64_t newest =
        slot_seconds_ > 0 ? static_cast<std::int64_t>(std::floor(held(now) / slot_seconds_)) : 0;
    RideCounts total;
    for (std::size_t s = 0; s < slot_count; ++s) {
        // Slots are cleared only when reused, so stale ones are passed over by number: at newest
        // 43, numbers 24 to 43 count. The newest slot is still filling, so a 20 s window covers 19
        // to 20 s.
        if (slot_numbers_[s] > newest || slot_numbers_[s] <= newest - static_cast<std::int64_t>(slot_count)) continue;
        const RideCounts& slot = slots_[s];
        total.driven += slot.driven;
        total.near_end += slot.near_end;
        total.at_end_stop += slot.at_end_stop;
        for (std::size_t axis = 0; axis < platform_axis_count; ++axis)
            total.axis_at_end_stop[axis] += slot.axis_at_end_stop[axis];
    }
    return total;
}

RideSurvey::RideSurvey(float full_scale_g, double window_seconds, const CarProfileSettings& settings)
{
    scales_.reserve(1 + tried_full_scales.size());
    scales_.push_back({full_scale_g, CarProfile(settings), RideTally(window_seconds)});
    for (const float g : tried_full_scales) scales_.push_back({g, CarProfile(settings), RideTally(window_seconds)});
}

void RideSurvey::sent(const BridgeSend& send, double arrived)
{
    // Returning before the pace is touched keeps silence from counting as a datagram.
    if (send.what == BridgeSend::What::nothing) return;
    const double now = pace_.datagram(arrived);
    const bool motion = send.what == BridgeSend::What::motion;
    BridgeFrame frame = send.frame;
    // Stamped once, before the loop, so that every scale reads the same stamp.
    frame.stamp = stamps_.next(clock_at(now));
    for (Scale& scale : scales_) {
        frame.full_scale_g = scale.full_scale_g;
        const LayoutDatagram sled =
            motion ? convert(Layout::sled, send.packet, frame) : rest_form(Layout::sled, frame.stamp);
        scale.tally.add(scale.profile.receive(sled.bytes.data(), sled.size, now), now);
    }
}

void RideSurvey::tick(double now)
{
    // Poses reached by ticks are not tallied; the shares are of datagrams alone.
    for (Scale& scale : scales_) scale.profile.tick(pace_.at(now));
}

PreviewedRide::PreviewedRide(float full_scale_g, bool craft_attitude, double window_seconds,
                             const CarProfileSettings& settings)
    : bridge_(full_scale_g, 0, craft_attitude), survey_(full_scale_g, window_seconds, settings)
{
}

void PreviewedRide::take(const tarn::TelemetryPacket& packet, double now)
{
    constexpr host_os::Endpoint one_sender{0x7F000001, 1};
    const Clock::time_point at = clock_at(now);
    // The bridge judges the packet at its given time; only the survey then moves it to preview
    // time.
    survey_.sent(bridge_.arrive(one_sender, packet, at, {Freshness::Verdict::fresh, at + Freshness::limit}), now);
}

bool fits_stroke(const RideCounts& counts)
{
    // Up to 20 of 2000 fit. With nothing driven this is true as well, so advice checks `driven`
    // first.
    return static_cast<double>(counts.near_end) <= near_end_share * static_cast<double>(counts.driven);
}

FullScaleAdvice RideSurvey::advice(double arrived) const
{
    const double now = pace_.at(arrived);
    FullScaleAdvice advice;
    const float own = full_scale_g();
    // Relies on the tried scales rising: each later fit replaces the one before, leaving the
    // largest up to and including the bridge's own. A misfit sets none_fit only while nothing has
    // fitted yet.
    for (auto scale = scales_.begin() + 1; scale != scales_.end() && scale->full_scale_g <= own; ++scale) {
        const RideCounts counts = scale->tally.counts(now);
        if (counts.driven == 0) return advice;
        if (fits_stroke(counts)) {
            advice.fit = FullScaleAdvice::Fit::fits;
            advice.full_scale_g = scale->full_scale_g;
        } else if (advice.fit == FullScaleAdvice::Fit::unknown) {
            advice.fit = FullScaleAdvice::Fit::none_fit;
        }
    }
    return advice;
}

std::string ride_advice(const RideCounts& counts, float full_scale_g, const FullScaleAdvice& advice,
                        const std::string& span)
{
    if (counts.driven == 0) return "";
    const std::string share = percent(counts.at_end_stop, counts.driven);
    if (static_cast<double>(counts.at_end_stop) < too_much_at_end_stops * static_cast<double>(counts.driven))
        return "With a typical car profile, the rig " +
               std::string(counts.at_end_stop == 0 ? "keeps off its end stops (" : "seldom reaches its end stops (") +
               share + " of " + span + " at --bridge-g " + scale_text(full_scale_g) + ").";
    // On a tie the first axis is named, in the order heave, pitch, roll.
    const auto most = std::max_element(counts.axis_at_end_stop.begin(), counts.axis_at_end_stop.end());
    const std::string axis = axis_name(static_cast<PlatformAxis>(most - counts.axis_at_end_stop.begin()));
    const std::string said = "With a typical car profile, the rig would be at its end stops " + share + " of " + span +
                             " at --bridge-g " + scale_text(full_scale_g) + ", most in " + axis;
    // The advice can name the very scale in use, so only a strictly lower one is suggested.
    if (advice.fit == FullScaleAdvice::Fit::fits && advice.full_scale_g < full_scale_g)
        return said + ": try --bridge-g " + scale_text(advice.full_scale_g) + ".";
    return said + ", and no lower --bridge-g keeps it within 90 % of each axis's share of the stroke: lower the " +
           axis + " intensity in the rig software.";
}

}  // namespace rig_tools
