// The motion model, step by step, on plain values: bit patterns where the
// model fixes them, a few ulps where atan2 and asin decide.
#include "motion/effects.h"
#include "motion/frame_record.h"
#include "motion/motion_cues.h"
#include "motion/orientation.h"
#include "rig_state.h"
#include "tarn_motion_rig.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

using tarn::Vec3;

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float float_max = std::numeric_limits<float>::max();

// Comparing floats with == takes 0.0f and -0.0f as equal; their bit patterns, 0 and 0x80000000,
// differ.
std::uint32_t bits(float value)
{
    return std::bit_cast<std::uint32_t>(value);
}

// Equal to the bit, signed zeros included.
#define EXPECT_SAME_FLOAT(actual, expected) EXPECT_EQ(bits(actual), bits(expected)) << (actual) << " vs " << (expected)

void expect_same_vec(Vec3 actual, Vec3 expected)
{
    EXPECT_SAME_FLOAT(actual.x, expected.x);
    EXPECT_SAME_FLOAT(actual.y, expected.y);
    EXPECT_SAME_FLOAT(actual.z, expected.z);
}

// Within `ulps` units in the last place.
void expect_near_ulps(float actual, float expected, int ulps = 4)
{
    // One ulp is the gap from the expected magnitude to the next larger float, so the tolerance
    // grows with the value: four ulps at 1.0 are about 4.8e-7. At an expected zero the gap is the
    // smallest denormal, which makes the check all but exact there.
    EXPECT_NEAR(actual, expected,
                ulps * std::max(std::numeric_limits<float>::denorm_min(),
                                std::nextafter(std::fabs(expected), inf) - std::fabs(expected)))
        << actual << " vs " << expected;
}

tarn::RigState fresh_state()
{
    return tarn::initial_rig_state(0);
}

// ---- frame record ----

TEST(FrameRecordTest, FrameStepGivesOneToFourTicks)
{
    // Steps below 1 count as 1 and steps above 4 as 4, each tick being a sixtieth of a second. A
    // step of 9 gives the same bits as 4, about 0.0667, and 3 gives 0.05. The extremes of int32
    // must clamp and not overflow.
    const std::pair<std::int32_t, std::uint32_t> cases[] = {
        {1, bits(1.0f / 60.0f)}, {0, bits(1.0f / 60.0f)}, {-5, bits(1.0f / 60.0f)}, {2, bits(2.0f / 60.0f)},
        {3, bits(0.05f)},        {4, 0x3D888889u},        {9, 0x3D888889u},         {INT32_MIN, bits(1.0f / 60.0f)},
        {INT32_MAX, 0x3D888889u}};
    for (auto [step, expected] : cases) EXPECT_EQ(bits(tarn::frame_dt(step)), expected) << step;
    EXPECT_EQ(bits(tarn::frame_dt(1)), bits(0.016666668f));
}

TEST(FrameRecordTest, NonFiniteWordsBecomePositiveZero)
{
    EXPECT_SAME_FLOAT(tarn::finite_or_zero(nan), 0.0f);
    EXPECT_SAME_FLOAT(tarn::finite_or_zero(-nan), 0.0f);
    EXPECT_SAME_FLOAT(tarn::finite_or_zero(inf), 0.0f);
    EXPECT_SAME_FLOAT(tarn::finite_or_zero(-inf), 0.0f);
    // The remaining cases are finite and must come back untouched: the largest value, the sign of
    // a negative zero, and a denormal that must not be flushed.
    EXPECT_SAME_FLOAT(tarn::finite_or_zero(float_max), float_max);
    EXPECT_SAME_FLOAT(tarn::finite_or_zero(-0.0f), -0.0f);
    EXPECT_SAME_FLOAT(tarn::finite_or_zero(std::numeric_limits<float>::denorm_min()),
                      std::numeric_limits<float>::denorm_min());
}

class RecordMemoryTest : public ::testing::Test {
protected:
    // Zeroed, so fields that a test leaves alone read as zero, and aligned for the word reads. The
    // model takes a plain block, so no guest or library has to be loaded.
    alignas(4) std::uint8_t block[64]{};
    static constexpr std::uint64_t record = 0xFFFFFFFF80000000ull;  // byte 0, sign-extended

