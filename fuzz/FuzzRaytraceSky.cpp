// The raytracer's sky over a described picture and the reader of its direction sample
// files. The first 17 bytes describe the picture (u32 row bytes, i32 height, u32 flags,
// u32 row stride, u8 source type), the rest are its pixels; the whole input is also read
// as a sample file. A picture is either refused before anything is allocated or gives all
// eight levels; a loaded sample set holds unit vectors only.
#include "FuzzCommon.h"
#include "game_core/Raytrace/KERaytrace.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size >= 17) {
    _KERaytrace::_SkyProps::Source s;
    std::memcpy(&s.rowBytes, data, 4);
    std::memcpy(&s.height, data + 4, 4);
    std::memcpy(&s.flags, data + 8, 4);
    std::memcpy(&s.byteStride, data + 12, 4);
    s.bytes = size > 17 ? data + 17 : nullptr;
    s.bufferBytes = size - 17;
    // Level 0 takes the source's size: keep the runs short.
    if (uint64_t(s.WidthInPixels()) * uint64_t(s.height > 0 ? s.height : 0) <= 65536) {
      auto sky = std::make_unique<_KERaytrace::_SkyProps>();
      sky->Reset();
      const int32_t r = sky->Load(s, data[16] & 3, 1.0f, 2.2f, 100.0f, nullptr);
      if (r == 0)
        for (const Bitmap<KmHalf3>& level : sky->mLevels)
          ke::fuzz::Require(level.data && level.width > 0 && level.height > 0, "a ready sky has eight levels");
      else
        ke::fuzz::Require(!sky->mReady, "a failed load leaves no ready sky");
      sky->Release();
    }
  }

  static const std::string folder = [] {
    const std::string f =
        (std::filesystem::temp_directory_path() / ("ke_fuzz_dirset_" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(f);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                      ("ke_fuzz_dirset_" + std::to_string(::getpid())),
                                  ec);
    });
    return f;
  }();
  const int32_t count = 7;
  const std::string path = _KERaytrace::_DirSetPath(folder.c_str(), count, 0, 0, nullptr);
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  _KERaytrace::_DirSet set;
  ke::fuzz::Require(_KERaytrace::_MakeDirSet(set, count, 0, 0, folder.c_str(), nullptr, 1.0f, false) == 0,
                    "a set of 7 can always be made");
  ke::fuzz::Require(set.mCount >= 4 && set.mCount <= count, "a set holds 70% to 100% of its count");
  for (int32_t i = 0; i < set.mCount; ++i) {
    const float* v = set.mData + i * 3;
    const float len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    ke::fuzz::Require(std::fabs(len - 1.0f) < 1e-4f, "sample vectors are unit vectors");
  }
  return 0;
}
