// The ride an owner would get from the scripted flight and the rig check:
// each flown through the shipped library as the game flies it, in real time
// (each datagram's time is the game's, its frames of one to four ticks),
// bridged to Sled as rig-monitor sends it, and read by the reference car
// profile. Prints three tables (bench/README.md keeps them):
//
// 1. the scripted flight at full scales from 0.25 to 4 g: the share of its
//    driving datagrams at an end stop and beyond 90 % of an axis's stroke,
//    each axis's share at its end stop, and the rig check's smallest travel
//    of a step;
// 2. the same at the default full scale with the profile's own settings
//    changed: tilt rates of 3 to 10 degrees a second, a third-order heave
//    washout;
// 3. the Roll sent at the end of the flight's steady right turn, and the
//    seat's roll there, at full scales from 0.1 to 10 g.
//
//   ride_figures
#include "bridge/attitude_track.h"
#include "bridge/bridge.h"
#include "bridge/car_motion.h"
#include "host/flight.h"
#include "host/rig_host.h"
#include "os/os.h"
#include "preview/car_profile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr double degrees = 180 / 3.14159265358979;

struct Datagram {
    tarn::TelemetryPacket packet;
    double time;  // s, the game's
};

// The flight's datagrams, each with the time at which the game would send it.
std::vector<Datagram> fly(const rig_host::Flight& flight)
{
    rig_host::RigHost rig;
    const host_os::UdpSocket receiver = host_os::open_udp("127.0.0.1", 0);
    rig.configure(true, "127.0.0.1", host_os::local_port(receiver.get()), 0);
    std::vector<Datagram> flown;
    double time = 1;
    for (const rig_host::FrameRecord& frame : flight.frames) {
        time += std::clamp(frame.frame_step, 1, 4) / 60.0;
        rig.update(frame);
        Datagram d{};
        if (host_os::receive(receiver.get(), reinterpret_cast<std::uint8_t*>(&d.packet), sizeof d.packet, 1000) !=
            static_cast<int>(sizeof d.packet))
            continue;
        d.packet.time = time;
        d.time = time;
        flown.push_back(d);
    }
    return flown;
}

struct Ride {
    std::size_t driven = 0, at_end_stop = 0, near_end = 0;
    std::array<std::size_t, rig_tools::platform_axis_count> axis{};
    std::vector<rig_tools::PlatformPose> poses;  // one a datagram
    std::vector<float> rolls;                    // sent, one a datagram
};

Ride ride(const std::vector<Datagram>& flown, float full_scale_g, const rig_tools::CarProfileSettings& settings)
{
    rig_tools::CarMotion motion;
    rig_tools::CarProfile profile(settings);
    Ride ride;
    for (const Datagram& d : flown) {
        rig_tools::BridgeFrame frame;
        frame.stamp = static_cast<std::uint32_t>(std::lround(d.time * 1000));
        frame.full_scale_g = full_scale_g;
        rig_tools::LayoutDatagram sled;
        if (d.packet.flags == tarn::flags_active) {
            frame.motion = motion.next(d.packet);
            sled = rig_tools::convert(rig_tools::Layout::sled, d.packet, frame);
        } else {
            motion.reset();
            sled = rig_tools::rest_form(rig_tools::Layout::sled, frame.stamp);
        }
        const rig_tools::PlatformPose& pose = profile.receive(sled.bytes.data(), sled.size, d.time);
        ride.poses.push_back(pose);
        ride.rolls.push_back(rig_tools::sent_attitude(frame).roll);
        if (!pose.driving) continue;
        ++ride.driven;
        ride.near_end += pose.stroke_used > 0.9 ? 1 : 0;
        ride.at_end_stop += pose.at_end_stop[0] ? 1 : 0;
        for (std::size_t a = 0; a < ride.axis.size(); ++a) ride.axis[a] += pose.axis_at_end_stop[a] ? 1 : 0;
    }
    return ride;
}

// What a manoeuvre sends that no car would: the longest stretch of the
// vertical beyond 0.3 g, and the angles' largest step beyond the craft's own
// turn in that datagram.
struct Oddities {
    double longest_vertical = 0;        // s
    double largest_angle = 0;           // degrees, pitch or roll sent
    double angle_step_beyond_turn = 0;  // degrees
};

