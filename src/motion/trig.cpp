#include "motion/trig.h"

#include <cmath>
#include <cstdint>
#include <cstring>

// How the results are rounded correctly.
//
// The fast path computes the angle in double precision: one division for the
// ratio t = min/max of the two legs (0 <= t <= 1), a reduction
// atan(t) = atan(c) + atan(u) with c = k/16 nearest to t and
// u = (t - c) / (1 + t*c), |u| <= 1/32, a series for atan(u) to u^9
// (truncation below 2^-53 relative), and the quadrant by pi/2 - r and pi - r,
// which never cancel (they only apply when r <= pi/4, respectively
// r <= pi/2). Every step adds a few units of 2^-53 of relative error; the
// whole stays far below the 2^-47 that the rounding test allows for (the
// tests measure the largest error actually made).
//
// The rounding test: if the exact result lies within 2^-47 (relative) of the
// double r, and r - 2^-47 r and r + 2^-47 r round to the same float, the
// exact result rounds to it too. Otherwise (about one call in 2^20) the
// accurate path computes the angle again in double-double arithmetic, with a
// relative error below 2^-100, and rounds that. No float argument brings
// atan2 or asin that close to a rounding boundary: the long check and the
// hard cases of the tests confirm it against a multiple-precision reference.
//
// Only +, -, *, / and square root are used (no fused multiply-add, no
// library calls), so every system computes the same bits.

