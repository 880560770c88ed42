// Key names, key combinations and the key tests of ke::Input.
#include "Core/Log/KELog.h"
#include "Core/UI/Input.h"
#include "Core/UI/PlatformEvents.h"

#include <charconv>

namespace ke {

namespace {

// Translates key codes to names and back, records the text of each shortcut pressed, and answers
// whether keys are held, pressed or released. Codes below kMouseCodeBase are platform scancodes,
// and those from there on are mouse buttons. TrackUIKey maintains mUIKeysHeld and passes the first
// press of a key to RecordKeyCombo, which appends to mKeyCombos. The key tests read separate sets,
// and they answer false or empty while GateClosed() is true.
constexpr uint16_t kLCtrl = 224, kLShift = 225, kLAlt = 226, kRCtrl = 228, kRShift = 229, kRAlt = 230;

bool IsModifier(uint16_t c) { return c == kLCtrl || c == kLShift || c == kLAlt || c == kRCtrl || c == kRShift || c == kRAlt; }

// "MouseButton%d" with n >= 0.
bool ParseMouseButton(std::string_view name, int& n)
{
  constexpr std::string_view kPrefix = "MouseButton";
  if (name.substr(0, kPrefix.size()) != kPrefix) return false;
  const char* b = name.data() + kPrefix.size();
  const char* e = name.data() + name.size();
  // from_chars accepts a minus sign, so "MouseButton-0" would otherwise pass as button 0. A bare
  // "MouseButton" fails here too.
  if (b == e || *b == '-') return false;
  // Like a scanf %d: leading digits count, the rest is ignored.
  long long v = 0;
  auto [p, err] = std::from_chars(b, e, v);
  if (err != std::errc() || p == b) return false;
  n = static_cast<int>(v);
  return n >= 0;
}

} // namespace

std::string Input::KeyName(uint16_t code)
{
  if (code < kMouseCodeBase) return platform::GetScancodeName(code);
  return "MouseButton" + std::to_string(code - kMouseCodeBase);
}

uint16_t Input::KeyCodeFromName(std::string_view name)
{
  // Substring tests that run before any scancode lookup: "Right Ctrl" gives 224, the left key's
  // code. Alt wins if several modifiers are named.
  if (name.find("Alt") != std::string_view::npos) return kLAlt;
  if (name.find("Ctrl") != std::string_view::npos) return kLCtrl;
  if (name.find("Shift") != std::string_view::npos) return kLShift;
  int n = 0;
  if (ParseMouseButton(name, n)) return static_cast<uint16_t>(kMouseCodeBase + n);
  // The platform call needs a terminated string, which a string_view does not guarantee.
  const std::string s(name);
  return static_cast<uint16_t>(platform::GetScancodeFromName(s.c_str()));
}

void Input::RecordKeyCombo(uint16_t code, const std::set<uint16_t>& held)
{
  // A modifier pressed on its own records nothing; it only shows up as a prefix of a later key.
  if (IsModifier(code)) return;
  bool alt = false, ctrl = false, shift = false;
  for (uint16_t h : held) {
    if (!IsModifier(h)) return; // only modifiers may accompany the key
    alt |= h == kLAlt || h == kRAlt;
    ctrl |= h == kLCtrl || h == kRCtrl;
    shift |= h == kLShift || h == kRShift;
  }
  std::string text;
  // The prefix order is fixed, whatever order the keys went down in: Shift, then Ctrl, then a key
  // gives "Ctrl + Shift + " and the key's name.
  if (alt) text += "Alt + ";
  if (ctrl) text += "Ctrl + ";
  if (shift) text += "Shift + ";
  text += KeyName(code);
  // Must precede the push_back, which moves the text away.
  KELog::SetText("UI/Last Keyboard Shortcut Pressed", text);
  mKeyCombos.push_back(std::move(text));
}

void Input::TrackUIKey(const Event& e)
{
  if (e.type == ev::kKeyDown) {
    const uint16_t code = static_cast<uint16_t>(e.key.scancode);
    if (!mUIKeysHeld.count(code)) {
      // Runs before the insert: the new key would otherwise be found in the held set and, not
      // being a modifier, end the recording. The count test above drops key repeats.
      RecordKeyCombo(code, mUIKeysHeld);
      mUIKeysHeld.insert(code);
    }
  } else if (e.type == ev::kKeyUp) {
    mUIKeysHeld.erase(static_cast<uint16_t>(e.key.scancode));
  }
}

void Input::TrackUIKey(const InputEvent& e)
{
  if (e.synthetic) return; // a script's keys never trigger the studio's shortcuts
  TrackUIKey(e.event);
}

bool Input::Key(uint16_t code) const { return !GateClosed() && mKeysHeld.count(code); }
bool Input::KeyDown(uint16_t code) const { return !GateClosed() && mKeysPressed.count(code); }
bool Input::KeyUp(uint16_t code) const { return !GateClosed() && mKeysReleased.count(code); }

bool Input::ShiftKey() const { return !GateClosed() && (mKeysHeld.count(kLShift) || mKeysHeld.count(kRShift)); }
bool Input::CtrlKey() const { return !GateClosed() && (mKeysHeld.count(kLCtrl) || mKeysHeld.count(kRCtrl)); }
bool Input::AltKey() const { return !GateClosed() && (mKeysHeld.count(kLAlt) || mKeysHeld.count(kRAlt)); }

bool Input::KeyCombo(std::string_view k1) const
{
  // The size test makes the match exact, so one further held key makes the combination fail.
  return !GateClosed() && mKeysHeld.size() == 1 && Pressed(KeyCodeFromName(k1));
}
bool Input::KeyCombo(std::string_view k1, std::string_view k2) const
{
  return !GateClosed() && mKeysHeld.size() == 2 && Pressed(KeyCodeFromName(k1)) && Pressed(KeyCodeFromName(k2));
}
bool Input::KeyCombo(std::string_view k1, std::string_view k2, std::string_view k3) const
{
  return !GateClosed() && mKeysHeld.size() == 3 && Pressed(KeyCodeFromName(k1)) && Pressed(KeyCodeFromName(k2)) &&
         Pressed(KeyCodeFromName(k3));
}
bool Input::KeyComboDown(std::string_view k1) const { return KeyCombo(k1); }
bool Input::KeyComboDown(std::string_view k1, std::string_view k2) const
{
  // Unlike KeyCombo, the order of names counts: the last one must be in mKeysPressed.
  return !GateClosed() && mKeysHeld.size() == 2 && Pressed(KeyCodeFromName(k1)) &&
         mKeysPressed.count(KeyCodeFromName(k2));
}
bool Input::KeyComboDown(std::string_view k1, std::string_view k2, std::string_view k3) const
{
  return !GateClosed() && mKeysHeld.size() == 3 && Pressed(KeyCodeFromName(k1)) && Pressed(KeyCodeFromName(k2)) &&
         mKeysPressed.count(KeyCodeFromName(k3));
}
bool Input::KeyComboDown(std::string_view k1, std::string_view k2, std::string_view k3, std::string_view k4) const
{
  return !GateClosed() && mKeysHeld.size() == 4 && Pressed(KeyCodeFromName(k1)) && Pressed(KeyCodeFromName(k2)) &&
         Pressed(KeyCodeFromName(k3)) && mKeysPressed.count(KeyCodeFromName(k4));
}

std::vector<std::string> Input::KeyCombosDown() const
{
  if (GateClosed()) return {};
  return mKeyCombos;
}

} // namespace ke
