// What a widget asks of the UI manager, as one installed object: glyphs and scale, hover
// and focus, the script state, window stacking and popups, drags, the colour pick and the
// server parts of window scripts, the painter's flags, plus the press, drag and scroll-thumb state that the
// notifications and the scroll bars read and write.
//
// The manager (PUI/Manager) sits above this library: it installs its own host while it is
// the current manager and removes it before it goes, so no call can reach a manager that
// is gone. Without one, DefaultUIHost answers as if there were no manager (no glyphs,
// scale 1, nothing focused, a hidden window only turns invisible) and keeps the pointer
// state itself, so the widgets work, and are tested, on their own. Frame thread only.
#pragma once

#include "Core/AssetLink.h"
#include "Core/Guid.h"
#include "Core/Math/Vector.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct lua_State;

namespace ke {
class AnyVar;
namespace lb {
class ProtectedFunction;
}
} // namespace ke

namespace ke::ui {

class DrawList;
class UIFrame;
class UIGlyph;
class Widget;
class Window;

// What a window asks of the UI manager for its server part.
enum class ServerWindowRequestKind : uint8_t { Open = 0, Close = 1, Visible = 2 };
struct ServerWindowRequest
{
  ServerWindowRequestKind kind = ServerWindowRequestKind::Open;
  Guid windowId;
  AssetLink script{"LuaFile"};
  bool visible = true;
};

// The manager's press and drag state: the pressed widget, the drag session's payload,
// items and preview settings, and the thumb drag of the scroll bars (one at a time in the
// whole UI).
struct UIPointerState
{
  std::shared_ptr<Widget> mPressed;
  std::shared_ptr<AnyVar> mDragPayload;
  std::vector<AnyVar> mDragItems;
  // The vertical and horizontal thumb drags.
  struct ThumbDrag
  {
    bool y = false;
    bool x = false;
  } mScrollThumbDrag;
  Vec2f scrollDragStart{0.0f, 0.0f};
  Vec2f scrollDragStartOffset{0.0f, 0.0f};
};

// One axis of a popup placed beside its anchor span.
struct PopupPlacement
{
  float position = 0.0f;
  float size = 0.0f;
  bool shrunk = false;
};

class UIHost
{
public:
  UIHost() = default;
  // A host that goes while installed is removed first, so the default answers again.
  virtual ~UIHost();
  UIHost(const UIHost&) = delete;
  UIHost& operator=(const UIHost&) = delete;

  // Whether a manager (or a test standing in for one) answers. The widgets skip what only
  // a manager adds without one: glyph lookups, scaling, hover and focus, the destruction
  // notice, the manager's script state and a window script's server part.
  virtual bool IsManager() const { return false; }
  virtual UIPointerState& Pointer() = 0;
  // The frame under the pointer.
  virtual UIFrame* GetHoveredFrame() const { return nullptr; }

  virtual const UIGlyph* FindGlyph(const std::string&) const { return nullptr; }
  virtual float GetScale() const { return 1.0f; }
  virtual void OnWidgetDestroyed(Widget*) {}
  // Takes a widget out of its parent and destroys it; the manager first lets go of it as
  // the hovered, focused or selected widget.
  virtual void DeleteWidget(Widget* widget);
  virtual bool IsFocused(const Widget*) const { return false; }
  virtual bool IsHovered(const Widget*) const { return false; }
  // The script state and its safe-call function (null when it has none).
  virtual lb::ProtectedFunction* GetCallSafely() const { return nullptr; }
  virtual lua_State* GetLuaState() const { return nullptr; }
  // Empties the drag preview's label and label type and shows the preview again, so that
  // an OnDragStart handler starts from them.
  virtual void ResetDragPreview() {}
  // Hands a started drag session over (source, payload, payload items).
  virtual void StartDragNow(Widget*, const AnyVar&, const std::vector<AnyVar>&) {}
  // A pressed Colorbox hands itself to the manager's colour pick.
  virtual void StartColorPick(Widget*) {}
  // Window stacking and visibility, and the start of a window drag (press position and
  // the window frame's position).
  virtual void HideWindow(Window* window);
  virtual void RestackWindow(Window*) {}
  virtual void StartWindowDrag(Window*, const Vec2f&, const Vec2f&) {}
  // Queues a request for a window's server part; installs the client RPC function of a
  // window script object (at objIndex) bound to the window id.
  virtual void QueueServerWindowRequest(const ServerWindowRequest&) {}
  virtual void SetClientRpc(lua_State*, int, const Guid&) {}
  // A window script's file (its relative path) failed to load or raised in one of the
  // window's handlers (error: the message); the file loaded again (its failure ends).
  virtual void OnWindowScriptFailed(const std::string&, const std::string&) {}
  virtual void OnWindowScriptLoaded(const std::string&) {}
  // Popup lists (the Selectbox): a new named top-level window (null: none made), its
  // deletion, showing it as a popup of owner at pos (pixels, against the application
  // window), the placement along one axis and the application window in pixels.
  virtual Window* CreateWindow(const std::string&) { return nullptr; }
  virtual void DeleteWindow(Window*) {}
  virtual void PopupWindow(Window*, Widget*, const Vec2f&) {}
  virtual PopupPlacement PlacePopup(float, float, float, float, float, float, float) const { return {}; }
  virtual Vec2f GetScreenSize() const { return Vec2f(0.0f, 0.0f); }
  // What the window painter (PUI/Window) reads: windows draw through frame buffers, every
  // window redraws each frame, the UI editor is open (selected widgets are framed), and
  // the widget a running drag is over (framed while it highlights drags).
  virtual bool UseFrameBuffers() const { return false; }
  virtual bool AlwaysRedraw() const { return false; }
  virtual bool IsEditorOpen() const { return false; }
  virtual const Widget* GetDragDropTarget() const { return nullptr; }
  // A window's draw list footprint (the draw lists live above the widgets); 0 without a host.
  virtual uint64_t GetDrawListMemory(const DrawList&) const { return 0; }
};

// The host while no manager is installed; test stand-ins for a manager derive from it.
class DefaultUIHost : public UIHost
{
public:
  DefaultUIHost();
  ~DefaultUIHost() override;
  UIPointerState& Pointer() override { return mPointer; }

private:
  UIPointerState mPointer;
};

// The installed host, or the process's DefaultUIHost when none is.
UIHost& GetUIHost();
// Makes host the one widgets reach; null gives the default back.
void InstallUIHost(UIHost* host);
// Gives the default back when host is the installed one.
void RemoveUIHost(const UIHost* host);

} // namespace ke::ui