    // Words are copied in host order, the order in which the block keeps them, so no byte swap is
    // needed here.
    void put(std::uint64_t offset, float value) { std::memcpy(block + offset, &value, 4); }
    void put(std::uint64_t offset, std::int32_t value) { std::memcpy(block + offset, &value, 4); }
    // A vector is three neighbouring words, x first, four bytes apart.
    void put_vec(std::uint64_t offset, Vec3 v)
    {
        put(offset, v.x);
        put(offset + 4, v.y);
        put(offset + 8, v.z);
    }
    tarn::FrameVectors vectors() { return tarn::read_frame_vectors(block, record); }
};

TEST_F(RecordMemoryTest, PositionsAreScaledAndZIsMirrored)
{
    put_vec(tarn::record_offset::game_position, {100.0f, 200.0f, 300.0f});
    put_vec(tarn::record_offset::game_forward, {0.0f, 0.0f, -1.0f});
    put_vec(tarn::record_offset::game_up, {0.0f, 1.0f, 0.0f});
    const tarn::FrameVectors v = vectors();
    // The expected values repeat the multiplications so that rounding agrees to the bit. The
    // looser checks below tie them to the real numbers, 6 and -18.
    expect_same_vec(v.position, {100.0f * 0.06f, 200.0f * 0.06f, 300.0f * -0.06f});
    expect_near_ulps(v.position.x, 6.0f, 1);
    expect_near_ulps(v.position.z, -18.0f, 1);
    expect_same_vec(v.forward, {0.0f, 0.0f, 1.0f});
    // Direction vectors are mirrored but not scaled. Negating the zero in z gives -0.0, and that
    // sign can later decide between pi and -pi in atan2.
    expect_same_vec(v.up, {0.0f, 1.0f, -0.0f});
}

TEST_F(RecordMemoryTest, EachNonFiniteWordIsZeroedAlone)
{
    put_vec(tarn::record_offset::game_position, {nan, 1.0f, inf});
    put_vec(tarn::record_offset::game_forward, {nan, nan, nan});
    put_vec(tarn::record_offset::game_up, {float_max, -inf, 2.0f});
    const tarn::FrameVectors v = vectors();
    // Zeroing comes before scaling and mirroring: the infinite z turns into +0, which times -0.06
    // is -0. The 1.0 between the two bad words still gives 0.06.
    expect_same_vec(v.position, {0.0f, 0.06f, -0.0f});
    expect_same_vec(v.forward, {0.0f, 0.0f, -0.0f});
    expect_same_vec(v.up, {float_max, 0.0f, -2.0f});

    put_vec(tarn::record_offset::game_position, {float_max, 0.0f, 0.0f});
    // The scale is below one, so even the largest float stays finite, at about 2.04e37.
    EXPECT_SAME_FLOAT(vectors().position.x, float_max * 0.06f);
    expect_near_ulps(vectors().position.x, 2.041694e37f, 2);
}

TEST_F(RecordMemoryTest, AnyNonzeroActiveWordMakesAnActiveFrame)
{
    // The words are chosen against shortcuts: 2 has its lowest bit clear, INT32_MIN has its three
    // lower bytes zero, and the negative ones would fail a test for greater than zero.
    for (std::int32_t word : {1, -1, 2, INT32_MIN}) {
        put(tarn::record_offset::active, word);
        EXPECT_TRUE(tarn::read_frame_header(block, record).active) << word;
    }
    put(tarn::record_offset::active, 0);
    EXPECT_FALSE(tarn::read_frame_header(block, record).active);
}

// ---- orientation ----

constexpr float pi = 3.1415927f;
constexpr float half_pi = 1.5707964f;

// One attitude: vectors in the rig's axes, so already mirrored in z, and the expected angles in
// radians.
struct OrientationCase {
    const char* name;
    Vec3 forward;
    Vec3 up;
    float yaw;
    float pitch;
    float roll;
};

class OrientationTest : public ::testing::TestWithParam<OrientationCase> {};

TEST_P(OrientationTest, AnglesFollowTheRigConventions)
{
    const OrientationCase& c = GetParam();
    const tarn::Orientation o = tarn::orient(c.forward, c.up);
    // The tolerance is four ulps of the expected angle, so an angle listed as 0 has to be
    // practically exact.
    expect_near_ulps(o.yaw, c.yaw);
    expect_near_ulps(o.pitch, c.pitch);
    expect_near_ulps(o.roll, c.roll);
}

