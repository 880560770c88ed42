// SDL2 stands in here for the newer window library the engine's event layout follows:
// this file is the one place that turns SDL2's events into engine records.
#include "Core/UI/PlatformEvents.h"

#include "Core/Log/Log.h"
#include "Core/UI/DisplayErrors.h"

#include <SDL.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace ke {

// Returns a copy with the text pointers attached to this record's own strings. The stored event
// keeps them null, because moving a record may relocate short strings and leave saved pointers
// dangling. The result is valid while the record lives unchanged.
Event PlatformEvent::Pointed() const
{
  Event e = event;
  if (isLink) {
    e.user.data1 = const_cast<char*>(text.c_str());
  } else if (e.type == ev::kTextInput || e.type == ev::kTextEditing) {
    // Serves both text types, so it relies on the text and edit layouts keeping their pointer in
    // the same place.
    e.text.text = text.c_str();
  } else if (IsDropEventType(e.type)) {
    e.drop.data = text.c_str();
    e.drop.source = source.c_str();
  }
  return e;
}

// The bytes a record is charged against the queue's budget, by string capacity rather than length.
// A text of capacity 40 with a source of capacity 15 costs 41 + 16 = 57; a record without text
// costs 32, the same as two strings at the 15-byte floor.
uint64_t PlatformEvent::Cost() const
{
  auto one = [](const std::string& s) -> uint64_t { return (s.capacity() < 15 ? 15 : s.capacity()) + 1; };
  if (text.empty() && source.empty()) return 32;
  return one(text) + one(source);
}

namespace {

// False when no NUL lies within the first 64 KiB.
bool CopyText(std::string& out, const char* p)
{
  // Cleared first, so a null or rejected text leaves an empty string behind.
  out.clear();
  if (!p) return true;
  // Looking one byte past the limit tells a text of exactly kMaxEventTextBytes, which is accepted,
  // from a longer one, and bounds the scan when no terminator comes.
  const size_t n = strnlen(p, kMaxEventTextBytes + 1);
  if (n > kMaxEventTextBytes) return false;
  out.assign(p, n);
  return true;
}

} // namespace

// Turns an event with borrowed text into a record that owns it. False means a text was too long
// and the record must not be used. User events other than links keep their data pointers as they
// came.
bool MakePlatformEvent(PlatformEvent& out, const Event& event, bool isLink)
{
  out.text.clear();
  out.source.clear();
  out.event = event;
  out.isLink = isLink;
  Event& e = out.event;
  if (isLink) {
    const char* url = static_cast<const char*>(e.user.data1);
    // Nulled before the copy, so even a rejected record holds no pointer to memory that PollEvent
    // is about to free.
    e.user.data1 = e.user.data2 = nullptr;
    return CopyText(out.text, url);
  }
  if (e.type == ev::kTextInput || e.type == ev::kTextEditing) {
    const char* t = e.text.text;
    e.text.text = nullptr;
    return CopyText(out.text, t);
  }
  if (IsDropEventType(e.type)) {
    const char* d = e.drop.data;
    const char* s = e.drop.source;
    e.drop.data = e.drop.source = nullptr;
    // An oversized data text stops here and leaves the source empty.
    return CopyText(out.text, d) && CopyText(out.source, s);
  }
  return true;
}