// How far the craft turned from one datagram to the next, in radians.
double craft_turn(const tarn::TelemetryPacket& from, const tarn::TelemetryPacket& to)
{
    double a[3][3], b[3][3];
    rig_tools::axes_of(from.yaw, from.pitch, from.roll, a[0], a[1], a[2]);
    rig_tools::axes_of(to.yaw, to.pitch, to.roll, b[0], b[1], b[2]);
    double moved = 0;
    for (int axis = 0; axis < 3; ++axis)
        for (int i = 0; i < 3; ++i) moved += (a[axis][i] - b[axis][i]) * (a[axis][i] - b[axis][i]);
    return 2.0 * std::asin(std::min(std::sqrt(moved / 8.0), 1.0));
}

Oddities oddities(const std::vector<Datagram>& flown, float full_scale_g)
{
    rig_tools::CarMotion motion;
    Oddities found;
    double above_since = -1;
    bool have_before = false;
    float pitch_before = 0, roll_before = 0;
    const tarn::TelemetryPacket* before = nullptr;
    for (const Datagram& d : flown) {
        if (d.packet.flags != tarn::flags_active) {
            motion.reset();
            have_before = false;
            above_since = -1;
            continue;
        }
        rig_tools::BridgeFrame frame;
        frame.full_scale_g = full_scale_g;
        frame.motion = motion.next(d.packet);
        const rig_tools::LayoutDatagram sled = rig_tools::convert(rig_tools::Layout::sled, d.packet, frame);
        float up, pitch, roll;
        std::memcpy(&up, sled.bytes.data() + 24, 4);
        std::memcpy(&pitch, sled.bytes.data() + 60, 4);
        std::memcpy(&roll, sled.bytes.data() + 64, 4);
        if (std::fabs(up) > 0.3 * rig_tools::standard_gravity) {
            if (above_since < 0) above_since = d.time;
            found.longest_vertical = std::max(found.longest_vertical, d.time - above_since + 1.0 / 60);
        } else {
            above_since = -1;
        }
        found.largest_angle = std::max({found.largest_angle, std::fabs(pitch) * degrees, std::fabs(roll) * degrees});
        if (have_before) {
            const double turned = craft_turn(*before, d.packet);
            const double step = std::max(std::fabs(pitch - pitch_before), std::fabs(roll - roll_before));
            found.angle_step_beyond_turn = std::max(found.angle_step_beyond_turn, (step - turned) * degrees);
        }
        have_before = true;
        pitch_before = pitch, roll_before = roll;
        before = &d.packet;
    }
    return found;
}

double percent(std::size_t part, std::size_t whole)
{
    return 100.0 * static_cast<double>(part) / static_cast<double>(std::max<std::size_t>(1, whole));
}

// The rig check's smallest step: of the steps but yaw, the one whose largest
// actuator travel (from its start) is least, in mm.
std::pair<std::string, double> gentlest_step(const rig_host::Flight& check, const Ride& r)
{
    std::pair<std::string, double> gentlest{"", 1e9};
    for (const rig_host::FlightSegment& s : check.segments) {
        if (s.name.find(':') == std::string::npos || s.name.rfind("yaw", 0) == 0) continue;
        // How far an actuator moves from where the step found it, over the
        // step and the third of a second after it (a hit's jolt comes late).
        const auto& start = r.poses[static_cast<std::size_t>(s.first_frame)].actuators;
        double most = 0;
        for (int n = s.first_frame; n < s.first_frame + s.frames + 20; ++n)
            for (std::size_t i = 0; i < 4; ++i)
                most = std::max(most, std::fabs(r.poses[static_cast<std::size_t>(n)].actuators[i] - start[i]));
        if (most * 1000 < gentlest.second) gentlest = {s.name.substr(0, s.name.find(':')), most * 1000};
    }
    return gentlest;
}

void row(const char* what, const Ride& r, const std::pair<std::string, double>& gentlest)
{
    std::printf("| %s | %zu | %.1f %% | %.1f %% | %.1f / %.1f / %.1f %% | %.0f mm (%s) |\n", what, r.driven,
                percent(r.at_end_stop, r.driven), percent(r.near_end, r.driven), percent(r.axis[0], r.driven),
                percent(r.axis[1], r.driven), percent(r.axis[2], r.driven), gentlest.second, gentlest.first.c_str());
}

}  // namespace

