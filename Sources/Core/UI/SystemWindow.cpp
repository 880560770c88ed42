#include "Core/UI/SystemWindow.h"

#include "Core/ConfigMapBasic.h"
#include "Core/ProgramSettings.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/System/SystemServices.h"
#include "Core/UI/DisplayErrors.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace ke {

namespace {

constexpr const char* kSizeX = "Windows/Main Window/SizeX";
constexpr const char* kSizeY = "Windows/Main Window/SizeY";
constexpr const char* kPosX = "Windows/Main Window/PosX";
constexpr const char* kPosY = "Windows/Main Window/PosY";
constexpr const char* kMaximized = "Windows/Main Window/Maximized";
constexpr const char* kFullScreen = "Windows/Main Window/FullScreen";
constexpr const char* kDisplayModeKey = "Windows/Main Window/DisplayMode";
constexpr const char* kFsSizeX = "Windows/Main Window/FullscreenSizeX";
constexpr const char* kFsSizeY = "Windows/Main Window/FullscreenSizeY";
constexpr const char* kFsRate = "Windows/Main Window/FullscreenRefreshRate";

ConfigMapBasic& Settings() { return GlobalConfig::Get(); }

// A joined world's script that changes the window leaves the user's placement as saved:
// the window's own events write the geometry that follows, after the script's call.
void HoldPlacementForAScriptsCall()
{
  if (!ProgramSettings::InScriptCall()) return;
  for (const char* key : {kSizeX, kSizeY, kPosX, kPosY, kMaximized})
    ProgramSettings::HoldForSession(Settings(), key);
}

// The user's own change of the mode (the full-screen keys, outside a script's call) is
// saved again, also after a world's script changed the mode this session: once the change
// worked, and only the keys the save writes for that mode (a world's exclusive size stays
// the world's when the user leaves for a window).
void GiveTheModeBackToTheUser(bool exclusive)
{
  if (ProgramSettings::InScriptCall()) return;
  for (const char* key : {kFullScreen, kDisplayModeKey}) ProgramSettings::ReleaseHold(key);
  if (exclusive)
    for (const char* key : {kFsSizeX, kFsSizeY, kFsRate}) ProgramSettings::ReleaseHold(key);
}

void SetBool(const char* key, bool v) { Settings().Set(key, v, KETYPE_bool); }

// How long after a world's call the window's events are still its own (the window system
// answers a mode change with a few moves and resizes over some frames).
constexpr uint64_t kWorldChangeSettleNs = 2'000'000'000ull;

// The newer library's window sync waits for pending changes; SDL2 has none and takes the
// new geometry when the window system answers. After a change that moves the size (out
// of full screen, out of maximised) pump the window system's events until the size has
// changed, at most 0.5 s, so that what follows (the clamp) reads the new geometry and
// not the full-screen one. The events stay queued for the next poll.
void SyncWindowSize(SDL_Window* window, int oldW, int oldH)
{
  const Uint64 end = SDL_GetTicks64() + 500;
  int w = oldW, h = oldH;
  while (w == oldW && h == oldH && SDL_GetTicks64() < end) {
    SDL_Delay(2);
    SDL_PumpEvents();
    SDL_GetWindowSize(window, &w, &h);
  }
}

} // namespace

