// The `Input` and `Gamepad` script classes and the frame's events table.
#include "Core/UI/InputLua.h"

#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/Math/Quaternion.h"
#include "Core/Math/Vector.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaCore.h"
#include "Core/Script/LuaDoc.h"
#include "Core/UI/Input.h"
#include "Core/UI/PlatformEvents.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace ke {

namespace {

using V2 = TVector2<float>;
using V2i = TVector2<int>;
using V3 = TVector3<float>;
using Q = TQuaternion<float>;

// Exposes keyboard, mouse, touch, VR and gamepad state to Lua and turns the frame's events into
// script tables. InstallInputScriptClasses puts LuaRegInput in the script core's Input slot, and
// that function forwards to Input::LuaReg, which binds the Input class for clients only but the
// documentation and the Gamepad class in both cases. The Inject bindings build events and hand
// them to InjectEvent instead of writing the state themselves. GetEventsLua lists mFrameEvents,
// then mVREvents; its Fill helpers write into the table on top of the Lua stack, so each push must
// be balanced.
LuaDocFunction Doc(std::string name, std::vector<std::string> params, std::vector<std::string> returns,
                   std::string description = {})
{
  return LuaDocFunction{std::move(name), std::move(params), std::move(returns), std::move(description), false};
}

// Null for any hand index other than 0 or 1. The bindings that call this test for null and return
// zeros, false or a default pose, so a script gets no error for a wrong hand.
const VRControllerState* Hand(const Input& in, uint64_t hand) { return hand < 2 ? &in.mVRControllers[hand] : nullptr; }

V3 PosOf(const VRPose& p) { return {p.position[0], p.position[1], p.position[2]}; }
Q RotOf(const VRPose& p) { return {p.rotation[0], p.rotation[1], p.rotation[2], p.rotation[3]}; }

std::tuple<V3, Q> Transform(const VRPoseBlock& b, int64_t space)
{
  // Only 1 selects the world pose; any other number, even one that names no space, gives the local
  // pose.
  const VRPose& p = space == 1 ? b.world : b.local;
  return {PosOf(p), RotOf(p)};
}

// Queues an injected key event built from a key name.
void InjectKeyEvent(Input& in, std::string_view key, bool down)
{
  // The name goes through the same KeyCodeFromName as the key queries, so injecting "Ctrl" and
  // asking for "Ctrl" both mean code 224. Scancode and key are both filled in, the second derived
  // from the first.
  Event e = MakeEvent(down ? ev::kKeyDown : ev::kKeyUp);
  const uint16_t code = Input::KeyCodeFromName(key);
  e.key.scancode = code;
  e.key.key = platform::GetKeyFromScancode(code);
  e.key.down = down;
  in.InjectEvent(e);
}

void InjectMotion(Input& in, float x, float y, float dx, float dy)
{
  // Position and delta are passed separately and not checked against each other. Callers must keep
  // x equal to the current mouse x plus dx, and likewise for y, as both callers below do.
  Event e = MakeEvent(ev::kMouseMotion);
  e.motion.x = x;
  e.motion.y = y;
  e.motion.xrel = dx;
  e.motion.yrel = dy;
  in.InjectEvent(e);
}

// The key name goes between these two pieces, so the head ends and the tail begins with the quote
// that encloses it.
constexpr const char* kGateNoticeHead = "Input:InjectKey('";
constexpr const char* kGateNoticeTail =
  "'): game input is GATED (edit control, SetAllowGameInput=false) - this key will NOT reach game scripts. Call "
  "Input:SetAllowGameInput(true) first and restore it to false after.";

void RegisterInputClass(lua_State* L)
{
  using I = Input;
  // The unary plus turns each captureless lambda into a plain function pointer. Key queries are
  // bound as overloads, one taking a name and one a numeric code; the name form converts first and
  // then runs the same query.
  auto ut = Lua::NewUsertype<Input>(L, "Input", KETYPE_Input);
  ut.Fn("SetAllowGameInput", +[](I& in, bool allow) { in.SetAllowGameInput(allow); })
    .Fn("GetAllowGameInput", +[](const I& in) { return in.GetAllowGameInput(); })
    .Fn("GetEvents", +[](lua_State* S, const I& in, std::optional<bool> includeEditor) {
      // Leaving the argument out counts as false, which limits the list to events that had game
      // focus.
      return in.GetEventsLua(S, includeEditor.value_or(false));
    })
    .Fn("KeyDown", lb::Overload(+[](const I& in, std::string_view k) { return in.KeyDown(I::KeyCodeFromName(k)); },
                                +[](const I& in, uint16_t c) { return in.KeyDown(c); }))
    .Fn("Key", lb::Overload(+[](const I& in, std::string_view k) { return in.Key(I::KeyCodeFromName(k)); },
                            +[](const I& in, uint16_t c) { return in.Key(c); }))
    .Fn("KeyUp", lb::Overload(+[](const I& in, std::string_view k) { return in.KeyUp(I::KeyCodeFromName(k)); },
                              +[](const I& in, uint16_t c) { return in.KeyUp(c); }))
    .Fn("KeyCombosDown", +[](lua_State* S, const I& in) {
      const std::vector<std::string> combos = in.KeyCombosDown();
      lb::Table t = lb::NewTable(S, static_cast<int>(combos.size()), 0);
      // Lua lists start at 1, so combos[0] lands at index 1. An empty result, as when the gate is
      // closed, gives an empty table and not nil.
      for (size_t i = 0; i < combos.size(); ++i) t.Set(static_cast<int64_t>(i + 1), combos[i]);
      return t;
    })
    .Fn("KeyComboDown",
        lb::Overload(+[](const I& in, std::string_view a) { return in.KeyComboDown(a); },
                     +[](const I& in, std::string_view a, std::string_view b) { return in.KeyComboDown(a, b); },
                     +[](const I& in, std::string_view a, std::string_view b, std::string_view c) {
                       return in.KeyComboDown(a, b, c);
                     }))
    .Fn("KeyCombo", lb::Overload(+[](const I& in, std::string_view a) { return in.KeyCombo(a); },
                                 +[](const I& in, std::string_view a, std::string_view b) { return in.KeyCombo(a, b); },
                                 +[](const I& in, std::string_view a, std::string_view b, std::string_view c) {
                                   return in.KeyCombo(a, b, c);
                                 }))
    .Fn("ShiftKey", +[](const I& in) { return in.ShiftKey(); })
    .Fn("CtrlKey", +[](const I& in) { return in.CtrlKey(); })
    .Fn("AltKey", +[](const I& in) { return in.AltKey(); })
    .Fn("MouseButtonDown", +[](const I& in, uint16_t b) { return in.MouseButtonDown(b); })
    .Fn("MouseButton", +[](const I& in, uint16_t b) { return in.MouseButton(b); })
    .Fn("MouseButtonUp", +[](const I& in, uint16_t b) { return in.MouseButtonUp(b); })
    .Fn("MouseWheel", +[](const I& in) { return in.MouseWheel(); })
    .Fn("MousePos", +[](const I& in) {
      // Makes the position relative to the viewport: a mouse x of 500 with the viewport origin at
      // 200 reads 300. Nothing is clamped, so a cursor left of or above the viewport gives
      // negative numbers.
      return V2{in.mMousePos.x - static_cast<float>(in.mViewportOrigin.x),
                in.mMousePos.y - static_cast<float>(in.mViewportOrigin.y)};
    })
    .Fn("MousePosLast", +[](const I& in) {
      // Subtracts the current origin from the previous position as well, so the difference between
      // MousePos and MousePosLast is pure mouse movement even if the viewport itself has moved.
      return V2{in.mMousePosPrev.x - static_cast<float>(in.mViewportOrigin.x),
                in.mMousePosPrev.y - static_cast<float>(in.mViewportOrigin.y)};
    })
    .Fn("MouseMove", +[](const I& in) { return in.MouseMove(); })
    .Fn("MousePosPerc", +[](const I& in) { return in.ToViewportPos(); })
    .Fn("MousePosPercLast", +[](const I& in) { return in.ToViewportPosPrev(); })
    .Fn("MouseMovePerc", +[](const I& in) {
      const V2 m = in.MouseMove();
      // A movement is a difference of two positions, so the origin cancels out and only the scale
      // applies.
      return V2{m.x * in.mViewportScale.x, m.y * in.mViewportScale.y};
    })
    .Fn("InjectKey", +[](lua_State* S, I& in, std::string_view key, bool down) {
      // Warns on presses only; a release with the gate closed stays silent.
      if (down && !in.GetAllowGameInput()) {
        // Looks print up as a global at call time, so a script environment that replaces it
        // receives the notice in its own output.
        lua_getglobal(S, "print");
        if (lua_isfunction(S, -1)) {
          const std::string notice = std::string(kGateNoticeHead) + std::string(key) + kGateNoticeTail;
          // Passes an explicit length, since the key text comes from the script and may hold zero
          // bytes.
          lua_pushlstring(S, notice.data(), notice.size());
          // Consumes the function and its one argument and leaves no result, so the stack is back
          // at the height it had before the lookup.
          lua_call(S, 1, 0);
        } else {
          // Whatever non-function value the lookup pushed, nil included, has to come off again to
          // keep the stack balanced.
          lua_pop(S, 1);
        }
      }
      // Runs whether or not the notice was printed: a closed gate does not stop the event from
      // being injected.
      InjectKeyEvent(in, key, down);
    })
    .Fn("InjectMouseButton", +[](I& in, int64_t button, bool down) {
      Event e = MakeEvent(down ? ev::kMouseButtonDown : ev::kMouseButtonUp);
      // The event stores the button in one byte, so only the low eight bits count: 257 becomes 1.
      e.button.button = static_cast<uint8_t>(button & 0xFF);
      e.button.down = down;
      // FillFrameEntry takes a button entry's position from the event and not from the mouse
      // state, so the event has to carry the current position.
      e.button.x = in.mMousePos.x;
      e.button.y = in.mMousePos.y;
      in.InjectEvent(e);
    })
    .Fn("InjectMouseMove", +[](I& in, float dxPerc, float dyPerc) {
      // The arguments are fractions of the viewport, not pixels: 0.5 on a viewport 800 wide moves
      // the mouse by 400.
      const float dx = dxPerc * static_cast<float>(in.mViewportSize.x);
      const float dy = dyPerc * static_cast<float>(in.mViewportSize.y);
      InjectMotion(in, in.mMousePos.x + dx, in.mMousePos.y + dy, dx, dy);
    })
    .Fn("InjectMousePos", +[](I& in, float xPerc, float yPerc) {
      // Maps a viewport fraction to a window position. With origin 200 and width 800, 0.25 gives
      // 200 + 200 = 400; if the mouse is at 350, the event's delta is 50.
      const float x = static_cast<float>(in.mViewportOrigin.x) + xPerc * static_cast<float>(in.mViewportSize.x);
      const float y = static_cast<float>(in.mViewportOrigin.y) + yPerc * static_cast<float>(in.mViewportSize.y);
      InjectMotion(in, x, y, x - in.mMousePos.x, y - in.mMousePos.y);
    })
    .Fn("InjectMouseWheel", +[](I& in, int64_t amount) {
      // One event per step: the amount is a count, so it is bounded like the queue.
      constexpr int64_t kMax = static_cast<int64_t>(Input::kMaxInjectedEvents);
      // Tested before the negation and the loop: the smallest int64 value has no positive
      // counterpart, and a rejected amount must not leave part of its events queued.
      if (amount < -kMax || amount > kMax)
        throw std::runtime_error(fmt::format("Input:InjectMouseWheel: amount {} is outside -{}..{}", amount, kMax, kMax));
      const int64_t n = amount < 0 ? -amount : amount;
      for (int64_t i = 0; i < n; ++i) {
        Event e = MakeEvent(ev::kMouseWheel);
        // The sign sits in each event and the size in their number: -3 injects three events of -1,
        // and 0 injects none. The float and integer fields have to agree.
        e.wheel.y = amount > 0 ? 1.0f : -1.0f;
        e.wheel.integer_y = amount > 0 ? 1 : -1;
        in.InjectEvent(e);
      }
    })
    .Fn("ClearInjected", +[](I& in) { in.ClearInjected(); })
    .Fn("GetRelativeMouseMode", +[](const I& in) { return in.GetRelativeMouseMode(); })
    .Fn("SetRelativeMouseMode", +[](I& in, bool on) { in.SetRelativeMouseMode(on); })
    .Fn("GetEmulateMouseWithTouch", +[](const I&) { return Input::GetEmulateMouseWithTouch(); })
    .Fn("SetEmulateMouseWithTouch", +[](I&, bool e) { Input::SetEmulateMouseWithTouch(e); })
    .Fn("GetEmulateTouchWithMouse", +[](const I&) { return Input::GetEmulateTouchWithMouse(); })
    .Fn("SetEmulateTouchWithMouse", +[](I&, bool e) { Input::SetEmulateTouchWithMouse(e); })
    .Fn("GesturePinch", +[](const I& in) { return in.mGesturePinch; })
    .Fn("GestureRotate", +[](const I& in) { return in.mGestureRotate; })
    .Fn("GestureMove", +[](const I& in) {
      // Multiplying by the window size turns the stored window fraction into pixels, and the
      // viewport scale then converts those. No origin is subtracted because this is a movement.
      return V2{in.mGestureMove.x * static_cast<float>(in.mWindowSize.x) * in.mViewportScale.x,
                in.mGestureMove.y * static_cast<float>(in.mWindowSize.y) * in.mViewportScale.y};
    })
    .Fn("NumFingers", +[](const I& in) { return static_cast<int64_t>(in.mFingerCount); })
    .Fn("FingerDown", +[](const I& in, int64_t id) { return in.mFingersDownThisFrame.count(id) != 0; })
    .Fn("Fingers", +[](lua_State* S, const I& in) {
      lb::Table t = lb::NewTable(S, static_cast<int>(in.mFingersDown.size()), 0);
      int64_t i = 1;
      // The finger ids are the values and the keys merely count from 1, so an id read from this
      // list can be passed to FingerPos or FingerUp, but its index cannot.
      for (int64_t id : in.mFingersDown) t.Set(i++, id);
      return t;
    })
    .Fn("FingerUp", +[](const I& in, int64_t id) { return in.mFingersUpThisFrame.count(id) != 0; })
    .Fn("FingerPos", +[](const I& in, int64_t id) {
      // Looks among held fingers first, then among those lifted this frame, so a script that sees
      // FingerUp return true can still ask where the finger was.
      const Input::Finger* f = nullptr;
      if (auto it = in.mFingersHeld.find(id); it != in.mFingersHeld.end())
        f = &it->second;
      else if (auto up = in.mFingersUpThisFrame.find(id); up != in.mFingersUpThisFrame.end())
        f = &up->second;
      // An unknown id gives the same answer as a finger exactly at the viewport's origin; the
      // position alone does not show whether the finger exists.
      if (!f) return V2{0, 0};
      // Goes from window fraction to pixels, then to viewport units. With x 0.5, a window 1000
      // wide, origin 200 and scale 0.00125, the result is (500 - 200) * 0.00125 = 0.375.
      return V2{(f->x * static_cast<float>(in.mWindowSize.x) - static_cast<float>(in.mViewportOrigin.x)) *
                  in.mViewportScale.x,
                (f->y * static_cast<float>(in.mWindowSize.y) - static_cast<float>(in.mViewportOrigin.y)) *
                  in.mViewportScale.y};
    })
    .Fn("VRButtonDown", +[](const I& in, uint64_t hand, uint32_t b) { return in.VRButtonDown(hand, b); })
    .Fn("VRButton", +[](const I& in, uint64_t hand, uint32_t b) { return in.VRButton(hand, b); })
    .Fn("VRButtonUp", +[](const I& in, uint64_t hand, uint32_t b) { return in.VRButtonUp(hand, b); })
    .Fn("VRHandTrigger", +[](const I& in, uint64_t hand) {
      const auto* h = Hand(in, hand);
      // An invalid hand reads like a trigger at rest; VRIsControllerValid is the way to tell the
      // two apart.
      return h ? h->handTrigger : 0.0f;
    })
    .Fn("VRIndexTrigger", +[](const I& in, uint64_t hand) {
      const auto* h = Hand(in, hand);
      return h ? h->indexTrigger : 0.0f;
    })
    .Fn("VRThumbStick", +[](const I& in, uint64_t hand) {
      const auto* h = Hand(in, hand);
      return h ? V2{h->thumbstick[0], h->thumbstick[1]} : V2{0, 0};
    })
    .Fn("VRTrackpad", +[](const I& in, uint64_t hand) {
      const auto* h = Hand(in, hand);
      return h ? V2{h->trackpad[0], h->trackpad[1]} : V2{0, 0};
    })
    .Fn("VRIsControllerValid", +[](const I& in, uint64_t hand) {
      const auto* h = Hand(in, hand);
      return h && h->valid;
    })
    .Fn("VRControllerPos", +[](const I& in, uint64_t hand) {
      const auto* h = Hand(in, hand);
      if (!h) return V3{0, 0, 0};
      const auto& m = h->controllerPose.world.matrix; // row-major, translation in row 4
      return V3{m[12], m[13], m[14]};
    })
    .Fn("VRControllerDir", +[](const I& in, uint64_t hand) {
      const auto* h = Hand(in, hand);
      if (!h) return V3{0, 0, 0};
      const auto& m = h->controllerPose.world.matrix;
      // Takes the matrix's second row and returns it reversed at unit length: a row of 0, 2, 0 has
      // length 2 and gives 0, -1, 0. Normalizing removes any scale in the matrix. A row of length
      // zero skips the division and comes back as zeros.
      V3 d{m[4], m[5], m[6]};
      const float len = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
      if (len > 0) d = V3{-d.x / len, -d.y / len, -d.z / len};
      return d;
    })
    .Fn("VRControllerTransform", +[](const I& in, uint64_t hand, int64_t space) {
      const auto* h = Hand(in, hand);
      // The tuple reaches the script as a position and a rotation. Both branches must have the
      // same type, hence the spelled-out tuple for an invalid hand.
      return h ? Transform(h->controllerPose, space) : std::tuple<V3, Q>{V3{0, 0, 0}, Q{}};
    })
    .Fn("VRPointerTransform", +[](const I& in, uint64_t hand, int64_t space) {
      const auto* h = Hand(in, hand);
      return h ? Transform(h->pointerPose, space) : std::tuple<V3, Q>{V3{0, 0, 0}, Q{}};
    })
    .Fn("Gamepads", +[](lua_State* S, const I& in) {
      // The size is a hint for the hash part, because the keys are the ids from mGamepads and need
      // not run from 1. Scripts should walk the table with pairs and not count on its length.
      lb::Table t = lb::NewTable(S, 0, static_cast<int>(in.mGamepads.size()));
      for (const auto& [id, pad] : in.mGamepads) t.Set(id, pad);
      return t;
    })
    .Fn("GetActiveGamepad", +[](const I& in) { return in.FindGamepad(in.mActiveGamepad); });
}

void RegisterInputDoc(lua_State* L)
{
  // These entries are written by hand and are not derived from the bindings in RegisterInputClass.
  // Whoever adds, renames or changes a binding has to change its entry here too. This also runs
  // when isClient is false, where the Input class itself is not bound.
  LuaDocClass doc("Input", true, true, false);
  doc.AddFunctions({
    Doc("SetAllowGameInput", {"allow: bool"}, {},
        "Gates whether input reaches game scripts. The editor sets false in edit control, hiding ALL input (injected "
        "included) from Input:Key/events.keyDown. Restore with SetAllowGameInput(not editor:inEditMode()) - never a "
        "hard-coded false, which would gate the human's own keys until the next F8."),
    Doc("GetAllowGameInput", {}, {"bool"},
        "True when input is currently allowed to reach game scripts. Per-client; see SetAllowGameInput."),
    Doc("GetEvents", {"includeEditor: bool?"}, {"table[]"}),
    Doc("KeyDown", {"key: keyCode"}, {"bool"}),
    Doc("Key", {"key: keyCode"}, {"bool"}),
    Doc("KeyUp", {"key: keyCode"}, {"bool"}),
    Doc("KeyCombosDown", {}, {"keyCode[]"}),
    Doc("KeyComboDown", {"key1: keyCode", "key2: keyCode?", "key3: keyCode?"}, {"bool"}),
    Doc("KeyCombo", {"key1: keyCode", "key2: keyCode?", "key3: keyCode?"}, {"bool"}),
    Doc("ShiftKey", {}, {"bool"}),
    Doc("CtrlKey", {}, {"bool"}),
    Doc("AltKey", {}, {"bool"}),
    Doc("MouseButtonDown", {"button: int"}, {"bool"}),
    Doc("MouseButton", {"button: int"}, {"bool"}),
    Doc("MouseButtonUp", {"button: int"}, {"bool"}),
    Doc("MouseWheel", {}, {"int"}),
    Doc("MousePos", {}, {"Vec2"}),
    Doc("MousePosLast", {}, {"Vec2"}),
    Doc("MouseMove", {}, {"Vec2"}),
    Doc("MousePosPerc", {}, {"Vec2"}),
    Doc("MousePosPercLast", {}, {"Vec2"}),
    Doc("MouseMovePerc", {}, {"Vec2"}),
    Doc("InjectKey", {"key: string", "down: bool"}, {}),
    Doc("InjectMouseButton", {"button: int", "down: bool"}, {}),
    Doc("InjectMouseMove", {"dxPerc: float", "dyPerc: float"}, {}),
    Doc("InjectMousePos", {"xPerc: float", "yPerc: float"}, {}),
    Doc("InjectMouseWheel", {"amount: int"}, {}),
    Doc("ClearInjected", {}, {}),
    Doc("GetRelativeMouseMode", {}, {"bool"}),
    Doc("SetRelativeMouseMode", {"relative: bool"}, {}),
    Doc("GetEmulateMouseWithTouch", {}, {"bool"}),
    Doc("SetEmulateMouseWithTouch", {"emulate: bool"}, {}),
    Doc("GetEmulateTouchWithMouse", {}, {"bool"}),
    Doc("SetEmulateTouchWithMouse", {"emulate: bool"}, {}),
    Doc("GesturePinch", {}, {"float"}),
    Doc("GestureRotate", {}, {"float"}),
    Doc("GestureMove", {}, {"Vec2"}),
    Doc("NumFingers", {}, {"int"}),
    Doc("FingerDown", {"fingerIndex: int"}, {"bool"}),
    Doc("Fingers", {}, {"int[]"}),
    Doc("FingerUp", {"fingerIndex: int"}, {"bool"}),
    Doc("FingerPos", {"fingerIndex: int"}, {"Vec2"}),
    Doc("VRButtonDown", {"hand: int", "button: VRControllerButton"}, {"bool"}),
    Doc("VRButton", {"hand: int", "button: VRControllerButton"}, {"bool"}),
    Doc("VRButtonUp", {"hand: int", "button: VRControllerButton"}, {"bool"}),
    Doc("VRHandTrigger", {"hand: int"}, {"float"}),
    Doc("VRIndexTrigger", {"hand: int"}, {"float"}),
    Doc("VRThumbStick", {"hand: int"}, {"Vec2"}),
    Doc("VRTrackpad", {"hand: int"}, {"Vec2"}),
    Doc("VRIsControllerValid", {"hand: int"}, {"bool"}),
    Doc("VRControllerPos", {"hand: int"}, {"Vec3"}),
    Doc("VRControllerDir", {"hand: int"}, {"Vec3"}),
    Doc("VRControllerTransform", {"hand: int", "space: Space"}, {"posLocal : Vec3", "rotLocal : Quat"}),
    Doc("VRPointerTransform", {"hand: int", "space: Space"}, {"posLocal : Vec3", "rotLocal : Quat"}),
    Doc("Gamepads", {}, {"Gamepad[]"}),
    Doc("GetActiveGamepad", {}, {"Gamepad"}),
  });
  doc.Register(L);
}

void RegisterGamepadClass(lua_State* L)
{
  using G = Gamepad;
  // Two families share this class: the plain functions use raw joystick numbers, which depend on
  // the driver, while the Mapped ones use the GamepadButton and GamepadAxis values. A number from
  // one family is not valid for the other.
  auto ut = Lua::NewUsertype<Gamepad>(L, "Gamepad", KETYPE_Gamepad);
  ut.Fn("ButtonDown", +[](const G& g, uint16_t b) { return g.ButtonDown(b); })
    .Fn("Button", +[](const G& g, uint16_t b) { return g.Button(b); })
    .Fn("ButtonUp", +[](const G& g, uint16_t b) { return g.ButtonUp(b); })
    .Fn("Axis", +[](const G& g, uint16_t a) { return g.Axis(a); })
    .Fn("Hat", +[](const G& g, uint16_t h) { return g.Hat(h); })
    .Fn("Rumble", +[](const G& g, uint16_t lo, uint16_t hi, uint32_t ms) { return g.Rumble(lo, hi, ms); })
    .Fn("RumbleTriggers", +[](const G& g, uint16_t l, uint16_t r, uint32_t ms) { return g.RumbleTriggers(l, r, ms); })
    .Fn("IsMapped", +[](const G& g) { return g.IsMapped(); })
    .Fn("MappedButtonDown", +[](const G& g, int32_t b) { return g.MappedButtonDown(b); })
    .Fn("MappedButton", +[](const G& g, int32_t b) { return g.MappedButton(b); })
    .Fn("MappedButtonUp", +[](const G& g, int32_t b) { return g.MappedButtonUp(b); })
    .Fn("MappedAxis", +[](const G& g, int32_t a) { return g.MappedAxis(a); })
    .Fn("MappedStick", +[](const G& g, int64_t stick, std::optional<float> deadzone) {
      // A missing deadzone becomes a null pointer, so it stays distinct from an explicit 0; the
      // documentation below gives 0.15 as the default. The pointer refers to this call's argument
      // and must not be kept.
      return g.MappedStick(stick, deadzone ? &*deadzone : nullptr);
    })
    .Fn("ButtonLabel", +[](const G& g, int64_t b) { return g.ButtonLabel(b); })
    .Fn("Id", +[](const G& g) { return g.mId; })
    .Fn("Name", +[](const G& g) { return g.Name(); })
    .Fn("Type", +[](const G& g) { return g.Type(); })
    .Fn("Guid", +[](const G& g) { return g.Guid(); })
    .Fn("VendorId", +[](const G& g) { return g.VendorId(); })
    .Fn("ProductId", +[](const G& g) { return g.ProductId(); });

  // Kept in step with the bindings above by hand, as in RegisterInputDoc.
  LuaDocClass doc("Gamepad", true, true, false);
  doc.AddFunctions({
    Doc("ButtonDown", {"button: int"}, {"bool"},
        "RAW joystick button pressed this frame. Numbering depends on the platform driver; prefer "
        "MappedButtonDown(GamepadButton.South)."),
    Doc("Button", {"button: int"}, {"bool"},
        "RAW joystick button held. Numbering depends on the platform driver; prefer MappedButton."),
    Doc("ButtonUp", {"button: int"}, {"bool"}, "RAW joystick button released this frame; prefer MappedButtonUp."),
    Doc("Axis", {"axis: int"}, {"float"},
        "RAW joystick axis, -1..1 with a 0.2 per-axis deadzone (triggers rest at -1). Prefer MappedAxis / "
        "MappedStick."),
    Doc("Hat", {"hat: int"}, {"int"},
        "RAW joystick hat as an SDL bitmask: 1 up, 2 right, 4 down, 8 left, 0 centred. On mapped pads the d-pad is "
        "also GamepadButton.DpadUp/Down/Left/Right."),
    Doc("Rumble", {"lowFrequencyRumble: int", "highFrequencyRumble: int", "duration: int"}, {"int"}),
    Doc("RumbleTriggers", {"leftRumble: int", "rightRumble: int", "duration: int"}, {"int"}),
    Doc("IsMapped", {}, {"bool"},
        "True when SDL recognises this device as a gamepad, so the Mapped* functions report the standard layout. "
        "Almost every pad is (Xbox, PlayStation, Switch, Steam Controller, Steam Deck, browser 'standard' pads)."),
    Doc("MappedButtonDown", {"button: GamepadButton"}, {"bool"},
        "Standard-layout button pressed this frame; same on every platform."),
    Doc("MappedButton", {"button: GamepadButton"}, {"bool"}, "Standard-layout button held."),
    Doc("MappedButtonUp", {"button: GamepadButton"}, {"bool"}, "Standard-layout button released this frame."),
    Doc("MappedAxis", {"axis: GamepadAxis"}, {"float"},
        "Standard-layout axis, no deadzone: sticks -1..1 (up is negative), triggers 0..1 (0 at rest)."),
    Doc("MappedStick", {"stick: int", "deadzone: float?"}, {"Vec2"},
        "Stick 0 (left) or 1 (right) as a Vec2 with a RADIAL deadzone (default 0.15), rescaled so full deflection "
        "reads length 1. y is negative when pushed up."),
    Doc("ButtonLabel", {"button: GamepadButton"}, {"string"},
        "What is printed on that button of this pad: A/B/X/Y or Cross/Circle/Square/Triangle; empty when unknown. "
        "Use it to draw the right glyph."),
    Doc("Id", {}, {"int"}, "Device instance id; the `id` field of this pad's Input:GetEvents() entries."),
    Doc("Name", {}, {"string"}, "Human-readable device name, e.g. 'Steam Controller' or 'Xbox Series X Controller'."),
    Doc("Type", {}, {"string"},
        "SDL gamepad type: xbox360, xboxone, ps3, ps4, ps5, switchpro, joyconleft, joyconright, joyconpair, "
        "gamecube, standard; empty if not mapped. Steam Controllers report standard - check VendorId() == 0x28DE "
        "(Valve)."),
    Doc("Guid", {}, {"string"}, "SDL joystick GUID as a hex string."),
    Doc("VendorId", {}, {"int"},
        "USB vendor id (0 if unknown). 0x28DE = Valve (Steam Controller, Steam Deck, Steam Input virtual pads)."),
    Doc("ProductId", {}, {"int"}, "USB product id (0 if unknown)."),
  });
  doc.Register(L);
}

// --- The events table ---------------------------------------------------------------

void SetNum(lua_State* L, const char* k, double v)
{
  // The setter helpers share one contract: the target table is on top on entry and again on
  // return. Pushing the value moves the table to index -2, and lua_setfield pops the value.
  lua_pushnumber(L, v);
  lua_setfield(L, -2, k);
}
void SetInt(lua_State* L, const char* k, int64_t v)
{
  lua_pushinteger(L, static_cast<lua_Integer>(v));
  lua_setfield(L, -2, k);
}
void SetStr(lua_State* L, const char* k, const std::string& v)
{
  // The length is passed along, so a text with embedded zero bytes is stored whole.
  lua_pushlstring(L, v.data(), v.size());
  lua_setfield(L, -2, k);
}
template <typename T>
void SetVal(lua_State* L, const char* k, const T& v)
{
  // Has to push exactly one value; with more or fewer, index -2 below would no longer be the
  // table.
  lb::Push(L, v);
  lua_setfield(L, -2, k);
}
void SetPose(lua_State* L, const VRPoseBlock& b)
{
  // The unsuffixed fields hold the world pose, and those ending in Local hold the local one.
  SetVal(L, "position", PosOf(b.world));
  SetVal(L, "rotation", RotOf(b.world));
  SetVal(L, "positionLocal", PosOf(b.local));
  SetVal(L, "rotationLocal", RotOf(b.local));
}

// The int16 range is lopsided, so each sign has its own divisor: -32768 gives exactly -1 and 32767
// exactly 1. One shared divisor would miss 1 or overshoot -1. No deadzone is applied here.
float RawAxis(int16_t v) { return v < 0 ? static_cast<float>(v) / 32768.0f : static_cast<float>(v) / 32767.0f; }

// Fills the table on top of the stack; false when the event gives no entry.
bool FillFrameEntry(lua_State* L, const Input& in, const Event& e)
{
  const float vx = static_cast<float>(in.mViewportOrigin.x), vy = static_cast<float>(in.mViewportOrigin.y);
  const float vw = static_cast<float>(in.mViewportSize.x), vh = static_cast<float>(in.mViewportSize.y);
  const float W = static_cast<float>(in.mWindowSize.x), H = static_cast<float>(in.mWindowSize.y);
  auto mouse = [&](float x, float y) {
    // pos is in whole pixels, percPos a fraction of the viewport. The fraction is cut off before
    // the origin is subtracted: x 120.7 with origin 20 gives pos 100, while percPos on a width of
    // 1000 keeps it, 0.1007.
    SetVal(L, "pos", V2i{static_cast<int>(x) - in.mViewportOrigin.x, static_cast<int>(y) - in.mViewportOrigin.y});
    SetVal(L, "percPos", V2{(x - vx) / vw, (y - vy) / vh});
  };
  auto finger = [&](const char* name) {
    SetStr(L, "event", name);
    SetInt(L, "finger", static_cast<int64_t>(e.tfinger.fingerID));
    // For fingers, pos is a viewport fraction, unlike the pixel pos of mouse entries. The event
    // holds window fractions: 0.5 of a window 1000 wide is 500, and with origin 200 and viewport
    // width 800 that gives 0.375. The delta below leaves out the origin.
    SetVal(L, "pos", V2{(e.tfinger.x * W - vx) / vw, (e.tfinger.y * H - vy) / vh});
    SetVal(L, "delta", V2{e.tfinger.dx * W / vw, e.tfinger.dy * H / vh});
    SetNum(L, "pressure", e.tfinger.pressure);
  };
  switch (e.type) {
  case ev::kKeyDown:
  case ev::kKeyUp:
    SetStr(L, "event", e.type == ev::kKeyDown ? "KeyDown" : "KeyUp");
    // Scripts get the key's name here and not its code, the form that the string overloads of Key
    // and KeyDown take.
    SetStr(L, "key", Input::KeyName(static_cast<uint16_t>(e.key.scancode)));
    return true;
  case ev::kMouseMotion:
    SetStr(L, "event", "MouseMove");
    mouse(e.motion.x, e.motion.y);
    return true;
  case ev::kMouseButtonDown:
  case ev::kMouseButtonUp:
    SetStr(L, "event", e.type == ev::kMouseButtonDown ? "MouseButtonDown" : "MouseButtonUp");
    mouse(e.button.x, e.button.y);
    SetInt(L, "button", e.button.button);
    return true;
  case ev::kMouseWheel: {
    // A wheel event without vertical movement, such as sideways scrolling, gives no entry.
    if (e.wheel.y == 0.0f) return false;
    SetStr(L, "event", "MouseWheel");
    mouse(e.wheel.mouse_x, e.wheel.mouse_y);
    // A flipped device reports the opposite sign, so it is turned back: a flipped 2 is listed as
    // -2. Scripts then see one convention whatever the system's scroll setting.
    SetNum(L, "wheel", e.wheel.direction == ev::kWheelFlipped ? -e.wheel.y : e.wheel.y);
    return true;
  }
  case ev::kJoystickAxisMotion:
    // Raw joystick events get names starting with Gamepad and the standard-layout ones further
    // down names starting with GamepadMapped, because their axis and button numbers follow
    // different schemes.
    SetStr(L, "event", "GamepadAxis");
    SetInt(L, "id", e.jaxis.which);
    SetInt(L, "axis", e.jaxis.axis);
    SetNum(L, "value", RawAxis(e.jaxis.value));
    return true;
  case ev::kJoystickHatMotion:
    SetStr(L, "event", "GamepadHat");
    SetInt(L, "id", e.jhat.which);
    SetInt(L, "hat", e.jhat.hat);
    SetInt(L, "value", e.jhat.value);
    return true;
  case ev::kJoystickButtonDown:
  case ev::kJoystickButtonUp:
    SetStr(L, "event", e.type == ev::kJoystickButtonDown ? "GamepadButtonDown" : "GamepadButtonUp");
    SetInt(L, "id", e.jbutton.which);
    SetInt(L, "button", e.jbutton.button);
    return true;
  case ev::kJoystickAdded:
  case ev::kJoystickRemoved:
    SetStr(L, "event", e.type == ev::kJoystickAdded ? "GamepadAdded" : "GamepadRemoved");
    SetInt(L, "id", e.jdevice.which);
    return true;
  case ev::kGamepadAxisMotion:
    SetStr(L, "event", "GamepadMappedAxis");
    SetInt(L, "id", e.gaxis.which);
    SetInt(L, "axis", e.gaxis.axis);
    // The conversion needs the axis as well as the value, since sticks are documented as -1..1 but
    // triggers as 0..1.
    SetNum(L, "value", Gamepad::MappedAxisValue(e.gaxis.axis, e.gaxis.value));
    return true;
  case ev::kGamepadButtonDown:
  case ev::kGamepadButtonUp:
    SetStr(L, "event", e.type == ev::kGamepadButtonDown ? "GamepadMappedButtonDown" : "GamepadMappedButtonUp");
    SetInt(L, "id", e.gbutton.which);
    SetInt(L, "button", e.gbutton.button);
    return true;
  case ev::kFingerDown: finger("TouchFingerDown"); return true;
  case ev::kFingerUp: finger("TouchFingerUp"); return true;
  case ev::kFingerMotion: finger("TouchFingerMove"); return true;
  // Event types not listed above give no entry, and the caller throws the still empty table away.
  default: return false;
  }
}

// Fills the table on top of the stack; the kind of record that has no entry text
// (0 controller, 1 headset, 2 eye gaze) and its type when it has none, else -1.
std::pair<int, uint32_t> FillVREntry(lua_State* L, const VREvent& r)
{
  // Indexed by the event's type, so the order is fixed by the type numbers: type 4 is
  // "VRControllerPose". A new name goes at the end and needs the limit of 9 below raised.
  static const char* const kController[] = {"VRControllerAdded", "VRControllerRemoved", "VRControllerButtonDown",
                                            "VRControllerButtonUp", "VRControllerPose", "VRPointerPose",
                                            "VRControllerAxis", "VRControllerTrackpad", "VRControllerTrigger",
                                            "VRControllerGrip"};
  if (r.kind == VREvent::Controller) {
    const VRControllerEvent& c = r.controller;
    // Set before the type check, so even an entry of an unhandled type tells the script which side
    // it came from.
    SetInt(L, "side", c.side);
    // Guards the array lookup below, and gives the caller the kind and type it needs for its log
    // message.
    if (c.type > 9) return {0, c.type};
    SetStr(L, "event", kController[c.type]);
    // The type decides which fields of the record are read: a button for 2 and 3, a pose for 4 and
    // 5, a vector for 6 and 7, a single value for 8 and 9. Types 0 and 1 add nothing beyond side
    // and event.
    switch (c.type) {
    case 2:
    case 3: SetInt(L, "button", c.button); break;
    case 4:
    case 5: SetPose(L, c.pose); break;
    case 6: SetVal(L, "axis", V2{c.vector[0], c.vector[1]}); break;
    case 7: SetVal(L, "trackpad", V2{c.vector[0], c.vector[1]}); break;
    case 8:
    case 9: SetNum(L, "amount", c.value); break;
    default: break;
    }
    return {-1, 0};
  }
  if (r.kind == VREvent::Headset || r.kind == VREvent::EyeGaze) {
    // Eye gaze records keep their data in r.headset as well, so both kinds share this code and
    // differ only in the names and in the kind returned for an unhandled type.
    const bool head = r.kind == VREvent::Headset;
    static const char* const kHead[] = {"VRHeadsetAdded", "VRHeadsetRemoved", "VRHeadsetPose"};
    static const char* const kEye[] = {"VREyeGazeAdded", "VREyeGazeRemoved", "VREyeGazePose"};
    // Returns before any field is set, so the script sees an empty table for such an event.
    if (r.headset.type > 2) return {head ? 1 : 2, r.headset.type};
    SetStr(L, "event", (head ? kHead : kEye)[r.headset.type]);
    // Only the pose type has further data; added and removed consist of the name alone.
    if (r.headset.type == 2) SetPose(L, r.headset.pose);
  }
  return {-1, 0};
}

void LuaRegInput(lua_State* L, bool isClient) { Input::LuaReg(L, isClient); }

} // namespace

