// Decoding of compressed blocks by Mesa, an independent decoder: the blocks are uploaded
// as a GL texture under llvmpipe (EGL surfaceless, no window) and read back as RGBA8.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ketest {

enum class MesaBlockFormat { Bc1WithAlpha, Etc2PunchThrough };

// width and height multiples of 4. False, with the reason, when no GL context can be had
// (the caller skips) or GL reports an error.
bool MesaDecode(MesaBlockFormat format, const uint8_t* blocks, int width, int height, std::vector<uint8_t>& rgba,
                std::string& why);

} // namespace ketest