SystemWindow::SystemWindow(std::string title, bool enumerateDisplays, bool openGL, TVector2<int> fixedSize)
  : mTitle(std::move(title)), mPos{static_cast<int>(SDL_WINDOWPOS_CENTERED), static_cast<int>(SDL_WINDOWPOS_CENTERED)}
{
  TVector2<int> size{1600, 900};
  if (enumerateDisplays) {
    const int n = SDL_GetNumVideoDisplays();
    KE_LOG_INFO("Number of video displays: {}", n < 0 ? 0 : n);
    for (int i = 0; i < n; ++i) {
      SDL_Rect r{};
      if (SDL_GetDisplayBounds(i, &r) == 0) KE_LOG_INFO("Display {}: x={}, y={}, w={}, h={}", i, r.x, r.y, r.w, r.h);
    }
    SDL_Rect first{};
    if (n > 0 && SDL_GetDisplayBounds(0, &first) == 0)
      size = {static_cast<int>(static_cast<float>(first.w) * 0.9f), static_cast<int>(static_cast<float>(first.h) * 0.9f)};
  }

  const ConfigMapBasic& s = Settings();
  if (const int w = s.Get<int>(KE_SETTING(kSizeX), 0); w > 0) size.x = w;
  if (const int h = s.Get<int>(KE_SETTING(kSizeY), 0); h > 0) size.y = h;
  mPos.x = s.Get<int>(KE_SETTING(kPosX), mPos.x);
  mPos.y = s.Get<int>(KE_SETTING(kPosY), mPos.y);
  mMaximized = s.Get<bool>(KE_SETTING(kMaximized), false);
  const bool fullScreen = s.Get<bool>(KE_SETTING(kFullScreen), false);
  const int mode = s.Get<int>(KE_SETTING(kDisplayModeKey), fullScreen ? 1 : 0);
  if (mode >= 0 && mode < 3) {
    mDisplayMode = static_cast<DisplayMode>(mode);
    mFullScreen = mode != 0;
    if (mode != 0) mLastFullscreenMode = mDisplayMode;
  } else {
    mDisplayMode = DisplayMode::Borderless;
    mFullScreen = true;
    mLastFullscreenMode = DisplayMode::Borderless;
  }

  // A window that starts in full screen leaves it for the saved windowed placement.
  mWindowedSize = size;
  mWindowedPos = mPos;
  mFixedSize = fixedSize.x >= 1 && fixedSize.y >= 1;
  Uint32 flags = SDL_WINDOW_SHOWN;
  if (mFixedSize) {
    mMaximized = false;
    mFullScreen = false;
    mDisplayMode = DisplayMode::Windowed;
    size = fixedSize;
  } else {
    flags |= SDL_WINDOW_RESIZABLE;
    if (mFullScreen) {
      flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
      SDL_DisplayMode dm{};
      if (SDL_GetCurrentDisplayMode(0, &dm) == 0 && dm.w > 0 && dm.h > 0) size = {dm.w, dm.h};
    } else if (mMaximized) {
      flags |= SDL_WINDOW_MAXIMIZED;
    }
  }
  if (openGL) flags |= SDL_WINDOW_OPENGL;

  // SDL's centring value is a mask, not a place: the log names it.
  auto place = [](int v) {
    if (SDL_WINDOWPOS_ISCENTERED(v)) return std::string("centred");
    if (SDL_WINDOWPOS_ISUNDEFINED(v)) return std::string("undefined");
    return std::to_string(v);
  };
  KE_LOG_INFO("Creating SDL window '{}' at ({}, {}) with size ({}, {}) and flags: {}", mTitle, place(mPos.x),
              place(mPos.y), size.x, size.y, flags);
  // The GL driver picks the window's visual over the display's connection: a display lost
  // meanwhile crashes it on the dead connection's null replies.
  struct CreateCall {
    const char* title;
    int x, y, w, h;
    Uint32 flags;
    SDL_Window* window;
  } create{mTitle.c_str(), mPos.x, mPos.y, size.x, size.y, flags, nullptr};
  platform::CallWhereALostDisplayFaults(
    [](void* call) {
      auto* c = static_cast<CreateCall*>(call);
      c->window = SDL_CreateWindow(c->title, c->x, c->y, c->w, c->h, c->flags);
    },
    &create);
  mWindow = create.window;
  if (!mWindow) {
    mCreateError = SDL_GetError();
    KE_LOG_ERROR("SDL_CreateWindow failed : {}", mCreateError);
    return;
  }
  // No native message hook here: SDL2 on this platform has none to install.
  SDL_SetWindowPosition(mWindow, mPos.x, mPos.y);
  mWindowID = SDL_GetWindowID(mWindow);
  // Its X errors and its display's connection are watched from here on.
  platform::WatchWindowDisplay(mWindow);

  if (mDisplayMode == DisplayMode::Fullscreen) {
    const TVector2<int> fs{s.Get<int>(KE_SETTING(kFsSizeX), 0), s.Get<int>(KE_SETTING(kFsSizeY), 0)};
    KEAny rate;
    float refresh = 0;
    if (s.GetValue(KE_SETTING(kFsRate), rate) && (rate.GetType() == KETYPE_float || rate.GetType() == KETYPE_double))
      refresh = rate.GetType() == KETYPE_float ? rate.As<float>() : static_cast<float>(rate.As<double>());
    if (SetExclusiveFullscreenMode(fs, refresh) && SDL_SetWindowFullscreen(mWindow, SDL_WINDOW_FULLSCREEN) == 0) {
      // exclusive from the start
    } else {
      KE_LOG_WARN("Saved exclusive fullscreen mode {}x{} unavailable, staying borderless", fs.x, fs.y);
      mDisplayMode = DisplayMode::Borderless;
    }
  }

  int w = 0, h = 0;
  SDL_GetWindowSize(mWindow, &w, &h);
  mSize = mFixedSize ? fixedSize : (w != 0 && h != 0 ? TVector2<int>{w, h} : size);
  if (!mFixedSize) {
    int pw = 0, ph = 0;
    SDL_GetWindowSizeInPixels(mWindow, &pw, &ph);
    if (pw > 0 && ph > 0 && (pw != mSize.x || ph != mSize.y))
      KE_LOG_WARN("Window drawable is {}x{} pixels but the engine screen space is {}x{}: the frame will fill only "
                  "part of the window",
                  pw, ph, mSize.x, mSize.y);
  }
  mContentScale = GetContentScale();
}

