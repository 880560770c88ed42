// Small helpers of the voxel world driver that other parts call: vector texts and a
// negation.
#pragma once

#include <cstdint>
#include <ostream>

#include "Core/Math/Vector.h"

namespace ke {

// "[x, y, z]"
void PrintVec3(std::ostream& out, const float v[3]);
void PrintVec3(std::ostream& out, const int32_t v[3]);
void Vec3Negate(const float in[3], float out[3]);
// R, G, B, A as bytes (rounded, clamped), R lowest; a colour with any component above 0
// never packs to 0 (its lowest bit is set then), so a faint colour stays distinct from
// none.
uint32_t PackColorRGBA8(const TVector4<float>& rgba);
// "(a,b,c,d)" with an optional line end, in the engine library's temporary-text ring.
const char* TmpStrInt4(const int32_t v[4], bool lineEnd);

} // namespace ke
