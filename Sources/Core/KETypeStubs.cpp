// Registration of the stub classes (KETypeStubs.h): one row per id with its handler set,
// expanded at compile time into one registration function per row, so that every stub
// class is a type of its own with its own tag.
#include "Core/KETypeStubs.h"

#include "Core/KETypeDefaults.h"
#include "Core/KETypeHandlerSets.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <array>
#include <utility>

namespace ke::typestub {

void ServerObject::XSave(XFile& file) const
{
  file.SaveTypeVer(KETYPE_ServerObject, 1);
  id.Save(file);
  file.WriteString(name);
}

void ServerObject::XLoad(XFile& file)
{
  file.LoadTypeVer(KETYPE_ServerObject, 1);
  id.Load(file);
  file.ReadString(name);
}

void ServerObject::XSer(XNode& node)
{
  if (node.loading) {
    if (XNode* child = node.FindChild("id")) id.XSer(*child);
    if (XNode* child = node.FindChild("name")) name = XNode::EnsureParsed(child->value).text;
  } else {
    id.XSer(node.AddChild("id"));
    node.AddChild("name").SetString(name);
  }
}

void ServerComponent::XSave(XFile& file) const
{
  file.SaveTypeVer(KETYPE_ServerComponent, 1);
  id.Save(file);
  file.WriteU16(type);
}

void ServerComponent::XLoad(XFile& file)
{
  file.LoadTypeVer(KETYPE_ServerComponent, 1);
  id.Load(file);
  type = file.ReadU16();
}

void ServerComponent::XSer(XNode& node)
{
  if (node.loading) {
    if (XNode* child = node.FindChild("id")) id.XSer(*child);
    if (XNode* child = node.FindChild("type")) type = static_cast<uint16_t>(XNode::GetInt(child->value));
  } else {
    id.XSer(node.AddChild("id"));
    XNode::SetInt(node.AddChild("type").value, type);
  }
}

} // namespace ke::typestub