SystemWindow::~SystemWindow()
{
  // Destroying the window talks to the display and waits for its unmap: a window on a
  // lost display, or one another program destroyed, is left.
  if (mWindow && !platform::IsDisplayLost() && !platform::IsWindowGone()) {
    platform::WatchWindowDisplay(nullptr);
    platform::DisplayLossCannotReturnHere waitsForTheUnmap;
    SDL_DestroyWindow(mWindow);
  }
  mWindow = nullptr;
}

bool SystemWindow::GetNativeWindowParams(void*& window, void*& instance) const
{
  window = nullptr;
  instance = nullptr;
  if (!mWindow) return false;
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(mWindow, &info) != SDL_TRUE) {
    KE_LOG_ERROR("SDL_GetWindowProperties failed : {}", SDL_GetError());
    return false;
  }
  switch (info.subsystem) {
#if defined(SDL_VIDEO_DRIVER_X11)
  case SDL_SYSWM_X11:
    window = reinterpret_cast<void*>(static_cast<uintptr_t>(info.info.x11.window));
    instance = info.info.x11.display;
    return true;
#endif
#if defined(SDL_VIDEO_DRIVER_WAYLAND)
  case SDL_SYSWM_WAYLAND:
    window = info.info.wl.surface;
    instance = info.info.wl.display;
    return true;
#endif
  default: return false;
  }
}

float SystemWindow::GetContentScale() const
{
  // SDL2 knows no content scale of a display on this platform (its DPI query reports the
  // monitor's physical size, not the desktop's scale setting): the scale is 1.
  return 1.0f;
}

std::optional<TVector2<int>> SystemWindow::ScaledSize(TVector2<int> size, float oldScale, float newScale)
{
  if (!(oldScale > 0) || !(newScale > 0) || newScale == oldScale) return std::nullopt;
  const TVector2<int> s{static_cast<int>(static_cast<float>(size.x) * newScale / oldScale + 0.5f),
                        static_cast<int>(static_cast<float>(size.y) * newScale / oldScale + 0.5f)};
  if (s.x <= 0 || s.y <= 0 || (s.x == size.x && s.y == size.y)) return std::nullopt;
  return s;
}

void SystemWindow::HandleContentScaleChanged()
{
  const float now = GetContentScale();
  const float old = mContentScale;
  mContentScale = now;
  if (mFixedSize || mFullScreen || mMaximized || mMinimized || !mWindow) return;
  if (const auto s = ScaledSize(mSize, old, now)) {
    KE_LOG_INFO("Display content scale {} -> {}: resizing window {}x{} -> {}x{} to keep its physical size", old, now,
                mSize.x, mSize.y, s->x, s->y);
    SDL_SetWindowSize(mWindow, s->x, s->y);
    ClampToUsableBounds();
  }
}

bool SystemWindow::IsFullScreenToggleKey(const Event& e) noexcept
{
  if (e.type != ev::kKeyDown || e.key.repeat) return false;
  return e.key.key == ev::kKeyF11 || (e.key.key == ev::kKeyReturn && (e.key.mod & ev::kModAlt));
}

void SystemWindow::WritePlacement(const char* key, int value) const { Settings().Set(key, value); }

