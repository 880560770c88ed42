// Saving and loading a 1,000-widget tree (a Panel holding 9 Panels of 110 Labels, each with
// a binding; argument 0) and a Panel of 10,000 Labels (argument 1) through the widget records, against a plain XFile loop that writes and reads
// the same fields of plain structs by hand. Both sides write the same bytes (checked before
// timing); the load of each side builds its own tree and frees it inside the loop.
#include "Core/XFile.h"
#include "PUI/Widget/Widget.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ke;
using namespace ke::ui;

// One event binding reduced to what its record stores, a one-byte event number and a handler name.
// ToPlain narrows the widget's event value to that byte.
struct PlainEvent
{
  uint8_t event = 0;
  std::string function;
};

// The member order matters: ToPlain fills this struct by position. Swapping two members of one
// type, such as padding and margin, would still compile but exchange their values.
struct PlainFrame
{
  Vec2f pos, size, padding, margin, gap;
  uint8_t posType = 0, sizeTypeX = 0, sizeTypeY = 0, paddingMode = 0, marginMode = 0, endLine = 0;
  Colori bgColor, borderColor;
  uint8_t alignItems = 0, alignSelf = 0, justifyContent = 0;
  float borderWidth = 0;
  std::array<float, 4> cornerShape{};
};

// One struct serves both widget classes: `type` decides which class fields SavePlain and LoadPlain
// use, and the others keep their defaults. Flags are held as bytes because that is how they are
// written.
struct PlainWidget
{
  uint16_t type = 0;
  std::string name, fontName, tooltip;
  uint8_t visible = 1, enabled = 1, selected = 0, showNoValue = 0, bgFrame = 1, fontBold = 0, roundingMode = 0,
          dragHighlight = 1;
  int64_t intVar = 0;
  float fontSize = 1, rounding = 0;
  std::vector<PlainEvent> events;
  PlainFrame frame;
  // The class records: a Panel's flags and glyph, a Label's text fields.
  uint8_t scrollX = 0, scrollY = 0, glyphMode = 1, multiLine = 0, labelType = 0, centerInkY = 0;
  std::string glyphName, text;
  std::vector<PlainWidget> children;
};

// Copies a widget and, by recursion, its whole subtree, keeping the order of events and children,
// since the saved bytes depend on both.
PlainWidget ToPlain(const Widget& w)
{
  PlainWidget p;
  p.type = w.GetType();
  p.name = w.mName;
  p.fontName = w.mFontName;
  p.tooltip = w.mTooltip;
  p.visible = w.mVisible;
  p.enabled = w.mEnabled;
  p.selected = w.mSelected;
  p.showNoValue = w.mShowNoValue;
  p.bgFrame = w.mBgFrame;
  p.fontBold = w.mFontBold;
  p.roundingMode = w.mRoundingMode;
  p.dragHighlight = w.mDragHighlight;
  p.intVar = w.mIntVar;
  if (const auto* panel = dynamic_cast<const Panel*>(&w)) {
    p.scrollX = panel->mScrollX;
    p.scrollY = panel->mScrollY;
    p.glyphName = panel->mGlyphName;
    p.glyphMode = panel->mGlyphScaleMode;
  }
  if (const auto* label = dynamic_cast<const Label*>(&w)) {
    p.text = label->GetText();
    p.multiLine = label->GetMultiLine();
    p.labelType = label->labelType;
    p.centerInkY = label->GetCenterInkY();
  }
  p.fontSize = w.mFontSize;
  p.rounding = w.mRounding;
  for (const WidgetLuaEvent& e : w.mLuaEvents) p.events.push_back({static_cast<uint8_t>(e.event), e.function});
  const UIFrame& f = w.mFrame;
  // Positional initialisation, so this list has to follow PlainFrame's declaration order exactly.
  p.frame = {f.pos,      f.size,      f.padding,    f.margin,    f.gap,           f.posType,    f.sizeTypeX,
             f.sizeTypeY, f.paddingMode, f.marginMode, f.endLine,  f.bgColor,       f.borderColor, f.alignItems,
             f.alignSelf, f.justifyContent, f.borderWidth, f.cornerShape};
  for (const auto& c : w.mChildren) p.children.push_back(ToPlain(*c));
  return p;
}

void WriteVec(XFile& f, const Vec2f& v)
{
  f.Write(v.x);
  f.Write(v.y);
}
void ReadVec(XFile& f, Vec2f& v)
{
  f.Read(v.x);
  f.Read(v.y);
}

