// Inputbox input: key bindings, typed text, clipboard, presses that place the caret or
// select, Up/Down steps of a number and scrubbing a number with the mouse. The caret and
// selection operations are the text object's (PUI/UITextEdit.cpp).
#include "Inputbox.h"

#include "Core/Log/Log.h"
#include "Core/System/SystemServices.h"
#include "PUI/UIText.h"
#include "UIHost.h"
#include "WidgetNumbers.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

namespace ke::ui {

namespace k = inputbox_key;

namespace {

// Not owned. Null means the default host answers; a host's destructor clears this through
// RemoveInputboxHost, so it doesn't dangle.
InputboxHost* gInstalledHost = nullptr;

// Queue filled from any thread and drained on the frame thread; touch tasks only with mutex held.
struct FrameTasks
{
  std::mutex mutex;
  std::vector<std::function<void()>> tasks;
};

FrameTasks& Tasks()
{
  // Built on first use, which the language makes thread-safe, so a post from any thread finds a
  // ready queue.
  static FrameTasks tasks;
  return tasks;
}

bool KeyDown(uint32_t key)
{
  return GetInputboxHost().IsKeyDown(key);
}

// The keys are read once, when an instance is constructed, so one handler sees the same modifiers
// throughout. Make a new one for each event instead of keeping it.
struct Modifiers
{
  bool shift = KeyDown(k::kLeftShift) || KeyDown(k::kRightShift);
  bool ctrl = KeyDown(k::kLeftCtrl) || KeyDown(k::kRightCtrl);
  bool alt = KeyDown(k::kLeftAlt) || KeyDown(k::kRightAlt);
  bool CtrlOnly() const { return ctrl && !shift && !alt; }
  bool ShiftOnly() const { return shift && !ctrl && !alt; }
  // 1 plain, 0.1 with Shift, then ×10 with Ctrl.
  double Speed() const { return (shift ? 0.1 : 1.0) * (ctrl ? 10.0 : 1.0); }
};

// The longest prefix of at most limit bytes that ends on a code point boundary.
size_t CutAtCodePoint(const std::string& s, size_t limit)
{
  // Also keeps s[n] below within the string.
  if (s.size() <= limit) return s.size();
  // s[n] is the first byte dropped; while it is a UTF-8 continuation byte the cut would split a
  // character, so n steps back. For bytes 61 C3 A9 and limit 2, s[2] is A9, so n becomes 1 and
  // only 61 is kept.
  size_t n = limit;
  while (n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
  return n;
}

} // namespace

InputboxHost::~InputboxHost() { RemoveInputboxHost(this); }

void InputboxHost::CopyText(const std::string& text) { system::CopyTextToClipboard(text); }

void InputboxHost::RequestClipboardText(std::function<void(const std::string& text)> callback)
{
  system::GetClipboardText(callback);
}

InputboxHost& GetInputboxHost()
{
  // Boxes share this host's one scrub state while nothing is installed.
  static DefaultInputboxHost host;
  return gInstalledHost ? *gInstalledHost : host;
}

void InstallInputboxHost(InputboxHost* host) { gInstalledHost = host; }

void RemoveInputboxHost(const InputboxHost* host)
{
  // The comparison lets an old host be destroyed after its replacement was installed without
  // unseating the replacement.
  if (host && gInstalledHost == host) gInstalledHost = nullptr;
}

void PostToFrameThread(std::function<void()> task)
{
  FrameTasks& t = Tasks();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.tasks.push_back(std::move(task));
}

size_t RunFrameThreadTasks()
{
  // Tasks are swapped out under the lock and run after it is released, so a task may itself call
  // PostToFrameThread without deadlocking. What it posts waits for the next call and isn't in this
  // count.
  std::vector<std::function<void()>> ready;
  {
    FrameTasks& t = Tasks();
    std::lock_guard<std::mutex> lock(t.mutex);
    ready.swap(t.tasks);
  }
  for (std::function<void()>& task : ready) task();
  return ready.size();
}

// --- Keys and text. ---

void Inputbox::OnKeyDown(uint32_t key)
{
  const Modifiers m;
  UIText& t = Text();
  switch (key) {
    case k::kV:
      if (m.CtrlOnly()) Paste();
      return;
    case k::kInsert:
      if (m.ShiftOnly()) Paste();
      else if (m.CtrlOnly()) Copy();
      return;
    case k::kC:
      if (m.CtrlOnly()) Copy();
      return;
    case k::kX:
      if (!m.CtrlOnly()) return;
      [[fallthrough]];
    case k::kDelete:
      // Cut, by Ctrl+X or Shift+Delete. Copy has to come first, because it reads the selection
      // that the empty insert then replaces.
      if (key == k::kX || m.ShiftOnly()) {
        Copy();
        t.InsertText("");
        ParseText();
      } else if (t.Delete()) {
        ParseText();
      }
      return;
    case k::kA:
      if (m.CtrlOnly()) t.SelectAll();
      return;
    case k::kBackspace:
      if (t.Backspace()) ParseText();
      return;
    case k::kTab:
      if (t.multiLine) {
        t.InsertTab();
        ParseText();
      }
      return;
    case k::kReturn:
    case k::kKeypadEnter:
      // Enter adds a line only in a multi-line box; otherwise it ends the selection and gives up
      // the focus, leaving the text alone.
      if (t.multiLine) {
        t.InsertNewline();
        ParseText();
      } else {
        t.SetSelecting(false);
        GetInputboxHost().ClearFocus();
      }
      return;
    case k::kHome:
      if (m.shift) t.ExtendSelection(0);
      else t.SetCaret(0);
      return;
    case k::kEnd:
      if (m.shift) t.ExtendSelection(t.text.size());
      else t.SetCaret(t.text.size());
      return;
    case k::kRight: t.MoveRight(m.ctrl, m.shift); return;
    case k::kLeft: t.MoveLeft(m.ctrl, m.shift); return;
    case k::kDown:
      if (IsNumeric()) StepValue(-1);
      else t.MoveDown(m.shift);
      return;
    case k::kUp:
      if (IsNumeric()) StepValue(1);
      else t.MoveUp(m.shift);
      return;
    default: return;
  }
}

void Inputbox::OnTextInput(const std::string& s)
{
  UIText& t = Text();
  // Typing replaces the selection, and the caret is read only after that deletion has changed the
  // text.
  if (t.HasSelection()) t.DeleteSelection();
  t.SetSelecting(false);
  // Clamped because substr throws when its start lies past the end. The offset is in bytes: typing
  // "X" at caret 2 of "abcd" gives "abXcd" with the caret at 3.
  const uint64_t c = std::min<uint64_t>(t.caret, t.text.size());
  std::string next = t.text.substr(0, static_cast<size_t>(c));
  next += s;
  next.append(t.text, static_cast<size_t>(c), std::string::npos);
  t.SetText(next);
  t.SetCaret(c + s.size());
  ParseText();
}

void Inputbox::Copy()
{
  GetInputboxHost().CopyText(Text().GetSelectedText());
}

void Inputbox::Paste()
{
  // A newer paste makes older pending ones stale: if requests 1 and 2 are both open, the answer to
  // 1 is dropped by ApplyPaste.
  const uint64_t generation = ++pasteGeneration;
  InputboxHost& host = GetInputboxHost();
  // Weak, so a pending read neither keeps the box alive nor reaches it after it is gone.
  std::weak_ptr<Widget> weak = mSelf;
  // The read may answer on the platform thread; editing, parsing and the script events
  // belong to the frame thread, so the result is posted there before it touches the box.
  host.RequestClipboardText([weak, generation](const std::string& text) {
    // text is captured by value, since the callback's reference may not outlive the call while the
    // task runs later.
    PostToFrameThread([weak, generation, text] {
      std::shared_ptr<Widget> w = weak.lock();
      if (!w || w->mDestroyed || w->GetType() != Inputbox::kType) return;
      static_cast<Inputbox*>(w.get())->ApplyPaste(text, generation);
    });
  });
}

void Inputbox::ApplyPaste(const std::string& text, uint64_t generation)
{
  // Checked again here because focus may have moved while the read was pending. Empty text returns
  // early, as inserting it would delete the selection, the way cut does.
  if (mDestroyed || !HasFocus() || generation != pasteGeneration || text.empty()) return;
  // Inserted as it is, line breaks and all, up to a size: a clipboard of hundreds of
  // megabytes laid out as one line every frame would stall the whole UI for good.
  const size_t limit = IsMultiLine() ? kMaxPasteMultiLine : kMaxPasteSingleLine;
  // Can fall just below the limit: with 65536, a two-byte character starting at byte 65535 is left
  // out whole.
  const size_t keep = CutAtCodePoint(text, limit);
  if (keep < text.size()) {
    KE_LOG_WARN("Inputbox::Paste: clipboard text cut to {} of {} bytes", keep, text.size());
    Text().InsertText(std::string_view(text).substr(0, keep));
  } else {
    Text().InsertText(text);
  }
  ParseText();
}

// --- Presses and scrubbing. ---

void Inputbox::OnPressStart(UIFrame* frame, const Vec2f& pos, uint8_t clicks)
{
  // The scrub state belongs to the host, not this box, so a box that isn't the pressed one must
  // leave it alone.
  if (!IsPressedHere()) return;
  InputboxScrubState& s = GetInputboxHost().Scrub();
  s.scrubbing = false;
  s.rightScrub = false;
  UIText& t = Text();
  // Pressing a number's prefix label arms a scrub instead of editing; the value stays put until
  // OnMouseMove sees enough movement.
  if (prefixFrame && frame == prefixFrame && IsNumeric()) {
    s.scrubMode = true;
    t.SetSelecting(false);
    t.ResetCaret();
    if (t.editing) {
      t.editing = false;
      t.MarkDirty();
    }
    BeginScrub(pos, false);
    return;
  }
  s.scrubMode = false;
  if (!t.editing) {
    t.editing = true;
    t.MarkDirty();
  }
  // Only exactly 2 or 3 clicks are special; a fourth acts like a single press.
  if (clicks == 3) {
    t.SelectAll();
  } else if (clicks == 2) {
    t.SelectWordAt(pos);
  } else if (Modifiers().shift) {
    t.ExtendSelection(t.HitTest(pos));
  } else {
    // The press anchors the caret, and selecting then lets OnMouseMove extend from it.
    t.SetCaretFromPoint(pos);
    t.SetSelecting(true);
  }
}

// Arms a scrub without starting it: scrubMode is on, scrubbing stays off until the pointer passes
// the threshold in OnMouseMove.
void Inputbox::BeginScrub(const Vec2f& position, bool rightButton)
{
  InputboxHost& host = GetInputboxHost();
  InputboxScrubState& s = host.Scrub();
  s.scrubbing = false;
  s.scrubMode = true;
  s.rightScrub = rightButton;
  s.lastPos = position;
  s.startInt = intValue;
  s.startFloat = floatValue;
  s.remainder = 0.0;
  SnapshotValue();
  if (!s.touchInput) host.BeginMouseCapture(position);
}

void Inputbox::BeginRightScrub(UIFrame* frame, const Vec2f& position)
{
  if (!IsEnabledInHierarchy() || !IsNumeric()) return;
  // lastPos is later compared with the positions OnMouseMove gets, so the screen position is made
  // local first.
  const Vec2f local = frame ? frame->ScreenToLocal(position) : position;
  // This path bypasses OnPressStart, so the box makes itself the pressed widget; OnMouseMove does
  // nothing otherwise.
  GetUIHost().Pointer().mPressed = mSelf;
  BeginScrub(local, true);
}

void Inputbox::OnMouseMove(UIFrame*, const Vec2f& pos)
{
  if (!IsPressedHere()) return;
  InputboxHost& host = GetInputboxHost();
  InputboxScrubState& s = host.Scrub();
  // A drag continues only while the button that began it is held.
  const uint8_t button = s.scrubMode && s.rightScrub ? 3 : 1;
  if (!host.IsButtonDown(button)) return;
  UIText& t = Text();
  if (!s.scrubMode) {
    if (t.selecting) t.ExtendSelection(t.HitTest(pos));
    return;
  }
  if (!s.scrubbing) {
    // More than 3 units on either axis starts the drag: from x 10, 13 is not enough but 13.5 is.
    if (!(std::fabs(pos.x - s.lastPos.x) > 3.0f || std::fabs(pos.y - s.lastPos.y) > 3.0f)) return;
    t.SetSelecting(false);
    t.ResetCaret();
    if (t.editing) {
      t.editing = false;
      t.MarkDirty();
    }
    s.scrubbing = true;
    // Rebasing here discards the distance spent on the threshold, so the ScrubStep below sees zero
    // motion and an Int doesn't jump.
    s.lastPos = pos;
    s.startInt = intValue;
    s.startFloat = floatValue;
    s.remainder = 0.0;
    s.cursorKind = 9;
    host.StartScrub(this);
  }
  ScrubStep(pos);
}

void Inputbox::ScrubStep(const Vec2f& pos)
{
  InputboxScrubState& s = GetInputboxHost().Scrub();
  // Right and up both increase: 5 to the right and 2 up gives 7.
  const double motion = (static_cast<double>(pos.x) - s.lastPos.x) - (static_cast<double>(pos.y) - s.lastPos.y);
  const double speed = Modifiers().Speed();
  if (inputType == static_cast<uint8_t>(UIInputType::Int)) {
    // The fraction is carried between moves so slow drags still count. With Shift, 7 units give
    // 0.7 and no change; 7 more give 1.4, which adds 1 and keeps 0.4.
    const double total = speed * motion + s.remainder;
    const int64_t n = ToI64(std::trunc(total));
    s.remainder = total - static_cast<double>(n);
    if (n != 0) {
      SetIntValue(SatAdd(intValue, n));
      NotifyValueChanged();
    }
  } else {
    // Change per unit of motion: a wrap or a span up to 2000 is crossed in 250 units, so 0 to 100
    // moves 0.4 each. Otherwise it is 3% of the magnitude, at least 0.03, so a value of 50 moves
    // 1.5.
    double step;
    const double range = static_cast<double>(floatRange.b) - floatRange.a;
    if (wrap > 0.0) step = wrap / 250.0;
    else if (floatRange.a != floatRange.b && range > 0.0 && range <= 2000.0) step = range / 250.0;
    else step = std::max(std::fabs(floatValue), 1.0) * 0.03;
    const double total = step * speed * motion + floatValue + s.remainder;
    const double v = RoundToStep(total, step * speed);
    // An infinite or NaN running sum would poison every later step.
    s.remainder = std::isfinite(total - v) ? total - v : 0.0;
    if (v != floatValue) {
      SetFloatValue(v);
      NotifyValueChanged();
    }
  }
  s.lastPos = pos;
}

void Inputbox::OnPress(UIFrame* frame, const Vec2f&)
{
  InputboxHost& host = GetInputboxHost();
  if (IsPressedHere()) {
    // A press that never passed the threshold changed nothing by scrubbing, so there is nothing to
    // commit or hand back.
    if (host.Scrub().scrubbing) {
      CommitValue();
      host.EndScrub(this);
    }
    host.Scrub().scrubbing = false;
  }
  // Without a selection, selecting mode ends here so that later moves don't extend from the old
  // caret.
  if (frame && frame->text && !frame->text->HasSelection()) frame->text->SetSelecting(false);
}

void Inputbox::OnPressCancel()
{
  InputboxHost& host = GetInputboxHost();
  InputboxScrubState& s = host.Scrub();
  if (s.scrubbing) {
    // Returns to the value held when the drag began, and notifies because ScrubStep has already
    // announced values in between.
    if (inputType == static_cast<uint8_t>(UIInputType::Float)) SetFloatValue(s.startFloat);
    else SetIntValue(s.startInt);
    NotifyValueChanged();
    host.EndScrub(this);
  }
  s.scrubbing = false;
  s.rightScrub = false;
  Text().SetSelecting(false);
  // Needed even when no drag ran, since BeginScrub captures the mouse before the threshold is
  // reached.
  host.EndMouseCapture();
}

void Inputbox::StepValue(int direction)
{
  if (!IsEnabledInHierarchy()) return;
  const int64_t oldInt = intValue;
  const double oldFloat = floatValue;
  const double speed = Modifiers().Speed();
  if (inputType == static_cast<uint8_t>(UIInputType::Int)) {
    // An Int can't move by less than 1, so Shift still steps by 1; Ctrl steps by 10.
    const int64_t amount = speed > 1.0 ? ToI64(speed) : 1;
    SetIntValue(SatAdd(intValue, direction * amount));
  } else {
    // Steps are 0.1, 0.01 with Shift and 1 with Ctrl. The fine rounding removes binary noise, so
    // 0.2 plus 0.1 gives 0.3 and not 0.30000000000000004.
    SetFloatValue(RoundToStep(direction * 0.1 * speed + floatValue, 1e-9));
  }
  UIText& t = Text();
  t.ResetCaret();
  t.SetSelecting(false);
  t.CaretToEnd();
  // NaN never equals itself, so without the second test a NaN that stays NaN would be reported as
  // a change on every step.
  const bool sameFloat = floatValue == oldFloat || (std::isnan(floatValue) && std::isnan(oldFloat));
  if (intValue != oldInt || !sameFloat) {
    edited = true;
    NotifyValueChanged();
  }
}

} // namespace ke::ui
