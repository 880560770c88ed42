// Colorbox: the value and its script forms, the swatch parts (opaque block and checker
// cells), the press handing the box to the colour pick, the records and the
// destroyed-widget table.
#include "ValueWidgetTestUtil.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace ke::ui {
namespace {

using test::U16;

// Remembers the box a press hands to the colour pick.
class PickTestHost : public DefaultUIHost
{
public:
  // Keeps only the pointer, without taking ownership. picked stays null until a press reaches this
  // override, so a test can tell "no pick" from "pick with this box".
  void StartColorPick(Widget* colorbox) override { picked = colorbox; }
  Widget* picked = nullptr;
};

class ColorboxTest : public test::ValueWidgetTest
{
protected:
  // The host is a fixture member installed by address, so it is removed before the base teardown
  // and before the member is destroyed. Tests that never installed it run this too, and the press
  // test has already removed it once, so removal has to accept a host that is not registered.
  void TearDown() override
  {
    RemoveUIHost(&pickHost);
    ValueWidgetTest::TearDown();
  }
  PickTestHost pickHost;
};

TEST_F(ColorboxTest, ValueTakesColoursAndRefusesTheRest)
{
  Colorbox* c = AddScripted<Colorbox>();
  EXPECT_EQ(c->value, Colorf(1, 1, 1, 1));
  EXPECT_EQ(Eval("local v = w.value; return v.r + v.g + v.b + v.a").As<double>(), 4.0);
  const struct
  {
    const char* code;
    Colorf value;
  } cases[] = {
    {"w.value = Vec3(0.25, 0.5, 0.75)", Colorf(0.25f, 0.5f, 0.75f, 1.0f)},
    {"w.value = Vec4(1, 0, 0, 0.5)", Colorf(1.0f, 0.0f, 0.0f, 0.5f)},
    {"w.value = Color(0, 1, 0, 0.25)", Colorf(0.0f, 1.0f, 0.0f, 0.25f)},
  };
  // Vec3 carries no alpha, so the box fills in 1. The channel values are sums of powers of two, so
  // the trip from script double to float and back is exact and plain equality works.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.code);
    ASSERT_EQ(Error(k.code), "");
    EXPECT_EQ(c->value, k.value);
    EXPECT_EQ(Eval("return w.value.a").As<double>(), double(k.value.a));
  }
  // The sentinel hides the swatch and keeps the colour; the next colour shows it again.
  ASSERT_EQ(Error("w.value = NoValue"), "");
  EXPECT_TRUE(c->mShowNoValue);
  // Green still reads 1.0, left from the last row above, Color(0, 1, 0, 0.25): NoValue changes the
  // flag and not the stored colour.
  EXPECT_EQ(Eval("return w.value.g").As<double>(), 1.0);
  // A refused assignment is not without effect. The first one, w.value = 5, raises the error and
  // leaves the colour alone, yet it also ends the NoValue state set just before. Vec2 is refused
  // because it has too few channels.
  for (const char* code : {"w.value = 5", "w.value = nil", "w.value = 'red'", "w.value = Vec2(1, 1)"}) {
    SCOPED_TRACE(code);
    EXPECT_NE(Error(code).find("Colorbox::SetValue: value is not Color"), std::string::npos) << Error(code);
    EXPECT_FALSE(c->mShowNoValue);
    EXPECT_EQ(c->value, Colorf(0.0f, 1.0f, 0.0f, 0.25f));
  }
  // Counting starts only here, after the assignments above. The next colour differs from the
  // stored one, so the zero count shows that a script assignment raises no change event, and not
  // merely that an equal value was skipped.
  CountValueEvents(*c);
  ASSERT_EQ(Error("w.value = Color(1, 1, 0, 1)"), "");
  EXPECT_EQ(Global("changes"), 0);
}