int main()
{
    const rig_host::Flight flight = rig_host::scripted_flight(), check = rig_host::check_pattern();
    const std::vector<Datagram> flown = fly(flight), checked = fly(check);
    const char* header =
        "| %s | driving datagrams | at an end stop | beyond 90 %% of an axis's stroke | heave / pitch / roll at an "
        "end stop | the rig check's gentlest step |\n|---|---|---|---|---|---|\n";

    std::printf("Scripted flight, by full scale (the default is %g g):\n\n", rig_tools::default_full_scale_g);
    std::printf(header, "--bridge-g");
    for (const float g : {0.25f, 0.5f, 0.75f, 1.0f, 1.25f, 1.5f, 2.0f, 3.0f, 4.0f}) {
        const std::string name = std::to_string(g).substr(0, 4);
        row(name.c_str(), ride(flown, g, {}), gentlest_step(check, ride(checked, g, {})));
    }

    std::printf("\nAt the default full scale, with the profile's own settings changed:\n\n");
    std::printf(header, "profile");
    struct Variant {
        const char* name;
        double tilt_rate_degrees;
        int heave_order;
    };
    for (const Variant v : {Variant{"as shipped (10°/s, second-order heave)", 10, 2}, Variant{"tilt 5°/s", 5, 2},
                            Variant{"tilt 3°/s", 3, 2}, Variant{"third-order heave", 10, 3},
                            Variant{"tilt 3°/s, third-order heave", 3, 3}}) {
        rig_tools::CarProfileSettings settings;
        settings.tilt_rate_limit = v.tilt_rate_degrees / degrees;
        settings.heave_washout_order = v.heave_order;
        row(v.name, ride(flown, rig_tools::default_full_scale_g, settings),
            gentlest_step(check, ride(checked, rig_tools::default_full_scale_g, settings)));
    }

    std::printf(
        "\nManoeuvres at the default full scale: at an end stop with the profile as shipped and with a "
        "third-order heave washout, the longest vertical beyond 0.3 g, the largest pitch or roll sent, and the "
        "angles' largest step beyond the craft's own turn:\n\n| manoeuvre | driving datagrams | at an end stop | "
        "heave / pitch / roll at an end stop | third-order heave | vertical beyond 0.3 g | largest angle | step "
        "beyond the turn |\n|---|---|---|---|---|---|---|---|\n");
    rig_tools::CarProfileSettings third;
    third.heave_washout_order = 3;
    const std::vector<rig_host::Manoeuvre> paths = rig_host::manoeuvres();
    for (const rig_host::Manoeuvre& m : paths) {
        const std::vector<Datagram> datagrams = fly(m.flight);
        const Ride shipped = ride(datagrams, rig_tools::default_full_scale_g, {});
        const Ride heave3 = ride(datagrams, rig_tools::default_full_scale_g, third);
        const Oddities odd = oddities(datagrams, rig_tools::default_full_scale_g);
        std::printf("| %s | %zu | %.1f %% | %.1f / %.1f / %.1f %% | %.1f %% | %.2f s | %.1f° | %.2f° |\n",
                    m.name.c_str(), shipped.driven, percent(shipped.at_end_stop, shipped.driven),
                    percent(shipped.axis[0], shipped.driven), percent(shipped.axis[1], shipped.driven),
                    percent(shipped.axis[2], shipped.driven), percent(heave3.at_end_stop, heave3.driven),
                    odd.longest_vertical, odd.largest_angle, odd.angle_step_beyond_turn);
    }

    std::printf(
        "\nAt the end of the steady right turn (Roll sent; the seat's roll, negative leaning left, "
        "out of the turn):\n\n| --bridge-g | Roll sent | seat roll |\n|---|---|---|\n");
    const auto turn = std::find_if(flight.segments.begin(), flight.segments.end(),
                                   [](const auto& s) { return s.name == "banked turn right"; });
    const auto last = static_cast<std::size_t>(turn->first_frame + turn->frames - 1);
    for (const float g : {0.1f, 0.25f, 0.5f, 1.0f, 2.0f, 4.0f, 10.0f}) {
        const Ride r = ride(flown, g, {});
        std::printf("| %g | %.2f° | %.2f° |\n", static_cast<double>(g), r.rolls[last] * degrees,
                    r.poses[last].roll * degrees);
    }
    return 0;
}
