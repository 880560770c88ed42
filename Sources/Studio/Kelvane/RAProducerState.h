// The inputs of the R-atom the voxel object's loader is drawing, and the state record
// each R-atom draw builds from them. The producer lives in the VPuzzleObject, so its
// sequence keeps counting across passes and frames; the loader (VramDataLoader.h)
// fills it per R-atom and hands the state's eight shader inputs to the render front end.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace ke::studio {

inline constexpr uint32_t kRAColourWords = 54; // 27 multiply, then 27 add colours

struct RenderVoxelAtomState
{
  uint64_t sequence = 0;
  int32_t textureIndex = -1;
  int32_t gchunkBufferId = -1;
  uint32_t passIndex = 0;
  int32_t x = 0, y = 0, z = 0, level = -1;
  float transform[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  float objectMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  float clip[4] = {};
  uint32_t colourWords[kRAColourWords] = {};
  uint32_t firstMulColour = 0xFFFFFFFFu, firstAddColour = 0;
  uint8_t drawFlag = 0;
  uint8_t valid = 0;
};

struct RAProducerState
{
  int32_t textureIndex = -1;
  int32_t gchunkBufferId = -1;
  int32_t x = 0, y = 0, z = 0;
  int32_t level = -1;
  float transform[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  float objectMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  RenderVoxelAtomState lastState;
  uint32_t firstMulColour = 0xFFFFFFFFu;
  uint32_t firstAddColour = 0;
  std::vector<uint32_t> colourWords = std::vector<uint32_t>(kRAColourWords, 0);

  RAProducerState() { ResetColourWords(); }
  void ResetColourWords()
  {
    colourWords.assign(kRAColourWords, 0);
    for (uint32_t i = 0; i < 27; ++i) colourWords[i] = 0xFFFFFFFFu;
    firstMulColour = 0xFFFFFFFFu;
    firstAddColour = 0;
  }
};

} // namespace ke::studio
