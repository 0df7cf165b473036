#include "flight.h"

#include "wire/csv_line.h"
#include "wire/packet_fields.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <istream>
#include <ostream>

namespace rig_host {
namespace {

// cos and sin of one degree: the heading turns by whole degrees per tick.
constexpr float cos_1deg = 0.9998477f;
constexpr float sin_1deg = 0.017452406f;
// cos and sin of ten degrees, for climbing and diving.
constexpr float cos_10deg = 0.9848077f;
constexpr float sin_10deg = 0.17364818f;

struct Craft {
    float x = 0.0f, y = 100.0f, z = 0.0f;
    float heading_x = 0.0f, heading_z = -1.0f;  // game space: -z is ahead
    float speed = 1500.0f;                      // game units per second
    std::int32_t health = 100;
};

struct Segment {
    const char* name = "";
    int frames = 0;
    int turn = 0;   // degrees of heading per tick; positive turns right
    int climb = 0;  // +1 nose up, -1 nose down
    std::int32_t boost_brake = 0;
    std::int32_t bank_input = 0;
    bool active = true;
    bool varying_steps = false;  // frames of 2, 3 and 4 ticks
    int hit_every = 0;           // lose health every that many frames
    bool respawn = false;        // jump far ahead with full health first
};

void turn_heading(Craft& craft, int degrees)
{
    for (int i = 0; i < (degrees < 0 ? -degrees : degrees); ++i) {
        const float s = degrees < 0 ? -sin_1deg : sin_1deg;
        // Turning right moves the heading from -z toward +x.
        const float x = craft.heading_x * cos_1deg - craft.heading_z * s;
        const float z = craft.heading_z * cos_1deg + craft.heading_x * s;
        craft.heading_x = x;
        craft.heading_z = z;
    }
}

FrameRecord record_of(const Craft& craft, const Segment& segment, int step)
{
    FrameRecord record;
    record.active = segment.active ? 1 : 0;
    record.frame_step = step;
    record.health = craft.health;
    record.boost_brake = segment.boost_brake;
    record.bank_input = segment.bank_input;
    record.position[0] = craft.x;
    record.position[1] = craft.y;
    record.position[2] = craft.z;
    const float level = segment.climb == 0 ? 1.0f : cos_10deg;
    const float rise = static_cast<float>(segment.climb) * sin_10deg;
    record.forward[0] = craft.heading_x * level;
    record.forward[1] = rise;
    record.forward[2] = craft.heading_z * level;
    // Up tilts toward the inside of a turn; the library straightens it.
    const float lean = static_cast<float>(segment.bank_input) / 160.0f;
    const float right_x = -craft.heading_z;
    const float right_z = craft.heading_x;
    record.up[0] = -craft.heading_x * rise + right_x * lean;
    record.up[1] = level;
    record.up[2] = -craft.heading_z * rise + right_z * lean;
    return record;
}

// Moves the craft through the ticks that the coming frame covers.
void fly_ticks(Craft& craft, const Segment& segment, int step)
{
    turn_heading(craft, segment.turn * step);
    if (segment.boost_brake > 0 && craft.speed < 3000.0f) craft.speed += 20.0f;
    if (segment.boost_brake < 0 && craft.speed > 600.0f) craft.speed -= 20.0f;
    const float distance = craft.speed * static_cast<float>(step) / 60.0f;
    const float level = segment.climb == 0 ? 1.0f : cos_10deg;
    craft.x += craft.heading_x * level * distance;
    craft.y += static_cast<float>(segment.climb) * sin_10deg * distance;
    craft.z += craft.heading_z * level * distance;
}

}  // namespace

Flight scripted_flight()
{
    const Segment script[] = {
        {.name = "straight", .frames = 120},
        {.name = "boost", .frames = 90, .boost_brake = 1},
        {.name = "banked turn right", .frames = 150, .turn = 1, .bank_input = 60},
        {.name = "banked turn left", .frames = 150, .turn = -1, .bank_input = -60},
        {.name = "climb", .frames = 90, .climb = 1},
        {.name = "dive", .frames = 90, .climb = -1},
        {.name = "brake", .frames = 75, .boost_brake = -1},
        {.name = "hits", .frames = 60, .hit_every = 20},
        {.name = "respawn", .frames = 1, .respawn = true},
        {.name = "pause", .frames = 90, .active = false},
        {.name = "long frames", .frames = 120, .varying_steps = true},
        {.name = "boosting turn", .frames = 90, .turn = 1, .boost_brake = 1, .bank_input = 40},
    };

    Flight flight;
    Craft craft;
    for (const Segment& segment : script) {
        flight.segments.push_back({segment.name, static_cast<int>(flight.frames.size()), segment.frames});
        if (segment.respawn) {
            craft.x += 50000.0f;
            craft.health = 100;
        }
        for (int frame = 0; frame < segment.frames; ++frame) {
            const int step = segment.varying_steps ? 2 + frame % 3 : 1;
            if (segment.active) fly_ticks(craft, segment, step);
            if (segment.hit_every != 0 && frame % segment.hit_every == segment.hit_every - 1) craft.health -= 30;
            flight.frames.push_back(record_of(craft, segment, step));
        }
    }
    return flight;
}

namespace {

// A turn by a small fixed angle: its sine and cosine from a few terms of
// their series, in single precision, the same on every system.
struct Turn {
    float sine, cosine;
};

Turn turn_of(float radians)
{
    const float square = radians * radians;
    return {radians * (1.0f - square / 6.0f * (1.0f - square / 20.0f)),
            1.0f - square / 2.0f * (1.0f - square / 12.0f * (1.0f - square / 30.0f))};
}

constexpr float degree = 0.017453292f;

// A craft flown by its own axes, in rig space (x right, y up, z forward;
// positions in game units), its frame records in the game's space.
class Pilot {
public:
    explicit Pilot(float speed) : speed_(speed) {}

