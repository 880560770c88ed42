// Test helpers: SDL started with the dummy video driver and the joystick subsystem (no
// display needed), SDL2 events pushed into its queue, and a pump that takes them through
// the event layer into an input state the way the platform dispatch and the client's
// routing do.
#pragma once

#include "Core/UI/Input.h"
#include "Core/UI/PlatformEvents.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace ke::test {

inline void EnsureSdl()
{
  static bool started = [] {
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    setenv("SDL_AUDIODRIVER", "dummy", 0);
    return platform::InitSubsystems(true, true);
  }();
  ASSERT_TRUE(started) << SDL_GetError();
}

inline SDL_Event Sdl(uint32_t type)
{
  SDL_Event e;
  std::memset(&e, 0, sizeof(e));
  e.type = type;
  return e;
}

inline void Push(SDL_Event e) { ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError(); }

inline SDL_Event Key(bool down, SDL_Scancode sc, bool repeat = false, uint16_t mod = 0)
{
  SDL_Event e = Sdl(down ? SDL_KEYDOWN : SDL_KEYUP);
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.key.repeat = repeat;
  e.key.keysym.scancode = sc;
  e.key.keysym.sym = SDL_GetKeyFromScancode(sc);
  e.key.keysym.mod = mod;
  return e;
}

inline SDL_Event Button(bool down, uint8_t button, int x, int y)
{
  SDL_Event e = Sdl(down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP);
  e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.button.button = button;
  e.button.x = x;
  e.button.y = y;
  return e;
}

// Every queued event as an owned record (events without an engine form skipped).
inline std::vector<PlatformEvent> Drain()
{
  std::vector<PlatformEvent> out;
  platform::PumpEvents();
  for (;;) {
    PlatformEvent r;
    const platform::PollResult p = platform::PollEvent(r);
    if (p == platform::PollResult::None) break;
    if (p == platform::PollResult::Event) out.push_back(std::move(r));
  }
  return out;
}

// One frame: BeginFrame, every queued input event into the state, and the routing that
// gives every event to the game (gameFocused true unless `toGame` says otherwise).
inline void Frame(Input& in, bool toGame = true)
{
  in.BeginFrame();
  for (const PlatformEvent& r : Drain()) in.HandleEvent(r.Pointed());
  in.RewindEvents();
  while (InputEvent* ie = in.NextEvent()) {
    ie->gameFocused = toGame || ie->synthetic ? 1 : 0;
    if (ie->gameFocused) in.ProcessEvent(ie->event);
    in.TrackUIKey(*ie);
  }
}

} // namespace ke::test
