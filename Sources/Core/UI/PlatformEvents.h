// The event layer over the window library (SDL2 on this platform): start-up of the
// library, polling and pushing events as engine records (Event.h), the owned event copy
// that crosses threads (PlatformEvent), and the few library services that input and UI
// code call by name (key names, hints, text input, ticks, clipboard).
//
// Where SDL2 differs from the layout the engine reads:
//   - device-added events carry a device index: the record carries the instance id;
//   - a dropped file's text and a long editing text are SDL allocations: copied, then
//     freed here;
//   - SDL2 starts text input by itself: start-up stops it, so it is off until the UI
//     starts it;
//   - a resize arrives as SDL2's size-changed (its "resized" twin is dropped);
//   - one window event type with a sub-type becomes one type per window event;
//   - finger-canceled, window sync, safe area, display scale and gamepad labels do not
//     exist in SDL2 (see the callers for what they do instead).
#pragma once

#include "Core/UI/Event.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ke {

// An owned copy of one event: every text pointer of `event` is null and the texts live
// here, so the record may be moved between threads after SDL has reused its memory.
struct PlatformEvent
{
  Event event = MakeEvent(0);
  std::string text;   // text input / editing, a drop's data, a link event's URL
  std::string source; // a drop's source
  bool isLink = false;

  // A copy of the event whose text pointers point into this record's texts.
  Event Pointed() const;
  // The storage its texts hold: (capacity + 1) per text, a short text counting 15.
  uint64_t Cost() const;
};

// Longest text copied into a record; a longer one (no NUL in the first 64 KiB) makes
// the record unusable.
inline constexpr size_t kMaxEventTextBytes = 65535;

// Builds the owned copy. False when a text is longer than kMaxEventTextBytes.
bool MakePlatformEvent(PlatformEvent& out, const Event& event, bool isLink);

namespace platform {

// SDL_Init: events only when windowless, else video, joystick, gamepad and events;
// sets the input hints first and stops SDL2's automatic text input. Logs "Failed to
// initialize SDL" on failure.
bool Init(bool windowless);
// Also joystick and gamepad without video (tests, windowless runs that read pads).
bool InitSubsystems(bool video, bool joystick);
void Shutdown();
bool IsInitialised();

enum class PollResult : uint8_t {
  None,      // SDL's queue is empty
  Event,     // `out` holds an event
  Skipped,   // an SDL event without an engine form; consumed
  Oversized, // an event whose text is too long; consumed and dropped
};
void PumpEvents();
PollResult PollEvent(PlatformEvent& out);
// Pushes an event into SDL's queue (lifecycle tests, link events): the lifecycle,
// quit, user and link types. A link event's URL is copied into SDL's allocator.
bool PushEvent(const Event& event, const std::string& linkUrl = {});

// The registered type of link events (a URL handed to the running app), made on first
// use. The program posts none itself.
uint32_t GetLinkEventType();
// A freshly registered user event type (the script layer's custom event registrar).
uint32_t RegisterEventType();

uint64_t GetTicks();
std::string GetError();
// True when the video driver the window library runs on shows no window on any screen
// (the library falls back to one when no display can be opened) and the user did not name
// it.
bool IsVideoDriverWithoutScreen();
// The window library's version the build was made with ("2.26.5").
std::string GetBuildVersionText();

// Key names and codes (a key code: the character, or the scancode with bit 30).
std::string GetScancodeName(uint32_t scancode);
uint32_t GetScancodeFromName(const char* name);
uint32_t GetKeyFromScancode(uint32_t scancode);
// The key position of a key code under the current keyboard layout; before the window
// library knows the layout, the positions of its default (US) layout. 0 when unknown.
uint32_t GetScancodeFromKey(uint32_t key);
uint32_t GetKeyFromName(const char* name);

bool SetHint(const char* name, const char* value);
std::optional<std::string> GetHint(const char* name);

void StartTextInput();
void StopTextInput();
bool IsTextInputActive();

bool SetClipboardText(const std::string& text);
std::string GetClipboardText();

// Relative mouse mode and warping: on the thread that owns the window.
bool ApplyRelativeMouseMode(bool on);
void WarpMouseInFocusedWindow(float x, float y);

} // namespace platform
} // namespace ke
