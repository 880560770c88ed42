// ke::SystemWindow: the single top-level window of a client process, on SDL2. It
// restores its placement and display mode from the process-wide settings store
// (ke::GlobalConfig, keys "Windows/Main Window/..."), keeps them current as the window
// is moved, resized, maximised or switched between windowed, borderless and exclusive
// full screen, and hands its native handles to the renderer.
//
// The application shell creates it during start-up on the frame thread and feeds it
// every polled event (HandleEvent); every call runs on that thread.
//
// SDL2 in place of the newer library: no window sync (leaving full screen or maximised
// pumps SDL's events until the size has changed, at most 0.5 s), no safe area (the whole window), no display content
// scale on X11 (1.0), the exclusive mode is the window's display mode plus SDL2's
// exclusive full-screen flag, and there is no native message hook on this platform.
#pragma once

#include "Core/Math/Vector.h"
#include "Core/UI/Event.h"
#include "Core/UI/InputEnums.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct SDL_Window;

namespace ke {

struct VideoMode
{
  int32_t width = 0;
  int32_t height = 0;
  float refreshRate = 0;           // the highest rate of the resolution
  std::vector<float> refreshRates; // distinct, highest first
};

// A rectangle in desktop coordinates.
struct WindowRect
{
  int32_t x = 0, y = 0, w = 0, h = 0;
  bool operator==(const WindowRect&) const = default;
};

class SystemWindow
{
public:
  // The height the clamp gives a window whose cut at the top would leave it none.
  static constexpr int32_t kMinHeight = 200;
  // The top edge (with the title bar) is moved down to this far below the usable area's
  // top.
  static constexpr int32_t kTopMargin = 40;

  // fixedSize: fixed when both values are >= 1 (not resizable, no full screen).
  SystemWindow(std::string title, bool enumerateDisplays, bool openGL, TVector2<int> fixedSize);
  virtual ~SystemWindow();
  SystemWindow(const SystemWindow&) = delete;
  SystemWindow& operator=(const SystemWindow&) = delete;

  bool HasWindow() const { return mWindow != nullptr; }
  // The native window and its connection (X11: the window id and the Display*); both
  // null and false when they cannot be read.
  bool GetNativeWindowParams(void*& window, void*& instance) const;
  float GetContentScale() const;
  // One polled event; true asks to close the app.
  bool HandleEvent(const Event& event);
  void HandleContentScaleChanged();
  bool SetVideoMode(DisplayMode mode, TVector2<int> size, float refreshRate);
  bool ToggleFullScreen();
  void SetTitle(const std::string& text);
  void SaveSettings();
  VideoMode GetCurrentVideoMode() const;
  std::vector<VideoMode> GetVideoModes() const;
  void ClampToUsableBounds();
  bool SetExclusiveFullscreenMode(TVector2<int> size, float refreshRate);

  // What the window metrics read beside the members: the display that holds the window
  // (-1 without), its usable bounds, and the window's safe area (false: none on SDL2).
  int GetDisplayIndex() const;
  bool GetUsableBounds(WindowRect& out) const;
  bool GetSafeArea(WindowRect&) const { return false; }
  uint32_t GetFlags() const;

  // The window calls the shell's platform requests and self-tests make.
  bool SetWindowSize(int w, int h);
  bool GetWindowSize(int& w, int& h) const;
  bool Restore();
  bool Minimize();
  bool Maximize();
  bool IsMaximizedBySystem() const;
  bool IsFullScreenBySystem() const;
  DisplayMode GetDisplayMode() const { return mDisplayMode; }

  // The option `window-size` ("1280x720": each a leading decimal number); (0, 0) when
  // the text gives no size.
  static TVector2<int> ParseWindowSizeOption(std::string_view text);

  // The full-screen keys: F11, or Return with Alt held; never a key repeat, so holding
  // the key toggles once.
  static bool IsFullScreenToggleKey(const Event& event) noexcept;
  // The clamp: the size cut to the usable area's, a top edge above kTopMargin below the
  // area's top moved down there (the height losing the difference), then the rectangle
  // moved inside the area.
  static WindowRect ClampRect(const WindowRect& window, const WindowRect& usable);
  // Modes (width, height, rate) grouped into one record per resolution, sorted.
  static std::vector<VideoMode> GroupVideoModes(const std::vector<VideoMode>& modes);
  // The size that keeps the physical size across a scale change; none for no change.
  static std::optional<TVector2<int>> ScaledSize(TVector2<int> size, float oldScale, float newScale);

  SDL_Window* mWindow = nullptr;
  uint32_t mWindowID = 0;
  std::string mTitle;
  TVector2<int> mPos;
  TVector2<int> mSize{0, 0};
  TVector2<int> mPrevPos{-1, -1};
  TVector2<int> mPrevSize{-1, -1};
  bool mMinimized = false;
  bool mMaximized = false;
  bool mFullScreen = false;
  bool mFixedSize = false;
  float mContentScale = 1.0f;
  bool mMessageHookInstalled = false;
  DisplayMode mDisplayMode = DisplayMode::Windowed;
  DisplayMode mLastFullscreenMode = DisplayMode::Borderless;
  std::string mCreateError; // the window library's reason when no window could be made

private:
  void WritePlacement(const char* key, int value) const;
  // The current size is the maximised one: it (nearly) fills the usable area.
  bool GeometryFillsUsableArea() const;
  bool mPrevPosSeen = false; // a move event came: mPrevPos is a real position
  // The windowed placement full screen returns to (SDL2 would keep the full-screen size).
  void RememberWindowedPlacement();
  void ReturnToWindowedPlacement();
  TVector2<int> mWindowedSize{0, 0};
  TVector2<int> mWindowedPos{0, 0};
  // A world's script changed the window this session: the geometry it left and when its
  // call ended (event clock, ns), so that its own events are told from the user's.
  void NoteAWorldsChange();
  bool IsTheUsersOwnChange(const Event& e, bool resize) const;
  bool mWorldChanged = false;
  uint64_t mWorldChangeEnd = 0;
  TVector2<int> mWorldSize{0, 0};
  TVector2<int> mWorldPos{0, 0};
};

} // namespace ke
