// ke::Interp: a scalar curve over time 0..1 made of keys joined by cubic
// Hermite segments (particle over-life curves, the UI curve editor, typed
// values). Registry name "Interp", id 156.
//
// The operations keep these invariants (a loaded curve is not re-checked): 2 to
// 4096 keys, the first at time 0 and the last at time 1, strictly increasing
// times, values of added keys in 0..1.
#pragma once

#include "Core/Math/Vector.h"

#include <vector>

struct lua_State;

namespace ke {

class XNode;
class XFile;

class Interp
{
public:
  // Registers the script class "Interp" (defined with the script bindings).
  static void LuaReg(lua_State* L);

  struct Key
  {
    TVector2<float> p;  // x = time, y = value
    float lt = 0.0f;    // the slope just left of the key is -lt
    float rt = 0.0f;    // the slope just right of the key is -rt
    bool smooth = true; // stored and compared, not read by the evaluation
  };

  static constexpr int kMaxKeys = 4096;

  std::vector<Key> keys;

  // The ramp (0, 0) -> (1, 1) with flat ends.
  Interp();

  Interp Copy() const { return *this; }
  int GetKeyCount() const noexcept { return static_cast<int>(keys.size()); }

  // 0-based index of the new key, or -1 when not added (time not strictly
  // inside 0..1, an existing time, or the curve full). The value is clamped to 0..1.
  int AddKey(const TVector2<float>& pnt);
  int LuaAddKey(const TVector2<float>& pnt) { return AddKey(pnt) + 1; }
  // True when an inner key was removed; the first and last keys stay.
  bool RemoveKey(int index);
  bool LuaRemoveKey(int index) { return RemoveKey(index - 1); }

  float GetValue(float time) const noexcept;
  // (2s^3 - 3s^2 + 1) p0 - (s^3 - 2s^2 + s) m0 + (3s^2 - 2s^3) p1 - (s^3 - s^2) m1.
  static float EvalSegment(float p0, float p1, float m0, float m1, float s) noexcept;

  // Same count, and key by key the same floats (NaN never equal) and flags.
  bool operator==(const Interp& o) const noexcept;

  // Binary form: u16 version 1, u32 count, then per key t, value, lt, rt (f32)
  // and the smooth byte. XLoad throws std::runtime_error on short data and on
  // more than 4096 keys, and does not restore the invariants.
  void XSave(XFile& file) const;
  void XLoad(XFile& file);
  // Tree form: a list "keys" of items with "p", "lt", "rt", "smooth"; reading
  // fewer than two keys gives the default curve.
  void XSer(XNode& node);

private:
  static void SetDefault(std::vector<Key>& keys);
};

} // namespace ke
