// The renderer's KEVV collision world (8 m of R-atoms, a floor at y 3 m) bound to a
// renderer of its own, for the benchmarks that cast rays at it.
#pragma once

#include "kmRendScene/Tests/KevvTestWorld.h"
#include "kmRendScene/Tests/RendTestSupport.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendTimelineFile.h"
#include "kmRendScene/kmRendVScene.h"

#include <stdexcept>
#include <string>

namespace scenebench {

struct KevvCollisionWorld
{
  rendtest::TempDir dir;
  KERendVolume::_StreamRec stream;
  KERendVolume::_KmRendVScene vscene;
  KERendVolume::KEVVRendererWithCD renderer;

  KevvCollisionWorld()
  {
    const std::string path = dir.File(
      "world.kevv", kevvwrite::Placement1File(kevvtest::CollisionTimelines(), KERendVolume::TIMING_US, 1000));
    if (KERendVolume::OpenFile(stream, path.c_str(), KERendVolume::STREAM_READ_FILE, 0, 0) != 0 ||
        KERendVolume::_LoadFileHeader(stream, 0, 0) != 0 || kevvtest::PrepareScene(vscene, 256) != 0)
      throw std::runtime_error("fixture");
    renderer.SetRenderContext(&vscene);
    if (!kevvtest::BindAndLoadCollisionWorld(renderer, stream, 1.0f)) throw std::runtime_error("fixture");
  }
};

} // namespace scenebench