TEST_F(ColorboxTest, SwatchPartsAndCheckerCells)
{
  Colorbox* c = AddScripted<Colorbox>();
  ASSERT_EQ(Error("w.value = Color(1, 0, 0, 0.5)"), "");
  // Both parts are reused for each BuildParts call in this test. BuildParts has to replace the old
  // quads: the row counts and the empty checks further down would fail if it appended.
  Colorbox::Part opaque, alpha;
  // A 150 × 30 widget whose swatch frame is the left 75 %.
  c->BuildParts({0, 0, 112.5f, 30}, {0, 0, 150, 30}, 1.0f, opaque, alpha);
  ASSERT_EQ(opaque.quads.size(), 1u);
  EXPECT_EQ(opaque.corners, 9);
  EXPECT_EQ(alpha.corners, 6);
  // The left block shows the colour with full alpha although the value's alpha is 0.5.
  // Transparency is shown only by the checker cells.
  EXPECT_EQ(opaque.quads[0].color, Colori(255, 0, 0, 255));
  // Packs red, green and blue into one integer so the set holds each distinct cell colour once.
  // The cells blend the value over greys of 0.75 and 0.45: red gives 0.5 × 1 + 0.5 × 0.75 = 0.875
  // on the light grey, and 0.875 × 255 rounds to 223.
  std::set<uint32_t> colours;
  for (const PaintQuad& q : alpha.quads) colours.insert(q.color.r | q.color.g << 8 | q.color.b << 16);
  // (0.875, 0.375, 0.375) and (0.725, 0.225, 0.225) in bytes.
  EXPECT_EQ(colours, (std::set<uint32_t>{223u | 96u << 8 | 96u << 16, 185u | 57u << 8 | 57u << 16}));
  EXPECT_EQ(alpha.quads.front().color, Colori(223, 96, 96, 255)); // row 0 starts light
  EXPECT_EQ(alpha.quads.front().rect.p1.x, 113.0f);               // round(112.5)
  EXPECT_EQ(alpha.quads.back().rect.p2.x, 150.0f);
  EXPECT_EQ(alpha.quads.back().rect.p2.y, 30.0f);

  // Rows: max(2, round(h / ScalePx(6))); cells alternate along a row and down a column.
  const struct
  {
    float h, scale;
    size_t rows;
  } heights[] = {{30, 1, 5}, {8, 1, 2}, {30, 2, 3}, {100, 1, 17}, {30, 0.001f, 30}};
  // Worked rows: 30 / 6 = 5; 8 / 6 rounds to 1 and is raised to 2; at scale 2 a cell is 12 px, and
  // 30 / 12 = 2.5 rounds up to 3; 100 / 6 rounds to 17. At scale 0.001 the 30 rows in 30 px show
  // that a cell is not made smaller than one pixel.
  for (const auto& k : heights) {
    SCOPED_TRACE(k.h);
    c->BuildParts({0, 0, 100, k.h}, {0, 0, 130, k.h}, k.scale, opaque, alpha);
    std::set<float> tops;
    for (const PaintQuad& q : alpha.quads) tops.insert(q.rect.p1.y);
    EXPECT_EQ(tops.size(), k.rows);
    // Compares neighbours in list order, which works because the quads of a row are stored one
    // after another. The condition skips the step from the end of one row to the start of the
    // next.
    for (size_t i = 1; i < alpha.quads.size(); ++i)
      if (alpha.quads[i].rect.p1.y == alpha.quads[i - 1].rect.p1.y) {
        EXPECT_NE(alpha.quads[i].color, alpha.quads[i - 1].color);
      }
  }

  // Opaque colours show one uniform block; alpha 0 shows the two greys.
  const struct
  {
    const char* code;
    std::set<uint32_t> colours;
  } alphas[] = {
    {"w.value = Color(0.2, 0.4, 0.6, 1)", {51u | 102u << 8 | 153u << 16}},
    {"w.value = Color(0.2, 0.4, 0.6, 0)", {191u | 191u << 8 | 191u << 16, 115u | 115u << 8 | 115u << 16}},
    {"w.value = Color(0.2, 0.4, 0.6, 7)", {51u | 102u << 8 | 153u << 16}},
  };
  // Alpha 1 hides the greys, so both cell colours become 51, 102, 153. Alpha 0 leaves 0.75 and
  // 0.45, which are 191 and 115 in bytes. Alpha 7 gives the same result as 1, so the blend limits
  // alpha instead of running past the colour.
  for (const auto& k : alphas) {
    SCOPED_TRACE(k.code);
    ASSERT_EQ(Error(k.code), "");
    c->BuildParts({0, 0, 112.5f, 30}, {0, 0, 150, 30}, 1.0f, opaque, alpha);
    std::set<uint32_t> got;
    for (const PaintQuad& q : alpha.quads) got.insert(q.color.r | q.color.g << 8 | q.color.b << 16);
    EXPECT_EQ(got, k.colours);
  }
  // No room right of the swatch, or a swatch without area: that part has no quads.
  c->BuildParts({0, 0, 150, 30}, {0, 0, 150, 30}, 1.0f, opaque, alpha);
  EXPECT_TRUE(alpha.quads.empty());
  c->BuildParts({0, 0, 0, 30}, {0, 0, 150, 30}, 1.0f, opaque, alpha);
  EXPECT_TRUE(opaque.quads.empty());
}

