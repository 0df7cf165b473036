// The ride an owner gets: the rig check flown through the library, the
// bridge's Sled bytes, and the reference car profile. Each step moves the
// previewed seat as the table of docs/rig-setup.md says the rig must move.
#include "attitude_track.h"
#include "bridge.h"
#include "car_profile.h"
#include "flight.h"
#include "ride_survey.h"
#include "support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Seat {
    double left_up, front_up, up;  // metres: left minus right side, front minus rear, the mean
};

Seat seat_of(const rig_tools::PlatformPose& pose)
{
    const auto& a = pose.actuators;  // 0 rear-left, 1 rear-right, 2 front-left, 3 front-right
    return {(a[0] + a[2] - a[1] - a[3]) / 2, (a[2] + a[3] - a[0] - a[1]) / 2, (a[0] + a[1] + a[2] + a[3]) / 4};
}

TEST(RideTest, EachStepOfTheRigCheckMovesThePreviewedSeatAsTheSetupPageSays)
{
    const rig_host::Flight check = rig_host::check_pattern();
    auto rig = test_support::load_fresh_library();
    test_support::Receiver receiver;
    rig->configure(true, "127.0.0.1", receiver.port(), 0);
    rig_tools::AttitudeTrack attitude;
    rig_tools::CarProfile profile;
    std::vector<Seat> seats;
    for (std::size_t n = 0; n < check.frames.size(); ++n) {
        rig->update(check.frames[n]);
        const auto datagram = receiver.next();
        ASSERT_TRUE(datagram.has_value()) << n;
        const tarn::TelemetryPacket packet = datagram->packet();
        rig_tools::BridgeFrame frame;
        frame.stamp = static_cast<std::uint32_t>(1000 + n * 1000 / 60);
        frame.attitude = attitude.next(packet.yaw, packet.pitch, packet.roll, packet.yaw_rate);
        const rig_tools::LayoutDatagram sled = rig_tools::convert(rig_tools::Layout::sled, packet, frame);
        seats.push_back(seat_of(profile.receive(sled.bytes.data(), sled.size, static_cast<double>(n) / 60)));
    }
    // What the step asks of the seat, as signs: left side up, front up, up.
    struct Step {
        const char* name;
        int left_up, front_up, up;
    };
    const Step steps[] = {
        {"sway left", 1, 0, 0}, {"sway right", -1, 0, 0}, {"surge forward", 0, 1, 0}, {"surge back", 0, -1, 0},
        {"heave up", 0, 0, 1},  {"heave down", 0, 0, -1}, {"roll right", 1, 0, 0},    {"roll left", -1, 0, 0},
        {"pitch up", 0, 1, 0},  {"pitch down", 0, -1, 0}, {"yaw right", 0, 0, 0},     {"yaw left", 0, 0, 0},
        {"a hit", 0, 0, 1},
    };
    // Onsets of the steps before linger while the washout brings the seat
    // back, so only what a step asks for is held to it; a yaw, which a
    // four-actuator seat cannot follow, leaves it level.
    constexpr double moved = 0.005;  // metres
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const auto segment = std::find_if(check.segments.begin(), check.segments.end(), [&](const auto& s) {
            return s.name.rfind(std::string(step.name) + ":", 0) == 0;
        });
        ASSERT_NE(segment, check.segments.end());
        // The middle of the bump; for the hit, at the height of the jolt that
        // follows it (a jolt of one datagram, integrated to travel).
        const auto middle = seats.begin() + segment->first_frame + segment->frames / 2;
        const Seat seat =
            std::string(step.name) != "a hit"
                ? *middle
                : *std::max_element(middle, middle + 20, [](const Seat& a, const Seat& b) { return a.up < b.up; });
        for (const auto& [wanted, got] : {std::pair{step.left_up, seat.left_up},
                                          std::pair{step.front_up, seat.front_up}, std::pair{step.up, seat.up}}) {
            if (wanted != 0) {
                EXPECT_GT(wanted * got, moved);
            }
        }
        if (step.left_up == 0 && step.front_up == 0 && step.up == 0) {
            EXPECT_LT(std::max(std::fabs(seat.left_up), std::fabs(seat.front_up)), moved);
        }
    }
}

// The scripted flight through the bridge's bytes at the default full scale:
// at an end stop as often as the README says, and the full scale advised
// for it is the largest tried that keeps the ride within 90 % of the stroke
// in all but 1 % of its driving datagrams.
TEST(RideTest, TheScriptedFlightsShareAtTheEndStopsAndTheFullScaleAdvisedForIt)
{
    const rig_host::Flight flight = rig_host::scripted_flight();
    auto rig = test_support::load_fresh_library();
    test_support::Receiver receiver;
    rig->configure(true, "127.0.0.1", receiver.port(), 0);
    std::vector<tarn::TelemetryPacket> packets;
    for (const auto& frame : flight.frames) {
        rig->update(frame);
        const auto datagram = receiver.next();
        ASSERT_TRUE(datagram.has_value()) << packets.size();
        packets.push_back(datagram->packet());
    }
    const double end = static_cast<double>(packets.size() - 1) / 60;
    const auto survey = [&](float full_scale_g) {
        rig_tools::RideSurvey ride(full_scale_g, false);
        for (std::size_t n = 0; n < packets.size(); ++n) ride.take(packets[n], static_cast<double>(n) / 60);
        return ride;
    };
    const auto share = [](std::uint64_t part, const rig_tools::RideCounts& counts) {
        return static_cast<double>(part) / static_cast<double>(counts.driven);
    };

    // No actuator moves faster than the flight's own moves give (the bench
    // gives 2.65 m/s): a jump, such as the filters started afresh in the
    // middle of a ride, moves one by its whole stroke in a datagram (6 m/s).
    rig_tools::RideSurvey ride(rig_tools::default_full_scale_g, false);
    double fastest = 0;
    std::array<double, 4> before{};
    for (std::size_t n = 0; n < packets.size(); ++n) {
        ride.take(packets[n], static_cast<double>(n) / 60);
        for (std::size_t i = 0; i < 4; ++i)
            fastest = std::max(fastest, std::fabs(ride.pose().actuators[i] - before[i]) * 60);
        before = ride.pose().actuators;
    }
    EXPECT_LT(fastest, 3.0);
    const rig_tools::RideCounts counts = ride.counts(end);
    EXPECT_EQ(counts.driven, 1036u);
    EXPECT_NEAR(share(counts.at_end_stop, counts), 0.561, 0.02);  // the README's figure

    const rig_tools::FullScaleAdvice advice = ride.advice(end);
    ASSERT_EQ(advice.fit, rig_tools::FullScaleAdvice::Fit::fits);
    const auto tried =
        std::find(rig_tools::tried_full_scales.begin(), rig_tools::tried_full_scales.end(), advice.full_scale_g);
    ASSERT_NE(tried, rig_tools::tried_full_scales.end());
    ASSERT_NE(tried + 1, rig_tools::tried_full_scales.end());
    const rig_tools::RideCounts advised = survey(*tried).counts(end), above = survey(*(tried + 1)).counts(end);
    EXPECT_LE(share(advised.near_end, advised), 0.01);
    EXPECT_GT(share(above.near_end, above), 0.01);
    EXPECT_EQ(rig_tools::ride_advice(counts, rig_tools::default_full_scale_g, advice, "the flight"),
              "With a typical car profile, the rig would be at its end stops 56 % of the flight at --bridge-g 2: "
              "try --bridge-g 0.15.");
}

}  // namespace
