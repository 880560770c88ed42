// The top-level widget: chrome frames (a header row with icon, title and close button,
// and the content frame holding the children), placement, resize zones, the hit test and
// the window record (type 302, version 7, a runtime clone format). The widget base creates
// windows by type, so the class, its overrides and setters live in the widget library; the
// operations only the UI manager calls (placement, resize zones, hit test) are defined by
// the window library (PUI/Window).
#pragma once

#include "Widget.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

namespace ke::ui {

class Window : public Widget
{
public:
  static constexpr uint16_t kType = 302;
  static constexpr uint16_t kVersion = 7;
  explicit Window(Widget* parent = nullptr);
  ~Window() override;

  // --- Overrides. ---
  void OnHoverPart(UIFrame* frame) override;
  void OnHoverPartEnd(UIFrame* frame) override;
  void OnFocus() override;
  void OnFocusEnd() override;
  void OnPressStart(UIFrame* frame, const Vec2f& pos, uint8_t button) override;
  void OnPressCancel() override;
  void OnPress(UIFrame* frame, const Vec2f& pos) override;
  void OnMouseMove(UIFrame* frame, const Vec2f& pos) override;
  bool OnMouseWheel(UIFrame* frame, const Vec2f& wheel, bool precise) override;
  uint16_t GetType() const override { return kType; }
  uint64_t GetMemoryUsage() const override;
  UIFrame* GetContentFrame() override;
  bool IsCompound() const override;
  Vec2f GetDefaultPadding(const Theme& scaled) const override;
  Vec2f GetDefaultMargin(const Theme& scaled) const override;
  float GetDefaultRounding(const Theme& theme) const override;
  void InvalidateLayout() override;
  void InvalidatePaint() override;
  ScrollBars* GetScrollBars() override { return scrollBars.get(); }
  bool OnLayoutDone(UIFrame* frame) override;
  void ApplyStyle() override;
  void Save(XFile& file) const override;
  void Load(XFile& file) override;
  void SetPadding(const Vec2f& v) override;
  void SetPaddingType(UIPropertyMode mode) override;
  void SetTextColor(const Colori& c) override;
  void SetFontSize(float size) override;
  void SetFontBold(bool bold) override;
  void SetFontName(const std::string& name) override;
  void SetTextAlign(const Vec2f& align) override;
  void CollectAssetIds(std::unordered_set<AssetLink*>& ids) override;
  void RefreshTheme() override;

  // The function `name` of this window's script, or of its opener's when it has none:
  // fn and the window whose script supplied it. False when there is no such function.
  bool GetScriptFunction(const std::string& name, bool useOpener, lb::Object& fn, Window*& owner);
  // The same without a registry reference: pushes the function on the state it belongs to
  // and returns that state, or pushes nothing and returns null.
  virtual lua_State* PushScriptFunction(const std::string& name, bool useOpener, Window*& owner);
  // The script object of this window's script; null when it has none.
  virtual const lb::Object* GetScriptObject() const;

  // --- The window script: a LuaFile asset returning the script object `obj`. ---
  // Sets the script (Init runs again only for another asset) and loads it.
  void SetLuaFile(AssetLink link);
  // SetLuaFile with the current id only, so the asset is looked up anew.
  void ReloadLuaFile();
  // Runs luaFile into obj on the manager's state; Init once per asset.
  void LoadScript();
  // Drops obj and the started mark; Init's mark stays.
  void ResetScript();
  void LuaStart();
  // Start on the first call, then Update, timed into updateSeconds.
  void LuaUpdate();
  void RequestServerOpen();
  void SyncServerVisibility();
  void OnDestroy() override;
  void ReleaseLuaRefs() override;
  bool HasScriptObject() const;
  // A handler of this window raised: the manager says it as the failure of file (the
  // handler's own file), else of the window's script file, until that file loads again.
  void TellScriptRaised(const std::string& error, const std::string& file = std::string()) const;

  // Makes scrollBars agree with scrollX and scrollY: created for the content frame while
  // either is set (taking its children), destroyed (giving them back) when neither is.
  void UpdateScrollBars();

  void SetHeader(bool on);
  void SetTitle(const std::string& title);
  const std::string& GetTitle() const;
  void SetIcon(const std::string& name);
  void SetScrollX(bool on);
  void SetScrollY(bool on);
  void SetStayOnBottom(bool on);
  void SetStayOnTop(bool on);
  void SetRelativeTo(UIRelativeTo to);
  void MarkLayoutDirty();
  // A new sub-window's set-up: its header row follows `header` and its layout is made anew.
  void SetupSubWindow();
  bool IsPopup() const { return !opener.expired(); }
  void Close();