bool SystemWindow::HandleEvent(const Event& e)
{
  if ((e.type == ev::kDisplayRemoved || e.type == ev::kWindowDisplayChanged) && mWindow &&
      mDisplayMode == DisplayMode::Fullscreen) {
    int w = 0, h = 0;
    SDL_GetWindowSize(mWindow, &w, &h);
    if (!SetExclusiveFullscreenMode({w, h}, 0)) {
      KE_LOG_WARN("Exclusive full-screen mode is unavailable on the current display, falling back to borderless");
      SetVideoMode(DisplayMode::Borderless, {0, 0}, 0);
    }
  }
  if (IsWindowEventType(e.type)) {
    if (e.window.windowID != mWindowID) return false;
    switch (e.type) {
    case ev::kWindowMoved:
      mPrevPos = mPos;
      mPrevPosSeen = true;
      mPos = {e.window.data1, e.window.data2};
      KE_LOG_TRACE("SystemWindow: moved to ({}, {})", mPos.x, mPos.y);
      if (!mFullScreen && !mMaximized) {
        WritePlacement(kPosX, mPos.x);
        WritePlacement(kPosY, mPos.y);
        // The user's own move is saved again: held for good, the world's position came
        // back at every later start.
        if (IsTheUsersOwnChange(e, false))
          for (const char* key : {kPosX, kPosY}) ProgramSettings::ReleaseHold(key);
      }
      break;
    case ev::kWindowResized:
      if (mFixedSize) break;
      mPrevSize = mSize;
      mSize = {e.window.data1, e.window.data2};
      KE_LOG_TRACE("SystemWindow: resized to {}x{}", mSize.x, mSize.y);
      if (!mFullScreen && !mMaximized && mSize.x > 0 && mSize.y > 0) {
        WritePlacement(kSizeX, mSize.x);
        WritePlacement(kSizeY, mSize.y);
        if (IsTheUsersOwnChange(e, true))
          for (const char* key : {kSizeX, kSizeY}) ProgramSettings::ReleaseHold(key);
      }
      break;
    case ev::kWindowMinimized:
      KE_LOG_TRACE("SystemWindow: minimized");
      mMinimized = true;
      mMaximized = false;
      break;
    case ev::kWindowMaximized:
      KE_LOG_TRACE("SystemWindow: maximized");
      mMinimized = false;
      mMaximized = true;
      SetBool(kMaximized, true);
      // Where the maximised geometry came first as move and resize events (it fills the
      // usable area), the previous values are the windowed placement; a maximise before
      // any of them has none. Where the geometry follows the maximise (X11), the current
      // values still are the windowed placement and were saved as they came.
      if (!GeometryFillsUsableArea()) break;
      if (mPrevSize.x > 0 && mPrevSize.y > 0) {
        WritePlacement(kSizeX, mPrevSize.x);
        WritePlacement(kSizeY, mPrevSize.y);
      }
      if (mPrevPosSeen) {
        WritePlacement(kPosX, mPrevPos.x);
        WritePlacement(kPosY, mPrevPos.y);
      }
      break;
    case ev::kWindowRestored:
      KE_LOG_TRACE("SystemWindow: restored");
      mMinimized = false;
      mMaximized = false;
      SetBool(kMaximized, false);
      break;
    case ev::kWindowCloseRequested: return true;
    case ev::kWindowDisplayScaleChanged: HandleContentScaleChanged(); break;
    default: break;
    }
    return false;
  }
  if (e.type == ev::kKeyDown && e.key.windowID == mWindowID && e.key.key == ev::kKeyAcBack) {
    system::Quit();
    return true;
  }
  return false;
}

bool SystemWindow::SetExclusiveFullscreenMode(TVector2<int> size, float refreshRate)
{
  if (!mWindow || platform::IsDisplayLost()) return false;
  if (size.x < 1 || size.y < 1) SDL_GetWindowSize(mWindow, &size.x, &size.y);
  const int display = SDL_GetWindowDisplayIndex(mWindow);
  if (display < 0) return false;
  SDL_DisplayMode want{};
  want.w = size.x;
  want.h = size.y;
  want.refresh_rate = static_cast<int>(std::lround(refreshRate));
  SDL_DisplayMode found{};
  if (!SDL_GetClosestDisplayMode(display, &want, &found)) return false;
  return SDL_SetWindowDisplayMode(mWindow, &found) == 0;
}

