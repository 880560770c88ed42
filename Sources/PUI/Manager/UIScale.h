// The UI manager's scale inputs, a part of ke::ui::UI: the user's preference (kept in
// the settings as "UI/UserUIScale"), the display scale of the application window and
// whether it counts, the adaptive scale by screen size, and the scale they give, pending
// until the manager's late update applies it (UI::ApplyScale). The effective scale is the
// manager's mScale. The manager reaches it through UI::Scale(); only the frame thread
// touches it.
#pragma once

namespace ke::ui {

class UI;

class UIScale
{
public:
  explicit UIScale(UI& ui) : mUI(ui) {}
  UIScale(const UIScale&) = delete;
  UIScale& operator=(const UIScale&) = delete;

  // The script setter: clamped to [0.1, 10]; a new value is written to "UI/UserUIScale".
  void SetUserScale(float v);
  // The start-up load of the saved "UI/UserUIScale": unclamped, but a value that is not a
  // positive number is refused with a log line (it comes from a file).
  void LoadUserScale(float v);
  void SetUseDisplayScale(bool on);
  void SetAdaptiveScale(bool on);
  // The client's per-frame display scale; a value <= 0 (or not a number) counts as 1.
  void SetDisplayScale(float v);
  // base with the display scale when it counts, and the screen size when adaptive.
  float ComputeScale(float base) const;
  float GetUserScale() const { return mUserScale; }
  bool GetUseDisplayScale() const { return mUseDisplayScale; }
  bool GetAdaptiveScale() const { return mScaleByScreenSize; }
  float GetPendingScale() const { return mTargetScale; }

  float mUserScale = 1.0f;
  float mDisplayScale = 1.0f;
  bool mScaleByScreenSize = false;
  bool mUseDisplayScale = true;
  float mTargetScale = 0.0f; // 0: nothing pending

private:
  UI& mUI;
};

} // namespace ke::ui