namespace ke::types {

namespace {

using typestub::TTypeStub;

enum Kind : uint8_t {
  kRef,       // made elsewhere, only passed around: Destroy, Clone
  kNoFile,    // a default object and no file form
  kNode,      // a tree form only
  kClass,     // binary and tree forms of the class
  kComponent, // a scene component: the class set plus asset links and footprint
  kWidget,    // a UI widget: the same
  kRecord,    // a plain record copied by value
};
enum Flags : uint8_t {
  kLinks = 1,   // CollectAssetLinks
  kOwnFp = 2,   // GetFootprint: the object's own
  kSizeFp = 4,  // GetFootprint: the object's size
};

struct StubRow
{
  uint16_t id;
  Kind kind;
  uint8_t flags;
};

constexpr StubRow kStubRows[] = {
  // Core classes of the value block.
  {125, kNoFile, 0}, {126, kNoFile, 0}, {130, kRef, kOwnFp}, {141, kRef, kOwnFp}, {502, kRef, kOwnFp},
  {142, kRef, kOwnFp}, {1016, kRef, kOwnFp}, {150, kNode, 0}, {119, kNoFile, kLinks},
  // Scene records, components, shapes, particle parts, audio.
  {615, kRecord, 0}, {600, kClass, kLinks | kOwnFp}, {701, kComponent, 0}, {702, kClass, 0}, {703, kComponent, 0},
  {618, kClass, kLinks | kOwnFp}, {619, kClass, kLinks}, {620, kClass, 0}, {704, kComponent, 0},
  {706, kComponent, 0}, {710, kComponent, 0}, {711, kComponent, 0}, {721, kComponent, 0}, {725, kRef, kSizeFp},
  {722, kRef, kOwnFp}, {723, kRef, kOwnFp}, {724, kRef, kOwnFp}, {736, kRef, kOwnFp}, {737, kRef, kOwnFp},
  {726, kRef, kOwnFp}, {727, kRef, kOwnFp}, {728, kRef, kOwnFp}, {729, kRef, kOwnFp}, {730, kRef, kOwnFp},
  {731, kRef, kOwnFp}, {732, kRef, kOwnFp}, {733, kRef, kOwnFp}, {734, kRef, kOwnFp}, {735, kRef, kOwnFp},
  {738, kRef, kOwnFp}, {712, kClass, 0}, {713, kNoFile, 0}, {617, kNode, kLinks | kOwnFp}, {601, kNoFile, 0},
  {602, kRecord, 0}, {603, kNoFile, 0}, {606, kNoFile, 0}, {607, kNoFile, 0}, {715, kClass, 0},
  {716, kClass, 0}, {717, kClass, 0}, {718, kClass, 0}, {719, kClass, 0}, {720, kClass, 0}, {610, kNoFile, 0},
  {612, kNoFile, 0}, {609, kClass, kLinks}, {613, kNoFile, kLinks}, {500, kNoFile, 0}, {501, kNoFile, 0},
  {503, kRef, 0},
  // UI objects and widgets.
  {314, kRef, 0}, {320, kRef, 0}, {321, kRef, 0}, {322, kRef, 0}, {323, kRef, 0}, {327, kRef, 0},
  {326, kRecord, 0}, {324, kClass, 0}, {325, kClass, 0}, {301, kWidget, 0}, {312, kWidget, 0},
  {305, kWidget, 0}, {311, kWidget, 0}, {335, kWidget, 0}, {336, kWidget, 0}, {304, kWidget, 0},
  {306, kWidget, 0}, {307, kWidget, 0}, {303, kWidget, 0}, {310, kWidget, 0}, {334, kWidget, 0},
  {309, kWidget, 0}, {308, kWidget, 0}, {300, kWidget, 0}, {302, kWidget, 0}, {316, kNoFile, kOwnFp},
  {317, kClass, kLinks | kOwnFp},
  // Render resources and the application objects.
  {901, kNode, kLinks | kOwnFp}, {909, kNode, kLinks | kOwnFp}, {913, kNode, kLinks},
  {911, kNode, kLinks | kOwnFp}, {908, kNode, kLinks | kSizeFp}, {906, kNode, kLinks | kSizeFp},
  {907, kNode, kLinks | kSizeFp}, {915, kNode, kLinks | kSizeFp}, {902, kNode, kLinks | kOwnFp},
  {903, kClass, kSizeFp}, {904, kRecord, 0}, {1012, kClass, kSizeFp}, {1013, kClass, kSizeFp},
  {1014, kRecord, 0}, {912, kNoFile, 0}, {803, kNoFile, 0}, {800, kNoFile, 0}, {801, kNoFile, 0},
};

template <typename C>
void AddExtras(KETypeInfo& info, uint8_t flags)
{
  using H = TSharedHandlers<C>;
  if (flags & kLinks) info.CollectAssetLinks = &H::CollectAssetLinks;
  if (flags & kOwnFp) info.GetFootprint = &H::GetFootprint;
  if (flags & kSizeFp) info.GetFootprint = &H::GetSizeFootprint;
}

template <size_t I>
void RegisterStubRow(uint16_t id)
{
  constexpr StubRow row = kStubRows[I];
  using C = typename typestub::TStubClass<row.id>::type;
  using H = TSharedHandlers<C>;
  KETypeInfo* info = nullptr;
  if constexpr (row.kind == kRecord) {
    info = &RegisterRecordValue<C>(id);
  } else if constexpr (row.kind == kRef) {
    info = &H::RegisterReference(id);
  } else if constexpr (row.kind == kNoFile) {
    info = &H::RegisterNoFileForm(id);
  } else if constexpr (row.kind == kNode) {
    info = &H::RegisterNodeOnly(id);
  } else if constexpr (row.kind == kClass) {
    info = &H::RegisterClass(id);
  } else {
    // Components and widgets: the class set, with asset links and footprint through
    // their virtual operations.
    info = &H::RegisterClass(id);
    info->CollectAssetLinks = &H::CollectAssetLinks;
    info->GetFootprint = &H::GetFootprint;
  }
  AddExtras<C>(*info, row.flags);
}

template <size_t... I>
constexpr auto MakeStubTable(std::index_sequence<I...>)
{
  return std::array<std::pair<uint16_t, KETypeRegistrar>, sizeof...(I)>{{{kStubRows[I].id, &RegisterStubRow<I>}...}};
}

constexpr auto kStubTable = MakeStubTable(std::make_index_sequence<std::size(kStubRows)>());

void RegisterConfigMap(uint16_t id)
{
  using H = TSharedHandlers<typestub::ConfigMap>;
  H::RegisterClass(id).GetFootprint = &H::GetFootprint;
}

void RegisterAnyVar(uint16_t id)
{
  using V = typestub::AnyVar;
  RegisterRecordValue<V>(id).GetFootprint = [](const void* value) -> uint64_t {
    return value ? static_cast<const V*>(value)->GetMemoryFootprint() : 0;
  };
}

void RegisterEffect(uint16_t id)
{
  using H = TSharedHandlers<typestub::Effect>;
  KETypeInfo& info = H::RegisterNodeOnly(id);
  info.CollectAssetLinks = &H::CollectAssetLinks;
  info.GetFootprint = &H::GetFootprint;
  info.SetAssetName = [](void* value, const std::string& assetName) {
    auto* holder = static_cast<std::shared_ptr<typestub::Effect>*>(value);
    if (holder && *holder) (*holder)->SetNameIfEmpty(assetName);
  };
}

} // namespace

KETypeRegistrar StubRegistrar(uint16_t id)
{
  switch (id) {
    case KETYPE_ConfigMap: return &RegisterConfigMap;
    case KETYPE_AnyVar: return &RegisterAnyVar;
    case KETYPE_Effect: return &RegisterEffect;
    default: break;
  }
  for (const auto& [rowId, registrar] : kStubTable)
    if (rowId == id) return registrar;
  return nullptr;
}

} // namespace ke::types
