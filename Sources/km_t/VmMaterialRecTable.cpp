/*
 * Publishes a material record table through three globals and, on clearing, passes the counted
 * records' reference indices to the installed registry, if there is one.
 */
#include "VmMaterialRecTable.h"

VmMaterialRec* gVmMaterialRecs = nullptr;
int32_t gVmMaterialRecCapacity = 0;
int32_t gVmMaterialRecTableReady = 0;

namespace {

VmMaterialRefRegistry* gRegistry = nullptr;

} // namespace

void VmSetMaterialRefRegistry(VmMaterialRefRegistry* registry) { gRegistry = registry; }

void VmMaterialRec::ReleaseRef()
{
  if (gRegistry) gRegistry->ReleaseRef(refIndex);
}

void VmMaterialRecTable::Init()
{
  count = 0;
  for (VmMaterialRec& rec : records) {
    // Release rather than overwrite, so a second set-up leaks no name slots.
    rec.name.Release();
    rec.refIndex = 0;
  }
  gVmMaterialRecs = &records[0];
  gVmMaterialRecCapacity = kCapacity;
  gVmMaterialRecTableReady = 1;
}

void VmMaterialRecTable::Clear()
{
  // The capacity bound keeps the loop inside records even if count is larger.
  for (int32_t i = 0; i < count && i < kCapacity; ++i) records[i].ReleaseRef();
  count = 0;
}