TEST_F(ColorboxTest, PartRadiusIsTheWidgetRoundingLessTheInset)
{
  Colorbox* c = AddScripted<Colorbox>();
  c->SetRounding(10.0f);
  const struct
  {
    Rectf part;
    float inset, scale, radius;
  } cases[] = {
    {Rectf(0, 0, 100, 30), 0, 1, 10},  {Rectf(2, 2, 100, 28), 2, 1, 8}, {Rectf(0, 0, 100, 30), 0, 2, 15},
    {Rectf(0, 0, 100, 8), 0, 1, 4},    {Rectf(0, 0, 100, 30), 20, 1, 0},
  };
  // The radius is rounding × scale, held to half the height, less the inset and not below 0. With
  // rounding 10: an inset of 2 gives 8; scale 2 gives 20, held to 15 by the 30 px height; a part 8
  // px high allows 4; an inset of 20 would give -10 and ends at 0.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.inset);
    EXPECT_EQ(c->PartRadius(k.part, k.inset, {0, 0, 150, 30}, k.scale), k.radius);
  }
}

TEST_F(ColorboxTest, PressStartsTheColourPickAndSetsTheRestColour)
{
  Colorbox* c = AddScripted<Colorbox>();
  InstallUIHost(&pickHost);
  c->OnPressStart(&c->mFrame, Vec2f(0, 0), 1);
  EXPECT_EQ(c->mFrame.glyphColor, Theme::Get().ButtonBgPress);
  c->OnPress(&c->mFrame, Vec2f(0, 0));
  EXPECT_EQ(pickHost.picked, c);
  EXPECT_EQ(c->mFrame.glyphColor, Theme::Get().ButtonBgNormal);
  // Without the manager's pick a press changes only the colour.
  RemoveUIHost(&pickHost);
  // Nothing is checked after this call. It has to return normally when the remaining host does not
  // override the pick.
  c->OnPress(&c->mFrame, Vec2f(0, 0));
}

TEST_F(ColorboxTest, RecordsRoundTrip)
{
  Colorbox* c = AddScripted<Colorbox>();
  ASSERT_EQ(Error("w.value = Color(0.25, 0.5, 0.75, 0.125)"), "");
  const std::string bytes = test::Saved(*c);
  const std::string colour = test::Bytes(0.25f) + test::Bytes(0.5f) + test::Bytes(0.75f) + test::Bytes(0.125f);
  // The record is a two-byte type id, a two-byte version, four floats and then the common widget
  // part. The cases below rely on this layout: substr(4) drops id and version, substr(2) only the
  // id, and 12 bytes end right after green.
  EXPECT_EQ(bytes, U16(311) + U16(1) + colour + test::CommonPart(*c));
  const struct
  {
    const char* name;
    std::string bytes;
    const char* error;
    Colorf value;
  } cases[] = {
    {"version 1", bytes, "", Colorf(0.25f, 0.5f, 0.75f, 0.125f)},
    {"version 0", U16(311) + U16(0) + bytes.substr(4), "", Colorf(0.25f, 0.5f, 0.75f, 0.125f)},
    {"version 2", U16(311) + U16(2) + bytes.substr(4), "XFile: LoadTypeVer: Serializable version mismatch.",
     Colorf::White},
    {"other class", U16(310) + bytes.substr(2), "XFile: LoadTypeVer: Serializable type mismatch.", Colorf::White},
    {"short", bytes.substr(0, 12), "XFile: File data load failed.", Colorf::White},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Colorbox* w = nullptr;
    EXPECT_EQ(LoadError<Colorbox>(k.bytes, &w), k.error);
    if (!*k.error) {
      EXPECT_EQ(w->value, k.value);
    }
  }

  // Keys: "Value" only away from white; it round-trips, and its absence reads white.
  Colorbox* plain = window->AddChild<Colorbox>();
  XNode common, defaults;
  // The common keys alone serve as the baseline: a white box has to write exactly these and
  // nothing more.
  plain->SerializeCommon(common);
  plain->Serialize(defaults);
  EXPECT_EQ(test::Keys(defaults), test::Keys(common));
  XNode out, in;
  c->Serialize(out);
  EXPECT_NE(out.FindChild("Value"), nullptr);
  XNode& root = test::Reread(out, in, "Colorbox");
  root.loading = true;
  plain->Serialize(root);
  EXPECT_EQ(plain->value, c->value);
  // plain holds the colour read just above, and this node has no "Value" key. Loading it has to
  // reset the colour to white, not leave the earlier one in place.
  common.loading = true;
  plain->Serialize(common);
  EXPECT_EQ(plain->value, Colorf::White);
}

TEST_F(ColorboxTest, DestroyedColorboxRefusesEveryMember)
{
  Colorbox* c = AddScripted<Colorbox>();
  // The script global w outlives the widget, so reads and writes through it must raise an error
  // instead of reaching the removed object. The C++ pointer is not used after this line.
  window->RemoveChild(c);
  for (const char* code : {"return w.value", "w.value = Color(1, 0, 0, 1)"}) {
    SCOPED_TRACE(code);
    EXPECT_NE(Error(code).find("Object is destroyed"), std::string::npos) << Error(code);
  }
}

} // namespace
} // namespace ke::ui
