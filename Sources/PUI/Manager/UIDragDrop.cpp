// The drag session the manager runs: its start from a widget's OnDragStart payload, its
// end, and the two preview windows that follow the pointer (a plate with an icon and
// the payload's names, or the dragged asset's thumbnail).
#include "UI.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "Core/AssetLink.h"
#include "Core/KEType.h"
#include "Core/KETypeStubs.h"
#include "Core/Log/Log.h"
#include "Core/Script/LuaArgs.h"
#include "Core/UI/Input.h"

#include <atomic>
#include <functional>

namespace ke::ui {

namespace {

constexpr const char* kDragTooltipName = "__drag_tooltip";
constexpr const char* kDragThumbName = "__drag_thumb";
constexpr uint8_t kCursorArrow = 1;
// UpdateDrag writes this same value as a literal when the pointer leaves a target, so the two must
// change together.
constexpr uint8_t kCursorDragging = 11;

void SetSizeTypes(Widget* w, UISizeType x, UISizeType y)
{
  w->mFrame.sizeTypeX = static_cast<uint8_t>(x);
  w->mFrame.sizeTypeY = static_cast<uint8_t>(y);
}

void NoSpacing(Widget* w)
{
  w->mFrame.padding = Vec2f(0.0f, 0.0f);
  w->mFrame.margin = Vec2f(0.0f, 0.0f);
}

// The preview is centred on the pointer, the very point where UpdateDrag looks for a drop target,
// so the window must take no input.
Window* MakePreviewWindow(UI& ui, const char* name)
{
  Window* w = ui.CreateWindow(name);
  w->SetRelativeTo(UIRelativeTo::Window);
  w->mFrame.keepNegativePos = true; // a negative position is not anchored to the far edge
  w->SetHeader(false);
  w->noInput = true;
  w->resizable = false;
  return w;
}

// Widgets with an OnDragOver binding, window by window, depth first.
void NotifySession(Widget* w, bool active)
{
  if (!w || w->mDestroyed) return;
  // The handler may drop the last outside reference to this widget, so it is held until its
  // children have been walked. The loop reads the child count anew at each step for the same
  // reason: a handler may add or remove children.
  const std::shared_ptr<Widget> hold = w->mSelf;
  if (w->HasDragOverHandler()) w->NotifyDragSession(active);
  for (size_t i = 0; i < w->mChildren.size(); ++i) {
    const std::shared_ptr<Widget> child = w->mChildren[i];
    NotifySession(child.get(), active);
  }
}

void NotifyAll(UI& ui, bool active)
{
  // A copy of the list, since a handler may open or close windows during the walk.
  const std::vector<std::shared_ptr<Window>> windows = ui.WindowList().mWindows;
  for (const std::shared_ptr<Window>& w : windows) NotifySession(w.get(), active);
}

// The dragged asset's thumbnail texture from the asset database (by the asset's id, or the
// link's when it resolves to nothing); failing that, for a single item, a Texture is its own
// thumbnail and an Image shows the texture made for it.
std::shared_ptr<Asset> FindThumbnail(const AnyVar& payload, size_t n)
{
  std::shared_ptr<Asset> asset;
  Guid id;
  if (payload.IsAsset(nullptr)) {
    asset = *static_cast<const std::shared_ptr<Asset>*>(payload.ValuePtr());
  } else if (payload.IsAssetLink(nullptr)) {
    const AssetLink& link = *static_cast<const AssetLink*>(payload.ValuePtr());
    // The id is taken from the link even if it resolves to nothing, so the database can still be
    // asked for a thumbnail. The fallbacks further down need the asset itself.
    if (const auto& resolve = Lua::GetAssetArgServices().resolveLink) asset = resolve(link);
    id = link.mId;
  }
  if (asset) id = asset->mId;
  if (id.IsEmpty()) return nullptr;
  Assets& db = Assets::Get();
  if (std::shared_ptr<Asset> thumbnail = db.FindThumbnailForAsset(id)) return thumbnail;
  // With two or more items there is no single asset to stand for the drag, so the text plate is
  // shown instead.
  if (n >= 2 || !asset) return nullptr;
  if (asset->mType == KETYPE_Texture) return asset;
  if (asset->mType == KETYPE_Image) return db.GetTextureForImage(asset);
  return nullptr;
}

// Depth first below widget; a destroyed widget's subtree is not visited. The children are
// copied first: a handler may change the tree.
void NotifyTree(Widget* widget, bool on)
{
  if (!widget || widget->mDestroyed) return;
  std::shared_ptr<Widget> hold = widget->mSelf;
  if (widget->HasDragOverHandler()) widget->NotifyDragSession(on);
  const std::vector<std::shared_ptr<Widget>> children = widget->mChildren;
  for (const auto& c : children) NotifyTree(c.get(), on);
}


void Show(Widget* w, bool on)
{
  if (w) w->SetVisible(on);
}

} // namespace

// Overrides the name and type that StartDragNow would derive from the payload. An empty string
// means no override, so a label can't be blanked this way. The type override has no effect on a
// drag of two or more items, whose type line shows the count.
void UIDragDrop::SetDragLabel(const std::string& name, const std::string& type)
{
  mDragLabel = name;
  mDragLabelType = type;
}

// Must run before the drag start handler, which may set its own label; otherwise the choices of
// the previous drag would carry over.
void UIDragDrop::ResetDragPreview()
{
  mDragLabel.clear();
  mDragLabelType.clear();
  mDragPreview = true;
}

Label* UIDragDrop::AddDragTextLine(Widget* parent)
{
  auto* label = static_cast<Label*>(parent->AddByType(Label::kType));
  SetSizeTypes(label, UISizeType::ByContent, UISizeType::ByContent);
  label->mFrame.endLine = true;
  label->SetFontSize(1.0f);
  NoSpacing(label);
  return label;
}

// Builds both preview windows on the first drag and keeps them for later ones, which only change
// texts, texture and visibility. The theme's colours are therefore read once, at creation. The
// plate holds, from left to right, the icon tile, a spacer, the text column and a closing spacer.
void UIDragDrop::CreateDragWindows()
{
  if (mDragTooltipWindow && mDragThumbWindow) return;
  const Theme& theme = mUI.ThemeValues().mConfig;

  Window* tip = MakePreviewWindow(mUI, kDragTooltipName);
  tip->mFrame.size = Vec2f(0.0f, 0.0f);
  SetSizeTypes(tip, UISizeType::ByContent, UISizeType::ByContent);
  tip->mFrame.padding = Vec2f(9.3f, 9.3f);
  tip->SetRounding(18.6f);
  tip->mFrame.bgColor = theme.WindowBg;
  Widget* content = tip;

  Widget* thumb = content->AddByType(Panel::kType);
  thumb->mFrame.size = Vec2f(68.0f, 68.0f);
  thumb->mBgFrame = true;
  thumb->mFrame.bgColor = theme.PanelBg;
  thumb->SetRounding(9.3f);
  NoSpacing(thumb);
  thumb->mFrame.alignItems = static_cast<uint8_t>(UIAlign::Center);
  thumb->mFrame.alignSelf = static_cast<uint8_t>(UIAlign::Center);
  auto* icon = static_cast<Button*>(thumb->AddByType(Button::kType));
  icon->SetButtonType(static_cast<uint8_t>(UIButtonType::Silent));
  icon->SetIcon("file");
  icon->SetIconSize(37.0f);
  icon->mFrame.size = Vec2f(68.0f, 68.0f);
  NoSpacing(icon);
  icon->SetTextColor(theme.TextLabel);

  Widget* spacerA = content->AddByType(Panel::kType);
  spacerA->mFrame.size = Vec2f(18.6f, 1.0f);
  spacerA->mBgFrame = false;
  NoSpacing(spacerA);

  Widget* column = content->AddByType(Panel::kType);
  SetSizeTypes(column, UISizeType::ByContent, UISizeType::ByContent);
  column->mBgFrame = false;
  NoSpacing(column);
  column->mFrame.alignSelf = static_cast<uint8_t>(UIAlign::Center);
  Label* title = AddDragTextLine(column);
  title->SetFontBold(true);
  Label* type = AddDragTextLine(column);
  type->SetFontSize(0.85f);
  type->SetTextColor(theme.TextLabel);
  // The list lines are created once and shown or hidden for each drag, so the size of this
  // container limits how many names the plate can show.
  for (auto& line : mDragListLabels) line = AddDragTextLine(column)->mSelf;

  Widget* spacerB = content->AddByType(Panel::kType);
  spacerB->mFrame.size = Vec2f(15.5f, 1.0f);
  spacerB->mBgFrame = false;
  NoSpacing(spacerB);

  Window* thumbWin = MakePreviewWindow(mUI, kDragThumbName);
  thumbWin->mFrame.size = Vec2f(180.0f, 180.0f);
  thumbWin->mFrame.padding = Vec2f(0.0f, 0.0f);
  thumbWin->mFrame.bgColor = Colori(0, 0, 0, 0);
  thumbWin->mFrame.borderColor = Colori(0, 0, 0, 0);
  thumbWin->enableShadow = false;
  auto* image = static_cast<Panel*>(thumbWin->AddByType(Panel::kType));
  image->mBgFrame = false;
  // Both axes are switched to percent on the next line, so 100 means the full window and not 100
  // units.
  image->mFrame.size = Vec2f(100.0f, 100.0f);
  SetSizeTypes(image, UISizeType::Percent, UISizeType::Percent);
  image->SetRounding(26.0f);
  image->SetTextureColor(Colorf(1.0f, 1.0f, 1.0f, 0.9f));

  // The members share ownership of the windows and of the widgets that later drags update, so the
  // pointers stay valid between drags.
  mDragTooltipWindow = std::static_pointer_cast<Window>(tip->mSelf);
  mDragThumbWindow = std::static_pointer_cast<Window>(thumbWin->mSelf);
  mDragThumbPanel = thumb->mSelf;
  mDragIconButton = icon->mSelf;
  mDragTextColumn = column->mSelf;
  mDragTitleLabel = title->mSelf;
  mDragTypeLabel = type->mSelf;
  mDragThumbImage = image->mSelf;
  tip->SetVisible(false);
  thumbWin->SetVisible(false);
}

// Takes the payload, tells the widgets with a drag-over handler that a session has begun, then
// fills and places one of the two preview windows. Payload and items are stored before that notice
// so that handlers can already read them.
void UIDragDrop::StartDragNow(Widget* source, const AnyVar& payload, std::vector<AnyVar> items)
{
  if (mDragActive) KE_LOG_ERROR("UI::StartDragNow - Drag already in progress");
  if (mUI.Overlays().mTooltipWindow && mUI.Overlays().mTooltipWindow->IsVisible()) mUI.Overlays().mTooltipWindow->SetVisible(false);
  // Forgets which widget the hover tooltip belonged to, in addition to hiding it.
  mUI.Overlays().mTooltipSource.reset();

  mDragSource = source ? source->mSelf : nullptr;
  if (source) source->InvalidateLayout();
  mUI.mPointer.mDragPayload = std::make_shared<AnyVar>(payload);
  mUI.mPointer.mDragItems = std::move(items);
  const std::vector<AnyVar>& list = mUI.mPointer.mDragItems;

  mDragActive = true;
  mDragExternal = false;
  mUI.mCursor = kCursorDragging;
  NotifyAll(mUI, true);

  CreateDragWindows();
  mDragTooltipWindow->SetStayOnTop(true);
  mDragThumbWindow->SetStayOnTop(true);

  // The label and preview choice were reset by the drag start before its handler ran.
  auto [type, name] = DescribeDragPayload(payload);
  if (!mDragLabel.empty()) name = mDragLabel;
  if (!mDragLabelType.empty()) type = mDragLabelType;
  const bool showPreview = mDragPreview;

  const size_t n = list.size();
  Show(mDragThumbPanel.get(), n < 2);
  // An empty item list is treated like a single item: the texts come from the payload. The list
  // lines are hidden because an earlier drag of several items may have left them visible.
  if (n < 2) {
    mDragTitleLabel->SetText(name);
    Show(mDragTitleLabel.get(), !name.empty());
    mDragTypeLabel->SetText(type);
    for (auto& line : mDragListLabels) Show(line.get(), false);
  } else {
    mDragTypeLabel->SetText(std::to_string(n) + " assets");
    Show(mDragTitleLabel.get(), false);
    for (size_t i = 0; i < mDragListLabels.size(); ++i) {
      Widget* line = mDragListLabels[i].get();
      if (n >= 11 && i == 9) {
        line->SetText("and " + std::to_string(n - 9) + " more");
        Show(line, true);
      } else if (i < n) {
        auto [itemType, itemName] = DescribeDragPayload(list[i]);
        line->SetText(itemName.empty() ? itemType : itemName);
        Show(line, true);
      } else {
        Show(line, false);
      }
    }
  }

  // An installed finder replaces the built-in search completely; its null result is not followed
  // by FindThumbnail.
  const std::shared_ptr<Asset> thumbnail = mFindDragThumbnail ? mFindDragThumbnail(payload, n) : FindThumbnail(payload, n);
  mDragThumbnail = thumbnail;
  if (thumbnail) static_cast<Panel*>(mDragThumbImage.get())->SetTexture(thumbnail, UITextureScaleMode::Fit);
  Window* shown = nullptr;
  // At most one window is shown. With the preview switched off, shown stays null and the loop
  // hides both.
  if (showPreview) shown = thumbnail ? mDragThumbWindow.get() : mDragTooltipWindow.get();
  for (Window* w : {mDragThumbWindow.get(), mDragTooltipWindow.get()}) {
    if (w != shown) {
      w->SetVisible(false);
      continue;
    }
    w->opener.reset();
    w->SetVisible(true);
    mUI.WindowList().Restack(w);
  }

  const Input& in = Input::Get();
  // Comes after the windows are made visible, because MoveDragWindows skips hidden ones.
  MoveDragWindows(mUI.InputFocus().mTouchInput ? mUI.InputFocus().mTouchPos : Vec2f(in.mMousePos.x, in.mMousePos.y));
}

// Ends either kind of drag: the session notice goes out first, then the flags are cleared, then
// the current target is told that the drag has left.
void UIDragDrop::EndDrag()
{
  if (mDragActive) NotifyAll(mUI, false);
  // Saved before the flag is cleared, since the clean-up at the end depends on it.
  const bool external = mDragExternal;
  mDragActive = false;
  mDragExternal = false;
  // The target is moved out of the member first, so its leave handler runs with no active drag and
  // no drop target recorded.
  if (const std::shared_ptr<Widget> target = std::move(mDropTarget)) {
    mDropTarget.reset();
    target->InvalidateLayout();
    target->NotifyDragLeave();
  }
  mDragSource.reset();
  // Only an own drag changed the cursor and showed previews, so only that kind undoes them. The
  // payload and items are cleared here only for an external drag; after an own drag they remain
  // stored.
  if (!external) {
    mUI.mCursor = kCursorArrow;
    if (mDragTooltipWindow) mDragTooltipWindow->SetVisible(false);
    if (mDragThumbWindow) mDragThumbWindow->SetVisible(false);
  } else {
    mUI.mPointer.mDragPayload.reset();
    mUI.mPointer.mDragItems.clear();
  }
}

void UIDragDrop::MoveDragWindows(Vec2f pos)
{
  for (Window* w : {mDragTooltipWindow.get(), mDragThumbWindow.get()}) {
    if (!w || !w->IsVisible()) continue;
    const Vec2f size = w->mFrame.pixelSize;
    // The window is centred on the pointer: with a pixel size of 180 by 180 and the pointer at
    // (500, 300), it goes to (410, 210). An unchanged position is skipped to spare a layout.
    const Vec2f at(pos.x - size.x * 0.5f, pos.y - size.y * 0.5f);
    if (w->mFrame.pos.x == at.x && w->mFrame.pos.y == at.y) continue;
    w->mFrame.pos = at;
    w->InvalidateLayout();
  }
}

// Asks the widget under the point whether it takes the drag and moves the drop target accordingly.
// The widget reports the target itself, which may be a different widget from the one that was hit.
void UIDragDrop::UpdateDrag(Vec2f point)
{
  UIFrame* frame = mUI.FindFrameAt(point);
  Widget* widget = frame ? frame->owner : nullptr;
  std::shared_ptr<Widget> hold = widget ? widget->mSelf : nullptr;
  std::shared_ptr<Widget> target;
  if (widget && widget->NotifyDragOver(&target, point) && target) {
    if (mDragActive) {
      std::shared_ptr<Widget> previous = mDropTarget;
      if (previous) {
        previous->InvalidatePaint();
        // Leave is sent only when the target changes; moving within the same target just repaints
        // it.
        if (previous != target) previous->NotifyDragLeave();
      }
      mDropTarget = target;
      target->InvalidatePaint();
      if (!mDragExternal) mUI.mCursor = 17;
    }
  } else if (mDragActive) {
    // Nothing here accepts the drag, so the old target is taken out of the member before its leave
    // handler runs.
    std::shared_ptr<Widget> previous = std::move(mDropTarget);
    mDropTarget.reset();
    if (previous) {
      previous->InvalidatePaint();
      previous->NotifyDragLeave();
    }
    if (!mDragExternal) mUI.mCursor = 11;
  }
  if (!mDragExternal) MoveDragWindows(point);
}

// Starts a drag that comes from outside the UI, with no source widget, no preview windows and no
// cursor change. If any drag is running, the call does nothing and the caller keeps its items.
void UIDragDrop::ExternalDragBegin(const AnyVar& payload, std::vector<AnyVar>& items)
{
  if (mDragActive) return;
  mUI.mPointer.mDragPayload = std::make_shared<AnyVar>(payload);
  mUI.mPointer.mDragItems = std::move(items);
  // A moved-from vector has no guaranteed content, so it is cleared to hand the caller a list that
  // is certainly empty.
  items.clear();
  mDragSource.reset();
  mDragActive = true;
  mDragExternal = true;
  NotifyDragState(true);
}

// An own drag is left alone here, so outside pointer events can't steer it; EndDragIfActive
// applies the same test.
void UIDragDrop::MoveDragIfActive(Vec2f point)
{
  if (mDragActive && mDragExternal) UpdateDrag(point);
}

void UIDragDrop::EndDragIfActive()
{
  if (mDragActive && mDragExternal) EndDrag();
}

// Delivers a drop from outside to the widget under the point and returns whether it was accepted.
// While an own drag runs, it returns false and leaves that drag's payload and the caller's items
// untouched. In other cases items ends up empty, accepted or not.
bool UIDragDrop::DropExternalAssets(Vec2f point, const AnyVar& payload, std::vector<AnyVar>& items)
{
  if (mDragActive && !mDragExternal) return false;
  // The payload is replaced before the drop handler runs, so the handler sees what was dropped
  // even if the drag began with something else or without a begin.
  mUI.mPointer.mDragPayload = std::make_shared<AnyVar>(payload);
  mUI.mPointer.mDragItems = std::move(items);
  items.clear();
  UIFrame* frame = mUI.FindFrameAt(point);
  std::shared_ptr<Widget> widget = frame && frame->owner ? frame->owner->mSelf : nullptr;
  const bool accepted = widget ? widget->NotifyDragDrop(point) : false;
  if (!mDragActive) {
    // A drop that arrives without a begin still leaves its target and the payload.
    if (widget) widget->NotifyDragLeave();
    mUI.mPointer.mDragPayload.reset();
    mUI.mPointer.mDragItems.clear();
  } else {
    // EndDrag sends the leave to the recorded drop target, closes the session for the handlers
    // and, the drag being external, clears the payload.
    EndDrag();
  }
  return accepted;
}

void UIDragDrop::NotifyDragState(bool on)
{
  const std::vector<std::shared_ptr<Window>> windows = mUI.WindowList().mWindows;
  for (const auto& w : windows) NotifyTree(w.get(), on);
}

namespace {
// Atomic, so the namer can be installed on one thread while another describes a payload. Null
// means none is installed.
std::atomic<UIDragDrop::PayloadNamer> gPayloadNamer{nullptr};
} // namespace

void UIDragDrop::SetPayloadNamer(PayloadNamer namer) { gPayloadNamer.store(namer); }

// Returns the type first and the name second. A value whose type can't be named, such as a null
// asset, yields "Unknown" with an empty name.
std::pair<std::string, std::string> UIDragDrop::DescribeDragPayload(const KEAny& value)
{
  auto typeName = [](uint16_t type) {
    const char* n = KETypeGetName(type);
    return std::string(n ? n : "");
  };
  std::pair<std::string, std::string> d;
  switch (value.GetType()) {
    case KETYPE_Asset: {
      const Asset* a = const_cast<KEAny&>(value).GetSharedRef<Asset>();
      if (a) d = {typeName(a->mType), a->mName};
      break;
    }
    case KETYPE_AssetLink: {
      // A local copy of the link is resolved, not the one in the payload. If it resolves to
      // nothing, the type from the link is still shown and the name stays empty.
      AssetLink link = value.As<AssetLink>();
      d.first = typeName(link.mType);
      if (link.Resolve().mAsset) d.second = link.mAsset->mName;
      break;
    }
    case KETYPE_ServerObject:
    case KETYPE_ServerComponent:
    case KETYPE_Object:
      if (PayloadNamer namer = gPayloadNamer.load(); namer && namer(value, d)) break;
      // The registry's stand-ins of the server's proxies, while the server's own types are
      // not installed.
      if (value.Is<typestub::ServerObject>()) d = {"Object", value.As<typestub::ServerObject>().name};
      else if (value.Is<typestub::ServerComponent>()) d = {typeName(value.As<typestub::ServerComponent>().type), ""};
      break;
    default: break;
  }
  if (d.first.empty()) d = {"Unknown", ""};
  return d;
}

} // namespace ke::ui
