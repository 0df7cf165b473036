// Holds the library's single-precision atan2 and asin to the correctly
// rounded results of an independent reference: long double (64-bit
// significand) with a guard test, confirmed with MPFR wherever the long
// double result lies near a rounding boundary. Also measures the largest
// relative error of the fast double-precision path, which the rounding test
// assumes to stay below 2^-47.
//
//   rounding_check            a sample of a few seconds (the test command):
//                             every 211th float in [-1, 1] through asin, 5 million
//                             random atan2 pairs and 2.4 million hard cases
//   rounding_check --full     every float in [-1, 1] for asin, and 10^9
//                             atan2 pairs plus the hard cases (the long check)
#include "motion/trig.h"

#include <mpfr.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

float float_of(std::uint32_t bits)
{
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::uint32_t bits_of(float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

bool same(float a, float b)
{
    return (std::isnan(a) && std::isnan(b)) || bits_of(a) == bits_of(b);
}

// MPFR with binary32's precision and exponent range: its result is the
// correctly rounded float, subnormals included.
struct Mpfr {
    mpfr_t a, b, r;
    Mpfr()
    {
        mpfr_set_emin(-148);
        mpfr_set_emax(128);
        mpfr_inits2(24, a, b, r, static_cast<mpfr_ptr>(nullptr));
    }
    ~Mpfr() { mpfr_clears(a, b, r, static_cast<mpfr_ptr>(nullptr)); }
    float atan2(float y, float x)
    {
        mpfr_set_flt(a, y, MPFR_RNDN);
        mpfr_set_flt(b, x, MPFR_RNDN);
        const int t = mpfr_atan2(r, a, b, MPFR_RNDN);
        mpfr_subnormalize(r, t, MPFR_RNDN);
        return mpfr_get_flt(r, MPFR_RNDN);
    }
    float asin(float x)
    {
        mpfr_set_flt(a, x, MPFR_RNDN);
        const int t = mpfr_asin(r, a, MPFR_RNDN);
        mpfr_subnormalize(r, t, MPFR_RNDN);
        return mpfr_get_flt(r, MPFR_RNDN);
    }
};

struct Tally {
    std::uint64_t inputs = 0;
    std::uint64_t misrounded = 0;
    std::uint64_t confirmed_by_mpfr = 0;
    double worst_fast_error = 0;  // relative, of the double-precision fast path
    std::string first_failure;

    void add(const Tally& other)
    {
        inputs += other.inputs;
        misrounded += other.misrounded;
        confirmed_by_mpfr += other.confirmed_by_mpfr;
        worst_fast_error = std::max(worst_fast_error, other.worst_fast_error);
        if (first_failure.empty()) first_failure = other.first_failure;
    }
};

class Checker {
public:
    void atan2(float y, float x)
    {
        ++tally.inputs;
        const long double exact = atan2l(y, x);
        const float expected = reference(exact, [&] { return mpfr.atan2(y, x); });
        note(tarn::atan2_single(y, x), expected, tarn::atan2_double(y, x), exact, "atan2", y, x);
    }

    void asin(float x)
    {
        ++tally.inputs;
        const long double exact = asinl(x);
        const float expected = reference(exact, [&] { return mpfr.asin(x); });
        note(tarn::asin_single(x), expected, tarn::asin_double(x), exact, "asin", x, 0.0f);
    }

    Tally tally;

private:
    // The long double result decides unless it lies within 2^-60 of a
    // rounding boundary (its own error is below 2^-63); MPFR decides then.
    template <typename Exact>
    float reference(long double value, Exact exact)
    {
        const auto low = static_cast<float>(value - std::fabs(value) * 0x1p-60L);
        const auto high = static_cast<float>(value + std::fabs(value) * 0x1p-60L);
        if (same(low, high)) return low;
        ++tally.confirmed_by_mpfr;
        return exact();
    }

    void note(float got, float expected, double fast, long double exact, const char* name, float a, float b)
    {
        if (std::isfinite(exact) && exact != 0) {
            const double error = static_cast<double>(std::fabs((fast - exact) / exact));
            tally.worst_fast_error = std::max(tally.worst_fast_error, error);
        }
        if (same(got, expected)) return;
        ++tally.misrounded;
        if (tally.first_failure.empty()) {
            char text[200];
            std::snprintf(text, sizeof text, "%s(%a, %a) gave %a, not %a", name, static_cast<double>(a),
                          static_cast<double>(b), static_cast<double>(got), static_cast<double>(expected));
            tally.first_failure = text;
        }
    }

    Mpfr mpfr;
};

// Hard cases for atan2: both axes and all quadrants with zeros and
// infinities, equal magnitudes, one leg far smaller than the other,
// subnormals, and legs near the reduction's table points.
void hard_atan2_cases(Checker& check, std::mt19937_64& random, std::uint64_t rounds)
{
    const float specials[] = {0.0f,      -0.0f,      INFINITY,        -INFINITY,        1.0f,      -1.0f,
                              0x1p-149f, -0x1p-149f, 0x1.fffffep127f, -0x1.fffffep127f, 0x1p-126f, NAN};
    for (float y : specials)
        for (float x : specials) check.atan2(y, x);
    std::uniform_int_distribution<std::uint32_t> magnitude(1, 0x7F7FFFFF);
    std::uniform_int_distribution<std::uint32_t> subnormal(1, 0x007FFFFF);
    std::uniform_int_distribution<int> shift(1, 60);
    for (std::uint64_t i = 0; i < rounds; ++i) {
        const float x = float_of(magnitude(random));
        const float sub = float_of(subnormal(random));
        for (float sy : {1.0f, -1.0f})
            for (float sx : {1.0f, -1.0f}) {
                check.atan2(sy * x, sx * x);                              // equal
                check.atan2(sy * std::ldexp(x, -shift(random)), sx * x);  // y far smaller
                check.atan2(sy * x, sx * std::ldexp(x, -shift(random)));  // x far smaller
                check.atan2(sy * sub, sx * float_of(subnormal(random)));  // both subnormal
                check.atan2(sy * sub, sx * x);                            // one subnormal
                check.atan2(sy * static_cast<float>(x * (1.0 + std::ldexp(1.0, -shift(random)))), sx * x);
            }
    }
    // Ratios at and around the table points k/16.
    for (int k = 1; k <= 16; ++k)
        for (int step = -64; step <= 64; ++step) {
            const float y = std::nextafter(static_cast<float>(k) / 16.0f, step < 0 ? 0.0f : 2.0f);
            check.atan2(y + static_cast<float>(step) * 0x1p-24f, 1.0f);
        }
}

void random_atan2_cases(Checker& check, std::mt19937_64& random, std::uint64_t count)
{
    // Uniform bit patterns: every exponent as likely as any other.
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t bits = random();
        check.atan2(float_of(static_cast<std::uint32_t>(bits)), float_of(static_cast<std::uint32_t>(bits >> 32)));
    }
}

// Every float from `first` to `last` bit pattern, positive and negative.
void asin_range(Checker& check, std::uint32_t first, std::uint32_t last, std::uint32_t stride)
{
    for (std::uint64_t bits = first; bits <= last; bits += stride) {
        check.asin(float_of(static_cast<std::uint32_t>(bits)));
        check.asin(-float_of(static_cast<std::uint32_t>(bits)));
    }
}

void report(const char* what, const Tally& tally)
{
    std::printf("%s: %" PRIu64 " inputs, %" PRIu64 " misrounded, %" PRIu64
                " near a boundary in long double and settled by MPFR, largest fast-path error 2^%.2f\n",
                what, tally.inputs, tally.misrounded, tally.confirmed_by_mpfr,
                tally.worst_fast_error > 0 ? std::log2(tally.worst_fast_error) : -1100.0);
    if (!tally.first_failure.empty()) std::printf("  first: %s\n", tally.first_failure.c_str());
}

template <typename Work>
Tally on_threads(unsigned threads, Work work)
{
    std::vector<Tally> tallies(threads);
    std::vector<std::thread> running;
    for (unsigned t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            Checker check;
            work(check, t);
            tallies[t] = check.tally;
        });
    for (std::thread& thread : running) thread.join();
    Tally total;
    for (const Tally& tally : tallies) total.add(tally);
    return total;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool full = argc > 1 && std::string(argv[1]) == "--full";
    const unsigned threads = full ? std::max(1u, std::thread::hardware_concurrency()) : 1u;
    const std::uint32_t one = 0x3F800000;  // bits of 1.0f

    // asin: every float in [-1, 1], or every 997th of them.
    const Tally asin_tally = on_threads(threads, [&](Checker& check, unsigned t) {
        const std::uint32_t stride = full ? threads : 211 * threads;
        asin_range(check, t, one, stride);
        if (t == 0) {
            for (float x : {1.0f, -1.0f, 0.0f, -0.0f, 0x1.000002p0f, -0x1.000002p0f, INFINITY, -INFINITY, NAN})
                check.asin(x);
        }
    });
    report("asin", asin_tally);

    const std::uint64_t pairs = full ? 1'000'000'000ull : 5'000'000ull;
    const std::uint64_t hard_rounds = full ? 10'000'000ull : 100'000ull;
    const Tally atan2_tally = on_threads(threads, [&](Checker& check, unsigned t) {
        std::mt19937_64 random(20261216 + t);
        random_atan2_cases(check, random, pairs / threads);
        hard_atan2_cases(check, random, hard_rounds / threads);
    });
    report("atan2", atan2_tally);

    const bool ok = asin_tally.misrounded == 0 && atan2_tally.misrounded == 0 &&
                    asin_tally.worst_fast_error < 0x1p-47 && atan2_tally.worst_fast_error < 0x1p-47;
    std::printf("%s\n", ok ? "every result correctly rounded" : "FAILED");
    return ok ? 0 : 1;
}