  // --- The operations only the UI manager calls (PUI/Window). ---
  // Placement against the reference rectangle R and the application rectangle A
  // (x0, y0, x1, y1 pixels), which the UI manager supplies.
  void ApplyPlaceAtPercent(const std::array<float, 4>& R);
  void ClampIntoView(const std::array<float, 4>& A);
  void ClampDragPosition(const std::array<float, 4>& R, const std::array<float, 4>& A);
  // The input handler's name for it.
  void KeepInBounds(const std::array<float, 4>& R, const std::array<float, 4>& A) { ClampDragPosition(R, A); }
  // 0 none, 1 left, 2 right, 3 top, 4 bottom, 5 top-left, 6 top-right, 7 bottom-left,
  // 8 bottom-right; uiScale turns the 30-pixel corners and 5-pixel bands into pixels.
  uint8_t GetResizeZone(Vec2f p, float uiScale = 1.0f) const;
  // The frame of the window's tree under p (the last child hit wins); null for none.
  UIFrame* FindFrameAt(Vec2f p, float uiScale = 1.0f);

  // --- Painting into the draw list (PUI/Window/WindowDraw.cpp). ---
  // Once per frame for a visible top-level window: re-records drawList when the dirty flags
  // (or the manager's always-redraw flag) ask for it, with shadow and pointer.
  void BuildDrawList();
  // One frame and its subtree into the current list.
  void BuildFrame(UIFrame* frame);
  // A window nested in another's tree: brings its own list up to date, merges it into parentList.
  void BuildNestedWindow(DrawList& parentList);
  // A frame with a paint-time transform, through its draw cache.
  void BuildTransformedFrame(UIFrame* frame);
  // The frame's rounded shape shrunk by inset pixels.
  UIClipShape GetFrameShape(const UIFrame* frame, float inset) const;
  void DrawFrameGlyph(UIFrame* frame);
  void DrawFrameTexture(UIFrame* frame, UIFrameTexture* frameTexture);
  void DrawFrameText(UIFrame* frame);
  void DrawBorderLines(UIFrame* frame);
  // The colour a frame of a disabled widget is drawn in: each of r, g, b mixed with the
  // theme's WindowBg as (c × 77 + bg × 179 + 128) >> 8, alpha kept.
  static Colori BlendDisabledColor(const UIFrame* frame, const Colori& colour);
  // Eight quads around rect (l, t, r, b), size × scale wide; the middle is not drawn.
  void DrawNineSlice(const UIGlyph* glyph, const std::array<float, 4>& rect, float size, const Colori& colour);
  void DrawNiceFraming(UIFrame* frame, float size, const Colori& colour);
  void DrawNiceFraming(UIFrame* frame, const Colori& colour);

  // --- Fields. ---
  // The list being recorded: the window's own, or a frame's cache while that is recorded.
  // Shared so this library can hold it without the draw list's definition; made on the
  // first paint.
  std::shared_ptr<DrawList> drawList;
  std::unique_ptr<lb::Object> obj;
  AssetLink luaFile{"LuaFile"};
  bool scriptStarted = false;
  bool scriptInitDone = false;
  bool updatedSinceSync = false;
  bool sentVisible = true;
  Guid windowId;
  UIFrame* headerFrame = nullptr;
  UIFrame* titleFrame = nullptr;
  UIFrame* closeFrame = nullptr;
  UIFrame* iconFrame = nullptr;
  UIFrame* contentFrame = nullptr;
  std::string icon;
  bool header = true;
  bool stayOnBottom = false;
  bool stayOnTop = false;
  UIRelativeTo relativeTo = UIRelativeTo::Viewport;
  bool resizable = true;
  bool scriptCreated = false;
  bool fromDefinition = false;
  bool noInput = false;
  // The app's own window (the client's notices): no world's script lists, finds, stacks,
  // closes or deletes it, nor reaches its widgets.
  bool hiddenFromScripts = false;
  // Its script's Start raised: hidden rather than left an empty box over other windows,
  // and shown again once its script loads again.
  bool hiddenByStartError = false;
  bool enableShadow = true;
  bool placeByOpener = true;
  bool allowOffscreen = false;
  bool placeAtPercentPending = false;
  Vec2f placeAtPercent{50.0f, 50.0f};
  float pointerSize = 0.0f;
  Colori pointerColor{0, 0, 0, 0};
  std::unique_ptr<ScrollBars> scrollBars;
  bool scrollX = false;
  bool scrollY = false;
  bool layoutDirty = true;
  bool redrawn = false;
  bool redrawDirty = false;
  bool fullRedraw = true;
  std::array<float, 4> cachedRect{0.0f, 0.0f, 0.0f, 0.0f};
  std::array<float, 4> cachedClip{0.0f, 0.0f, 0.0f, 0.0f};
  Vec2f minSize{50.0f, 50.0f};
  std::string borders;
  std::weak_ptr<Window> opener;
  uint64_t trianglesBuilt = 0;
  uint64_t trianglesDrawn = 0;
  uint64_t contentTriangles = 0;
  uint64_t drawCommands = 0;
  double buildSeconds = 0.0;
  double updateSeconds = 0.0;

private:
  void BuildChrome();
};

// Made once in the widget library (WidgetCasts.cpp): the manager builds its own windows from it.
extern template Window* Widget::AddChild<Window>(Widget*, bool);

} // namespace ke::ui
