// The manager's platform services on SDL2: the nine system cursors, the platform text
// input and the display scale. SDL2 stands in for the newer window library here: it has
// no display-scale query (drawable pixels per window unit stand in, 1.0 under Xvfb), and
// its offscreen driver makes no cursors (a null cursor is skipped).
#include "UI.h"

#include "Core/Script/LuaArgs.h"
#include "Core/UI/DisplayErrors.h"
#include "Core/UI/PlatformEvents.h"

#include <SDL.h>

#include <array>

namespace ke::ui {

namespace {

// Cursor ids 1 to 9, in this order.
constexpr std::array<SDL_SystemCursor, 9> kSystemCursors{
  SDL_SYSTEM_CURSOR_ARROW,    SDL_SYSTEM_CURSOR_CROSSHAIR, SDL_SYSTEM_CURSOR_IBEAM,
  SDL_SYSTEM_CURSOR_HAND,     SDL_SYSTEM_CURSOR_SIZEALL,   SDL_SYSTEM_CURSOR_SIZENWSE,
  SDL_SYSTEM_CURSOR_SIZENESW, SDL_SYSTEM_CURSOR_SIZENS,    SDL_SYSTEM_CURSOR_SIZEWE,
};

// The cursors made on first use; SDL frees any left at its own shut-down, so only a set
// that outlives nothing of SDL's frees them itself.
struct SystemCursorSet
{
  std::array<SDL_Cursor*, kSystemCursors.size()> cursors{};
  ~SystemCursorSet()
  {
    // Freeing a cursor talks to the display: a lost one keeps them.
    if (!SDL_WasInit(SDL_INIT_VIDEO) || platform::IsDisplayLost()) return;
    for (SDL_Cursor* c : cursors)
      if (c) SDL_FreeCursor(c);
  }
};

} // namespace

int UIPlatform::SystemCursorForId(uint8_t id)
{
  if (id < 1 || id > kSystemCursors.size()) return SDL_SYSTEM_CURSOR_ARROW;
  return kSystemCursors[id - 1];
}

void UIPlatform::SetPlatformCursor(int systemCursor)
{
  if (!SDL_WasInit(SDL_INIT_VIDEO) || platform::IsDisplayLost()) return;
  if (!mSystemCursors) {
    auto set = std::make_shared<SystemCursorSet>();
    for (size_t i = 0; i < kSystemCursors.size(); ++i) set->cursors[i] = SDL_CreateSystemCursor(kSystemCursors[i]);
    mSystemCursors = set;
  }
  const auto& set = *static_cast<const SystemCursorSet*>(mSystemCursors.get());
  for (size_t i = 0; i < kSystemCursors.size(); ++i)
    if (kSystemCursors[i] == systemCursor) {
      // SDL_SetCursor(NULL) would only redraw the current cursor: skip a cursor the
      // driver could not make.
      if (set.cursors[i]) SDL_SetCursor(set.cursors[i]);
      return;
    }
}

bool UIPlatform::UpdateMouseCursor(uint8_t id)
{
  const int systemCursor = SystemCursorForId(id);
  return RunOnMainThread([this, systemCursor] {
    if (mSetSystemCursor) mSetSystemCursor(systemCursor);
    else SetPlatformCursor(systemCursor);
  });
}

void UI::ApplyPendingCursor()
{
  if (mCursor != 0 && mPlatform.UpdateMouseCursor(mCursor)) mCursor = 0;
}

void UIPlatform::SyncTextInput(bool wanted)
{
  RunOnMainThread([this, wanted] {
    const bool active = mIsTextInputActive ? mIsTextInputActive() : platform::IsTextInputActive();
    if (wanted == active) return;
    if (mSetTextInput) mSetTextInput(wanted);
    else if (wanted) platform::StartTextInput();
    else platform::StopTextInput();
  });
}

float UIPlatform::DisplayScaleFromSizes(int drawableWidth, int windowWidth)
{
  if (drawableWidth <= 0 || windowWidth <= 0) return 1.0f;
  return static_cast<float>(drawableWidth) / static_cast<float>(windowWidth);
}

float UIPlatform::MeasureDisplayScale(void* sdlWindow)
{
  auto* window = static_cast<SDL_Window*>(sdlWindow);
  if (!window) return 1.0f;
  int w = 0, h = 0, pw = 0, ph = 0;
  SDL_GetWindowSize(window, &w, &h);
  if (SDL_GetWindowFlags(window) & SDL_WINDOW_OPENGL) SDL_GL_GetDrawableSize(window, &pw, &ph);
  else SDL_GetWindowSizeInPixels(window, &pw, &ph);
  return DisplayScaleFromSizes(pw, w);
}

} // namespace ke::ui
