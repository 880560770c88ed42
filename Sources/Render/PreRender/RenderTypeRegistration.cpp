/*
 * Gives the type registry one registrar function for each of five render types, to be called with
 * the type's id, and installs the enum registrars of the backend and the front end in the same
 * call. Sampler, blend and depth-stencil classes go through one template for shared objects, while
 * sampler and stencil parameters are registered as heap values.
 */
#include "Render/PreRender/RenderTypeRegistration.h"

#include "Core/KEType.h"
#include "Core/KETypeHandlerSets.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Render/Backend/Common/BackendEnumRegistration.h"
#include "Render/PreRender/RenderEnumRegistration.h"
#include "Render/PreRender/RenderParams.h"
#include "Render/PreRender/Sampler.h"

namespace {

using namespace ke;
using namespace ke::render;

// The records name their forms Save/Load; the handler sets expect XSave/XLoad.
template <typename C>
struct TSaveLoadOps
{
  static void Save(const C& c, XFile& f) { c.Save(f); }
  static void Load(C& c, XFile& f) { c.Load(f); }
  static void Ser(XNode& n, C& c) { c.XSer(n); }
  // These records report no asset links, so nothing is added to the set.
  static void CollectAssetLinks(const C&, KEAssetLinkSet&) {}
  // Counts the object alone; memory its members might own elsewhere is not included.
  static uint64_t Footprint(const C&) { return sizeof(C); }
};

// The stencil record's forms are free functions, so TSaveLoadOps, which calls members, cannot
// serve it.
struct StencilOps
{
  static StencilParams Default() { return DefaultStencilParams(); }
  static void Save(const StencilParams& c, XFile& f) { SaveStencilParams(c, f); }
  static void Load(StencilParams& c, XFile& f) { LoadStencilParams(c, f); }
  static void Ser(XNode& n, StencilParams& c) { XSerStencilParams(c, n); }
};

// Shared classes with their binary and tree forms; the footprint is the object's size.
template <typename C>
void RegisterSharedRecord(uint16_t id)
{
  using H = types::TSharedHandlers<C, TSaveLoadOps<C>>;
  // The info is held by reference, so the slots set below land in the registered record itself.
  KETypeInfo& info = H::RegisterClass(id);
  info.GetFootprint = &H::GetSizeFootprint;
  types::FillLuaSharedSlots<C>(info);
}

void RegisterSamplerParams(uint16_t id)
{
  types::FillLuaValueSlots<SamplerParams>(
    types::RegisterHeapValue<SamplerParams, types::TRecordOps<SamplerParams, TSaveLoadOps<SamplerParams>>>(id));
}

void RegisterStencilParams(uint16_t id)
{
  types::FillLuaValueSlots<StencilParams>(types::RegisterHeapValue<StencilParams, StencilOps>(id));
}

} // namespace

void KETypeInstallRenderRegistrars()
{
  KETypeInstallBackendEnumRegistrars();
  KETypeInstallRenderEnumRegistrars();
  KETypeSetRegistrar(Sampler::kType, &RegisterSharedRecord<Sampler>);
  KETypeSetRegistrar(SamplerParams::kType, &RegisterSamplerParams);
  KETypeSetRegistrar(BlendParameters::kType, &RegisterSharedRecord<BlendParameters>);
  KETypeSetRegistrar(DepthStencilParameters::kType, &RegisterSharedRecord<DepthStencilParameters>);
  KETypeSetRegistrar(kStencilParamsType, &RegisterStencilParams);
}