// The sequence of writes is the format. The class record comes first, then the common record 300,
// the events, the frame record 325, the remaining common fields and finally the children. A type
// other than Panel's is written as a Label. A change to the order or a width here needs the same
// change in LoadPlain.
void SavePlain(XFile& f, const PlainWidget& w)
{
  if (w.type == Panel::kType) {
    f.SaveTypeVer(w.type, Panel::kVersion);
    f.WriteU8(w.scrollX);
    f.WriteU8(w.scrollY);
    // This byte has no PlainWidget field behind it; LoadPlain reads and drops one at the same
    // place.
    f.WriteU8(0);
    f.WriteString(w.glyphName);
    f.WriteU8(w.glyphMode);
  } else {
    f.SaveTypeVer(w.type, Label::kVersion);
    f.WriteString(w.text);
    f.WriteU8(w.multiLine);
    f.WriteU8(w.labelType);
    f.WriteU8(w.centerInkY);
  }
  f.SaveTypeVer(300, 5);
  f.WriteString(w.name);
  f.WriteU8(w.visible);
  f.WriteU8(w.enabled);
  f.WriteU8(w.selected);
  f.Write(w.intVar);
  f.WriteU8(w.showNoValue);
  f.WriteU8(w.bgFrame);
  f.Write(w.fontSize);
  f.WriteU8(w.fontBold);
  f.WriteString(w.fontName);
  for (const PlainEvent& e : w.events) {
    f.SaveTypeVer(326, 1);
    f.WriteU8(e.event);
    f.WriteString(e.function);
  }
  // A zero where the next event's tag would stand ends the list. A label with one binding writes
  // tag 326, version 1, the event byte, the name, then this zero.
  f.WriteU16(0);
  const PlainFrame& r = w.frame;
  f.SaveTypeVer(325, 5);
  WriteVec(f, r.pos);
  f.WriteU8(r.posType);
  WriteVec(f, r.size);
  f.WriteU8(r.sizeTypeX);
  f.WriteU8(r.sizeTypeY);
  WriteVec(f, r.padding);
  f.WriteU8(r.paddingMode);
  WriteVec(f, r.margin);
  f.WriteU8(r.marginMode);
  f.WriteU8(r.endLine);
  f.Write(r.bgColor);
  f.Write(r.borderColor);
  WriteVec(f, r.gap);
  f.WriteU8(r.alignItems);
  f.WriteU8(r.alignSelf);
  f.WriteU8(r.justifyContent);
  f.Write(r.borderWidth);
  for (float s : r.cornerShape) f.Write(s);
  f.Write(w.rounding);
  f.WriteU8(w.roundingMode);
  f.WriteString(w.tooltip);
  f.WriteU8(w.dragHighlight);
  for (const PlainWidget& c : w.children) SavePlain(f, c);
  // Ends the child list in the same way. A widget without children writes just the zero.
  f.WriteU16(0);
}

// Mirrors SavePlain read for read. `w` must be freshly constructed, because events and children
// are appended to what it already holds.
void LoadPlain(XFile& f, PlainWidget& w)
{
  // The type is read by hand, not through LoadTypeVer, because its value picks the branch below.
  // The second read skips the version.
  w.type = f.ReadU16();
  f.ReadU16();
  if (w.type == Panel::kType) {
    w.scrollX = f.ReadU8();
    w.scrollY = f.ReadU8();
    f.ReadU8();
    f.ReadString(w.glyphName);
    w.glyphMode = f.ReadU8();
  } else {
    f.ReadString(w.text);
    w.multiLine = f.ReadU8();
    w.labelType = f.ReadU8();
    w.centerInkY = f.ReadU8();
  }
  f.LoadTypeVer(300, 5);
  f.ReadString(w.name);
  w.visible = f.ReadU8();
  w.enabled = f.ReadU8();
  w.selected = f.ReadU8();
  f.Read(w.intVar);
  w.showNoValue = f.ReadU8();
  w.bgFrame = f.ReadU8();
  f.Read(w.fontSize);
  w.fontBold = f.ReadU8();
  f.ReadString(w.fontName);
  // The condition itself consumes the tag, so the body goes on with the version. The zero that
  // stops the loop is consumed too, leaving the frame record next.
  while (f.ReadU16() != 0) {
    f.ReadU16();
    PlainEvent& e = w.events.emplace_back();
    e.event = f.ReadU8();
    f.ReadString(e.function);
  }
  PlainFrame& r = w.frame;
  f.LoadTypeVer(325, 5);
  ReadVec(f, r.pos);
  r.posType = f.ReadU8();
  ReadVec(f, r.size);
  r.sizeTypeX = f.ReadU8();
  r.sizeTypeY = f.ReadU8();
  ReadVec(f, r.padding);
  r.paddingMode = f.ReadU8();
  ReadVec(f, r.margin);
  r.marginMode = f.ReadU8();
  r.endLine = f.ReadU8();
  f.Read(r.bgColor);
  f.Read(r.borderColor);
  ReadVec(f, r.gap);
  r.alignItems = f.ReadU8();
  r.alignSelf = f.ReadU8();
  r.justifyContent = f.ReadU8();
  f.Read(r.borderWidth);
  for (float& s : r.cornerShape) f.Read(s);
  f.Read(w.rounding);
  w.roundingMode = f.ReadU8();
  f.ReadString(w.tooltip);
  w.dragHighlight = f.ReadU8();
  while (true) {
    uint16_t next = 0;
    // Peeks at the next two bytes without moving readPos: if they are a child's type, the
    // recursive call has to read them itself. Only the zero terminator is consumed here.
    std::memcpy(&next, f.data.data() + f.readPos, 2);
    if (next == 0) {
      f.ReadU16();
      return;
    }
    // The reference into `children` stays valid during the call, which grows only the child's own
    // vectors.
    LoadPlain(f, w.children.emplace_back());
  }
}

