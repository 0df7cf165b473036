// Single-precision atan2 and asin, correctly rounded (to nearest) for every
// input, built from IEEE basic operations only: the same bits on every
// system and compiler, whatever its C library does.
//
// Special values follow C's Annex F for atan2f and asinf: signed zeros,
// infinities and NaN give what it says.
#pragma once

namespace tarn {

float atan2_single(float y, float x);
float asin_single(float x);

// The fast path's double-precision results before rounding, for the checks
// that measure its error (below 2^-47 relative, which rounding relies on).
double atan2_double(float y, float x);
double asin_double(float x);

}  // namespace tarn
