#include "UITypes.h"

#include "Core/KETypeHandlerSets.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "PUI/Atlas.h"
#include "PUI/UIEnumRegistration.h"
#include "PUI/Theme.h"
#include "UIKeys.h"
#include "UIFrameTexture.h"
#include "Widget.h"

#include <type_traits>
#include <unordered_set>

namespace ke::ui {

namespace {

template <typename C>
struct WidgetOps
{
  static void Save(const C& c, XFile& f) { c.Save(f); }
  static void Load(C& c, XFile& f) { c.Load(f); }
  // The common part only: a widget's own keys belong to the window documents.
  static void Ser(XNode& n, C& c) { c.SerializeCommon(n); }
  // What the widget refers to: a window's script and, below it, the panels' textures.
  static void CollectAssetLinks(const C& c, KEAssetLinkSet& l)
  {
    std::unordered_set<AssetLink*> links;
    const_cast<C&>(c).CollectAssetIds(links);
    for (const AssetLink* link : links)
      if (link && !link->mId.IsEmpty()) l.insert(*link);
  }
  static uint64_t Footprint(const C& c) { return c.GetMemoryUsage(); }
};

template <typename C>
void RegisterWidget(uint16_t id)
{
  using H = types::TSharedHandlers<C, WidgetOps<C>>;
  KETypeInfo& info = H::RegisterClass(id);
  info.GetFootprint = &H::GetFootprint;
  info.CollectAssetLinks = &H::CollectAssetLinks;
  // Pushed as its own class's script type, sharing the variant's widget.
  types::FillLuaSharedSlots<C>(info);
  // A window held in a variant is neither saved, loaded nor serialised through the registry.
  if constexpr (std::is_same_v<C, Window>) {
    info.XSave = nullptr;
    info.XLoad = nullptr;
    info.XSer = nullptr;
  }
}

struct FrameOps
{
  static void Save(const UIFrame& c, XFile& f) { c.Save(f); }
  static void Load(UIFrame& c, XFile& f) { c.Load(f); }
  static void Ser(XNode& n, UIFrame& c) { c.Serialize(n); }
  static void CollectAssetLinks(const UIFrame&, KEAssetLinkSet&) {}
  static uint64_t Footprint(const UIFrame&) { return 0; }
};

struct FrameTextureOps
{
  static void Save(const UIFrameTexture& c, XFile& f) { c.Save(f); }
  static void Load(UIFrameTexture& c, XFile& f) { c.Load(f); }
  static void Ser(XNode& n, UIFrameTexture& c) { c.Serialize(n); }
  static void CollectAssetLinks(const UIFrameTexture&, KEAssetLinkSet&) {}
  static uint64_t Footprint(const UIFrameTexture&) { return 0; }
};

void RegisterFrameTexture(uint16_t id)
{
  KETypeInfo& info = types::TSharedHandlers<UIFrameTexture, FrameTextureOps>::RegisterClass(id);
  info.GetFootprint = nullptr;
  info.CollectAssetLinks = nullptr;
  types::FillLuaSharedSlots<UIFrameTexture>(info);
}

struct LuaEventOps
{
  static void Save(const WidgetLuaEvent& c, XFile& f) { c.Save(f); }
  static void Load(WidgetLuaEvent& c, XFile& f) { c.Load(f); }
  static void Ser(XNode& n, WidgetLuaEvent& c) { c.Serialize(n); }
};

// Held by value: copying a variant duplicates the binding.
void RegisterLuaEvent(uint16_t id)
{
  KETypeInfo& info = types::RegisterRecordValue<WidgetLuaEvent, LuaEventOps>(id);
  types::FillLuaValueSlots<WidgetLuaEvent>(info);
}

void RegisterFrame(uint16_t id)
{
  KETypeInfo& info = types::TSharedHandlers<UIFrame, FrameOps>::RegisterClass(id);
  // A frame has no footprint or asset ids of its own in a variant.
  info.GetFootprint = nullptr;
  info.CollectAssetLinks = nullptr;
  types::FillLuaSharedSlots<UIFrame>(info);
}

struct AtlasOps
{
  static void Save(const Atlas& c, XFile& f) { c.Save(f); }
  static void Load(Atlas& c, XFile& f) { c.Load(f); }
  static void Ser(XNode& n, Atlas& c) { c.Serialize(n); }
  static void CollectAssetLinks(const Atlas& c, KEAssetLinkSet& links) { c.CollectAssetLinks(links); }
  static uint64_t Footprint(const Atlas& c) { return c.GetMemoryUsage(); }
};

// An asset: loaded from its file by the asset layer, its texture among its links.
void RegisterAtlas(uint16_t id)
{
  using H = types::TSharedHandlers<Atlas, AtlasOps>;
  KETypeInfo& info = H::RegisterClass(id);
  info.GetFootprint = &H::GetFootprint;
  info.CollectAssetLinks = &H::CollectAssetLinks;
  types::FillLuaSharedSlots<Atlas>(info);
}

// The script values (key tables, UISize): passed around and to scripts, never made,
// saved or measured.
template <typename C>
void RegisterScriptValue(uint16_t id)
{
  KETypeInfo& info = types::TSharedHandlers<C>::RegisterReference(id);
  types::FillLuaSharedSlots<C>(info);
}

struct ConfigOps
{
  // A theme value map held in a variant never reaches a file.
  static void Save(const Config&, XFile&) {}
  static void Load(Config&, XFile&) {}
  static void Ser(XNode&, Config&) {}
  static void CollectAssetLinks(const Config&, KEAssetLinkSet&) {}
  static uint64_t Footprint(const Config& c)
  {
    uint64_t bytes = 24;
    for (const auto& [name, value] : c.values) bytes += 48 + name.size() + value.GetMemoryUsage();
    return bytes;
  }
};

void RegisterConfig(uint16_t id)
{
  using H = types::TSharedHandlers<Config, ConfigOps>;
  KETypeInfo& info = H::RegisterNoFileForm(id);
  info.GetFootprint = &H::GetFootprint;
  types::FillLuaSharedSlots<Config>(info);
}

} // namespace

void RegisterUITypes()
{
  KETypeSetRegistrar(UIKeyDown::kType, &RegisterScriptValue<UIKeyDown>);
  KETypeSetRegistrar(UIKeyUp::kType, &RegisterScriptValue<UIKeyUp>);
  KETypeSetRegistrar(UIKey::kType, &RegisterScriptValue<UIKey>);
  KETypeSetRegistrar(UISize::kType, &RegisterScriptValue<UISize>);
  KETypeSetRegistrar(Config::kType, &RegisterConfig);
  KETypeSetRegistrar(300, &RegisterWidget<Widget>);
  KETypeSetRegistrar(Button::kType, &RegisterWidget<Button>);
  KETypeSetRegistrar(Window::kType, &RegisterWidget<Window>);
  KETypeSetRegistrar(Panel::kType, &RegisterWidget<Panel>);
  KETypeSetRegistrar(Header::kType, &RegisterWidget<Header>);
  KETypeSetRegistrar(Checkbox::kType, &RegisterWidget<Checkbox>);
  KETypeSetRegistrar(Inputbox::kType, &RegisterWidget<Inputbox>);
  KETypeSetRegistrar(Label::kType, &RegisterWidget<Label>);
  KETypeSetRegistrar(Vectorbox::kType, &RegisterWidget<Vectorbox>);
  KETypeSetRegistrar(Slider::kType, &RegisterWidget<Slider>);
  KETypeSetRegistrar(Selectbox::kType, &RegisterWidget<Selectbox>);
  KETypeSetRegistrar(Colorbox::kType, &RegisterWidget<Colorbox>);
  KETypeSetRegistrar(ButtonPanel::kType, &RegisterWidget<ButtonPanel>);
  KETypeSetRegistrar(Separator::kType, &RegisterWidget<Separator>);
  KETypeSetRegistrar(Graph::kType, &RegisterWidget<Graph>);
  KETypeSetRegistrar(InterpEdit::kType, &RegisterWidget<InterpEdit>);
  KETypeSetRegistrar(WidgetLuaEvent::kType, &RegisterLuaEvent);
  KETypeSetRegistrar(UIFrameTexture::kType, &RegisterFrameTexture);
  KETypeSetRegistrar(UIFrame::kType, &RegisterFrame);
  KETypeSetRegistrar(Atlas::kType, &RegisterAtlas);
  KETypeInstallUIEnumRegistrars();
}

} // namespace ke::ui