bool SystemWindow::SetVideoMode(DisplayMode mode, TVector2<int> size, float refreshRate)
{
  if (!mWindow || mFixedSize || platform::IsDisplayLost()) return false;
  HoldPlacementForAScriptsCall();
  if (mode != DisplayMode::Windowed) RememberWindowedPlacement();
  bool ok = false;
  switch (mode) {
  case DisplayMode::Windowed:
  {
    int w = 0, h = 0;
    SDL_GetWindowSize(mWindow, &w, &h);
    const bool wasFullScreen = (SDL_GetWindowFlags(mWindow) & SDL_WINDOW_FULLSCREEN) != 0;
    ok = SDL_SetWindowFullscreen(mWindow, 0) == 0;
    SDL_SetWindowBordered(mWindow, SDL_TRUE);
    if (ok && wasFullScreen) SyncWindowSize(mWindow, w, h);
    if (ok && wasFullScreen && (size.x <= 0 || size.y <= 0)) ReturnToWindowedPlacement();
    if (ok && size.x > 0 && size.y > 0) {
      SDL_GetWindowSize(mWindow, &w, &h);
      const bool wasMaximized = (SDL_GetWindowFlags(mWindow) & SDL_WINDOW_MAXIMIZED) != 0;
      SDL_RestoreWindow(mWindow);
      if (wasMaximized) SyncWindowSize(mWindow, w, h);
      mMaximized = false;
      SetBool(kMaximized, false);
      SDL_SetWindowSize(mWindow, size.x, size.y);
    }
    mFullScreen = false;
    ClampToUsableBounds();
    break;
  }
  case DisplayMode::Borderless:
    ok = SDL_SetWindowFullscreen(mWindow, SDL_WINDOW_FULLSCREEN_DESKTOP) == 0;
    mMinimized = false;
    break;
  case DisplayMode::Fullscreen:
    ok = SetExclusiveFullscreenMode(size, refreshRate) && SDL_SetWindowFullscreen(mWindow, SDL_WINDOW_FULLSCREEN) == 0;
    mMinimized = false;
    break;
  default: return false;
  }
  if (!ok) {
    KE_LOG_WARN("SetVideoMode(mode {}, {}x{}) failed : {}", static_cast<int>(mode), size.x, size.y, SDL_GetError());
    mFullScreen = mDisplayMode != DisplayMode::Windowed;
    return false;
  }
  mDisplayMode = mode;
  mFullScreen = mode != DisplayMode::Windowed;
  if (mode != DisplayMode::Windowed) mLastFullscreenMode = mode;
  GiveTheModeBackToTheUser(mode == DisplayMode::Fullscreen);
  NoteAWorldsChange();
  SaveSettings();
  return true;
}

void SystemWindow::NoteAWorldsChange()
{
  if (!ProgramSettings::InScriptCall() || !mWindow) return;
  mWorldChanged = true;
  mWorldChangeEnd = static_cast<uint64_t>(SDL_GetTicks()) * 1000000ull;
  SDL_GetWindowSize(mWindow, &mWorldSize.x, &mWorldSize.y);
  SDL_GetWindowPosition(mWindow, &mWorldPos.x, &mWorldPos.y);
}

bool SystemWindow::IsTheUsersOwnChange(const Event& e, bool resize) const
{
  if (!mWorldChanged || ProgramSettings::InScriptCall()) return false;
  // The window system's answers to the world's call: the events that follow it, and the
  // geometry it left whenever that comes.
  if (e.window.timestamp < mWorldChangeEnd + kWorldChangeSettleNs) return false;
  const TVector2<int> world = resize ? mWorldSize : mWorldPos;
  return e.window.data1 != world.x || e.window.data2 != world.y;
}

void SystemWindow::RememberWindowedPlacement()
{
  // Only a plain window's own geometry: a maximised one comes back maximised.
  if (!mWindow || mFullScreen || mMaximized || (SDL_GetWindowFlags(mWindow) & SDL_WINDOW_FULLSCREEN) != 0) return;
  SDL_GetWindowSize(mWindow, &mWindowedSize.x, &mWindowedSize.y);
  SDL_GetWindowPosition(mWindow, &mWindowedPos.x, &mWindowedPos.y);
}

void SystemWindow::ReturnToWindowedPlacement()
{
  if (mMaximized || (SDL_GetWindowFlags(mWindow) & SDL_WINDOW_MAXIMIZED) != 0) return;
  if (mWindowedSize.x < 1 || mWindowedSize.y < 1) return;
  SDL_SetWindowSize(mWindow, mWindowedSize.x, mWindowedSize.y);
  SDL_SetWindowPosition(mWindow, mWindowedPos.x, mWindowedPos.y);
}

