// The drop-down selector (Selectbox.cpp): one entry of a list of strings in a box with a
// down arrow. A press opens a popup list window of Button rows (Button.cpp chooses a row);
// scripts see the selection 1-based. The list window is the manager's (through its host)
// and is deleted once hidden, so its rows' shared links to the box never outlive it.
#pragma once

#include "Widget.h"

#include <memory>
#include <string>
#include <vector>

namespace ke::ui {

class Selectbox : public Widget
{
public:
  static constexpr uint16_t kType = 310;
  static constexpr uint16_t kVersion = 1;
  explicit Selectbox(Widget* parent = nullptr);

  void OnHoverStart() override;
  void OnHoverEnd() override;
  void OnFocus() override;
  void OnFocusEnd() override;
  void OnPressStart(UIFrame* frame, const Vec2f& pos, uint8_t button) override;
  void OnPressCancel() override;
  void OnPress(UIFrame* frame, const Vec2f& pos) override;
  uint64_t GetMemoryUsage() const override;
  uint16_t GetType() const override { return kType; }
  void OnDestroy() override;
  void ApplyStyle() override;
  void Save(XFile& file) const override;
  void Load(XFile& file) override;
  void Serialize(XNode& node) override;
  void RefreshTheme() override;
  lb::Object GetValue(lua_State* L) const override;
  void SetValue(const lb::Object& v) override;

  std::string GetValueStr() const;
  void SetValueStr(const std::string& s);
  const std::vector<std::string>& GetValues() const { return mValues; }
  void SetValues(const std::vector<std::string>& values);
  void UpdateValueText();
  void SetDisplayText(const std::string& text);
  int64_t GetIndex() const { return mIndex; }
  void SetIndex(int64_t i) { mIndex = i; }
  // A row Button chose another entry.
  void OnRowChosen();
  // The list window opened last while it exists and no press on the box has started since.
  Window* GetListWindow() const { return mListWindow.lock().get(); }

  // The widest entry in pixels with the manager's regular font at the box's font size.
  float MeasureWidestEntry() const;

  static void LuaReg(lua_State* L, bool bindMembers = true);

  int64_t mIndex = 0;
  std::vector<std::string> mValues;
  UIFrame* mArrowFrame = nullptr;
  UIFrame* mTextFrame = nullptr;
  std::weak_ptr<Window> mListWindow;
  bool mListWasOpen = false;

private:
  void OpenList();
};

} // namespace ke::ui
