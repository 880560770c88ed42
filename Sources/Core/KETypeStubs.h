// Stand-ins for the classes of later subsystems, so that every id of the built-in type
// table is registered from the start. A stub's operations do nothing: it saves and loads
// no bytes, writes and reads no tree, refers to no asset, and its footprint is its size.
// Each is replaced when its subsystem's real class is built: that library installs its
// own registration for the id (KETypeSetRegistrar) before KETypeRegisterAll runs, with
// the handler sets of KETypeHandlerSets.h, and the stub is no longer registered.
//
// Replaced wherever their library is linked and installs its registrars (a process
// without it, such as a lower layer's tests, keeps the stub, so every id stays registered):
//   119 Asset, 150 AssetList                   ke::Asset, ke::AssetList (KETypeInstallAssetRegistrars)
//   130 Image                                  ke::Image (Core/Image: KETypeInstallImageRegistrars)
//   141 BinData, 142 FontFile,
//   502 AudioFile, 1016 ShaderFile             the asset layer's file resources
//   500, 501, 503                              ke::audio (Audio: KETypeInstallAudioRegistrars)
//   300-336 (UI objects and widgets)           ke::ui (ke::ui::RegisterUITypes)
//   600-620, 700-738 (scene records,           ke::scene (KETypeInstallSceneRegistrars), the
//     physics queries, components, shapes,       particle component and its parts included
//     particle parts)
//   900-915, 1012-1014 (render resources)      the render front end's registrars
//   911 VPuzzleTextureArray                    ke::studio (KETypeInstallVPuzzleRegistrars)
// Rows that are already the whole registration: the table asks only for a default object
// without file form, and no class of these ids carries more, so nothing replaces them:
//   125 Input, 126 Gamepad, 800 Server, 801 Client, 803 KE, 912 RendererContext
// The three with state of their own (ConfigMap, AnyVar, Effect) and the server proxies
// carry what the type table needs of them already.
#pragma once

#include "Core/ConfigMapBasic.h"
#include "Core/Guid.h"
#include "Core/KEAny.h"
#include "Core/KETypeHandlers.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ke::typestub {

template <uint16_t Id>
struct TTypeStub
{
  static constexpr uint16_t kType = Id;
  void XSave(XFile&) const {}
  void XLoad(XFile&) {}
  void XSer(XNode&) {}
  void CollectAssetLinks(KEAssetLinkSet&) const {}
  uint64_t GetMemoryFootprint() const { return sizeof(*this); }
};

// The shared resources keep the footprint rule of their classes: a file resource (502
// AudioFile, 142 FontFile, 1016 ShaderFile) counts the reserved size of its byte buffer
// plus 32, a byte array (141 BinData) its reserved size plus 24, an image (130) the bytes
// of its present mip levels. Replaced by the resource classes, which keep these rules.
template <uint16_t Id, uint64_t Overhead>
struct TBufferResourceStub : TTypeStub<Id>
{
  std::vector<uint8_t> data;
  uint64_t GetMemoryFootprint() const { return data.capacity() + Overhead; }
};

struct ImageStub : TTypeStub<130>
{
  std::vector<std::vector<uint8_t>> mips; // the present mip levels
  uint64_t GetDataSize() const
  {
    uint64_t bytes = 0;
    for (const auto& mip : mips) bytes += mip.size();
    return bytes;
  }
  uint64_t GetMemoryFootprint() const { return GetDataSize(); }
};

// The class that stands in for an id: TTypeStub<Id> unless the id needs state of its own.
template <uint16_t Id>
struct TStubClass
{
  using type = TTypeStub<Id>;
};
template <> struct TStubClass<130> { using type = ImageStub; };
template <> struct TStubClass<141> { using type = TBufferResourceStub<141, 24>; };
template <> struct TStubClass<142> { using type = TBufferResourceStub<142, 32>; };
template <> struct TStubClass<502> { using type = TBufferResourceStub<502, 32>; };
template <> struct TStubClass<1016> { using type = TBufferResourceStub<1016, 32>; };

// The script config map (614): a pointer to its value map, a map of its own and a flag
// that leaves the value map out of the footprint. Its binary and tree forms are those of
// the value map. Replaced by ke::scene::ConfigMap (script component).
struct ConfigMap
{
  std::shared_ptr<ConfigMapBasic> values = std::make_shared<ConfigMapBasic>();
  ConfigMapBasic own;
  bool valuesOutOfFootprint = false;

  void XSave(XFile& file) const { values->XSave(file); }
  void XLoad(XFile& file) { values->XLoad(file); }
  void XSer(XNode& node) { values->XSer(node); }
  uint64_t GetMemoryFootprint() const
  {
    return own.GetMemoryFootprint() + (valuesOutOfFootprint ? 0 : values->GetMemoryFootprint());
  }
};

// The script-facing variant (318). Replaced by ke::AnyVar (UI toolkit core).
struct AnyVar
{
  KEAny value;
  void XSave(XFile& file) const { value.XSave(file); }
  void XLoad(XFile& file) { value.XLoad(file); }
  void XSer(XNode& node) { value.XSer(node); }
  uint64_t GetMemoryFootprint() const { return value.CallTypeHandler(); }
};

// The effect resource (900), the one type that takes its asset's name. Replaced by
// ke::render::Effect (effects and shader translation).
struct Effect : TTypeStub<900>
{
  std::string name;
  void SetNameIfEmpty(const std::string& assetName)
  {
    if (name.empty()) name = assetName;
  }
};

// The server-side proxies of an object and a component (154, 155): u16 type, u16 version
// 1, the id, then the name (object) or the component type (component). Replaced by the
// server's ke::ServerObject and ke::ServerComponent.
struct ServerObject
{
  Guid id;
  std::string name;
  void XSave(XFile& file) const;
  void XLoad(XFile& file);
  void XSer(XNode& node);
};

struct ServerComponent
{
  Guid id;
  uint16_t type = 0;
  void XSave(XFile& file) const;
  void XLoad(XFile& file);
  void XSer(XNode& node);
};

} // namespace ke::typestub
