// Number texts of the streaming layer's printouts.
#pragma once

#include <cstdint>
#include <string>

namespace kmstreaming {

// "12,345,678"; negative values keep their sign.
std::string GroupedNumber(int64_t value);
// The value with that many decimals.
std::string FixedText(double value, int decimals);

} // namespace kmstreaming
