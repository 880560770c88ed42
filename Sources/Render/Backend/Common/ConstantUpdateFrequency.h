// The update frequency of a reflected constant block, told by a word in its name. The
// WebGPU backend groups its bind groups by it; the binding-plan compiler asks it for every
// block it reflects.
#pragma once

#include "Render/Backend/Common/BackendEnums.h"

#include <cstdint>
#include <string_view>

namespace ke::render {

// The first of "ObjectFrame", "ObjectDraw", "Once", "Frame" (in this order) found anywhere
// in the name gives its frequency; a name with none of them is ObjectDraw.
uint32_t ConstantUpdateFrequencyFromName(std::string_view name);

} // namespace ke::render
