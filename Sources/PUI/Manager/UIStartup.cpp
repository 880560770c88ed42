// The manager's start-up (fonts, glyph atlas, theme, the stacked windows), its reset at
// close and on a script reload, the scale and the memory report.
#include "UI.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Core/Log/Log.h"
#include "Core/UI/Input.h"
#include "PUI/Atlas.h"
#include "PUI/UIMeshObject.h"
#include "Core/MemoryStats.h"

#include <cmath>
#include <exception>
#include <filesystem>

namespace ke::ui {

namespace {

#define KE_UI_LOG(level, ...) \
  ::ke::Log("PUI/UI", __LINE__, __FUNCTION__, static_cast<uint32_t>(::ke::CoreMessageLevel::level), __VA_ARGS__)

int HexValue(char c)
{
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void CollectSelected(Widget& w, std::vector<std::shared_ptr<Widget>>& out)
{
  if (w.mSelected && w.mSelf) out.push_back(w.mSelf);
  for (const auto& child : w.mChildren) CollectSelected(*child, out);
}

} // namespace

std::wstring& UI::BasePath()
{
  static std::wstring path;
  return path;
}

Guid UI::ParseAtlasId(std::string_view text)
{
  uint64_t halves[2] = {0, 0};
  int digits = 0;
  for (const char c : text) {
    if (digits == 32) break;
    if (c == '-') continue;
    const int v = HexValue(c);
    if (v < 0) return Guid();
    uint64_t& half = halves[digits / 16];
    half = (half << 4) | static_cast<uint64_t>(v);
    ++digits;
  }
  return digits == 32 ? Guid(halves[0], halves[1]) : Guid();
}

void UI::Init(const std::wstring& basePath)
{
  if (!g_UI) InstallHosts();
  BasePath() = basePath;
  mScriptFiles.mUIFolder =
    std::filesystem::path(FilePath(std::filesystem::path(basePath)).Join("UI").ToString()).wstring();
  mThemeValues.mConfig.StoreValueMap();
  RefreshTheme();
  KE_UI_LOG(Info, "UI Init");
  if (mScale != 1.0f) {
    mScale = 1.0f;
    mScaleInputs.mTargetScale = 0.0f;
    Theme::ComputeScaled(mThemeValues.mScaledConfig, 1.0f, mThemeValues.mConfig);
    for (const auto& w : mWindowList.mWindows) w->MarkLayoutDirty();
  }
  KE_UI_LOG(Info, "UI Init - Load Font");
  LoadFonts(); // a missing atlas is logged there; the UI runs without glyphs
  KE_UI_LOG(Info, "UI Init - Load UI");
  LoadUI();
  if (Window* editor = FindWindowByName("UI Editor")) HideWindow(editor);
}

bool UI::LoadFonts()
{
  std::unique_ptr<UIFont>* members[3] = {&mFontRegular, &mFontBold, &mFontGame};
  for (size_t i = 0; i < kFonts.size(); ++i) {
    const FontRow& row = kFonts[i];
    const std::filesystem::path file =
      (std::filesystem::path(BasePath()) / std::filesystem::u8path(row.file)).lexically_normal().make_preferred();
    *members[i] = std::make_unique<UIFont>(row.bold ? 1 : 0, kFontSize, row.name, file.wstring());
  }
  mAtlas.reset();
  if (AssetPtr asset = Assets::Get().FindAssetById(ParseAtlasId(kAtlasId))) {
    if (!asset->mResource.HasValue()) asset->Load();
    const KEAny& r = asset->mResource;
    // Only a real atlas held by shared reference will do: the id travels with plexas.
    if (r.GetType() == Atlas::kType && r.info && r.info->byRef == 1 && r.HasValue()) {
      try {
        mAtlas = asset->mResource.AsRef<Atlas>();
      } catch (const std::exception&) {
        mAtlas.reset();
      }
    }
  }
  mSolidGlyph = nullptr;
  mFrameHighlightGlyph = nullptr;
  if (!mAtlas) {
    KE_UI_LOG(Error, "Failed to get atlas resource for UI.");
    return false;
  }
  for (auto* font : members) (*font)->SetGlyphsFromAtlas(*mAtlas);
  mSolidGlyph = FindAtlasGlyph("solid");
  mFrameHighlightGlyph = FindAtlasGlyph("framehl");
  return true;
}

void UI::LoadUI()
{
  RefreshLuaWindowDefinitions(false);
  std::vector<Window*> order;
  for (const auto& w : mWindowList.mWindows) order.push_back(w.get());
  for (Window* w : order) mWindowList.Restack(w);
  mInputFocus.mSelection.clear();
  for (const auto& w : mWindowList.mWindows) CollectSelected(*w, mInputFocus.mSelection);
}

void UI::RefreshTheme()
{
  mThemeValues.mConfig.ApplyValueMap();
  mThemeValues.mConfig.GetConfig().changed = false;
  Theme::ComputeScaled(mThemeValues.mScaledConfig, mScale, mThemeValues.mConfig);
  for (const auto& w : mWindowList.mWindows) {
    w->RefreshTheme();
    w->MarkLayoutDirty();
    w->InvalidateLayout();
  }
}

void UI::Reset()
{
  // No end events for a UI that is going away: hover, focus and the active window are
  // forgotten before the windows go, so the destroy hook finds nothing to end.
  std::vector<std::shared_ptr<Window>> windows = std::move(mWindowList.mWindows);
  mWindowList.mWindows.clear();
  mWindowList.mWindowStack.clear();
  mScriptFiles.ClearFailures();
  mInputFocus.mFocused.reset();
  mInputFocus.mFocusedFrame = nullptr;
  mInputFocus.mActiveWindow.reset();
  mInputFocus.mHovered.reset();
  mInputFocus.mHoveredFrame = nullptr;
  mInputFocus.mSelection.clear();
  mPointer.mPressed.reset();
  for (const auto& w : windows)
    if (!w->mDestroyed) {
      w->mDestroyed = true;
      w->OnDestroy();
    }
  windows.clear();
  mWindowList.mSubWindows.clear();
  mOverlays.mTooltipWindow.reset();
  mOverlays.mTooltipSource.reset();
  mOverlays.mTooltipTextLabel.reset();
  mOverlays.mTooltipTitleLabel.reset();
  mOverlays.mBubbleWindow.reset();
  mOverlays.mBubbleLabel.reset();
  mOverlays.mBubbleSlider.reset();
  mOverlays.mBubbleFade = 0.0f;
  mOverlays.mBubbleLastTime = 0.0;
  mOverlays.mScrubCursorWindow.reset();
  mOverlays.mColorPickTarget.reset();
  mInputFocus.EndRelativeMouse();
  mDragDrop.mDragTooltipWindow.reset();
  mDragDrop.mDragThumbWindow.reset();
  mWindowList.mMovingWindow = false;
  mWindowList.ResetResize();
  mDragDrop.mDragActive = false;
  mDragDrop.mDragExternal = false;
  mDragDrop.mDragSource.reset();
  mDragDrop.mDropTarget.reset();
  mDragDrop.mPressPos = Vec2f(0.0f, 0.0f);
  mPointer.mDragPayload.reset();
  mPointer.mDragItems.clear();
  mPointer.mScrollThumbDrag.x = false;
  mPointer.mScrollThumbDrag.y = false;
  mInputFocus.mTouchPressWidget.reset();
  mTouchScroll.ResetTouchScroll();
  mOverlays.mScrub = {};
  mServerWindowQueues.mServerWindowOpenQueue.clear();
  mServerWindowQueues.mServerWindowMessages.clear();
  mSolidGlyph = nullptr;
  mFrameHighlightGlyph = nullptr;
  mAtlas.reset();
  mFontRegular.reset();
  mFontBold.reset();
  mFontGame.reset();
}

void UI::ResetLua()
{
  // The window scripts run again in the next state; their old failures end with this one.
  mScriptFiles.ClearFailures();
  HidePopups();
  mInputFocus.mHovered.reset();
  mInputFocus.mHoveredFrame = nullptr;
  mInputFocus.mFocused.reset();
  mInputFocus.mFocusedFrame = nullptr;
  mInputFocus.mActiveWindow.reset();
  mPointer.mPressed.reset();
  // A copy: dropping a script object may run finalizers that create or destroy widgets.
  const std::vector<Widget*> live(Widget::WidgetRegistry().begin(), Widget::WidgetRegistry().end());
  for (Widget* w : live)
    if (Widget::WidgetRegistry().count(w) && w->GetType() == Window::kType) static_cast<Window*>(w)->ResetScript();
  // Every script reference goes, the edit start values with the Ex handlers: one kept would
  // be released later on a state that has been closed.
  const std::vector<Widget*> rest(Widget::WidgetRegistry().begin(), Widget::WidgetRegistry().end());
  for (Widget* w : rest)
    if (Widget::WidgetRegistry().count(w)) w->ReleaseLuaRefs();
}

void UI::GetMemoryStats(studio::MemoryStatsRecord& report) const
{
  uint64_t total = 2128;
  for (const auto& w : mWindowList.mWindows) total += w->GetMemoryUsage();
  report.totals.uiBytes += total;

  uint64_t fonts = mAtlas ? mAtlas->GetMemoryUsage() : 0;
  for (const auto* font : {mFontRegular.get(), mFontBold.get(), mFontGame.get()})
    if (font) fonts += 44 * font->glyphs.size() + 8 * font->glyphs.capacity() + 144;
  report.AddMemory("UI Fonts/Atlas", fonts);

  uint64_t config = 24;
  for (const auto& [key, value] : mThemeValues.mConfig.GetConfig().values)
    config += 48 + key.size() + value.GetMemoryUsage();
  report.AddMemory("Config (UI)", config);

  report.AddMemory("UI Render Objects", GetUiRenderObjectsMemoryUsage());
  report.AddCounter("UI Render Objects", GetUiRenderObjectCount());
}

} // namespace ke::ui
