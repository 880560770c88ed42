// The description of one precompiled R-atom stream file that the world driver
// loads into a voxel collection: where the file is, how its geometry is placed
// and how its playback starts. The world driver's loading fills it and its
// binding consumes it; the path is text only here and is checked where the
// file is opened. Also the "{}" formatter of 4x4 matrices for the process log.
#pragma once

#include "Core/Math/Matrix.h"

#include <fmt/format.h>

#include <cstdint>
#include <sstream>
#include <string>

struct _DemoDynAtlasAgent
{
  struct InputGeometrySpec
  {
    std::string pathname;
    TMatrix4<float> geometryTM; // row-major, metres
    int32_t fileGeometryPoTScale = 0;
    bool playbackPaused = false;
    int64_t startingTimeMs = 0;
    double startingFrame = 0.0; // when not 0, playback starts at this frame instead
    float playbackSpeedCoef = 1.0f;
    bool makeFileRamCopy = false;
    bool enableStreamResourcesRelease = true; // the new source may release stream resources
    bool unpackOnLoad = false;
    bool replaceCollectionEntities = false; // remove the collection's entities and sources first
    int32_t atlasObjectIndex = -1;           // >= 0: the entity shows that atlas object
    int32_t collectionId = -1;               // 0..3 for voxel-database sources, -1 for a stream file
    int32_t streamFileId = -1;               // the opened stream file in the R-atom manager
    int32_t outStreamEncoder = -2;           // -2 a new encoder, -1 none
    bool createEntity = true;                // false: only the encoder check runs
    bool ownSource = true;                   // always a new source

    // The record at debug level in the process log and in full on the legacy log stream.
    void DebugPrint() const;
    // The legacy log stream's text of the record.
    std::string LegacyText() const;
  };
};

// Rows "[a, b, c, d]" each followed by a line break, values in the stream's
// default form; "{}" and "{:s}" only, "{:L}" uses the locale.
template <>
struct fmt::formatter<TMatrix4<float>>
{
  bool mLocale = false;

  constexpr auto parse(fmt::format_parse_context& ctx)
  {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == 'L') {
      mLocale = true;
      ++it;
    }
    if (it != ctx.end() && *it == 's') ++it;
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid type specifier");
    return it;
  }

  template <typename TContext>
  auto format(const TMatrix4<float>& m, TContext& ctx) const
  {
    std::ostringstream s;
    if (mLocale) s.imbue(ctx.locale().template get<std::locale>());
    for (int r = 0; r < 4; ++r)
      s << "[" << m.row[r].x << ", " << m.row[r].y << ", " << m.row[r].z << ", " << m.row[r].w << "]\n";
    return fmt::format_to(ctx.out(), "{}", s.str());
  }
};
