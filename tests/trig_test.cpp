// The library's own atan2 and asin: what C's Annex F asks of atan2f and
// asinf for signed zeros, infinities and NaN, and correctly rounded results
// where C libraries are known to miss by an ulp. Runs on every system, so the
// Windows build is held to the same bits; the rounding check (Linux) holds
// millions more inputs to a multiple-precision reference.
#include "motion/trig.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float pi = 0x1.921fb6p+1f;                // pi rounded to float
constexpr float half_pi = 0x1.921fb6p+0f;           // pi / 2
constexpr float quarter_pi = 0x1.921fb6p-1f;        // pi / 4
constexpr float three_quarter_pi = 0x1.2d97c8p+1f;  // 3 pi / 4

struct Atan2Case {
    float y, x, expected;
};

TEST(Atan2Test, SpecialValuesAsAnnexFSays)
{
    const Atan2Case cases[] = {
        {0.0f, -0.0f, pi},
        {-0.0f, -0.0f, -pi},
        {0.0f, 0.0f, 0.0f},
        {-0.0f, 0.0f, -0.0f},
        {0.0f, -3.0f, pi},
        {-0.0f, -3.0f, -pi},
        {0.0f, 3.0f, 0.0f},
        {-0.0f, 3.0f, -0.0f},
        {-2.0f, 0.0f, -half_pi},
        {-2.0f, -0.0f, -half_pi},
        {2.0f, 0.0f, half_pi},
        {2.0f, -0.0f, half_pi},
        {2.0f, -inf, pi},
        {-2.0f, -inf, -pi},
        {2.0f, inf, 0.0f},
        {-2.0f, inf, -0.0f},
        {inf, 5.0f, half_pi},
        {-inf, -5.0f, -half_pi},
        {inf, -inf, three_quarter_pi},
        {-inf, -inf, -three_quarter_pi},
        {inf, inf, quarter_pi},
        {-inf, inf, -quarter_pi},
        {1.0f, 1.0f, quarter_pi},
        {-1.0f, -1.0f, -three_quarter_pi},
    };
    for (const Atan2Case& c : cases)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(tarn::atan2_single(c.y, c.x)), std::bit_cast<std::uint32_t>(c.expected))
            << "atan2(" << c.y << ", " << c.x << ")";
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (auto [y, x] : {std::pair{nan, 1.0f}, std::pair{1.0f, nan}, std::pair{nan, nan}, std::pair{inf, nan}})
        EXPECT_TRUE(std::isnan(tarn::atan2_single(y, x)));
}

TEST(AsinTest, SpecialValuesAsAnnexFSays)
{
    for (float x : {0.0f, -0.0f, 0x1p-149f, -0x1p-149f, 0x1p-13f, -0x1.fffffep-13f})
        EXPECT_EQ(std::bit_cast<std::uint32_t>(tarn::asin_single(x)), std::bit_cast<std::uint32_t>(x)) << x;
    EXPECT_EQ(tarn::asin_single(1.0f), half_pi);
    EXPECT_EQ(tarn::asin_single(-1.0f), -half_pi);
    for (float x : {0x1.000002p0f, -0x1.000002p0f, 2.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN()})
        EXPECT_TRUE(std::isnan(tarn::asin_single(x))) << x;
}

// Inputs on which a common C library returns the float one ulp away from
// the correctly rounded one; the expected bits come from MPFR.
TEST(CorrectRoundingTest, WhereCLibrariesMiss)
{
    const Atan2Case atan2_cases[] = {
        {0x1.e97614p-1f, -0x1.89309cp-2f, 0x1.f3e612p+0f},
        {0x1.37075cp-1f, -0x1.5a70f4p-2f, 0x1.0a1acep+1f},
        {0x1.b98e14p-1f, -0x1.e63a7cp-2f, 0x1.097bc6p+1f},
        {0x1.006b7p-1f, -0x1.23e404p-2f, 0x1.0b4b4ap+1f},
    };
    for (const Atan2Case& c : atan2_cases) {
        EXPECT_EQ(tarn::atan2_single(c.y, c.x), c.expected) << std::hexfloat << c.y << ", " << c.x;
        EXPECT_EQ(tarn::atan2_single(-c.y, c.x), -c.expected);
    }
    const std::pair<float, float> asin_cases[] = {
        {0x1.37075cp-1f, 0x1.4e4686p-1f},
        {0x1.acd6f8p-2f, 0x1.ba7b56p-2f},
        {-0x1.c998a2p-1f, -0x1.1b09eep+0f},
        {-0x1.5686ccp-1f, -0x1.773942p-1f},
    };
    for (auto [x, expected] : asin_cases) EXPECT_EQ(tarn::asin_single(x), expected) << std::hexfloat << x;
}

}  // namespace