namespace platform {

namespace {

std::mutex gLinkTypeMutex;
// Guarded by gLinkTypeMutex; 0 means no type is registered yet.
uint32_t gLinkType = 0;

// SDL2 milliseconds to the engine's nanoseconds: 16 becomes 16000000. The product needs 64 bits,
// as 32 would overflow from 4295 ms on.
uint64_t Nanos(uint32_t ms) { return static_cast<uint64_t>(ms) * 1000000ull; }

// SDL2's device-added events name a device index; every other device event an
// instance id.
int64_t InstanceOfDeviceIndex(int32_t index) { return SDL_JoystickGetDeviceInstanceID(index); }

// Maps SDL2's window sub-event to an event type of its own; 0 tells Translate to skip the event.
uint32_t WindowType(uint8_t sdl2)
{
  switch (sdl2) {
  case SDL_WINDOWEVENT_SHOWN: return ev::kWindowShown;
  case SDL_WINDOWEVENT_HIDDEN: return ev::kWindowHidden;
  case SDL_WINDOWEVENT_EXPOSED: return ev::kWindowExposed;
  case SDL_WINDOWEVENT_MOVED: return ev::kWindowMoved;
  case SDL_WINDOWEVENT_SIZE_CHANGED: return ev::kWindowResized; // every size change, ours too
  case SDL_WINDOWEVENT_MINIMIZED: return ev::kWindowMinimized;
  case SDL_WINDOWEVENT_MAXIMIZED: return ev::kWindowMaximized;
  case SDL_WINDOWEVENT_RESTORED: return ev::kWindowRestored;
  case SDL_WINDOWEVENT_ENTER: return ev::kWindowMouseEnter;
  case SDL_WINDOWEVENT_LEAVE: return ev::kWindowMouseLeave;
  case SDL_WINDOWEVENT_FOCUS_GAINED: return ev::kWindowFocusGained;
  case SDL_WINDOWEVENT_FOCUS_LOST: return ev::kWindowFocusLost;
  case SDL_WINDOWEVENT_CLOSE: return ev::kWindowCloseRequested;
  case SDL_WINDOWEVENT_HIT_TEST: return ev::kWindowHitTest;
  case SDL_WINDOWEVENT_ICCPROF_CHANGED: return ev::kWindowIccProfChanged;
  case SDL_WINDOWEVENT_DISPLAY_CHANGED: return ev::kWindowDisplayChanged;
  default: return 0; // SDL2's "resized" repeats size-changed for outside resizes only
  }
}

// Fills `e` from `in`; text pointers point into SDL's memory or `inlineText`. False
// when the event has no engine form.
bool Translate(const SDL_Event& in, Event& e, bool& isLink)
{
  isLink = false;
  // Starts from a blank event, so fields that SDL2 has no value for keep what MakeEvent gave them.
  e = MakeEvent(0);
  e.common.timestamp = Nanos(in.common.timestamp);
  switch (in.type) {
  case SDL_QUIT:
  case SDL_APP_TERMINATING:
  case SDL_APP_LOWMEMORY:
  case SDL_APP_WILLENTERBACKGROUND:
  case SDL_APP_DIDENTERBACKGROUND:
  case SDL_APP_WILLENTERFOREGROUND:
  case SDL_APP_DIDENTERFOREGROUND:
  case SDL_LOCALECHANGED: e.type = in.type; return true; // same numbers
  case SDL_DISPLAYEVENT:
    switch (in.display.event) {
    case SDL_DISPLAYEVENT_ORIENTATION: e.type = ev::kDisplayOrientation; break;
    case SDL_DISPLAYEVENT_CONNECTED: e.type = ev::kDisplayAdded; break;
    case SDL_DISPLAYEVENT_DISCONNECTED: e.type = ev::kDisplayRemoved; break;
    default: return false;
    }
    e.display.displayID = in.display.display;
    e.display.data1 = in.display.data1;
    return true;
  case SDL_WINDOWEVENT:
    e.type = WindowType(in.window.event);
    if (!e.type) return false;
    e.window.windowID = in.window.windowID;
    e.window.data1 = in.window.data1;
    e.window.data2 = in.window.data2;
    return true;
  case SDL_KEYDOWN:
  case SDL_KEYUP:
    // The number is copied unconverted, so the engine's key-down and key-up values must equal
    // SDL2's. The mouse, joystick and gamepad button cases below depend on the same match.
    e.type = in.type;
    e.key.windowID = in.key.windowID;
    e.key.scancode = static_cast<uint32_t>(in.key.keysym.scancode);
    e.key.key = static_cast<uint32_t>(in.key.keysym.sym);
    e.key.mod = in.key.keysym.mod;
    e.key.down = in.key.state == SDL_PRESSED;
    e.key.repeat = in.key.repeat != 0;
    return true;
  case SDL_TEXTEDITING:
    e.type = ev::kTextEditing;
    e.edit.windowID = in.edit.windowID;
    // This text is an array inside `in` itself, so the pointer dies with the caller's SDL_Event.
    e.edit.text = in.edit.text;
    e.edit.start = in.edit.start;
    e.edit.length = in.edit.length;
    return true;
  case SDL_TEXTEDITING_EXT:
    e.type = ev::kTextEditing;
    e.edit.windowID = in.editExt.windowID;
    // The long form is a separate SDL allocation, which FreeOwned releases once the text is
    // copied.
    e.edit.text = in.editExt.text;
    e.edit.start = in.editExt.start;
    e.edit.length = in.editExt.length;
    return true;
  case SDL_TEXTINPUT:
    e.type = ev::kTextInput;
    e.text.windowID = in.text.windowID;
    e.text.text = in.text.text;
    return true;
  case SDL_KEYMAPCHANGED: e.type = ev::kKeymapChanged; return true;
  case SDL_MOUSEMOTION:
    e.type = ev::kMouseMotion;
    e.motion.windowID = in.motion.windowID;
    e.motion.which = in.motion.which;
    e.motion.state = in.motion.state;
    e.motion.x = static_cast<float>(in.motion.x);
    e.motion.y = static_cast<float>(in.motion.y);
    e.motion.xrel = static_cast<float>(in.motion.xrel);
    e.motion.yrel = static_cast<float>(in.motion.yrel);
    return true;
  case SDL_MOUSEBUTTONDOWN:
  case SDL_MOUSEBUTTONUP:
    e.type = in.type;
    e.button.windowID = in.button.windowID;
    e.button.which = in.button.which;
    e.button.button = in.button.button;
    e.button.down = in.button.state == SDL_PRESSED;
    e.button.clicks = in.button.clicks;
    e.button.x = static_cast<float>(in.button.x);
    e.button.y = static_cast<float>(in.button.y);
    return true;
  case SDL_MOUSEWHEEL:
    e.type = ev::kMouseWheel;
    e.wheel.windowID = in.wheel.windowID;
    e.wheel.which = in.wheel.which;
    // The precise values keep fractions of a step: a fine-grained wheel may report 0.25 here while
    // the integer fields are still 0.
    e.wheel.x = in.wheel.preciseX;
    e.wheel.y = in.wheel.preciseY;
    e.wheel.integer_x = in.wheel.x;
    e.wheel.integer_y = in.wheel.y;
    // Flipped scrolling is only marked; the amounts are passed on with the sign SDL gave them.
    e.wheel.direction = in.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? ev::kWheelFlipped : ev::kWheelNormal;
    e.wheel.mouse_x = static_cast<float>(in.wheel.mouseX);
    e.wheel.mouse_y = static_cast<float>(in.wheel.mouseY);
    return true;
  case SDL_JOYAXISMOTION:
    e.type = ev::kJoystickAxisMotion;
    e.jaxis.which = in.jaxis.which;
    e.jaxis.axis = in.jaxis.axis;
    e.jaxis.value = in.jaxis.value;
    return true;
  case SDL_JOYBALLMOTION:
    e.type = ev::kJoystickBallMotion;
    e.jball.which = in.jball.which;
    e.jball.ball = in.jball.ball;
    e.jball.xrel = in.jball.xrel;
    e.jball.yrel = in.jball.yrel;
    return true;
  case SDL_JOYHATMOTION:
    e.type = ev::kJoystickHatMotion;
    e.jhat.which = in.jhat.which;
    e.jhat.hat = in.jhat.hat;
    e.jhat.value = in.jhat.value;
    return true;
  case SDL_JOYBUTTONDOWN:
  case SDL_JOYBUTTONUP:
    e.type = in.type;
    e.jbutton.which = in.jbutton.which;
    e.jbutton.button = in.jbutton.button;
    e.jbutton.down = in.jbutton.state == SDL_PRESSED;
    return true;
  case SDL_JOYDEVICEADDED:
    e.type = ev::kJoystickAdded;
    e.jdevice.which = InstanceOfDeviceIndex(in.jdevice.which);
    // The lookup gives a negative id when the index no longer names a device, for example one
    // unplugged before this event was polled; the event is then skipped.
    return e.jdevice.which >= 0;
  case SDL_JOYDEVICEREMOVED:
    e.type = ev::kJoystickRemoved;
    e.jdevice.which = in.jdevice.which;
    return true;
  case SDL_CONTROLLERAXISMOTION:
    e.type = ev::kGamepadAxisMotion;
    e.gaxis.which = in.caxis.which;
    e.gaxis.axis = in.caxis.axis;
    e.gaxis.value = in.caxis.value;
    return true;
  case SDL_CONTROLLERBUTTONDOWN:
  case SDL_CONTROLLERBUTTONUP:
    e.type = in.type;
    e.gbutton.which = in.cbutton.which;
    e.gbutton.button = in.cbutton.button; // positional numbering: see Init's hint
    e.gbutton.down = in.cbutton.state == SDL_PRESSED;
    return true;
  case SDL_CONTROLLERDEVICEADDED:
    e.type = ev::kGamepadAdded;
    e.gdevice.which = InstanceOfDeviceIndex(in.cdevice.which);
    // As for joysticks, a device that is already gone yields no event.
    return e.gdevice.which >= 0;
  case SDL_CONTROLLERDEVICEREMOVED:
  case SDL_CONTROLLERDEVICEREMAPPED:
    e.type = in.type;
    e.gdevice.which = in.cdevice.which;
    return true;
  case SDL_FINGERDOWN:
  case SDL_FINGERUP:
  case SDL_FINGERMOTION:
    e.type = in.type == SDL_FINGERDOWN ? ev::kFingerDown : in.type == SDL_FINGERUP ? ev::kFingerUp : ev::kFingerMotion;
    e.tfinger.touchID = static_cast<uint64_t>(in.tfinger.touchId);
    e.tfinger.fingerID = static_cast<uint64_t>(in.tfinger.fingerId);
    e.tfinger.x = in.tfinger.x;
    e.tfinger.y = in.tfinger.y;
    e.tfinger.dx = in.tfinger.dx;
    e.tfinger.dy = in.tfinger.dy;
    e.tfinger.pressure = in.tfinger.pressure;
    e.tfinger.windowID = in.tfinger.windowID;
    return true;
  case SDL_DROPFILE:
  case SDL_DROPTEXT:
  case SDL_DROPBEGIN:
  case SDL_DROPCOMPLETE:
    e.type = in.type; // same numbers
    e.drop.windowID = in.drop.windowID;
    // Null for the begin and complete events; CopyText turns that into an empty text.
    e.drop.data = in.drop.file;
    return true;
  default:
    if (in.type >= SDL_USEREVENT && in.type < SDL_LASTEVENT) {
      e.type = in.type;
      e.user.windowID = in.user.windowID;
      e.user.code = in.user.code;
      // Passed through as opaque pointers; only a link's data1 is read as text later.
      e.user.data1 = in.user.data1;
      e.user.data2 = in.user.data2;
      // The link type is registered the first time the poller asks for it.
      const uint32_t link = GetLinkEventType();
      // A link type of 0 means registration failed, and then no user event counts as a link.
      isLink = link != 0 && in.type == link;
      return true;
    }
    return false;
  }
}

// The SDL allocations an event hands to its receiver.
void FreeOwned(SDL_Event& in, bool isLink)
{
  // Must run after MakePlatformEvent has copied the text. Skipped and oversized events come here
  // as well, since their allocations would leak otherwise; SDL_free accepts the null a begin or
  // complete event carries.
  switch (in.type) {
  case SDL_DROPFILE:
  case SDL_DROPTEXT:
  case SDL_DROPBEGIN:
  case SDL_DROPCOMPLETE:
    SDL_free(in.drop.file);
    in.drop.file = nullptr;
    break;
  case SDL_TEXTEDITING_EXT:
    SDL_free(in.editExt.text);
    in.editExt.text = nullptr;
    break;
  default:
    if (isLink) {
      // Allocated by SDL_strdup in PushEvent. The data1 of other user events belongs to whoever
      // pushed them and is left alone.
      SDL_free(in.user.data1);
      in.user.data1 = nullptr;
    }
    break;
  }
}

// These are set at normal priority, so an environment variable of the same name wins over the
// value here.
void SetInputHints()
{
  // The click that gives the window focus is also delivered as a click.
  SDL_SetHint("SDL_MOUSE_FOCUS_CLICKTHROUGH", "1");
  // Together with the next hint, stops SDL from inventing touches out of mouse input and mouse
  // input out of touches, which would report one action twice.
  SDL_SetHint("SDL_MOUSE_TOUCH_EVENTS", "0");
  SDL_SetHint("SDL_TOUCH_MOUSE_EVENTS", "0");
  // Leaves SDL free to install its interrupt and terminate handlers, which turn those signals into
  // quit events.
  SDL_SetHint("SDL_NO_SIGNAL_HANDLERS", "0");
  SDL_SetHint("SDL_TIMER_RESOLUTION", "1");
  // Gamepad buttons by position (south, east, ...), not by the letters printed on them.
  SDL_SetHint(SDL_HINT_GAMECONTROLLER_USE_BUTTON_LABELS, "0");
}

} // namespace

bool InitSubsystems(bool video, bool joystick)
{
  // Set before the subsystems start, because SDL reads some hints only during initialisation.
  SetInputHints();
  Uint32 flags = SDL_INIT_EVENTS;
  if (video) flags |= SDL_INIT_VIDEO;
  if (joystick) flags |= SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER;
  // Connecting to the display waits for as long as its server does not answer.
  if (video) SetDisplayBeingOpened(true);
  const int failed = SDL_InitSubSystem(flags);
  // Cleared before the result is looked at, so a failed start does not leave the mark set.
  if (video) SetDisplayBeingOpened(false);
  if (failed != 0) {
    KE_LOG_ERROR("Failed to initialize SDL");
    KE_LOG_ERROR("platform::Init: SDL_InitSubSystem failed ({})", SDL_GetError());
    return false;
  }
  // SDL2 turns text input on with video; the UI turns it on when a text field has focus.
  if (video) SDL_StopTextInput();
  return true;
}

// Windowless starts the event subsystem alone, without video, joysticks or gamepads.
bool Init(bool windowless)
{
  if (!InitSubsystems(!windowless, !windowless)) return false;
  KE_LOG_INFO("SDL initialized ok");
  return true;
}

void Shutdown()
{
  // Closing the video subsystem talks to the display and destroys the windows left: a
  // lost display, or a window another program destroyed, is left as it is (the process
  // ends without its static destructors then).
  if (IsDisplayLost() || IsWindowGone()) {
    KE_LOG_INFO("platform::Shutdown: the {} is gone; the window library is left open",
                IsDisplayLost() ? "display" : "window");
    SetWindowLibraryLeftOpen();
  } else {
    // The object lives to the end of the block and so covers the whole of SDL_Quit.
    DisplayLossCannotReturnHere closesTheDisplay;
    SDL_Quit();
  }
  // Forgets the link type on both paths; the next GetLinkEventType call registers a new one.
  std::lock_guard lock(gLinkTypeMutex);
  gLinkType = 0;
}

bool IsInitialised() { return SDL_WasInit(SDL_INIT_EVENTS) != 0; }

// On a lost display this does nothing and does not tell the caller.
void PumpEvents()
{
  if (!ProbeDisplay()) return;
  DisplayLossCannotReturnHere waitsForEvents;
  SDL_PumpEvents();
}

// Takes one event from SDL through Translate, MakePlatformEvent and FreeOwned. `out` is usable
// only when the result is Event: Skipped leaves it as it was, and Oversized leaves it partly
// filled.
PollResult PollEvent(PlatformEvent& out)
{
  // Polling pumps too: the window library would wait for ever on a lost display.
  if (!ProbeDisplay()) return PollResult::None;
  SDL_Event in;
  {
    // Scoped to the SDL call alone, so translation and copying run after the object is gone.
    DisplayLossCannotReturnHere waitsForEvents;
    if (SDL_PollEvent(&in) != 1) return PollResult::None;
  }
  Event e;
  bool isLink = false;
  PollResult result = PollResult::Skipped;
  if (Translate(in, e, isLink)) result = MakePlatformEvent(out, e, isLink) ? PollResult::Event : PollResult::Oversized;
  // Order matters: `e` still points into `in`, and only the strings in `out` outlive this line.
  FreeOwned(in, isLink);
  return result;
}

// Accepts user events and the range from quit to locale-changed, whose members need no payload.
// Other types are refused, since there is no translation back to SDL2's layout for them. `linkUrl`
// is used for the link type only.
bool PushEvent(const Event& event, const std::string& linkUrl)
{
  SDL_Event out;
  std::memset(&out, 0, sizeof(out));
  out.type = event.type;
  out.common.timestamp = SDL_GetTicks();
  if (event.type >= SDL_USEREVENT && event.type < SDL_LASTEVENT) {
    out.user.windowID = event.user.windowID;
    out.user.code = event.user.code;
    out.user.data2 = event.user.data2;
    if (event.type == GetLinkEventType()) {
      // The queued event needs its own copy, as the caller's string may be gone before it is
      // polled. Once the push succeeds, FreeOwned releases it after polling.
      out.user.data1 = SDL_strdup(linkUrl.c_str());
      if (!out.user.data1) return false;
    } else {
      out.user.data1 = event.user.data1;
    }
  } else if (!(event.type >= SDL_QUIT && event.type <= SDL_LOCALECHANGED)) {
    KE_LOG_WARN("platform::PushEvent: event type {:#x} cannot be pushed", event.type);
    return false;
  }
  const int r = SDL_PushEvent(&out);
  if (r != 1) {
    // An event that was not queued never reaches FreeOwned, so the copy is released here.
    if (event.type == GetLinkEventType()) SDL_free(out.user.data1);
    if (r < 0) KE_LOG_WARN("platform::PushEvent: SDL_PushEvent failed ({})", SDL_GetError());
    return false; // 0: filtered (the lifecycle watch may take it)
  }
  return true;
}

// Registers the type on first use and returns the same number until Shutdown. The lock spans the
// check and the registration, so two threads asking at once cannot register two types.
uint32_t GetLinkEventType()
{
  std::lock_guard lock(gLinkTypeMutex);
  if (!gLinkType) {
    const Uint32 t = SDL_RegisterEvents(1);
    // SDL answers all ones when it has no numbers left; the stored 0 then stays, and a later call
    // tries again.
    if (t != static_cast<Uint32>(-1)) gLinkType = t;
  }
  return gLinkType;
}

// Failure comes back as all ones, the value PlatformPollHooks uses for no custom event, so it
// matches nothing that is polled.
uint32_t RegisterEventType() { return SDL_RegisterEvents(1); }

// Milliseconds, unlike event timestamps, which are nanoseconds; scale before comparing the two.
// The 64-bit count does not wrap after 49 days as the 32-bit one does.
uint64_t GetTicks() { return SDL_GetTicks64(); }

// Built from header macros, so it names the version compiled against, which may differ from the
// library loaded at run time.
std::string GetBuildVersionText()
{
  return std::to_string(SDL_MAJOR_VERSION) + "." + std::to_string(SDL_MINOR_VERSION) + "." +
         std::to_string(SDL_PATCHLEVEL);
}

// True when SDL ended up on a driver that shows nothing although the environment did not name a
// driver. Before video is started the name is empty and the answer is false.
bool IsVideoDriverWithoutScreen()
{
  const char* driver = SDL_WasInit(SDL_INIT_VIDEO) != 0 ? SDL_GetCurrentVideoDriver() : nullptr;
  const std::string name = driver ? driver : "";
  if (name != "offscreen" && name != "dummy") return false;
  const char* named = std::getenv("SDL_VIDEODRIVER");
  // A variable that is set but empty counts as not set.
  return !named || !*named;
}

std::string GetError()
{
  const char* e = SDL_GetError();
  return e ? e : "";
}

std::string GetScancodeName(uint32_t scancode)
{
  // Checked before the cast, so SDL is never handed a number outside its table.
  if (scancode >= SDL_NUM_SCANCODES) return {};
  const char* n = SDL_GetScancodeName(static_cast<SDL_Scancode>(scancode));
  return n ? n : "";
}

uint32_t GetScancodeFromName(const char* name)
{
  const SDL_Scancode s = SDL_GetScancodeFromName(name);
  // 0 is the not-found answer here and in the key conversions below.
  return s == SDL_SCANCODE_UNKNOWN ? 0u : static_cast<uint32_t>(s);
}

uint32_t GetKeyFromScancode(uint32_t scancode)
{
  if (scancode >= SDL_NUM_SCANCODES) return 0;
  return static_cast<uint32_t>(SDL_GetKeyFromScancode(static_cast<SDL_Scancode>(scancode)));
}

// Asks SDL's current layout first and falls back to fixed tables when it has no answer.
uint32_t GetScancodeFromKey(uint32_t key)
{
  const SDL_Scancode s = SDL_GetScancodeFromKey(static_cast<SDL_Keycode>(key));
  if (s != SDL_SCANCODE_UNKNOWN) return static_cast<uint32_t>(s);
  // The layout is only known once the video subsystem runs: a key code carrying its
  // position, and the characters of the default layout, convert without it.
  if (key & SDLK_SCANCODE_MASK) {
    // Removing the mask bit leaves the scancode: F1 is 0x4000003A as a key, which gives 0x3A, or
    // 58. The range check rejects other values that happen to have the bit set.
    const uint32_t position = key & ~static_cast<uint32_t>(SDLK_SCANCODE_MASK);
    return position < SDL_NUM_SCANCODES ? position : 0u;
  }
  // Letter scancodes are consecutive, so 'c' is two after A. Only lower case converts; 'C' ends at
  // the default and returns 0.
  if (key >= 'a' && key <= 'z') return SDL_SCANCODE_A + (key - 'a');
  // SDL numbers the digit row from 1 to 9 and puts 0 last, so 0 cannot share this arithmetic and
  // has its own case.
  if (key >= '1' && key <= '9') return SDL_SCANCODE_1 + (key - '1');
  switch (key) {
  case '0': return SDL_SCANCODE_0;
  case SDLK_RETURN: return SDL_SCANCODE_RETURN;
  case SDLK_ESCAPE: return SDL_SCANCODE_ESCAPE;
  case SDLK_BACKSPACE: return SDL_SCANCODE_BACKSPACE;
  case SDLK_TAB: return SDL_SCANCODE_TAB;
  case ' ': return SDL_SCANCODE_SPACE;
  case '-': return SDL_SCANCODE_MINUS;
  case '=': return SDL_SCANCODE_EQUALS;
  case '[': return SDL_SCANCODE_LEFTBRACKET;
  case ']': return SDL_SCANCODE_RIGHTBRACKET;
  case '\\': return SDL_SCANCODE_BACKSLASH;
  case ';': return SDL_SCANCODE_SEMICOLON;
  case '\'': return SDL_SCANCODE_APOSTROPHE;
  case '`': return SDL_SCANCODE_GRAVE;
  case ',': return SDL_SCANCODE_COMMA;
  case '.': return SDL_SCANCODE_PERIOD;
  case '/': return SDL_SCANCODE_SLASH;
  case SDLK_DELETE: return SDL_SCANCODE_DELETE;
  default: return 0;
  }
}

uint32_t GetKeyFromName(const char* name) { return static_cast<uint32_t>(SDL_GetKeyFromName(name)); }

// False also when an environment variable of that name overrides the value.
bool SetHint(const char* name, const char* value) { return SDL_SetHint(name, value) == SDL_TRUE; }

// Keeps a hint that is not set (nullopt) apart from one set to an empty string.
std::optional<std::string> GetHint(const char* name)
{
  const char* v = SDL_GetHint(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Text input and the clipboard talk to the display server, so these wrappers skip SDL once the
// display is lost.
void StartTextInput()
{
  if (!IsDisplayLost()) SDL_StartTextInput();
}
void StopTextInput()
{
  if (!IsDisplayLost()) SDL_StopTextInput();
}
bool IsTextInputActive() { return SDL_IsTextInputActive() == SDL_TRUE; }

bool SetClipboardText(const std::string& text) { return !IsDisplayLost() && SDL_SetClipboardText(text.c_str()) == 0; }

// An empty result can mean a lost display, an empty clipboard or a failure; the three look alike
// to the caller.
std::string GetClipboardText()
{
  if (IsDisplayLost()) return {};
  char* t = SDL_GetClipboardText();
  std::string s = t ? t : "";
  // SDL allocates the text for the caller, so it is released after the copy; a null is accepted.
  SDL_free(t);
  return s;
}

// True only when SDL accepted the change. False covers a lost display, no focused window and an
// SDL error, and the caller cannot tell them apart.
bool ApplyRelativeMouseMode(bool on)
{
  if (IsDisplayLost()) return false;
  // The window serves only as a test that one of ours has focus; the mode itself is global to SDL.
  SDL_Window* w = SDL_GetKeyboardFocus();
  if (!w) w = SDL_GetMouseFocus();
  if (!w) return false;
  if (on) {
    // SDL2 has no display content scale: the scale is 1.
    SDL_SetHint("SDL_MOUSE_RELATIVE_SPEED_SCALE", "1.000000");
  }
  if (SDL_SetRelativeMouseMode(on ? SDL_TRUE : SDL_FALSE) != 0) {
    KE_LOG_WARN("Could not set relative mouse mode: {}", SDL_GetError());
    return false;
  }
  return true;
}

void WarpMouseInFocusedWindow(float x, float y)
{
  if (IsDisplayLost()) return;
  // Null selects the window with mouse focus. The casts drop fractions, so 10.9 lands on pixel 10.
  SDL_WarpMouseInWindow(nullptr, static_cast<int>(x), static_cast<int>(y));
}

} // namespace platform
} // namespace ke
