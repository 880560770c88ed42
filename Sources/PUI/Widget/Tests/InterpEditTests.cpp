// InterpEdit: the view mapping and hit test, pressing and dragging keys and handles with
// their limits, the change and commit events, the script value, the curve's step count,
// the records and the destroyed-widget table. The frame is 110 px square, so one curve
// unit is 100 px and the curve's (0, 0) lies at (5, 5).
#include "Core/UI/Input.h"
#include "ValueWidgetTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace ke::ui {
namespace {

using test::U16;

constexpr uint32_t kLeftCtrl = 0x400000E0u;

class InterpEditTest : public test::ValueWidgetTest
{
protected:
  InterpEdit* Editor(float w = 110, float h = 110)
  {
    InterpEdit* e = AddScripted<InterpEdit>();
    e->mFrame.rect = {0, 0, w, h};
    e->mFrame.pixelSize = Vec2f(w, h);
    CountValueEvents(*e);
    return e;
  }
  // One press: start, the moves, release.
  void Drag(InterpEdit& e, Vec2f from, std::initializer_list<Vec2f> moves)
  {
    e.OnPressStart(&e.mFrame, from, 1);
    for (const Vec2f& p : moves) e.OnMouseMove(&e.mFrame, p);
    e.OnPress(&e.mFrame, moves.size() ? *(moves.end() - 1) : from);
  }
  void TearDown() override
  {
    Input::Get().mUIKeysDown.clear();
    test::ValueWidgetTest::TearDown();
  }
};

bool Near(const Vec2f& a, const Vec2f& b) { return std::fabs(a.x - b.x) < 1e-4f && std::fabs(a.y - b.y) < 1e-4f; }

TEST_F(InterpEditTest, ViewHandlesAndHitRadius)
{
  InterpEdit* e = Editor();
  EXPECT_TRUE(Near(e->ToScreen(Vec2f(0, 0)), Vec2f(5, 5)));
  EXPECT_TRUE(Near(e->ToCurve(Vec2f(55, 105)), Vec2f(0.5f, 1.0f)));
  // A fresh curve: two flat keys, handles pointing straight out, 70 px long.
  ASSERT_EQ(e->value.GetKeyCount(), 2);
  EXPECT_TRUE(Near(e->OutHandleDirection(0), Vec2f(1, 0)));
  EXPECT_TRUE(Near(e->InHandleDirection(1), Vec2f(-1, 0)));
  EXPECT_TRUE(Near(e->ToScreen(e->OutHandleTip(0)), Vec2f(75, 105)));
  EXPECT_TRUE(Near(e->ToScreen(e->InHandleTip(1)), Vec2f(35, 5)));
  EXPECT_TRUE(Near(e->OutHandleDirection(1), Vec2f(0, 0))); // the last key has no out-handle

  const struct
  {
    Vec2f pointer;
    int key, out, in;
  } hovers[] = {
    {{5, 105}, 0, -1, -1},   {{14.9f, 105}, 0, -1, -1}, {{15.1f, 105}, -1, -1, -1}, {{5, 95.5f}, 0, -1, -1},
    {{75, 105}, -1, 0, -1},  {{35, 5}, -1, -1, 1},       {{105, 5}, 1, -1, -1},     {{55, 55}, -1, -1, -1},
  };
  for (const auto& c : hovers) {
    SCOPED_TRACE(testing::Message() << c.pointer.x << ", " << c.pointer.y);
    e->UpdateHover(c.pointer);
    EXPECT_EQ(e->hoveredKey, c.key);
    EXPECT_EQ(e->hoveredOutHandle, c.out);
    EXPECT_EQ(e->hoveredInHandle, c.in);
  }
  EXPECT_FALSE(e->UpdateHover(Vec2f(55, 55))); // nothing changed
  e->UpdateHover(Vec2f(5, 105));
  const int before = window->layouts;
  e->OnHoverEnd();
  EXPECT_EQ(e->hoveredKey, -1);
  EXPECT_EQ(window->layouts, before + 1);
}

TEST_F(InterpEditTest, PressAddsAKeyThatFollowsThePointerWithinItsNeighbours)
{
  InterpEdit* e = Editor();
  // Empty space at t 0.5, value 0.3: a key, at once OnValueChange.
  e->OnPressStart(&e->mFrame, Vec2f(55, 75), 1);
  ASSERT_EQ(e->value.GetKeyCount(), 3);
  EXPECT_EQ(e->draggedKey, 1);
  EXPECT_TRUE(Near(e->value.keys[1].p, Vec2f(0.5f, 0.3f)));
  EXPECT_EQ(Global("changes"), 1);
  const struct
  {
    Vec2f pointer;
    Vec2f key;
  } moves[] = {
    {{300, 55}, {1.0f - 0.0001f, 0.5f}}, // past the right neighbour
    {{-300, 55}, {0.0001f, 0.5f}},       // past the left one
    {{55, -50}, {0.5f, 1.0f}},           // above the top
    {{55, 400}, {0.5f, 0.0f}},
  };
  for (const auto& c : moves) {
    SCOPED_TRACE(testing::Message() << c.pointer.x << ", " << c.pointer.y);
    e->OnMouseMove(&e->mFrame, c.pointer);
    EXPECT_TRUE(Near(e->value.keys[1].p, c.key));
  }
  EXPECT_EQ(Global("changes"), 5);
  e->OnMouseMove(&e->mFrame, Vec2f(55, 400)); // no change, no event
  EXPECT_EQ(Global("changes"), 5);
  EXPECT_EQ(Global("commits"), 0);
  e->OnPress(&e->mFrame, Vec2f(55, 400));
  EXPECT_EQ(Global("commits"), 1);
  EXPECT_EQ(e->draggedKey, -1);

  // The margin left of t 0 adds nothing and raises nothing.
  Drag(*e, Vec2f(2, 55), {Vec2f(3, 60)});
  EXPECT_EQ(e->value.GetKeyCount(), 3);
  EXPECT_EQ(Global("changes"), 5);
  EXPECT_EQ(Global("commits"), 1);
}

TEST_F(InterpEditTest, CtrlRemovesInnerKeysOnlyAndHandlesSetSlopes)
{
  InterpEdit* e = Editor();
  ASSERT_EQ(e->value.AddKey(Vec2f(0.5f, 0.5f)), 1);
  Input::Get().mUIKeysDown.insert(kLeftCtrl);
  // The first key stays and is dragged; only its value follows.
  Drag(*e, Vec2f(5, 105), {Vec2f(40, 85)});
  ASSERT_EQ(e->value.GetKeyCount(), 3);
  EXPECT_TRUE(Near(e->value.keys[0].p, Vec2f(0.0f, 0.2f)));
  EXPECT_EQ(Global("commits"), 1);
  // An inner key goes, with one change and one commit.
  Drag(*e, Vec2f(55, 55), {});
  EXPECT_EQ(e->value.GetKeyCount(), 2);
  EXPECT_EQ(Global("changes"), 2);
  EXPECT_EQ(Global("commits"), 2);
  Input::Get().mUIKeysDown.clear();

  // An out-handle dragged left of its key counts as 0.001 to its right.
  e->value = Interp();
  Drag(*e, Vec2f(75, 105), {Vec2f(0, 55)});
  EXPECT_FLOAT_EQ(e->value.keys[0].rt, (0.5f - 1.0f) / 0.001f);
  EXPECT_EQ(e->value.keys[0].lt, 0.0f); // the first key's in-slope is never set
  // An inner key's handle sets both slopes.
  ASSERT_EQ(e->value.AddKey(Vec2f(0.5f, 0.5f)), 1);
  const Vec2f tip = e->ToScreen(e->InHandleTip(1));
  Drag(*e, tip, {Vec2f(tip.x, tip.y + 10)});
  EXPECT_EQ(e->value.keys[1].lt, e->value.keys[1].rt);
  EXPECT_NE(e->value.keys[1].lt, 0.0f);
  // A press on a handle released in place changes nothing and commits nothing.
  const int commits = Global("commits");
  const Vec2f last = e->ToScreen(e->InHandleTip(2));
  Drag(*e, last, {});
  EXPECT_EQ(Global("commits"), commits);
}

TEST_F(InterpEditTest, ScriptValueIsACopyAndRefusedWhileDragging)
{
  InterpEdit* e = Editor();
  EXPECT_EQ(Error("local c = w.value; assert(c.keyCount == 2); c:AddKey(Vec2(0.5, 0.5)); assert(w.value.keyCount == 2)\n"
                  "w.value = c; assert(w.value.keyCount == 3)"),
            "");
  EXPECT_EQ(Error("w.value = nil"), "InterpEdit::SetValue: value is not Interp");
  EXPECT_EQ(Error("w.value = 3"), "InterpEdit::SetValue: value is not Interp");
  const int before = window->layouts;
  EXPECT_EQ(Error("w.value = w.value"), ""); // equal: nothing happens
  EXPECT_EQ(window->layouts, before);
  e->OnPressStart(&e->mFrame, Vec2f(5, 105), 1);
  EXPECT_EQ(Error("w.value = Interp()"), "");
  EXPECT_EQ(e->value.GetKeyCount(), 3);
  e->OnPress(&e->mFrame, Vec2f(5, 105));
  EXPECT_EQ(Error("w.value = NoValue"), "");
  EXPECT_TRUE(e->mShowNoValue);
  // Without a value presses do nothing, and the curve is not drawn.
  e->OnPressStart(&e->mFrame, Vec2f(55, 55), 1);
  EXPECT_EQ(e->value.GetKeyCount(), 3);
  std::vector<PaintLine> lines;
  e->BuildLines(lines);
  EXPECT_EQ(lines.size(), 10u); // grid and unit lines only
  EXPECT_EQ(Global("changes"), 0);
}

TEST_F(InterpEditTest, DrawingStepsAndDisabledAlpha)
{
  InterpEdit* e = Editor();
  const struct
  {
    float w, h;
    int steps;
  } sizes[] = {{110, 110, 20}, {1000, 200, 50}, {200, 1100, 55}};
  for (const auto& c : sizes) {
    e->mFrame.rect = {0, 0, c.w, c.h};
    EXPECT_EQ(e->GetCurveSteps(), c.steps) << c.w;
  }
  e->mFrame.rect = {0, 0, 110, 110};
  std::vector<PaintLine> lines;
  e->BuildLines(lines);
  // Grid 6, unit lines 4, one segment of 20, two handles of 3 lines, two keys of 3 rings of 12.
  EXPECT_EQ(lines.size(), 10u + 20u + 6u + 72u);
  EXPECT_EQ(lines[10].width, 2.0f); // ScalePx(1.5)
  EXPECT_EQ(lines[10].color, Colori(255, 255, 255, 255));
  EXPECT_TRUE(Near(lines[10].from, Vec2f(5, 105)));
  EXPECT_TRUE(Near(lines[29].to, Vec2f(105, 5)));

  e->mEnabled = false;
  lines.clear();
  e->BuildLines(lines);
  EXPECT_EQ(lines[10].color.a, 102); // 40 %
  EXPECT_EQ(lines.back().color.a, static_cast<uint8_t>(e->handleColor.a * 0.4f));
  EXPECT_EQ(lines[0].color, Colori(255, 255, 255, 25)); // the grid keeps its alpha
  e->OnPressStart(&e->mFrame, Vec2f(55, 55), 1);
  EXPECT_EQ(e->value.GetKeyCount(), 2);

  // A frame without area maps to 0 and edits nothing.
  e->mEnabled = true;
  e->mFrame.rect = {0, 0, 0, 0};
  e->OnPressStart(&e->mFrame, Vec2f(0, 0), 1);
  e->OnMouseMove(&e->mFrame, Vec2f(0, 0));
  EXPECT_EQ(e->value.GetKeyCount(), 2);
  EXPECT_EQ(e->ToCurve(Vec2f(3, 3)), Vec2f(0, 0));
  lines.clear();
  e->BuildLines(lines);
  EXPECT_TRUE(lines.empty());
}

TEST_F(InterpEditTest, RecordsCarryTheCurve)
{
  InterpEdit* e = Editor();
  e->value.AddKey(Vec2f(0.25f, 0.75f));
  e->value.keys[1].rt = 2.0f;
  const std::string bytes = test::Saved(*e);
  XFile curve;
  e->value.XSave(curve);
  EXPECT_EQ(bytes, U16(336) + U16(1) + curve.data + test::CommonPart(*e));
  InterpEdit* copy = nullptr;
  ASSERT_EQ(LoadError<InterpEdit>(bytes, &copy), "");
  EXPECT_TRUE(copy->value == e->value);
  ASSERT_EQ(LoadError<InterpEdit>(U16(336) + U16(0) + bytes.substr(4), &copy), "");

  // 4097 keys are refused by the count, before any key is read.
  const std::string huge = U16(336) + U16(1) + U16(1) + test::Bytes(uint32_t(4097));
  const struct
  {
    const char* name;
    std::string bytes;
    const char* error;
  } failures[] = {
    {"too many keys", huge, "Interp::XLoad: too many keys (4097)"},
    {"version 2", U16(336) + U16(2) + bytes.substr(4), "XFile: LoadTypeVer: Serializable version mismatch."},
    {"other class", U16(335) + bytes.substr(2), "XFile: LoadTypeVer: Serializable type mismatch."},
    {"cut in the keys", bytes.substr(0, 20), "XFile: File data load failed."},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    InterpEdit* w = nullptr;
    EXPECT_EQ(LoadError<InterpEdit>(c.bytes, &w), c.error);
    EXPECT_EQ(w->value.GetKeyCount(), 2); // the curve is as it was
  }

  // "Value" is always written; an absent one leaves the curve.
  XNode out, in;
  e->Serialize(out);
  ASSERT_NE(out.FindChild("Value"), nullptr);
  InterpEdit* keyed = window->AddChild<InterpEdit>();
  XNode& root = test::Reread(out, in, "InterpEdit");
  root.loading = true;
  keyed->Serialize(root);
  EXPECT_TRUE(keyed->value == e->value);
  XNode bare;
  keyed->SerializeCommon(bare);
  bare.loading = true;
  keyed->Serialize(bare);
  EXPECT_TRUE(keyed->value == e->value);
}

TEST_F(InterpEditTest, DestroyedEditorRefusesItsValue)
{
  InterpEdit* e = Editor();
  window->RemoveChild(e);
  for (const char* code : {"return w.value", "w.value = Interp()", "w.value = nil"}) {
    SCOPED_TRACE(code);
    EXPECT_NE(Error(code).find("Object is destroyed"), std::string::npos) << Error(code);
  }
}

} // namespace
} // namespace ke::ui