// Yaw grows from +z towards +x, pitch is positive with the nose up, and roll is positive when the
// up vector leans to +x in level flight. Lengths are divided out first, and a vector too short for
// that is replaced by (0, 0, 1). So the zero up vector of "ZeroUpFacingX" becomes +z, which lies a
// quarter turn to the left and gives a roll of -pi/2.
INSTANTIATE_TEST_SUITE_P(
    Attitudes, OrientationTest,
    ::testing::Values(OrientationCase{"Level", {0, 0, 1}, {0, 1, 0}, 0, 0, 0},
                      OrientationCase{"FacingPlusX", {1, 0, 0}, {0, 1, 0}, half_pi, 0, 0},
                      OrientationCase{"FacingMinusZ", {0, 0, -1}, {0, 1, 0}, pi, 0, 0},
                      OrientationCase{"NoseUp30", {0, 0.5f, 0.8660254f}, {0, 0.8660254f, -0.5f}, 0, 0.5235988f, 0},
                      OrientationCase{"BankRight20", {0, 0, 1}, {0.34202015f, 0.9396926f, 0}, 0, 0, 0.34906587f},
                      OrientationCase{"BankLeft20", {0, 0, 1}, {-0.34202015f, 0.9396926f, 0}, 0, 0, -0.34906587f},
                      OrientationCase{"UpsideDownFromGameWords", {0, 0, 1}, {0, -1, -0.0f}, 0, 0, pi},
                      // Signed zeros: atan2(+0, -0) gives yaw pi, and the rebuilt up vector makes roll atan2(-0, -0).
                      OrientationCase{"StraightUp", {0, 1, -0.0f}, {0, 0, -1}, pi, half_pi, -pi},
                      OrientationCase{"LengthsDoNotMatter", {0, 0, 5}, {0, 2, 0}, 0, 0, 0},
                      OrientationCase{"UpIsStraightened", {0, 0, 1}, {0, 1, 1}, 0, 0, 0},
                      OrientationCase{"TinyForwardFallsBack", {0.0000001f, 0, 0}, {0, 1, 0}, 0, 0, 0},
                      OrientationCase{"ZeroUpFacingX", {1, 0, 0}, {0, 0, 0}, half_pi, 0, -half_pi},
                      OrientationCase{"AllZero", {0, 0, 0}, {0, 0, 0}, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OrientationFrameTest, BasisVectorsForTheDocumentedCases)
{
    const tarn::Orientation level = tarn::orient({0, 0, 1}, {0, 1, 0});
    expect_same_vec(level.right, {1, 0, 0});
    expect_same_vec(level.up, {0, 1, 0});

    const tarn::Orientation east = tarn::orient({1, 0, 0}, {0, 1, 0});
    // With y up and +z ahead, right is +x; after a quarter turn towards +x, right points to -z.
    // Swapping the operands of the cross product would flip this sign.
    expect_same_vec(east.right, {0, 0, -1});

    const tarn::Orientation banked = tarn::orient({0, 0, 1}, {0.34202015f, 0.9396926f, 0});
    expect_near_ulps(banked.right.x, 0.9396926f);
    expect_near_ulps(banked.right.y, -0.34202015f);

    const tarn::Orientation straightened = tarn::orient({0, 0, 1}, {0, 1, 1});
    // The part of up that lies along forward is removed: (0, 1, 1) loses its z and is left as (0,
    // 1, 0).
    expect_same_vec(straightened.up, {0, 1, 0});

    const tarn::Orientation no_up = tarn::orient({1, 0, 0}, {0, 0, 0});
    // The missing up vector falls back to (0, 0, 1), and its cross product with forward (1, 0, 0)
    // is (0, 1, 0).
    expect_same_vec(no_up.right, {0, 1, 0});
    expect_same_vec(no_up.up, {0, 0, 1});

    // Degenerate input gives finite but not perpendicular vectors.
    const tarn::Orientation degenerate = tarn::orient({0, 0, 1}, {0, 0, 0});
    // Up falls back to the same direction as forward. Their cross product is zero, which falls
    // back to (0, 0, 1) in turn, so the three vectors end up identical.
    expect_same_vec(degenerate.forward, {0, 0, 1});
    expect_same_vec(degenerate.right, {0, 0, 1});
    expect_same_vec(degenerate.up, {0, 0, 1});
}

TEST(OrientationFrameTest, SafeNormalizeFallsBackAtOneMillionthAndBelow)
{
    // The limit itself still falls back. The next larger float, tested below, is normalised to
    // length one.
    expect_same_vec(tarn::safe_normalize({0.000001f, 0, 0}), {0, 0, 1});
    expect_same_vec(tarn::safe_normalize({0, 0, 0}), {0, 0, 1});
    const Vec3 just_above = tarn::safe_normalize({std::nextafter(0.000001f, 1.0f), 0, 0});
    expect_near_ulps(just_above.x, 1.0f, 1);
    // A length that overflows to infinity still normalises, to zeros.
    expect_same_vec(tarn::safe_normalize({float_max, float_max, 0}), {0, 0, 0});
}

// ---- motion cues ----

const tarn::Orientation level = tarn::orient({0, 0, 1}, {0, 1, 0});
const tarn::Orientation facing_x = tarn::orient({1, 0, 0}, {0, 1, 0});
const float tick = tarn::frame_dt(1);

// Applies the scale and mirroring of the record reader, so the tests can state movements in game
// units. One unit per tick is 0.06 times 60, a speed of 3.6.
Vec3 rig_position(float game_x, float game_y = 0, float game_z = 0)
{
    return {game_x * 0.06f, game_y * 0.06f, game_z * -0.06f};
}

TEST(MotionCuesTest, FirstFramesBuildUpBeforeAccelerationShows)
{
    tarn::RigState s = fresh_state();
    // The first frame has nothing to compare with, so it just stores the position. Velocity needs
    // two frames and acceleration three, which the two flags keep track of.
    tarn::MotionCues c = tarn::update_motion_cues(s, rig_position(0), tick, level);
    EXPECT_EQ(c.speed, 0.0f);
    EXPECT_EQ(c.yaw_rate, 0.0f);
    expect_same_vec(c.body_accel, {0, 0, 0});
    EXPECT_TRUE(s.have_prev_position);
    EXPECT_FALSE(s.have_prev_velocity);

    c = tarn::update_motion_cues(s, rig_position(1), tick, level);
    // One game unit in one tick gives 3.6. There is no earlier velocity yet, so the acceleration
    // must still be zero; otherwise the start of a run would be felt as a jolt.
    expect_near_ulps(c.speed, 3.6f, 8);
    expect_same_vec(c.body_accel, {0, 0, 0});
    expect_near_ulps(s.prev_velocity.x, 3.6f, 8);

    c = tarn::update_motion_cues(s, rig_position(2.5f), tick, level);
    // A move of 1.5 units gives a speed of 5.4, which is 1.8 more within a sixtieth of a second,
    // so 108. The filter takes half of it, 54, and the cue is a quarter of that, 13.5.
    expect_near_ulps(s.accel_filtered.x, 54.0f, 64);
    expect_near_ulps(c.body_accel.x, 13.5f, 64);
    EXPECT_EQ(c.body_accel.y, 0.0f);
    EXPECT_EQ(c.body_accel.z, 0.0f);

    c = tarn::update_motion_cues(s, rig_position(4), tick, level);
    // The speed stays at 5.4, so the new acceleration is zero and the filter just halves, from 54
    // to 27.
    expect_near_ulps(s.accel_filtered.x, 27.0f, 64);
    expect_near_ulps(c.body_accel.x, 6.75f, 64);
}

TEST(MotionCuesTest, AccelerationFollowsTheCraftsAxes)
{
    tarn::RigState s = fresh_state();
    // The same movement as in the test above, but the craft now faces the way it moves, so the
    // 13.5 must appear on its z axis and nothing on x.
    for (float x : {0.0f, 1.0f}) tarn::update_motion_cues(s, rig_position(x), tick, facing_x);
    const tarn::MotionCues c = tarn::update_motion_cues(s, rig_position(2.5f), tick, facing_x);
    expect_near_ulps(c.body_accel.z, 13.5f, 64);
    EXPECT_EQ(c.body_accel.x, 0.0f);
}

TEST(MotionCuesTest, LongerFramesScaleVelocityAndAcceleration)
{
    tarn::RigState s = fresh_state();
    // Setting the flags by hand skips the two frames that would otherwise be needed before
    // acceleration counts.
    s.have_prev_position = s.have_prev_velocity = true;
    s.prev_position = rig_position(0);
    s.prev_velocity = {5.4f, 0, 0};
    tarn::update_motion_cues(s, rig_position(0, 3), tarn::frame_dt(2), level);
    // Three units are 0.18, covered in two ticks or a thirtieth of a second, which makes 5.4.
    // Using one tick regardless of the step would double it.
    expect_near_ulps(s.prev_velocity.y, 5.4f, 8);
    EXPECT_EQ(s.prev_velocity.x, 0.0f);
    // Half of the frame acceleration (-162, 162, 0).
    expect_near_ulps(s.accel_filtered.x, -81.0f, 64);
    expect_near_ulps(s.accel_filtered.y, 81.0f, 64);
}

TEST(MotionCuesTest, CuesAreLimitedToTwentyFive)
{
    for (float filtered : {200.0f, -200.0f}) {
        tarn::RigState s = fresh_state();
        s.have_prev_position = s.have_prev_velocity = true;
        s.accel_filtered = {0, filtered, 0};
        // Standing still halves the filter but it stays far beyond the limit.
        const tarn::MotionCues c = tarn::update_motion_cues(s, {0, 0, 0}, tick, level);
        EXPECT_SAME_FLOAT(c.body_accel.y, std::copysign(25.0f, filtered));
    }
}

TEST(MotionCuesTest, TeleportAbove400UnitsPerSecondRestartsTheFilters)
{
    // At 3.6 per game unit, 111.11 units in a tick give 399.996 and 111.12 give 400.032, so the
    // two cases lie on either side of the limit.
    for (auto [move, teleport] : {std::pair{111.11f, false}, std::pair{111.12f, true}}) {
        tarn::RigState s = fresh_state();
        s.have_prev_position = s.have_prev_velocity = true;
        // The filter and the impact start out nonzero, so that a restart can be told apart from a
        // state that was empty anyway.
        s.accel_filtered = {3, 3, 3};
        s.impact = 2.0f;
        s.impact_hold = 1;
        const tarn::MotionCues c = tarn::update_motion_cues(s, rig_position(move), tick, level);
        EXPECT_EQ(c.speed == 0.0f, teleport) << move << " gives speed " << c.speed;
        // Clearing the flag makes the next frame build a velocity anew; without that, the jump
        // would return as a huge acceleration one frame later.
        EXPECT_EQ(s.have_prev_velocity, !teleport);
        EXPECT_EQ(s.impact == 0.0f && s.impact_hold == 0, teleport);
        // The position is stored in both cases. If a teleport kept the old one, the following
        // frame would measure the same jump again.
        expect_same_vec(s.prev_position, rig_position(move));
        if (teleport) {
            expect_same_vec(c.body_accel, {0, 0, 0});
        } else {
            expect_near_ulps(c.speed, 399.996f, 64);
        }
    }
}

TEST(MotionCuesTest, YawRateTakesTheShortWayRound)
{
    const float deg = pi / 180.0f;
    const struct {
        // From 170 to -170 degrees the plain difference is -340, which must wrap to +20. That is
        // 0.349 radians in a sixtieth of a second, so 20.944. The last case turns 90 degrees and
        // needs no wrapping.
        float from, to, rate;
    } cases[] = {{170 * deg, -170 * deg, 20.944f}, {-170 * deg, 170 * deg, -20.944f}, {0, -half_pi, -94.248f}};
    for (const auto& c : cases) {
        tarn::RigState s = fresh_state();
        // Without an earlier frame the turn would count as the first one, and the yaw rate would
        // be zero.
        s.have_prev_position = true;
        s.prev_yaw = c.from;
        tarn::Orientation turned = level;
        // Only the angle is replaced. The basis vectors stay level, which does no harm as the
        // craft stands still.
        turned.yaw = c.to;
        const float rate = tarn::update_motion_cues(s, {0, 0, 0}, tick, turned).yaw_rate;
        EXPECT_NEAR(rate, c.rate, 0.002f);
        EXPECT_EQ(s.prev_yaw, c.to);
    }
}

TEST(MotionCuesTest, ExtremePositionsStayFinite)
{
    tarn::RigState s = fresh_state();
    // Even after scaling, a jump of this size times 60 exceeds the float range. The sequence ends
    // with ordinary positions, to show that no infinity or NaN stays behind in the stored state.
    for (float x : {0.0f, float_max, -float_max, float_max, 0.0f, 1.0f}) {
        const tarn::MotionCues c = tarn::update_motion_cues(s, {x * 0.06f, 0, 0}, tick, level);
        EXPECT_TRUE(std::isfinite(c.speed) && std::isfinite(c.yaw_rate));
        for (float cue : {c.body_accel.x, c.body_accel.y, c.body_accel.z}) EXPECT_LE(std::fabs(cue), 25.0f);
    }
}

// ---- the datagram of a frame ----

TEST(FramePacketTest, SequenceWrapsAfterTheLargestValue)
{
    alignas(4) std::uint8_t block[64]{};  // an inactive record
    tarn::RigState s = fresh_state();
    // Both counters start at their largest value, so one packet takes them to 0 and the second to
    // 1.
    s.sequence = 0xFFFFFFFFu;
    s.frame_count = 0xFFFFFFFFu;
    // The packet carries the number from before the increment, so the largest value is still sent
    // and 0 follows it.
    EXPECT_EQ(tarn::build_packet(s, block, 0xFFFFFFFF80000000ull).sequence, 0xFFFFFFFFu);
    EXPECT_EQ(tarn::build_packet(s, block, 0xFFFFFFFF80000000ull).sequence, 0u);
    EXPECT_EQ(s.sequence, 1u);
    EXPECT_EQ(s.frame_count, 1u);
}

// ---- controls, impact, boost, corners ----

TEST(ControlsTest, BankIsInputOver80WithinOne)
{
    // The input is divided by 80 and held within one, so 1 gives 0.0125 and 81 already stops at
    // 1.0. The two int32 extremes show that neither the division nor the clamp overflows.
    const std::pair<std::int32_t, float> cases[] = {{40, 0.5f},        {-20, -0.25f},     {80, 1.0f},
                                                    {81, 1.0f},        {-200, -1.0f},     {1, 0.0125f},
                                                    {INT32_MAX, 1.0f}, {INT32_MIN, -1.0f}};
    for (auto [input, bank] : cases) EXPECT_SAME_FLOAT(tarn::read_controls(0, input).bank, bank);
}

TEST(ControlsTest, BoostBrakeWordSetsThrottleBrakeAndBoosting)
{
    // Only the sign of the word counts: 7 and INT32_MAX give the same controls. Zero means half
    // throttle and not none, and braking takes the throttle to zero.
    const struct {
        std::int32_t word;
        float throttle, brake;
        bool boosting;
    } cases[] = {{7, 1.0f, 0.0f, true},
                 {INT32_MAX, 1.0f, 0.0f, true},
                 {0, 0.5f, 0.0f, false},
                 {-7, 0.0f, 1.0f, false},
                 {INT32_MIN, 0.0f, 1.0f, false}};
    for (const auto& c : cases) {
        const tarn::Controls controls = tarn::read_controls(c.word, 0);
        EXPECT_EQ(controls.throttle, c.throttle) << c.word;
        EXPECT_EQ(controls.brake, c.brake) << c.word;
        EXPECT_EQ(controls.boosting, c.boosting) << c.word;
    }
}

TEST(ImpactTest, AFallShowsForTwoActiveFramesClampedToHalfThroughThree)
{
    // The impact is the drop divided by 24: 48 points give 2.0. A drop of 10 would give 0.42 and
    // is raised to 0.5, while 90 would give 3.75 and is cut to 3. Health may be negative, and a
    // fall from 0 to -5 counts too.
    const struct {
        std::int32_t before, after;
        float impact;
    } cases[] = {{100, 52, 2.0f}, {100, 90, 0.5f}, {100, 10, 3.0f}, {100, 99, 0.5f}, {0, -5, 0.5f}};
    for (const auto& c : cases) {
        tarn::RigState s = fresh_state();
        // The first health value after a fresh start just sets the reference and cannot be a fall.
        tarn::update_impact(s, c.before);
        tarn::update_impact(s, c.after);
        EXPECT_EQ(s.impact, c.impact) << c.before << " to " << c.after;
        tarn::update_impact(s, c.after + 1);  // a rise does not count
        EXPECT_EQ(s.impact, c.impact);
        // The third update after the reference finds the hold used up, so the impact ends although
        // the health has not moved.
        tarn::update_impact(s, c.after + 1);
        EXPECT_EQ(s.impact, 0.0f);
    }
}

TEST(ImpactTest, NoFallNoImpact)
{
    tarn::RigState s = fresh_state();
    // Covers the first value, an unchanged one and two rises; none of them may start an impact.
    for (std::int32_t health : {100, 100, 150, INT32_MAX}) {
        tarn::update_impact(s, health);
        EXPECT_EQ(s.impact, 0.0f);
    }
}

TEST(ImpactTest, DropWrapsModulo32Bits)
{
    tarn::RigState s = fresh_state();
    // The fall is found by comparing the two values, and the difference is taken afterwards. It
    // wraps from 4294967295 to -1, which the lower clamp turns into 0.5.
    tarn::update_impact(s, INT32_MAX);
    tarn::update_impact(s, INT32_MIN);  // the drop wraps to -1
    EXPECT_EQ(s.impact, 0.5f);
}

TEST(BoostTest, LevelRisesByHalvesAndFallsByQuarters)
{
    tarn::RigState s = fresh_state();
    // While boosting, half of the remaining way to 1 is added each frame; afterwards a quarter of
    // the level is lost, so 0.875 falls to 0.65625. All these values are exact in binary, so plain
    // equality is enough.
    const float rising[] = {0.5f, 0.75f, 0.875f};
    for (float level : rising) {
        tarn::update_boost_level(s, true);
        EXPECT_EQ(s.boost_level, level);
    }
    for (float level : {0.65625f, 0.4921875f, 0.369140625f}) {
        tarn::update_boost_level(s, false);
        EXPECT_EQ(s.boost_level, level);
    }
}

TEST(BoostTest, VibrationLastsTwentyTwoFramesAfterFullBoost)
{
    tarn::RigState s = fresh_state();
    s.boost_level = 1.0f;
    int frames_with_shake = 0;
    for (int frame = 0; frame < 40; ++frame) {
        tarn::update_boost_level(s, false);
        // The generator's state tells whether vibration took place, because numbers are drawn only
        // when there is some.
        const std::uint32_t rng_before = s.rng;
        const float amplitude = tarn::shake_amplitude(0.5f, s.boost_level);
        tarn::active_corners(s, {0, 0, 0}, amplitude, static_cast<std::uint32_t>(frame));
        if (s.rng != rng_before) ++frames_with_shake;
        // The amplitude starts from 6 at full boost and loses a quarter per frame. Frame 21 is the
        // 22nd decay, 6 times 0.75 to the power 22, or 0.0107; the next is 0.0080. The cut-off at
        // 0.01 lies between them, hence 22 frames of vibration.
        if (frame == 21) {
            EXPECT_NEAR(amplitude, 0.0107f, 0.0001f);
        }
        if (frame == 22) {
            EXPECT_NEAR(amplitude, 0.0080f, 0.0001f);
        }
    }
    EXPECT_EQ(frames_with_shake, 22);
}

TEST(CornerTest, FirstBoostingPacketDrawsFourNumbersWithAlternatingSigns)
{
    tarn::RigState s = fresh_state();
    tarn::update_boost_level(s, true);
    // One boosting frame takes the level to 0.5, and with a shake of 0.5 the amplitude is 3.0.
    const float amplitude = tarn::shake_amplitude(0.5f, s.boost_level);
    EXPECT_EQ(amplitude, 3.0f);

    // The generator's fourth value after the seed: four draws, one a corner.
    const tarn::Corners corners = tarn::active_corners(s, {0, 0, 0}, amplitude, 1);
    EXPECT_EQ(s.rng, 0x4B5C952Cu);
    // With no acceleration the heave is the vibration alone, and the scale follows as 1 plus a
    // hundredth of the heave: 2.3497 gives 1.0235. A change in the seed, the generator or the
    // order of the draws shows up in these numbers.
    const float heave[] = {2.3496671f, -2.7618232f, 1.9774654f, -2.1532578f};
    const float scale[] = {1.0234966f, 0.9723818f, 1.0197747f, 0.9784674f};
    for (int i = 0; i < 4; ++i) {
        expect_near_ulps(corners.heave[i], heave[i], 1);
        expect_near_ulps(corners.scale[i], scale[i], 1);
    }
}

TEST(CornerTest, VibrationStaysWithinItsBoundsAndAlternatesItsSign)
{
    // Without cues the heave is the vibration alone: 0.6 to 1 times the
    // amplitude, its sign alternating between neighbouring corners and, for
    // each corner, from one packet to the next.
    tarn::RigState s = fresh_state();
    const float amplitude = 6.0f;
    // Holds the heave of each corner from the packet before; it is first compared at packet 2.
    float previous[4] = {};
    for (std::uint32_t n = 1; n <= 200; ++n) {
        const tarn::Corners corners = tarn::active_corners(s, {0, 0, 0}, amplitude, n);
        for (int i = 0; i < 4; ++i) {
            const float h = corners.heave[i];
            EXPECT_GE(std::fabs(h), 0.6f * amplitude) << "packet " << n << ", corner " << i;
            EXPECT_LE(std::fabs(h), amplitude) << "packet " << n << ", corner " << i;
            // The sign is positive where packet number plus corner is odd, so packet 1 starts with
            // corner 0 upwards.
            EXPECT_EQ(h > 0, (n + static_cast<std::uint32_t>(i)) % 2 == 1) << "packet " << n << ", corner " << i;
            if (i > 0) {
                EXPECT_NE(h > 0, corners.heave[i - 1] > 0);
            }
            if (n > 1) {
                EXPECT_NE(h > 0, previous[i] > 0);
            }
            previous[i] = h;
        }
    }
}

TEST(CornerTest, HeaveMixesTheCuesThroughTheSignTable)
{
    // Heave is twice the vertical cue, with x subtracted at corners 0 and 2 and added at 1 and 3,
    // and z subtracted at corners 0 and 1 and added at 2 and 3. For (1, 2.5, 4) corner 0 gets 5 -
    // 1 - 4 = 0 and corner 3 gets 5 + 1 + 4 = 10. The result is held within 60: (-25, 25, 0) would
    // give corner 0 a heave of 75.
    const struct {
        Vec3 body_accel;
        float heave[4];
        std::uint32_t scale_bits[4];
    } cases[] = {
        {{1.0f, 2.5f, 4.0f},
         {0.0f, 2.0f, 8.0f, 10.0f},
         {bits(0.0f / 100.0f + 1.0f), bits(2.0f / 100.0f + 1.0f), bits(8.0f / 100.0f + 1.0f),
          bits(10.0f / 100.0f + 1.0f)}},
        {{-25, 25, 0}, {60, 25, 60, 25}, {0x3FCCCCCDu, bits(1.25f), 0x3FCCCCCDu, bits(1.25f)}},
        {{25, -25, 0}, {-60, -25, -60, -25}, {0x3ECCCCCCu, bits(0.75f), 0x3ECCCCCCu, bits(0.75f)}},
        {{0, 0, 25}, {-25, -25, 25, 25}, {bits(0.75f), bits(0.75f), bits(1.25f), bits(1.25f)}},
    };
    for (const auto& c : cases) {
        tarn::RigState s = fresh_state();
        // The amplitude sits exactly on the cut-off, where vibration is already off, so the heave
        // is that of the cues alone.
        const tarn::Corners corners = tarn::active_corners(s, c.body_accel, 0.01f, 1);
        for (int i = 0; i < 4; ++i) {
            EXPECT_SAME_FLOAT(corners.heave[i], c.heave[i]);
            // Compared by bits because rounding shows here: -60 / 100 + 1 in float is 0x3ECCCCCC,
            // one step below the float nearest to 0.4. Writing the formula in another way could
            // change the last bit.
            EXPECT_EQ(bits(corners.scale[i]), c.scale_bits[i]) << "corner " << i;
        }
        EXPECT_EQ(s.rng, fresh_state().rng) << "no vibration at amplitude 0.01";
    }
}

TEST(CornerTest, RestingCornersAreZeroHeaveUnitScale)
{
    const tarn::Corners corners = tarn::resting_corners();
    for (int i = 0; i < 4; ++i) {
        // A negative zero would compare equal to zero but put a set sign bit into the datagram, so
        // the bits are checked.
        EXPECT_SAME_FLOAT(corners.heave[i], 0.0f);
        EXPECT_SAME_FLOAT(corners.scale[i], 1.0f);
    }
}

}  // namespace
