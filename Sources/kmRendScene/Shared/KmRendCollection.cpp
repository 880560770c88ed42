/*
 * Gathers layer entries into a fixed array and marks, per role, which of them belong to a group.
 * AddInto appends the entry first and extends the group only if that worked, so a refused layer
 * changes neither. Set the layer manager after Reset, which clears that pointer too, and before
 * adding entries.
 */
#include "KmRendCollection.h"

#include "Database/Private/LayerManager.h"

#include <cstring>

void _RendCollection::Reset()
{
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  // A first of 0 would name a real entry, so -1 stands for an empty group.
  for (Group& g : groups) g = {-1, 0, 0};
}

int32_t _RendCollection::AddEntry(uint32_t layerIndex, bool require, uint32_t material, uint32_t materialClamped)
{
  if (entryCount >= kMaxEntries) return -1;
  ke::database::ILayer* layer = layerManager ? layerManager->GetLayer(int32_t(layerIndex)) : nullptr;
  if (require && !layer) return -1;
  const uint32_t i = entryCount++;
  entries[i] = {((material & 0x7Fu) << 18) | ((materialClamped & 0x7Fu) << 25), layerIndex, layer, 0};
  return int32_t(i);
}

void _RendCollection::ExtendGroup(int group, int32_t i)
{
  if (group < 0 || group >= kGroupCount || i < 0) return;
  Group& g = groups[group];
  if (g.first < 0 || g.first > i) g.first = int16_t(i);
  // Adding entries 2 and 5 gives first 2, span 4 and mask bits 2 and 5, so 3 and 4 are skipped.
  if (i - g.first + 1 > g.span) g.span = int16_t(i - g.first + 1);
  g.mask |= uint32_t(1) << (i % 32);
}

namespace {

int32_t AddInto(_RendCollection& c, int group, uint32_t layerIndex, bool require)
{
  const int32_t i = c.AddEntry(layerIndex, require, 0, 0);
  if (i >= 0) c.ExtendGroup(group, i);
  return i;
}

} // namespace

int32_t _RendCollection::AddColourEntry(uint32_t layerIndex, bool require)
{
  return AddInto(*this, GROUP_COLOUR, layerIndex, require);
}

int32_t _RendCollection::AddNormalsEntry(uint32_t layerIndex, bool require)
{
  return AddInto(*this, GROUP_NORMALS, layerIndex, require);
}

int32_t _RendCollection::AddProbeEntry(uint32_t layerIndex, bool require)
{
  return AddInto(*this, GROUP_PROBES, layerIndex, require);
}