    // `frames` frames, each after `each(frame)` has steered.
    template <typename Steer>
    void fly(const char* name, int frames, Steer each)
    {
        flight_.segments.push_back({name, static_cast<int>(flight_.frames.size()), frames});
        for (int frame = 0; frame < frames; ++frame) {
            each(frame);
            level_up();
            constexpr float dt = 1.0f / 60.0f;
            for (int i = 0; i < 3; ++i) position_[i] += (forward_[i] * speed_ + (i == 1 ? rise_ : 0.0f)) * dt;
            FrameRecord r;
            r.health = health_;
            for (int i = 0; i < 3; ++i) {
                const float mirror = i == 2 ? -1.0f : 1.0f;
                r.position[i] = position_[i] * mirror;
                r.forward[i] = forward_[i] * mirror;
                r.up[i] = up_[i] * mirror;
            }
            flight_.frames.push_back(r);
        }
    }
    void straight(const char* name, int frames)
    {
        fly(name, frames, [](int) {});
    }

    // Nose up (a negative turn: down) about the craft's own right.
    void pitch(Turn t)
    {
        for (int i = 0; i < 3; ++i) {
            const float f = forward_[i], u = up_[i];
            forward_[i] = f * t.cosine + u * t.sine;
            up_[i] = u * t.cosine - f * t.sine;
        }
    }
    // Right wing down about the craft's own nose.
    void roll(Turn t)
    {
        const float right[3] = {up_[1] * forward_[2] - up_[2] * forward_[1],
                                up_[2] * forward_[0] - up_[0] * forward_[2],
                                up_[0] * forward_[1] - up_[1] * forward_[0]};
        for (int i = 0; i < 3; ++i) up_[i] = up_[i] * t.cosine + right[i] * t.sine;
    }
    // A turn to the right about the world's up, whatever the craft's bank.
    void turn(Turn t)
    {
        for (float* v : {forward_, up_}) {
            const float x = v[0], z = v[2];
            v[0] = x * t.cosine + z * t.sine;
            v[2] = z * t.cosine - x * t.sine;
        }
    }