namespace tarn {
namespace {

constexpr double fast_path_error = 0x1p-47;

// atan(k/16) for k = 0 to 16, as double-double (high and low halves).
constexpr double atan_table[17][2] = {
    {0.0, 0.0},
    {0.06241880999595735, -1.5490756308295046e-18},
    {0.12435499454676144, -3.1253241424539383e-18},
    {0.18534794999569476, 4.180692268843079e-18},
    {0.24497866312686414, 1.0698755618734451e-17},
    {0.3028848683749714, -1.1010827903001369e-17},
    {0.35877067027057225, -2.4623815582638635e-17},
    {0.4124104415973873, -1.587652227770689e-17},
    {0.4636476090008061, 2.2698777452961687e-17},
    {0.5123894603107377, -2.5462781472855804e-17},
    {0.5585993153435624, -5.4556305485916264e-18},
    {0.6022873461349642, 2.950430737228402e-17},
    {0.6435011087932844, 1.5834785051444286e-17},
    {0.6823165548747481, 6.943223671560008e-18},
    {0.7188299996216245, -2.1478388444456983e-17},
    {0.7531512809621944, -2.4256934659182068e-17},
    {0.7853981633974483, 3.061616997868383e-17},
};
constexpr double pi_hi = 3.141592653589793;
constexpr double pi_lo = 1.2246467991473532e-16;
constexpr double half_pi_hi = 1.5707963267948966;
constexpr double half_pi_lo = 6.123233995736766e-17;

// ---- Fast path: double precision ----

// atan(t) for 0 <= t <= 1.
double atan_unit(double t)
{
    // t >= 0: adding a half and truncating picks the nearest table point.
    const int k = static_cast<int>(t * 16.0 + 0.5);  // NOLINT(bugprone-incorrect-roundings)
    const double c = k * 0.0625;
    const double u = (t - c) / (1.0 + t * c);
    const double u2 = u * u;
    const double series = u2 * (-1.0 / 3 + u2 * (1.0 / 5 + u2 * (-1.0 / 7 + u2 * (1.0 / 9))));
    return atan_table[k][0] + (u + (u * series + atan_table[k][1]));
}

// The angle of the point (across, along) for across, along >= 0, not both
// zero, measured from the along axis; with `back` the along axis points
// backwards (x < 0 in atan2).
double angle(double across, double along, bool back)
{
    const bool steep = across > along;
    const double t = steep ? along / across : across / along;
    double r = atan_unit(t);
    if (steep) r = (half_pi_hi - r) + half_pi_lo;
    if (back) r = (pi_hi - r) + pi_lo;
    return r;
}

// ---- Accurate path: double-double ----

struct Wide {
    double hi;
    double lo;
};

Wide two_sum(double a, double b)
{
    const double s = a + b;
    const double b_part = s - a;
    return {s, (a - (s - b_part)) + (b - b_part)};
}

Wide quick_two_sum(double a, double b)  // |a| >= |b|
{
    const double s = a + b;
    return {s, b - (s - a)};
}

Wide split(double a)
{
    const double t = 134217729.0 * a;  // 2^27 + 1
    const double hi = t - (t - a);
    return {hi, a - hi};
}

Wide two_product(double a, double b)
{
    const double p = a * b;
    const Wide x = split(a);
    const Wide y = split(b);
    return {p, ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo};
}

Wide add(Wide a, Wide b)
{
    const Wide s = two_sum(a.hi, b.hi);
    const Wide t = two_sum(a.lo, b.lo);
    const Wide u = quick_two_sum(s.hi, s.lo + t.hi);
    return quick_two_sum(u.hi, u.lo + t.lo);
}

Wide negate(Wide a)
{
    return {-a.hi, -a.lo};
}

Wide multiply(Wide a, Wide b)
{
    const Wide p = two_product(a.hi, b.hi);
    return quick_two_sum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

Wide divide(Wide a, Wide b)
{
    const double q1 = a.hi / b.hi;
    Wide r = add(a, negate(multiply(b, {q1, 0.0})));
    const double q2 = r.hi / b.hi;
    r = add(r, negate(multiply(b, {q2, 0.0})));
    const double q3 = r.hi / b.hi;
    return add(quick_two_sum(q1, q2), {q3, 0.0});
}

Wide square_root(Wide a)
{
    if (a.hi <= 0.0) return {0.0, 0.0};
    const double s = std::sqrt(a.hi);
    const Wide square = two_product(s, s);
    const Wide rest = add(a, negate(square));
    return quick_two_sum(s, rest.hi / (2.0 * s));
}

Wide atan_unit_wide(Wide t)
{
    const int k = static_cast<int>(t.hi * 16.0 + 0.5);  // NOLINT(bugprone-incorrect-roundings): t >= 0
    const double c = k * 0.0625;
    const Wide u = divide(add(t, {-c, 0.0}), add({1.0, 0.0}, multiply(t, {c, 0.0})));
    const Wide u2 = multiply(u, u);
    // atan(u) = u * sum (-1)^n u^2n / (2n + 1); |u| <= 1/32, so the terms
    // past n = 12 are below 2^-120.
    Wide sum = divide({1.0, 0.0}, {25.0, 0.0});
    for (int n = 11; n >= 0; --n) sum = add(divide({1.0, 0.0}, {2.0 * n + 1.0, 0.0}), negate(multiply(u2, sum)));
    return add({atan_table[k][0], atan_table[k][1]}, multiply(u, sum));
}

Wide angle_wide(Wide across, Wide along, bool back)
{
    const bool steep = across.hi > along.hi;
    Wide r = atan_unit_wide(steep ? divide(along, across) : divide(across, along));
    if (steep) r = add({half_pi_hi, half_pi_lo}, negate(r));
    if (back) r = add({pi_hi, pi_lo}, negate(r));
    return r;
}

std::uint64_t bits_of(double value)
{
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double double_of(std::uint64_t bits)
{
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The float nearest to hi + lo (positive), ties impossible unless hi + lo is
// itself exactly halfway, which a non-zero lo rules out.
float round_wide(Wide v)
{
    const float nearest = static_cast<float>(v.hi);
    if (v.lo == 0.0) return nearest;
    // hi alone may lie exactly halfway between two floats; then lo decides,
    // so move hi by one double step toward lo before rounding.
    const float below = static_cast<float>(v.hi - v.hi * 0x1p-30);
    const float above = static_cast<float>(v.hi + v.hi * 0x1p-30);
    if (below == above) return nearest;
    const double halfway = (static_cast<double>(below) + static_cast<double>(above)) * 0.5;
    if (v.hi != halfway) return nearest;
    return static_cast<float>(double_of(bits_of(v.hi) + (v.lo > 0.0 ? 1 : -1)));
}

// Whether the float nearest to the fast result `r` is certainly the float
// nearest to the exact angle, given the fast path's error bound.
bool rounds_surely(double r, float& nearest)
{
    const double error = r * fast_path_error;
    nearest = static_cast<float>(r - error);
    return nearest == static_cast<float>(r + error);
}

[[gnu::noinline]] float atan2_accurate(double across, double along, bool back)
{
    return round_wide(angle_wide({across, 0.0}, {along, 0.0}, back));
}

[[gnu::noinline]] float asin_accurate(double a)
{
    return round_wide(angle_wide({a, 0.0}, square_root(two_product(1.0 - a, 1.0 + a)), false));
}

}  // namespace

namespace {

std::uint32_t magnitude_bits(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits & 0x7FFFFFFFu;
}

// The angle from `across` and `along` (magnitudes, not both zero),
// correctly rounded.
float angle_rounded(double across, double along, bool back)
{
    float nearest;
    return rounds_surely(angle(across, along, back), nearest) ? nearest : atan2_accurate(across, along, back);
}

// The legs of atan2's point where a leg is infinite, or both are zero: an
// infinite leg counts as 1 and a finite one as 0, and two zeros as a point
// on the along axis, so that the angle is what Annex F asks for.
void special_legs(float y, float x, double& across, double& along)
{
    across = std::fabs(static_cast<double>(y));
    along = std::fabs(static_cast<double>(x));
    if (across == HUGE_VAL || along == HUGE_VAL) {
        across = across == HUGE_VAL ? 1.0 : 0.0;
        along = along == HUGE_VAL ? 1.0 : 0.0;
    } else {
        along = 1.0;
    }
}

[[gnu::noinline]] float atan2_special(float y, float x)
{
    if (std::isnan(y) || std::isnan(x)) return y + x;
    double across, along;
    special_legs(y, x, across, along);
    return std::copysign(angle_rounded(across, along, std::signbit(x)), y);
}

bool special(float y, float x)
{
    const std::uint32_t y_bits = magnitude_bits(y);
    const std::uint32_t x_bits = magnitude_bits(x);
    return y_bits >= 0x7F800000u || x_bits >= 0x7F800000u || (y_bits | x_bits) == 0;
}

}  // namespace

float atan2_single(float y, float x)
{
    if (special(y, x)) return atan2_special(y, x);
    return std::copysign(
        angle_rounded(std::fabs(static_cast<double>(y)), std::fabs(static_cast<double>(x)), std::signbit(x)), y);
}

double atan2_double(float y, float x)
{
    if (std::isnan(y) || std::isnan(x)) return static_cast<double>(y) + static_cast<double>(x);
    double across = std::fabs(static_cast<double>(y));
    double along = std::fabs(static_cast<double>(x));
    if (special(y, x)) special_legs(y, x, across, along);
    return std::copysign(angle(across, along, std::signbit(x)), static_cast<double>(y));
}

float asin_single(float x)
{
    const double a = std::fabs(static_cast<double>(x));
    // asin(x) = x (1 + x^2/6 + ...) rounds to x itself below 2^-12; from
    // there on 1 - a and 1 + a are exact.
    if (!(a >= 0x1p-12)) return x;  // NaN too
    if (a > 1.0) return (x - x) / (x - x);
    float nearest;
    if (!rounds_surely(angle(a, std::sqrt((1.0 - a) * (1.0 + a)), false), nearest)) nearest = asin_accurate(a);
    return std::copysign(nearest, x);
}

double asin_double(float x)
{
    const double a = std::fabs(static_cast<double>(x));
    if (!(a <= 1.0)) return asin_single(x);
    return std::copysign(angle(a, std::sqrt((1.0 - a) * (1.0 + a)), false), static_cast<double>(x));
}

}  // namespace tarn
