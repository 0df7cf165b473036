// The ride an owner would get from the scripted flight and the rig check:
// each flown through the shipped library, bridged to Sled as rig-monitor
// does (at its default full scale, with Roll as it sends it by default and
// with the whole bank), and read by the reference car profile. Prints, for
// each, the share of driving datagrams that put an actuator at an end stop,
// the largest and the 99th-percentile actuator speed, and the seat's tilt
// at the end of the flight's steady right turn.
//
//   ride_figures
#include "attitude_track.h"
#include "bridge.h"
#include "car_profile.h"
#include "flight.h"
#include "os.h"
#include "rig_host.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Ride {
    std::size_t driven = 0, at_end_stop = 0;
    std::vector<double> speeds;  // m/s, every actuator's, datagram to datagram
    double turn_roll = 0;        // rad, at the end of the steady right turn
};

Ride ride(const rig_host::Flight& flight, bool full_bank)
{
    rig_host::RigHost rig;
    const host_os::UdpSocket receiver = host_os::open_udp("127.0.0.1", 0);
    rig.configure(true, "127.0.0.1", host_os::local_port(receiver.get()), 0);
    rig_tools::AttitudeTrack attitude;
    rig_tools::CarProfile profile;
    Ride ride;
    std::array<double, 4> before{};
    const auto turn = std::find_if(flight.segments.begin(), flight.segments.end(),
                                   [](const auto& s) { return s.name == "banked turn right"; });
    for (std::size_t n = 0; n < flight.frames.size(); ++n) {
        rig.update(flight.frames[n]);
        tarn::TelemetryPacket packet{};
        if (host_os::receive(receiver.get(), reinterpret_cast<std::uint8_t*>(&packet), sizeof packet, 1000) !=
            static_cast<int>(sizeof packet))
            continue;
        rig_tools::BridgeFrame frame;
        frame.stamp = static_cast<std::uint32_t>(1000 + n * 1000 / 60);
        frame.attitude = attitude.next(packet.yaw, packet.pitch, packet.roll, packet.yaw_rate);
        frame.full_bank = full_bank;
        const rig_tools::LayoutDatagram sled = packet.flags == tarn::flags_active
                                                   ? rig_tools::convert(rig_tools::Layout::sled, packet, frame)
                                                   : rig_tools::rest_form(rig_tools::Layout::sled, frame.stamp);
        const rig_tools::PlatformPose& pose =
            profile.receive(sled.bytes.data(), sled.size, static_cast<double>(n) / 60);
        if (pose.driving) {
            ++ride.driven;
            if (std::any_of(pose.at_end_stop.begin(), pose.at_end_stop.end(), [](bool b) { return b; }))
                ++ride.at_end_stop;
            for (std::size_t i = 0; i < 4; ++i) ride.speeds.push_back(std::fabs(pose.actuators[i] - before[i]) * 60);
        }
        before = pose.actuators;
        if (turn != flight.segments.end() && static_cast<int>(n) == turn->first_frame + turn->frames - 1)
            ride.turn_roll = pose.roll;
    }
    return ride;
}

}  // namespace

int main()
{
    std::printf(
        "| flight | Roll | driving datagrams | at an end stop | largest actuator speed | 99th percentile | "
        "seat roll at the end of the right turn |\n|---|---|---|---|---|---|---|\n");
    for (const auto& [name, flight] : {std::pair{"scripted flight", rig_host::scripted_flight()},
                                       std::pair{"rig check", rig_host::check_pattern()}}) {
        for (const bool full_bank : {false, true}) {
            Ride r = ride(flight, full_bank);
            std::sort(r.speeds.begin(), r.speeds.end());
            const double largest = r.speeds.empty() ? 0 : r.speeds.back();
            const double p99 = r.speeds.empty() ? 0 : r.speeds[r.speeds.size() * 99 / 100];
            std::printf(
                "| %s | %s | %zu | %.1f %% | %.2f m/s | %.2f m/s | %s |\n", name, full_bank ? "whole bank" : "default",
                r.driven,
                100.0 * static_cast<double>(r.at_end_stop) / static_cast<double>(std::max<std::size_t>(1, r.driven)),
                largest, p99,
                std::string(name) == "rig check"
                    ? "-"
                    : (std::to_string(r.turn_roll * 180 / 3.14159265358979) + "°").c_str());
        }
    }
    return 0;
}