    float speed_;
    float rise_ = 0;  // game units per second straight up, besides the nose's way
    std::int32_t health_ = 100;
    Flight flight_;

private:
    // Unit axes again, at right angles (the turns' rounding would bend them).
    void level_up()
    {
        const auto unit = [](float(&v)[3]) {
            const float length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
            for (float& x : v) x /= length;
        };
        unit(forward_);
        const float along = up_[0] * forward_[0] + up_[1] * forward_[1] + up_[2] * forward_[2];
        for (int i = 0; i < 3; ++i) up_[i] -= along * forward_[i];
        unit(up_);
    }

    float position_[3] = {0.0f, 2000.0f, 0.0f};
    float forward_[3] = {0.0f, 0.0f, 1.0f};
    float up_[3] = {0.0f, 1.0f, 0.0f};
};

// Game units per second for metres per second (a rig-space unit is a metre).
constexpr float metres = 1.0f / 0.06f;

// A loop of `frames` frames, each turning the nose up by `each`.
Flight loop(float speed, Turn each, int frames)
{
    Pilot pilot(speed);
    pilot.straight("level", 60);
    pilot.fly("loop", frames, [&](int) { pilot.pitch(each); });
    pilot.straight("level again", 120);
    return pilot.flight_;
}

}  // namespace

std::vector<Manoeuvre> manoeuvres()
{
    std::vector<Manoeuvre> all;
    // 60 m/s round 100 m: 0.6 rad/s, 0.01 rad a frame, a turn in 629 frames.
    all.push_back({"loop at 60 m/s, radius 100 m", loop(60 * metres, turn_of(0.01f), 629)});
    all.push_back({"loop at 180 m/s, a degree a frame", loop(180 * metres, turn_of(degree), 360)});
    {
        // 2 g at 90 m/s is 0.218 rad/s: 30 degrees in 2.4 s.
        Pilot pilot(90 * metres);
        const Turn pull = turn_of(2 * 9.80665f / 90 / 60);
        pilot.straight("level", 60);
        pilot.fly("2 g pull up", 144, [&](int) { pilot.pitch(pull); });
        pilot.straight("30 degree climb", 600);
        pilot.fly("push over", 144, [&](int) { pilot.pitch({-pull.sine, pull.cosine}); });
        pilot.straight("level again", 120);
        all.push_back({"a 2 g pull into a 30 degree climb held 10 s", pilot.flight_});
    }
    {
        Pilot pilot(0);
        const Turn down = turn_of(-degree);
        pilot.straight("hover", 120);
        pilot.rise_ = -12 * metres;
        pilot.straight("descent", 120);
        pilot.rise_ = 0;
        pilot.speed_ = 12 * metres;
        pilot.fly("nose down", 90, [&](int) { pilot.pitch(down); });
        pilot.fly("dive", 180, [&](int) { pilot.speed_ += 0.16f * metres; });
        pilot.fly("pull out", 90, [&](int) { pilot.pitch(turn_of(degree)); });
        pilot.straight("level again", 120);
        all.push_back({"hover, descent, then nose straight down", pilot.flight_});
    }
    {
        Pilot pilot(90 * metres);
        pilot.health_ = 100000;
        pilot.straight("level", 60);
        pilot.fly("health falling a point a frame", 180, [&](int) { pilot.health_ -= 1; });
        pilot.fly("health falling fast", 180, [&](int) { pilot.health_ -= 72; });
        pilot.straight("level again", 120);
        all.push_back({"health falling every frame for 3 s (a beam, fire)", pilot.flight_});
    }
    {
        // Banked 60 degrees at 90 m/s, a level turn is g tan 60 / v.
        Pilot pilot(90 * metres);
        const Turn in = turn_of(degree), out = {-in.sine, in.cosine};
        const Turn coordinated = turn_of(9.80665f * 1.7320508f / 90 / 60);
        pilot.straight("level", 60);
        pilot.fly("60 degree bank rolled in", 60, [&](int) { pilot.roll(in); });
        pilot.straight("banked, no turn yet", 60);
        pilot.fly("the turn", 240, [&](int) { pilot.turn(coordinated); });
        pilot.straight("still banked, the turn stopped", 60);
        pilot.fly("rolled out", 60, [&](int) { pilot.roll(out); });
        pilot.straight("level again", 120);
        all.push_back({"a 60 degree bank rolled in, then the turn", pilot.flight_});
    }
    {
        // A turn, and straight after it a lift beyond the vertical cue's
        // limit (25 cues, 100 m/s^2): 120 m/s^2 for 1.7 s.
        Pilot pilot(90 * metres);
        const Turn in = turn_of(2 * degree), out = {-in.sine, in.cosine};
        const Turn coordinated = turn_of(9.80665f * 0.8390996f / 90 / 60);  // banked 40 degrees
        pilot.straight("level", 60);
        pilot.fly("banked turn", 140, [&](int frame) {
            if (frame < 20) pilot.roll(in);
            pilot.turn(coordinated);
        });
        pilot.fly("rolled out, lifting", 100, [&](int frame) {
            if (frame < 20) pilot.roll(out);
            pilot.rise_ += 120 * metres / 60;
        });
        pilot.straight("rising", 60);
        pilot.fly("lift eased", 100, [&](int) { pilot.rise_ -= 120 * metres / 60; });
        pilot.straight("level again", 120);
        all.push_back({"a turn, then a lift held at the vertical cue's limit", pilot.flight_});
    }
    {
        Pilot pilot(90 * metres);
        const Turn spin = turn_of(3 * degree), heading = turn_of(0.5f * degree);
        pilot.straight("level", 60);
        pilot.fly("barrel roll while turning", 120, [&](int) {
            pilot.roll(spin);
            pilot.turn(heading);
        });
        pilot.straight("level again", 120);
        all.push_back({"a barrel roll while turning", pilot.flight_});
    }
    return all;
}

namespace {

float smoothstep(float u)
{
    return u * u * (3.0f - 2.0f * u);
}

float lerp(float from, float to, float u)
{
    return from + (to - from) * u;
}

using Vector = std::array<double, 3>;

double dot(const Vector& a, const Vector& b)
{
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

Vector cross(const Vector& a, const Vector& b)
{
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

Vector unit(const Vector& v)
{
    const double length = std::sqrt(dot(v, v));
    return length > 1e-6 ? Vector{v[0] / length, v[1] / length, v[2] / length} : Vector{0.0, 0.0, 0.0};
}

Vector vector_of(const float (&v)[3])
{
    return {v[0], v[1], v[2]};
}

double seconds_of(const FrameRecord& r)
{
    return std::clamp(r.frame_step, 1, 4) / 60.0;
}

// What the library's acceleration cue was built from after the frames
// `flown`, in game units: each frame's change of velocity, smoothed by half
// (docs/protocol.md), started afresh after an inactive frame or a jump.
struct CueFilter {
    Vector smoothed{};
    Vector velocity{};
};

CueFilter cue_filter_after(const std::vector<FrameRecord>& flown)
{
    // The library takes anything faster than this for a jump, not a motion.
    constexpr double jump_speed = 400.0 / 0.06;
    CueFilter filter;
    bool have_position = false, have_velocity = false;
    Vector position{};
    for (const FrameRecord& r : flown) {
        if (r.active == 0) {
            have_position = have_velocity = false;
            filter = {};
            continue;
        }
        const Vector now = vector_of(r.position);
        if (have_position) {
            Vector velocity{};
            for (int i = 0; i < 3; ++i) velocity[i] = (now[i] - position[i]) / seconds_of(r);
            if (std::sqrt(dot(velocity, velocity)) > jump_speed) {
                filter.smoothed = {};
                have_velocity = false;
            } else {
                for (int i = 0; i < 3 && have_velocity; ++i) {
                    const double change = (velocity[i] - filter.velocity[i]) / seconds_of(r);
                    filter.smoothed[i] += (change - filter.smoothed[i]) * 0.5;
                }
                filter.velocity = velocity;
                have_velocity = true;
            }
        }
        position = now;
        have_position = true;
    }
    if (!have_velocity) filter = {};
    return filter;
}

// The smoothed acceleration whose cue is the one the rig is held at: the
// cue is scaled by 0.015 per game unit and limited to +-25 on each of the
// craft's axes, so that a limited axis keeps its share as the whole fades.
Vector held_acceleration(const Vector& smoothed, const FrameRecord& last)
{
    constexpr double cue_per_unit = 0.25 * 0.06;
    constexpr double cue_limit = 25.0;
    const Vector forward = unit(vector_of(last.forward));
    const Vector right = unit(cross(forward, unit(vector_of(last.up))));
    const Vector up = cross(right, forward);
    Vector held{};
    for (const Vector& axis : {right, up, forward}) {
        const double cue = std::clamp(dot(axis, smoothed) * cue_per_unit, -cue_limit, cue_limit);
        for (int i = 0; i < 3; ++i) held[i] += axis[i] * cue / cue_per_unit;
    }
    return held;
}

}  // namespace

std::vector<FrameRecord> ease_to_rest(const std::vector<FrameRecord>& flown)
{
    constexpr int fade_frames = 36;   // the acceleration fades out, attitude held
    constexpr int level_frames = 24;  // then nose and wings come level

    FrameRecord last = flown.empty() ? FrameRecord{} : flown.back();
    last.boost_brake = 0;
    if (flown.empty() || last.active == 0) {
        last.active = 0;
        return {last};
    }
    // The cue is faded along the direction it points now, so that every
    // cue, and every corner made of them, only comes back toward level: the
    // smoothed acceleration is steered there (a change of half the way each
    // frame is the filter's own), on a path kept in double precision so that
    // the positions' rounding never adds up.
    const CueFilter filter = cue_filter_after(flown);
    const Vector held = held_acceleration(filter.smoothed, last);
    Vector smoothed = filter.smoothed, velocity = filter.velocity, position = vector_of(last.position);
    constexpr double dt = 1.0 / 60.0;

    // Level: the nose's heading kept, if it has one; the roof straight up.
    float level[3] = {last.forward[0], 0.0f, last.forward[2]};
    if (level[0] == 0.0f && level[2] == 0.0f) level[2] = -1.0f;
    const float up[3] = {0.0f, 1.0f, 0.0f};
    const FrameRecord from = last;

    std::vector<FrameRecord> frames;
    for (int k = 1; k <= fade_frames + level_frames; ++k) {
        const float faded = smoothstep(std::min(1.0f, static_cast<float>(k) / fade_frames));
        const float levelled = smoothstep(std::max(0.0f, static_cast<float>(k - fade_frames) / level_frames));
        FrameRecord r = from;
        r.frame_step = 1;
        r.bank_input = static_cast<std::int32_t>(lerp(static_cast<float>(from.bank_input), 0.0f, faded));
        for (int i = 0; i < 3; ++i) {
            const double target = held[i] * (1.0 - faded);
            const double change = 2.0 * target - smoothed[i];
            smoothed[i] = target;
            velocity[i] += change * dt;
            position[i] += velocity[i] * dt;
            r.position[i] = static_cast<float>(position[i]);
            r.forward[i] = lerp(from.forward[i], level[i], levelled);
            r.up[i] = lerp(from.up[i], up[i], levelled);
        }
        frames.push_back(r);
    }
    last = frames.back();
    last.active = 0;
    frames.push_back(last);
    return frames;
}

namespace {

constexpr const char* csv_header =
    "active,frame_step,health,boost_brake,position_x,position_y,position_z,"
    "forward_x,forward_y,forward_z,up_x,up_y,up_z,bank_input";

std::string float_text(float value)
{
    return rig_wire::real_text(value);
}

}  // namespace

void write_flight_csv(std::ostream& out, const std::vector<FrameRecord>& frames)
{
    out << csv_header << "\n";
    for (const FrameRecord& r : frames) {
        out << r.active << ',' << r.frame_step << ',' << r.health << ',' << r.boost_brake;
        for (const float* vector : {r.position, r.forward, r.up})
            for (int i = 0; i < 3; ++i) out << ',' << float_text(vector[i]);
        out << ',' << r.bank_input << "\n";
    }
}

bool read_flight_csv(std::istream& in, std::vector<FrameRecord>& frames, std::string& error)
{
    static const char* const column_names[] = {"active",     "frame_step", "health",    "boost_brake", "position_x",
                                               "position_y", "position_z", "forward_x", "forward_y",   "forward_z",
                                               "up_x",       "up_y",       "up_z",      "bank_input"};
    std::string line;
    std::vector<std::string> cells;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#' || line == csv_header) continue;

        rig_wire::split_csv_line(line, cells);
        if (cells.size() != 14) {
            error = "line " + std::to_string(number) + ": " + std::to_string(cells.size()) + " values, expected 14";
            return false;
        }
        const auto bad = [&](std::size_t column, const char* what) {
            error = "line " + std::to_string(number) + ", column " + std::to_string(column + 1) + " (" +
                    column_names[column] + "): '" + rig_wire::visible(cells[column]) + "' is not " + what;
            return false;
        };
        FrameRecord r;
        std::int32_t* words[] = {&r.active, &r.frame_step, &r.health, &r.boost_brake, &r.bank_input};
        const std::size_t word_columns[] = {0, 1, 2, 3, 13};
        for (int i = 0; i < 5; ++i) {
            const std::string& cell = cells[word_columns[i]];
            char* end = nullptr;
            errno = 0;
            const long long value = std::strtoll(cell.c_str(), &end, 10);
            if (end == cell.c_str() || end != cell.c_str() + cell.size() || errno != 0 || value < INT32_MIN ||
                value > INT32_MAX)
                return bad(word_columns[i], "a 32-bit integer");
            *words[i] = static_cast<std::int32_t>(value);
        }
        float* reals[] = {r.position, r.forward, r.up};
        for (std::size_t column = 4; column < 13; ++column) {
            const std::string& cell = cells[column];
            float value = 0;
            if (!rig_wire::parse_real(cell, value)) return bad(column, "a number within single precision");
            reals[(column - 4) / 3][(column - 4) % 3] = value;
        }
        frames.push_back(r);
    }
    if (in.bad()) {
        error = "the file could not be read to its end";
        return false;
    }
    return true;
}

Flight check_pattern()
{
    // Each move is a smooth bump 16 u^2 (1 - u)^2 over its frames (0 at both
    // ends, 1 halfway), then a rest: translations accelerate one way along
    // one axis and the next step brings the craft back to rest; rotations
    // turn and come back; the hit takes health halfway. Rig space: x right,
    // y up, z forward, which is game -z.
    enum Axis { sway, heave, surge, roll, pitch, yaw, hit };
    struct Step {
        const char* name;
        Axis axis;
        float sign;
        const char* rig_does;  // through rig software's car profile too
    };
    const Step steps[] = {
        {"sway left", sway, -1.0f, "left side up, you are pushed right"},
        {"sway right", sway, 1.0f, "right side up, you are pushed left"},
        {"surge forward", surge, 1.0f, "nose up, you are pressed back into the seat"},
        {"surge back", surge, -1.0f, "nose down, you are pushed forward"},
        {"heave up", heave, 1.0f, "the whole seat up"},
        {"heave down", heave, -1.0f, "the whole seat down"},
        {"roll right", roll, 1.0f, "through rig software: right side down, as the craft banks right"},
        {"roll left", roll, -1.0f, "through rig software: left side down"},
        {"pitch up", pitch, 1.0f, "through rig software: nose up, as the craft climbs"},
        {"pitch down", pitch, -1.0f, "through rig software: nose down"},
        {"yaw right", yaw, 1.0f, "through rig software: a yaw rig turns right"},
        {"yaw left", yaw, -1.0f, "through rig software: a yaw rig turns left"},
        {"a hit", hit, 1.0f, "through rig software: one sharp bump up, a thump in shakers"},
    };
    constexpr int move_frames = 90;
    constexpr int rest_frames = 60;
    constexpr float peak_acceleration = 400.0f;  // game units/s^2: a cue of 6 at the peak
    constexpr float peak_tilt = 0.17453292f;     // 10 degrees
    constexpr float peak_turn = 0.52359878f;     // 30 degrees
    constexpr std::int32_t hit_damage = 72;      // an impact of 3, the hardest
    constexpr float dt = 1.0f / 60.0f;

    Flight flight;
    float position[3] = {0.0f, 100.0f, 0.0f};  // rig axes, game units
    float velocity[3] = {0.0f, 0.0f, 0.0f};
    std::int32_t health = 100;
    const auto add = [&](const std::string& name, int frames, const Step* step) {
        flight.segments.push_back({name, static_cast<int>(flight.frames.size()), frames});
        for (int frame = 0; frame < frames; ++frame) {
            const float u = static_cast<float>(frame + 1) / static_cast<float>(frames);
            const float bump = step == nullptr ? 0.0f : 16.0f * u * u * (1.0f - u) * (1.0f - u);
            float tilt_roll = 0.0f, tilt_pitch = 0.0f, turn = 0.0f;
            if (step != nullptr) {
                const float amount = step->sign * bump;
                switch (step->axis) {
                    case sway:
                    case heave:
                    case surge:
                        velocity[step->axis] += peak_acceleration * amount * dt;
                        break;
                    case roll:
                        tilt_roll = peak_tilt * amount;
                        break;
                    case pitch:
                        tilt_pitch = peak_tilt * amount;
                        break;
                    case yaw:
                        turn = peak_turn * amount;
                        break;
                    case hit:
                        if (frame == frames / 2) health -= hit_damage;
                        break;
                }
            }
            for (int axis = 0; axis < 3; ++axis) position[axis] += velocity[axis] * dt;
            FrameRecord record;
            record.health = health;
            record.position[0] = position[0];
            record.position[1] = position[1];
            record.position[2] = -position[2];
            // Forward and up in game space (z mirrored), of any length. The
            // turn needs its sine and cosine: a few terms of their series,
            // in single precision, so that every system builds the same.
            const float turn2 = turn * turn;
            const float sine = turn * (1.0f - turn2 / 6.0f * (1.0f - turn2 / 20.0f));
            const float cosine = 1.0f - turn2 / 2.0f * (1.0f - turn2 / 12.0f);
            record.forward[0] = sine;
            record.forward[1] = tilt_pitch;
            record.forward[2] = -cosine;
            record.up[0] = tilt_roll;
            record.up[1] = 1.0f;
            record.up[2] = tilt_pitch;
            flight.frames.push_back(record);
        }
    };
    add("level", rest_frames, nullptr);
    for (const Step& step : steps) {
        add(std::string(step.name) + ": " + step.rig_does, move_frames, &step);
        add("rest", rest_frames, nullptr);
    }
    return flight;
}

}  // namespace rig_host
