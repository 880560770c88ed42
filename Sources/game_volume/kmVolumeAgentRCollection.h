// The render collection loader agent: lists, for one database source, the
// plotter head's layers that the voxel renderer reads (occupancy, colours,
// ambient occlusion, normals, material and lighting layers), grouped by role.
// It only looks layers up; it creates and changes nothing in the database.
#pragma once

#include "kmRendScene/Shared/KmRendCollection.h"

#include <cstdint>

class _KmVPlotterHead;

namespace KEPlotterAgent {

class _RendCollectionLoaderAgent
{
public:
  // The switches, in their record order; kUnread is the scan's own.
  enum Switch : int {
    kColour = 0,
    kNormals,
    kPrecedenceMats,
    kMetalRough,
    kAO,
    kFog,
    kShine,
    kUnread,
    kShadeDyn,
    kIIDyn,
    kProbes,
    kSwitchCount
  };
  // By-name flag bits: the layer is found by its name's suffix, not through the head's slot.
  static constexpr uint32_t kByNameColour = 2, kByNameNormals = 4, kByNameMetalRough = 8, kByNameLighting = 16;

  _KmVPlotterHead* mHead = nullptr;
  // The two values of the caller's render context the collection keeps.
  int32_t mCallerValue[2] = {0, 0};
  _RendCollection* mCollection = nullptr;
  uint32_t mByName = 0;
  uint32_t mSwitch[kSwitchCount] = {};
  uint32_t mVerbose = 0;

  void InitCollection();
  int32_t _LoadCollectionLayers();

private:
  // The layer index of plotter layer k: by name (suffix match) or the head's slot.
  int32_t LayerIndexOf(int32_t k, bool byName) const;
  void AddInto(int group, int32_t k, bool byName);
};

} // namespace KEPlotterAgent