// The shared input of the four benchmarks: the live widgets, their saved bytes and the plain copy.
// The constructor aborts the run unless both writers agree, so no timing starts on differing data.
struct Tree
{
  std::shared_ptr<Window> window = std::make_shared<Window>();
  Panel* root = nullptr;
  std::string bytes;
  PlainWidget plain;

  Tree(int panels, int labels)
  {
    window->mSelf = window;
    root = window->AddChild<Panel>();
    root->mName = "root";
    // Starts at 1 for the root. With 9 panels of 110 labels the count ends at 1 + 9 * 111 = 1000;
    // with 1 panel of 10000 labels it ends at 10002.
    int n = 1;
    for (int i = 0; i < panels; ++i) {
      Panel* p = root->AddChild<Panel>();
      p->mName = "panel" + std::to_string(i);
      ++n;
      for (int j = 0; j < labels; ++j, ++n) {
        Label* l = p->AddChild<Label>();
        l->mName = "label" + std::to_string(j);
        l->mTooltip = "tip";
        l->SetText("Item " + std::to_string(j));
        l->mLuaEvents = {{7, "OnItemPress"}};
      }
    }
    if (n != 1 + panels * (labels + 1)) std::abort();
    XFile f;
    root->Save(f);
    bytes = f.data;
    plain = ToPlain(*root);
    // `g` tests SavePlain against the widgets' own bytes. `k` saves what LoadPlain read back, so a
    // field lost or misread on loading shows up as a difference as well.
    XFile g;
    SavePlain(g, plain);
    XFile h(bytes.data(), bytes.size());
    PlainWidget back;
    LoadPlain(h, back);
    XFile k;
    SavePlain(k, back);
    if (g.data != bytes || k.data != bytes) {
      std::fprintf(stderr, "the two writers disagree\n");
      std::abort();
    }
  }
  ~Tree()
  {
    window->mDestroyed = true;
    window->OnDestroy();
  }
};

// Each tree is built once, on first use, and callers fetch it before their timed loop. The small
// one is built even when the large one is asked for, as its declaration runs first.
Tree& GetTree(int64_t which)
{
  static Tree small(9, 110);
  if (which == 0) return small;
  static Tree large(1, 10000);
  return large;
}

void BM_WidgetTreeSave(benchmark::State& state)
{
  Tree& t = GetTree(state.range(0));
  XFile f;
  for (auto _ : state) {
    // Every pass must start from an empty buffer, or the records would pile up and the byte count
    // reported below would be wrong.
    f.data.clear();
    t.root->Save(f);
    benchmark::DoNotOptimize(f.data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.bytes.size()));
}
BENCHMARK(BM_WidgetTreeSave)->Arg(0)->Arg(1);

void BM_PlainXFileSave(benchmark::State& state)
{
  Tree& t = GetTree(state.range(0));
  XFile f;
  for (auto _ : state) {
    f.data.clear();
    SavePlain(f, t.plain);
    benchmark::DoNotOptimize(f.data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.bytes.size()));
}
BENCHMARK(BM_PlainXFileSave)->Arg(0)->Arg(1);

void BM_WidgetTreeLoad(benchmark::State& state)
{
  Tree& t = GetTree(state.range(0));
  for (auto _ : state) {
    // A new XFile for each pass starts reading at the beginning again; the plain load does the
    // same, so both sides carry this cost.
    XFile f(t.bytes.data(), t.bytes.size());
    Panel* p = t.window->AddChild<Panel>();
    p->Load(f);
    benchmark::DoNotOptimize(p->mChildren.data());
    // Keeps the shared window as it was found, with no loaded trees building up from pass to pass.
    t.window->RemoveChild(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.bytes.size()));
}
BENCHMARK(BM_WidgetTreeLoad)->Arg(0)->Arg(1);

void BM_PlainXFileLoad(benchmark::State& state)
{
  Tree& t = GetTree(state.range(0));
  for (auto _ : state) {
    XFile f(t.bytes.data(), t.bytes.size());
    // Declared inside the loop so that LoadPlain gets an empty widget and the tree's destruction
    // is timed, matching RemoveChild on the widget side.
    PlainWidget w;
    LoadPlain(f, w);
    benchmark::DoNotOptimize(w.children.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.bytes.size()));
}
BENCHMARK(BM_PlainXFileLoad)->Arg(0)->Arg(1);

} // namespace