bool SystemWindow::ToggleFullScreen()
{
  if (mDisplayMode == DisplayMode::Windowed) return SetVideoMode(mLastFullscreenMode, {0, 0}, 0);
  return SetVideoMode(DisplayMode::Windowed, {0, 0}, 0);
}

void SystemWindow::SetTitle(const std::string& text)
{
  // SDL2's title call reports no failure.
  if (mWindow && !platform::IsDisplayLost()) SDL_SetWindowTitle(mWindow, text.empty() ? mTitle.c_str() : text.c_str());
}

void SystemWindow::SaveSettings()
{
  Settings().Set(kDisplayModeKey, static_cast<int>(mDisplayMode));
  SetBool(kFullScreen, mFullScreen);
  if (mDisplayMode == DisplayMode::Fullscreen && mWindow) {
    SDL_DisplayMode dm{};
    if (SDL_GetWindowDisplayMode(mWindow, &dm) == 0) {
      Settings().Set(kFsSizeX, dm.w);
      Settings().Set(kFsSizeY, dm.h);
      Settings().Set(kFsRate, static_cast<float>(dm.refresh_rate), KETYPE_float);
    }
  }
}

VideoMode SystemWindow::GetCurrentVideoMode() const
{
  VideoMode m;
  m.width = mSize.x;
  m.height = mSize.y;
  if (!mWindow) return m;
  int w = 0, h = 0;
  SDL_GetWindowSize(mWindow, &w, &h);
  if (w > 0 && h > 0) {
    m.width = w;
    m.height = h;
  }
  SDL_DisplayMode dm{};
  if (mDisplayMode == DisplayMode::Fullscreen && SDL_GetWindowDisplayMode(mWindow, &dm) == 0)
    m.refreshRate = static_cast<float>(dm.refresh_rate);
  else if (const int d = SDL_GetWindowDisplayIndex(mWindow); d >= 0 && SDL_GetCurrentDisplayMode(d, &dm) == 0)
    m.refreshRate = static_cast<float>(dm.refresh_rate);
  return m;
}

std::vector<VideoMode> SystemWindow::GroupVideoModes(const std::vector<VideoMode>& modes)
{
  std::vector<VideoMode> out;
  std::map<std::pair<int32_t, int32_t>, size_t> at;
  for (const VideoMode& m : modes) {
    if (m.width <= 0 || m.height <= 0) continue;
    auto [it, fresh] = at.try_emplace({m.width, m.height}, out.size());
    if (fresh) {
      out.push_back({m.width, m.height, m.refreshRate, {m.refreshRate}});
      continue;
    }
    VideoMode& r = out[it->second];
    r.refreshRate = std::max(r.refreshRate, m.refreshRate);
    if (std::find(r.refreshRates.begin(), r.refreshRates.end(), m.refreshRate) == r.refreshRates.end())
      r.refreshRates.push_back(m.refreshRate);
  }
  for (VideoMode& r : out) std::sort(r.refreshRates.begin(), r.refreshRates.end(), std::greater<>());
  std::sort(out.begin(), out.end(), [](const VideoMode& a, const VideoMode& b) {
    if (a.width != b.width) return a.width > b.width;
    if (a.height != b.height) return a.height > b.height;
    return a.refreshRate > b.refreshRate;
  });
  return out;
}

std::vector<VideoMode> SystemWindow::GetVideoModes() const
{
  if (!mWindow) return {};
  const int d = SDL_GetWindowDisplayIndex(mWindow);
  if (d < 0) return {};
  std::vector<VideoMode> modes;
  const int n = SDL_GetNumDisplayModes(d);
  for (int i = 0; i < n; ++i) {
    SDL_DisplayMode dm{};
    if (SDL_GetDisplayMode(d, i, &dm) == 0) modes.push_back({dm.w, dm.h, static_cast<float>(dm.refresh_rate), {}});
  }
  return GroupVideoModes(modes);
}

