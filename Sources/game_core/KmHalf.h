// Half floats (IEEE 754 binary16) of the raytracer's maps and sky pyramid.
// Narrowing is table-driven and truncates: the float's sign and exponent pick
// a base and a shift, the half is base + (mantissa >> shift), so values round
// toward zero, values too small for a half subnormal become a signed zero and
// values beyond the half range a signed infinity. NaN stays NaN (a quiet one
// when the kept mantissa bits would be zero). Widening is exact.
#pragma once

#include <cstdint>

uint16_t KmFloatToHalf(float value);
float KmHalfToFloat(uint16_t half);

void KmHalf3FromFloats(uint16_t out[3], float r, float g, float b);
void KmHalf3FromVec3(uint16_t out[3], const float v[3]);
// The float sum of two halves.
float KmHalfPairSum(uint16_t a, uint16_t b);