void Input::LuaReg(lua_State* L, bool isClient)
{
  // Without a client, scripts have no Input binding from here, though its documentation and the
  // Gamepad class are still registered.
  if (isClient) RegisterInputClass(L);
  RegisterInputDoc(L);
  RegisterGamepadClass(L);
}

lb::Table Input::GetEventsLua(lua_State* L, bool includeEditor) const
{
  // Reserves room for the result table, one entry table and the values pushed while filling it.
  // This raises a Lua error on failure, so it comes before anything is pushed.
  luaL_checkstack(L, 8, "not enough space left on Lua stack to push valuees");
  // The count is only a size hint, and an upper bound at that: the filters below may skip events.
  lua_createtable(L, static_cast<int>(mFrameEvents.size() + mVREvents.size()), 0);
  // An absolute index keeps pointing at the result while entry tables and values come and go above
  // it.
  const int result = lua_gettop(L);
  lua_Integer n = 0;
  for (const auto& ie : mFrameEvents) {
    const Event& e = ie->event;
    // Holding a key down therefore lists a single KeyDown, even when editor events are included.
    if (e.type == ev::kKeyDown && e.key.repeat) continue;
    // With includeEditor set, unfocused events are listed as well, and the gameFocused field lets
    // the script tell them apart.
    if (!includeEditor && !ie->gameFocused) continue;
    // Six is the field count of the largest entry: a finger's event, finger, pos, delta and
    // pressure, plus gameFocused.
    lua_createtable(L, 0, 6);
    if (!FillFrameEntry(L, *this, e)) {
      // Drops the unused table without advancing n, so the list gets no holes and its length stays
      // reliable.
      lua_pop(L, 1);
      continue;
    }
    lua_pushboolean(L, ie->gameFocused != 0);
    lua_setfield(L, -2, "gameFocused");
    // Stores the entry and pops it, leaving the result table on top for the next round.
    lua_rawseti(L, result, ++n);
  }
  // The frame's input events come first, then the VR events.
  for (const VREvent& r : mVREvents) {
    lua_createtable(L, 0, 6);
    // lua_rawseti pops what it stores, so a second reference is pushed first. The entry is already
    // in the list when FillVREntry runs, and the fields show up there because both references mean
    // the same table. VR entries thus pass no focus filter and carry no gameFocused field.
    lua_pushvalue(L, -1);
    lua_rawseti(L, result, ++n);
    const auto [unhandled, type] = FillVREntry(L, r);
    // Removes the reference kept for filling; the result still holds the entry, so an event logged
    // below as unhandled stays in the list.
    lua_pop(L, 1);
    if (unhandled == 0) KE_LOG_ERROR("vr controller event={} not handled", type);
    if (unhandled == 1) KE_LOG_ERROR("vr headset event={} not handled", type);
    if (unhandled == 2) KE_LOG_ERROR("vr eye gaze event={} not handled", type);
  }
  // The handle is made while the table is still at its index; only then does lua_settop cut the
  // stack back to its height on entry.
  lb::Table t(L, result);
  lua_settop(L, result - 1);
  return t;
}

void InstallInputScriptClasses() { SetLuaCoreRegistrar(LuaCoreSlot::Input, &LuaRegInput); }

} // namespace ke