WindowRect SystemWindow::ClampRect(const WindowRect& win, const WindowRect& u)
{
  WindowRect r = win;
  r.w = std::min(r.w, u.w);
  r.h = std::min(r.h, u.h);
  // The margin is counted from the usable area's top, not from y = 0: on a display above
  // the primary one (negative y) a fixed y = 40 would pull the window onto the primary
  // display and cut its height below zero.
  const int32_t top = u.y + kTopMargin;
  if (r.y < top) {
    r.h -= top - r.y;
    r.y = top;
  }
  // A window far above the area would be left with no height at all (an invalid size).
  if (r.h < 1) r.h = std::min(kMinHeight, u.h);
  r.x = std::max(r.x, u.x);
  r.y = std::max(r.y, u.y);
  if (r.x + r.w > u.x + u.w) r.x = u.x + u.w - r.w;
  if (r.y + r.h > u.y + u.h) r.y = u.y + u.h - r.h;
  return r;
}

bool SystemWindow::SetWindowSize(int w, int h)
{
  HoldPlacementForAScriptsCall();
  if (!mWindow || w <= 0 || h <= 0 || platform::IsDisplayLost()) return false;
  SDL_SetWindowSize(mWindow, w, h); // SDL2 reports no failure here
  NoteAWorldsChange();
  return true;
}

bool SystemWindow::GetWindowSize(int& w, int& h) const
{
  w = h = 0;
  if (!mWindow) return false;
  SDL_GetWindowSize(mWindow, &w, &h);
  return true;
}

bool SystemWindow::Restore()
{
  if (!mWindow || platform::IsDisplayLost()) return false;
  SDL_RestoreWindow(mWindow);
  return true;
}

bool SystemWindow::Minimize()
{
  if (!mWindow || platform::IsDisplayLost()) return false;
  SDL_MinimizeWindow(mWindow);
  return true;
}

bool SystemWindow::Maximize()
{
  if (!mWindow || platform::IsDisplayLost()) return false;
  SDL_MaximizeWindow(mWindow);
  return true;
}

bool SystemWindow::IsMaximizedBySystem() const { return (GetFlags() & SDL_WINDOW_MAXIMIZED) != 0; }
bool SystemWindow::IsFullScreenBySystem() const { return (GetFlags() & SDL_WINDOW_FULLSCREEN) != 0; }

TVector2<int> SystemWindow::ParseWindowSizeOption(std::string_view text)
{
  auto number = [](std::string_view& s) {
    int v = 0;
    bool any = false;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
      if (v < 100000) v = v * 10 + (s.front() - '0');
      s.remove_prefix(1);
      any = true;
    }
    return any ? v : -1;
  };
  std::string_view s = text;
  const int w = number(s);
  if (w < 0 || s.empty() || s.front() != 'x') return {0, 0};
  s.remove_prefix(1);
  const int h = number(s);
  if (h < 0) return {0, 0};
  return {w, h};
}

uint32_t SystemWindow::GetFlags() const { return mWindow ? SDL_GetWindowFlags(mWindow) : 0; }

int SystemWindow::GetDisplayIndex() const { return mWindow ? SDL_GetWindowDisplayIndex(mWindow) : -1; }

bool SystemWindow::GetUsableBounds(WindowRect& out) const
{
  const int d = GetDisplayIndex();
  SDL_Rect r{};
  // Reading the usable area asks the display.
  if (d < 0 || platform::IsDisplayLost() || SDL_GetDisplayUsableBounds(d, &r) != 0) return false;
  out = {r.x, r.y, r.w, r.h};
  return true;
}

bool SystemWindow::GeometryFillsUsableArea() const
{
  WindowRect u;
  if (!GetUsableBounds(u)) return true; // nothing to compare with: the geometry came first
  // The window manager's frame takes a little of the area.
  constexpr int32_t kFrameSlack = 32;
  return mSize.x >= u.w - kFrameSlack && mSize.y >= u.h - kFrameSlack;
}

void SystemWindow::ClampToUsableBounds()
{
  if (!mWindow || mFullScreen || mMaximized) return;
  WindowRect u;
  if (!GetUsableBounds(u)) return;
  WindowRect w;
  SDL_GetWindowPosition(mWindow, &w.x, &w.y);
  SDL_GetWindowSize(mWindow, &w.w, &w.h);
  const WindowRect r = ClampRect(w, u);
  if (r.w != w.w || r.h != w.h) SDL_SetWindowSize(mWindow, r.w, r.h);
  if (r.x != w.x || r.y != w.y) SDL_SetWindowPosition(mWindow, r.x, r.y);
}

} // namespace ke
