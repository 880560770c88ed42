// The text field and numeric entry box (Inputbox.cpp: value model, style, records, script
// type; InputboxEdit.cpp: keys, typed text, clipboard, presses, Up/Down steps and scrubbing).
// Its text, caret and selection live in its frame's text object (PUI/UIText.h). What it
// needs of the UI manager (held keys, focus, scrub hand-off, mouse capture, clipboard, the
// frame thread) goes through the installed InputboxHost, which the manager provides;
// without it no key is held, nothing is focused or captured and the clipboard is the
// system's.
#pragma once

#include "Core/Math/Range.h"
#include "Widget.h"

#include <functional>
#include <string>

namespace ke::ui {

class Inputbox;

// The press and scrub state of the one widget being pressed; it lives with the box's host
// so the box works, and is tested, without a manager.
struct InputboxScrubState
{
  bool scrubMode = false;
  bool scrubbing = false;
  bool rightScrub = false;
  Vec2f lastPos{0.0f, 0.0f};
  int64_t startInt = 0;
  double startFloat = 0.0;
  double remainder = 0.0;
  uint8_t cursorKind = 0;
  bool touchInput = false;
};

// Frame thread only, apart from the clipboard read's callback.
class InputboxHost
{
public:
  InputboxHost() = default;
  // A host that goes while installed is removed first, so the default answers again.
  virtual ~InputboxHost();
  InputboxHost(const InputboxHost&) = delete;
  InputboxHost& operator=(const InputboxHost&) = delete;

  // An SDL key code in the held set.
  virtual bool IsKeyDown(uint32_t) const { return false; }
  // 1 left, 3 right; a host that cannot tell says held.
  virtual bool IsButtonDown(uint8_t) const { return true; }
  virtual void ClearFocus() {}
  // The scrub overlay's hand-off (UI::StartScrub / UI::EndScrub).
  virtual void StartScrub(Inputbox*) {}
  virtual void EndScrub(Inputbox*) {}
  // Relative mouse mode from a press position; the manager ends it at the release.
  virtual void BeginMouseCapture(const Vec2f&) {}
  virtual void EndMouseCapture() {}
  // Clipboard: the write, and the read whose callback may run on the platform thread. The
  // system clipboard unless a host says otherwise.
  virtual void CopyText(const std::string& text);
  virtual void RequestClipboardText(std::function<void(const std::string& text)> callback);
  virtual InputboxScrubState& Scrub() = 0;
};

// The host while no manager is installed; test stand-ins derive from it.
class DefaultInputboxHost : public InputboxHost
{
public:
  InputboxScrubState& Scrub() override { return mScrub; }

private:
  InputboxScrubState mScrub;
};

// The installed host, or the process's DefaultInputboxHost when none is.
InputboxHost& GetInputboxHost();
// Makes host the one the boxes reach; null gives the default back.
void InstallInputboxHost(InputboxHost* host);
// Gives the default back when host is the installed one.
void RemoveInputboxHost(const InputboxHost* host);

// Work handed to the frame thread from any thread; the manager runs it once per frame.
void PostToFrameThread(std::function<void()> task);
// Runs the tasks posted so far (frame thread); returns how many ran.
size_t RunFrameThreadTasks();

// The SDL key codes the box binds (letters are the lower-case codes).
namespace inputbox_key {
constexpr uint32_t kBackspace = 0x08, kTab = 0x09, kReturn = 0x0D, kDelete = 0x7F;
constexpr uint32_t kA = 0x61, kC = 0x63, kV = 0x76, kX = 0x78;
constexpr uint32_t kInsert = 0x40000049, kHome = 0x4000004A, kEnd = 0x4000004D;
constexpr uint32_t kRight = 0x4000004F, kLeft = 0x40000050, kDown = 0x40000051, kUp = 0x40000052;
constexpr uint32_t kKeypadEnter = 0x40000058;
constexpr uint32_t kLeftCtrl = 0x400000E0, kLeftShift = 0x400000E1, kLeftAlt = 0x400000E2;
constexpr uint32_t kRightCtrl = 0x400000E4, kRightShift = 0x400000E5, kRightAlt = 0x400000E6;
} // namespace inputbox_key

// Display text of a Float value: fixed notation with decimals digits (4 for -1), trailing
// zeros and a trailing point dropped.
std::string FormatFloat(double x, int decimals);
// The decimal digits a step size implies (at most 12), rounding halves away from zero.
double RoundToStep(double value, double step);

class Inputbox : public Widget
{
public:
  static constexpr uint16_t kType = 306;
  static constexpr uint16_t kVersion = 2;
  // A paste larger than this is cut to it (single-line / multi-line), with a log line.
  static constexpr size_t kMaxPasteSingleLine = 64 * 1024;
  static constexpr size_t kMaxPasteMultiLine = 1024 * 1024;

