// The ride a rig would give, previewed from what the bridge sent, and the
// advice on what to change if it reaches the end stops. Each motion or rest
// form the bridge sent is turned into its Sled bytes and read by the
// reference car profile: once at the bridge's own full scale, and once at
// each of the scales an owner might try instead. Driven with the time
// passed in, in seconds; it runs beside the receiving, never in its way.
#pragma once

#include "bridge/bridge.h"
#include "bridge/bridge_policy.h"
#include "bridge/stamp_clock.h"
#include "car_profile.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace rig_tools {

// Of the driving datagrams, how many asked an axis for more than 90 % of its
// share of the stroke, and how many put one at its end stop.
struct RideCounts {
    std::uint64_t driven = 0;
    std::uint64_t near_end = 0;
    std::uint64_t at_end_stop = 0;
    std::array<std::uint64_t, platform_axis_count> axis_at_end_stop{};  // heave, pitch, roll
};

// Counts the poses of driving datagrams over the last `window_seconds`, kept
// in twenty slots of a twentieth of the window (0: over the whole ride).
class RideTally {
public:
    explicit RideTally(double window_seconds = 0);
    void add(const PlatformPose& pose, double now);
    RideCounts counts(double now) const;

private:
    static constexpr std::size_t slot_count = 20;
    double slot_seconds_;
    std::array<RideCounts, slot_count> slots_{};
    std::array<std::int64_t, slot_count> slot_numbers_{};
};

// The full scales tried, in g, in steps an owner would type: from well
// below the 1 to 2 g that car profiles are tuned for to well above it, since
// a craft's banked turns press harder than a car's.
inline constexpr std::array<float, 16> tried_full_scales = {0.1f, 0.15f, 0.2f, 0.25f, 0.3f, 0.4f, 0.5f, 0.75f,
                                                            1.0f, 1.25f, 1.5f, 1.75f, 2.0f, 2.5f, 3.0f, 4.0f};

// The largest full scale at which the ride asks an axis for more than 90 %
// of its share of the stroke in at most 1 % of its driving datagrams.
struct FullScaleAdvice {
    enum class Fit {
        unknown,   // nothing was driven
        fits,      // `full_scale_g` is the one
        none_fit,  // not even the smallest scale tried
    };
    Fit fit = Fit::unknown;
    float full_scale_g = 0;
};

// Whether a ride with these counts fits the stroke by that rule: its hardest
// moments then use about 90 % of it.
bool fits_stroke(const RideCounts& counts);

// The time a ride is previewed at, from when its datagrams came: as they
// came while they come at a game's pace (frames of one to four ticks of
// 1/60 s, on the whole), and a frame of 1/60 s apart each when they come
// much faster (a demo flown --fast, a replay sped up) or much slower, so
// that the profile rides them as played. Time passing without a datagram
// passes as it does.
class GamePace {
public:
    // A datagram came at `now`: the time to preview it at.
    double datagram(double now);
    // The preview's time for `now` between datagrams.
    double at(double now) const { return known_ ? preview_ + (now - last_) : now; }
    // False while the datagrams come much faster or slower than a game's frames.
    bool at_game_pace() const { return at_pace_; }

private:
    bool known_ = false;
    bool at_pace_ = true;
    double last_ = 0, preview_ = 0;
    double step_ = 1.0 / 60;  // the steps between datagrams, smoothed
};

class RideSurvey {
public:
    explicit RideSurvey(float full_scale_g, double window_seconds = 0, const CarProfileSettings& settings = {});

    // What the bridge sent at `now`, motion or the rest form. It is stamped
    // afresh at the time it is previewed at (see GamePace).
    void sent(const BridgeSend& send, double now);
    // Time passing without a datagram.
    void tick(double now);

    // At the bridge's own full scale.
    const PlatformPose& pose() const { return scales_.front().profile.pose(); }
    RideCounts counts(double now) const { return scales_.front().tally.counts(pace_.at(now)); }
    float full_scale_g() const { return scales_.front().full_scale_g; }
    const CarProfileSettings& settings() const { return scales_.front().profile.settings(); }
    FullScaleAdvice advice(double now) const;
    // How the ride was previewed, for the advice's words: empty while the
    // datagrams come at a game's pace.
    std::string pace_note() const;

private:
    struct Scale {
        float full_scale_g = 0;
        CarProfile profile;
        RideTally tally;
    };
    GamePace pace_;
    StampClock stamps_;
    std::vector<Scale> scales_;  // the bridge's own first, then those tried
};

// The ride previewed from telemetry that no bridge sent (a recording, a
// flight): each datagram goes through the bridge's own rules, as one
// sender's taken fresh at the time given.
class PreviewedRide {
public:
    PreviewedRide(float full_scale_g, bool craft_attitude, double window_seconds = 0,
                  const CarProfileSettings& settings = {});
    void take(const tarn::TelemetryPacket& packet, double now);
    const RideSurvey& survey() const { return survey_; }

private:
    BridgePolicy bridge_;
    RideSurvey survey_;
};

// The advice in words for an owner, at `full_scale_g`, about the ride in
// `counts` (over `span`, such as "the last 20 s"); empty while nothing was
// driven. One rule, wherever it is given (docs/rig-software.md):
//
// | at an end stop       | a lower full scale fits | the advice                                   |
// |----------------------|-------------------------|----------------------------------------------|
// | under 5 % of driving | -                       | none: it keeps off (or seldom reaches) them  |
// | 5 % or more          | yes: the largest, G     | names the axis most at its end stop; "try --bridge-g G" |
// | 5 % or more          | no                      | names that axis; lower its intensity in the rig software |
//
// It never suggests more: a gentle stretch, such as the rig check, says
// nothing of what the game will ask.
std::string ride_advice(const RideCounts& counts, float full_scale_g, const FullScaleAdvice& advice,
                        const std::string& span);

}  // namespace rig_tools