  explicit Inputbox(Widget* parent = nullptr);

  void OnHoverStart() override;
  void OnHoverEnd() override;
  void OnFocus() override;
  void OnFocusEnd() override;
  void OnPressStart(UIFrame* frame, const Vec2f& pos, uint8_t clicks) override;
  void OnPressCancel() override;
  void OnPress(UIFrame* frame, const Vec2f& pos) override;
  void OnMouseMove(UIFrame* frame, const Vec2f& pos) override;
  void OnKeyDown(uint32_t key) override;
  void OnTextInput(const std::string& text) override;
  uint64_t GetMemoryUsage() const override;
  uint16_t GetType() const override { return kType; }
  Vec2f GetDefaultPadding(const Theme& scaled) const override;
  float GetDefaultRounding(const Theme& theme) const override;
  uint8_t GetCursor(UIFrame* frame) const override;
  void ApplyStyle() override;
  void Save(XFile& file) const override;
  void Load(XFile& file) override;
  void Serialize(XNode& node) override;
  void ShowNoValueText(bool hide) override;
  void SetFontSize(float size) override;
  void SetFontBold(bool bold) override;
  void SetFontName(const std::string& name) override;
  void RefreshTheme() override;
  lb::Object GetValue(lua_State* L) const override;
  void SetValue(const lb::Object& value) override;

  // --- Value model (Inputbox.cpp). ---
  void SetTextValue(const std::string& s);
  void SetIntValue(int64_t n);
  void SetFloatValue(double x);
  void SetInputType(uint8_t type);
  void SetDecimals(int64_t n);
  void SetPrefixLabel(const std::string& s);
  double GetNumber() const;
  void SetIntFromScript(int64_t n);
  void SetFloatFromScript(double x);
  void ParseText();
  void SnapshotValue();
  void CommitValue();
  void MoveCaretToEnd();
  bool IsMultiLine() const;
  bool IsSelecting() const;
  // Multi-line only for a Text box.
  void SetMultiLine(bool on);
  bool IsNumeric() const;
  // The manager's pressed widget is this box and a scrub drag runs.
  bool IsBeingScrubbed() const;
  // The focus as the UI host answers it (the host itself knows whether a manager is there,
  // so the box also works under a stand-in).
  bool HasFocus() const;

  // --- Input (InputboxEdit.cpp). ---
  void BeginRightScrub(UIFrame* frame, const Vec2f& position);
  void StepValue(int direction);
  // Inserts clipboard text when the box still has the focus and generation is current;
  // frame thread only (the paste callback posts it here).
  void ApplyPaste(const std::string& text, uint64_t generation);

  static void LuaReg(lua_State* L, bool bindMembers = true);

  uint8_t inputType = static_cast<uint8_t>(UIInputType::Text);
  std::string textValue;
  double floatValue = 0.0;
  int64_t intValue = 0;
  Rangef floatRange;
  Rangei intRange;
  double wrap = 0.0;
  int8_t decimals = -1;
  std::string prefixLabel;
  UIFrame* prefixFrame = nullptr;
  int64_t committedInt = 0;
  double committedFloat = 0.0;
  std::string committedText;
  bool edited = false;
  uint64_t pasteGeneration = 0;

private:
  UIText& Text();
  void ShowNumber();
  void BeginScrub(const Vec2f& position, bool rightButton);
  void ScrubStep(const Vec2f& position);
  void Paste();
  void Copy();
  bool IsPressedHere() const;
};

} // namespace ke::ui
