// Slider: the bubble text, the value rules of the script member, placing the parts, the
// hover tint, the pointer mapping (also of the two-dimensional pad), the records and the
// destroyed-widget table.
#include "Core/Math/Color.h"
#include "PUI/Theme.h"
#include "ValueWidgetTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace ke::ui {
namespace {

using test::U16;

class SliderTest : public test::ValueWidgetTest
{
protected:
  // A slider laid out at (x0, y0) with the pixel size given, at UI scale 1.
  Slider* Placed(float x0, float y0, float w, float h)
  {
    Slider* s = AddScripted<Slider>();
    // The rectangle and the pixel size are set by hand in place of a layout pass and must agree.
    // They have to be in place before LayoutParts, which computes the thumb, fill and track from
    // the size.
    s->mFrame.rect = {x0, y0, x0 + w, y0 + h};
    s->mFrame.pixelSize = Vec2f(w, h);
    s->LayoutParts();
    return s;
  }
};

TEST_F(SliderTest, TheThreeTypesSitOnTheWidgetBaseAndMatchTheirDocumentation)
{
  EXPECT_EQ(CheckBindingDocs(state), std::vector<std::string>{});
  // Each numeric type must create a widget whose script metatable carries the same number and
  // whose type reads as the matching name. Setting the name then exercises a member shared by all
  // three.
  for (auto [type, name] : {std::pair{309, "Slider"}, std::pair{335, "Graph"}, std::pair{336, "InterpEdit"}}) {
    SCOPED_TRACE(name);
    Widget* w = window->AddByType(static_cast<uint16_t>(type));
    ASSERT_NE(w, nullptr);
    // AddByType is called directly here, so the script global has to be pointed at the new widget
    // by hand.
    state.Globals().Set("w", w->GetSelfIntoLuaObj(state));
    EXPECT_EQ(Error("assert(getmetatable(w).ketype == " + std::to_string(type) + " and w.type == '" + name +
                    "'); w.name = 'n'; assert(w.name == 'n')"),
              "");
  }
}

TEST_F(SliderTest, BubbleTextFollowsIntegerAndRangeWidth)
{
  // Integer sliders print no decimals, a range of width 10 prints one, and widths 1 and 2 print
  // two. Integer text is rounded, so 42.7 gives "43". A small negative value keeps its sign even
  // when it rounds to zero.
  const struct
  {
    Rangef range;
    bool integer;
    float value;
    const char* text;
  } cases[] = {
    {{0, 1}, false, 0.0f, "0.00"},
    {{0, 100}, true, 42.7f, "43"},
    {{0, 10}, false, 3.5f, "3.5"},
    {{0, 2}, false, 1.25f, "1.25"},
    {{-1, 1}, false, -0.004f, "-0.00"},
    {{0, 100}, true, -0.4f, "-0"},
  };
  Slider* s = AddScripted<Slider>();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    s->range = c.range;
    s->integer = c.integer;
    // Written straight to the field, so the clamping of the script member plays no part.
    s->value.x = c.value;
    EXPECT_EQ(s->FormatValueText(), c.text);
  }
  // A range near the float limit prints every digit, far past a 32-character buffer.
  s->integer = false;
  // The width of this range, 6.0e38, is itself more than a float can hold, yet the text must still
  // come out with one decimal.
  s->range = Rangef(-3.0e38f, 3.0e38f);
  s->value.x = 3.0e38f;
  const std::string big = s->FormatValueText();
  // 39 digits before the point, the point and one decimal make 41. Only the ends are compared, as
  // the digits between belong to the nearest float and not to 3.0e38 exactly.
  EXPECT_EQ(big.size(), 41u);
  EXPECT_EQ(big.substr(0, 3), "300");
  EXPECT_EQ(big.substr(big.size() - 2), ".0");

  std::string text;
  Vec2f anchor;
  s->showValue = false;
  // False means there is no bubble to draw: either showValue is off or, as below, the slider has
  // two scalars.
  EXPECT_FALSE(s->FormatValue(text, anchor));
  s->showValue = true;
  EXPECT_TRUE(s->FormatValue(text, anchor));
  s->scalars = 2;
  EXPECT_FALSE(s->FormatValue(text, anchor));
  EXPECT_FALSE(s->IsOverThumb(Vec2f(0, 0)));
}

TEST_F(SliderTest, ScriptValueClampsByKindAndRefusesOtherTypes)
{
  Slider* s = AddScripted<Slider>();
  // The border width reads 2.6 without having been set: it is worked out from the default thumb
  // size of 20. The tolerance is there because a float cannot hold 2.6 exactly.
  EXPECT_EQ(Error("assert(w.value == 0 and math.type(w.value) == 'float')\n"
                  "local r = w.range; assert(r.x == 0 and r.y == 1)\n"
                  "assert(math.abs(w.thumbBorderWidth - 2.6) < 1e-5)"),
            "");
  EXPECT_EQ(Error("w.range = Vec2(0, 100); w.integer = true"), "");
  // Values are clamped to 0..100, infinity and huge numbers included, and NaN becomes the start of
  // the range. Clamping does not round: 12.5 is stored as it is, although the slider is an integer
  // one.
  const struct
  {
    const char* code;
    float stored;
  } values[] = {
    {"w.value = 250", 100.0f},   {"w.value = -7", 0.0f},       {"w.value = 12.5", 12.5f},
    {"w.value = 1e300", 100.0f}, {"w.value = -math.huge", 0.0f}, {"w.value = 0/0", 0.0f},
    {"w.value = math.maxinteger", 100.0f},
  };
  for (const auto& c : values) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(Error(c.code), "");
    EXPECT_EQ(s->value.x, c.stored);
  }
  // Reading an integer slider cuts the fraction and gives 42, whereas the bubble text rounds the
  // same value to 43.
  s->value.x = 42.7f;
  EXPECT_EQ(Error("assert(w.value == 42 and math.type(w.value) == 'integer')"), "");

  // The value's type must fit the scalar count: one scalar refuses a Vec2 and two refuse a plain
  // number. The case that sets two scalars leaves them set, and the Vec2 check after the loop
  // relies on that.
  const struct
  {
    const char* code;
    const char* error;
  } errors[] = {
    {"w.value = nil", "Slider::SetValue: nil value"},
    {"w.value = 'x'", "Slider::SetValue: invalid type"},
    {"w.value = Vec2(1, 2)", "Slider::SetValue: invalid type"},
    {"w.sliderType = 'Bogus'", "Slider::SetSliderType - invalid type: Bogus"},
    {"w.scalars = 2; w.value = 3", "Slider::SetValue: invalid type"},
    {"w.trackColor = 5", "expected Color, Vec4 or Vec3"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(Error(c.code), c.error);
  }
  // Two scalars: a Vec2, each component clamped.
  EXPECT_EQ(Error("w.value = Vec2(-5, 50); local v = w.value; assert(v.x == 0 and v.y == 50)"), "");
  // After both assignments the count still reads 2.
  EXPECT_EQ(Error("w.scalars = 3; w.scalars = 1.5; assert(w.scalars == 2)"), "");

  // The no-value marker hides thumb and fill and keeps the value; a real value shows them.
  EXPECT_EQ(Error("w.scalars = 1; w.value = NoValue"), "");
  EXPECT_TRUE(s->mShowNoValue);
  EXPECT_FALSE(s->thumbBoxFrame->visible);
  EXPECT_FALSE(s->fillFrame->visible);
  // This 0 is the clamped first component of Vec2(-5, 50), assigned above.
  EXPECT_EQ(s->value.x, 0.0f);
  EXPECT_EQ(Error("w.value = 5"), "");
  EXPECT_FALSE(s->mShowNoValue);
  EXPECT_TRUE(s->thumbBoxFrame->visible && s->fillFrame->visible);

  // Style names and numbers; an unknown type keeps the stored one; the track follows.
  EXPECT_EQ(Error("w.sliderType = 'Transparent'; assert(w.sliderType == 2)"), "");
  EXPECT_FALSE(s->trackFrame->visible);
  EXPECT_EQ(Error("w.sliderType = 1; w.sliderType = {}; assert(w.sliderType == 1)"), "");
  EXPECT_TRUE(s->trackFrame->visible);
  EXPECT_EQ(Error("w.sliderType = 2"), "");
  EXPECT_FALSE(s->trackFrame->visible);
}

TEST_F(SliderTest, PartsArePlacedFromTheLaidOutSize)
{
  Slider* s = Placed(0, 0, 200, 20);
  s->value.x = 0.5f;
  s->LayoutParts();
  // The thumb is 20 wide, which leaves 180 of travel in 200, and half of that is 90. The fill ends
  // at the thumb's centre, 90 + 10 = 100.
  EXPECT_EQ(s->thumbBoxFrame->pos, Vec2f(90, 0));
  EXPECT_EQ(s->thumbBoxFrame->size, Vec2f(20, 100));
  EXPECT_EQ(s->fillFrame->size, Vec2f(100, 100)); // to the thumb's centre
  // The track is 12 high and centred in 20, so it starts at (20 - 12) / 2 = 4.
  EXPECT_EQ(s->trackFrame->pos, Vec2f(0, 4));
  EXPECT_EQ(s->trackFrame->size, Vec2f(100, 12));

  // Shorter than the thumb: the thumb and the track shrink to the height, the ring with them.
  s->mFrame.pixelSize = Vec2f(200, 10);
  s->LayoutParts();
  EXPECT_EQ(s->resolvedThumbSize, 10.0f);
  EXPECT_EQ(s->thumbFrame->size, Vec2f(10, 10));
  EXPECT_EQ(s->trackFrame->size, Vec2f(100, 10));
  // The thumb halves from 20 to 10 and the derived border halves with it, from 2.6 to 1.3. A
  // border width set explicitly, as below, is used unscaled.
  EXPECT_FLOAT_EQ(s->GetThumbBorderWidth(), 1.3f);
  EXPECT_FLOAT_EQ(s->thumbFrame->borderWidth, 1.3f);
  s->thumbBorderWidth = 2.0f;
  EXPECT_EQ(s->GetThumbBorderWidth(), 2.0f);

  // No travel or no range: the thumb stays at the start.
  for (auto [w, range] : {std::pair{10.0f, Rangef(0, 1)}, std::pair{200.0f, Rangef(3, 3)}}) {
    s->range = range;
    s->mFrame.pixelSize = Vec2f(w, 10);
    s->LayoutParts();
    EXPECT_EQ(s->thumbBoxFrame->pos, Vec2f(0, 0)) << w;
  }
  // Below one unit of height nothing is placed.
  s->range = Rangef(0, 1);
  s->mFrame.pixelSize = Vec2f(200, 0.4f);
  s->LayoutParts();
  // Still the size from the earlier layouts, as this call returned without updating it.
  EXPECT_EQ(s->resolvedThumbSize, 10.0f);
}

TEST_F(SliderTest, HoverTintsFillAndRing)
{
  Slider* s = AddScripted<Slider>();
  const Theme& theme = Theme::Get();
  const Colori custom(100, 0, 0, 200);
  const Colori tint(0, 200, 0, 255);
  // An explicit hover colour wins, then the widget's own colour brightened, then the theme's hover
  // colour. The brightened numbers fit moving every channel 18% of the way to 255: 100 becomes
  // 127.9, 0 becomes 45.9 and alpha 200 becomes 209.9, each then rounded.
  const struct
  {
    const char* name;
    bool ownSet;
    bool hoverSet;
    Colori expected;
  } cases[] = {
    {"unstyled", false, false, theme.ButtonBgHover},
    {"own colour brightens", true, false, Colori(128, 46, 46, 210)},
    {"explicit hover colour", true, true, tint},
    {"explicit over unstyled", false, true, tint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The colour is filled in even where its flag is false, so the cases show that the flag and
    // not the colour decides what is used.
    s->fillColor = {custom, c.ownSet};
    s->thumbBorderColor = {custom, c.ownSet};
    s->hoverColor = {tint, c.hoverSet};
    s->ApplyColors(true);
    EXPECT_EQ(s->fillFrame->glyphColor, c.expected);
    EXPECT_EQ(s->thumbFrame->borderColor, c.expected);
    // Without hover, an unset fill falls back to the theme's suggest colour and an unset ring to
    // white.
    s->ApplyColors(false);
    EXPECT_EQ(s->fillFrame->glyphColor, c.ownSet ? custom : theme.ButtonBgSuggest);
    EXPECT_EQ(s->thumbFrame->borderColor, c.ownSet ? custom : Colori(255, 255, 255, 255));
  }
  // Track and disc keep their colours.
  s->ApplyColors(true);
  EXPECT_EQ(s->trackFrame->glyphColor, theme.ButtonBgNormal);
  EXPECT_EQ(s->thumbFrame->glyphColor, theme.WindowBg);
  EXPECT_EQ(Error("w.thumbColor = Color(1, 0, 0, 1); local c = w.thumbColor; assert(c.r == 1 and c.g == 0)"), "");
  // Assigning the colour from script repaints the disc at once; no ApplyColors call is needed in
  // between.
  EXPECT_EQ(s->thumbFrame->glyphColor, Colori(255, 0, 0, 255));
}

TEST_F(SliderTest, PointerMapsOntoTheThumbsTravel)
{
  Slider* s = Placed(10, 20, 200, 20);
  s->range = Rangef(0, 100);
  CountValueEvents(*s);
  // The slider spans 10 to 210, so the thumb's centre can run from 20 to 200, which is 180 of
  // travel. A press at 110 is (110 - 20) / 180, or half of the range. Presses at 5 and 400 lie
  // beyond the travel and are clamped to its ends.
  const struct
  {
    float x;
    float value;
  } presses[] = {{5, 0}, {20, 0}, {110, 50}, {200, 100}, {400, 100}};
  for (const auto& c : presses) {
    SCOPED_TRACE(c.x);
    s->OnPressStart(&s->mFrame, Vec2f(c.x, 30), 1);
    EXPECT_FLOAT_EQ(s->value.x, c.value);
  }
  EXPECT_EQ(Global("changes"), 5); // every press raises the change, also without one
  // The thumb moved with the value; the bubble anchors on its top centre.
  EXPECT_EQ(s->thumbBoxFrame->pos, Vec2f(180, 0));
  // A move only drags while this slider is pressed.
  s->OnMouseMove(&s->mFrame, Vec2f(110, 30));
  EXPECT_EQ(s->value.x, 100.0f);
  // The host's pointer state decides who is being dragged: the same move had no effect a moment
  // ago, when no widget was registered as pressed. It is reset right after, so the later sliders
  // start without a drag.
  GetUIHost().Pointer().mPressed = s->mSelf;
  s->OnMouseMove(&s->mFrame, Vec2f(110, 30));
  GetUIHost().Pointer().mPressed.reset();
  EXPECT_FLOAT_EQ(s->value.x, 50.0f);
  EXPECT_EQ(Global("changes"), 6);

  // A frame no wider than its thumb has no travel.
  Slider* narrow = Placed(0, 0, 20, 20);
  // The width equals the thumb size of 20, so there is no distance to divide by and the value
  // stays at the start of the range.
  narrow->OnPressStart(&narrow->mFrame, Vec2f(15, 5), 1);
  EXPECT_EQ(narrow->value.x, 0.0f);

  // The two-dimensional pad: both axes, minimum at the left and at the top.
  Slider* pad = Placed(0, 0, 100, 100);
  pad->scalars = 2;
  pad->range = Rangef(0, 8);
  // Placed laid the frame out for one scalar, so the parts have to be placed again once the count
  // is 2.
  pad->LayoutParts();
  EXPECT_FALSE(pad->trackFrame->visible);
  // Each axis has 100 - 20 = 80 of travel, starting at half a thumb, 10. That gives (55 - 10) / 80
  // * 8 = 4.5 across and (82.5 - 10) / 80 * 8 = 7.25 down. Back in pixels the thumb sits at 45 and
  // 72.5, and the latter is rounded to 73.
  pad->OnPressStart(&pad->mFrame, Vec2f(55, 82.5f), 1);
  EXPECT_FLOAT_EQ(pad->value.x, 4.5f);
  EXPECT_FLOAT_EQ(pad->value.y, 7.25f);
  EXPECT_EQ(pad->thumbBoxFrame->pos, Vec2f(45, 73));
  EXPECT_EQ(pad->thumbBoxFrame->size, Vec2f(20, 20));
  EXPECT_EQ(Error("local v = w.value; assert(v.x == 4.5 and v.y == 7.25)"), ""); // w is the pad
}

TEST_F(SliderTest, RecordRoundTripsItsLookAndOlderVersionsKeepTheDefaults)
{
  Slider* s = AddScripted<Slider>();
  s->sliderType = 2;
  s->scalars = 2;
  s->integer = true;
  s->range = Rangef(-1, 5);
  s->thumbSize = 14;
  s->trackHeight = 6;
  s->trackRounding = 2;
  s->thumbBorderWidth = 3;
  s->showValue = false;
  s->fillColor = {Colori(1, 2, 3, 4), true};
  s->hoverColor = {Colori(9, 8, 7, 6), false};
  const std::string bytes = test::Saved(*s);
  const std::string common = test::CommonPart(*s);
  // Three single bytes hold the type, the scalar count and the integer flag. Six floats follow,
  // then one byte for showValue. The explicit lengths are needed because a string built from a
  // bare literal would stop at its first zero byte.
  const std::string fields = std::string("\x02\x02\x01", 3) + test::Bytes(-1.0f) + test::Bytes(5.0f) +
                             test::Bytes(14.0f) + test::Bytes(6.0f) + test::Bytes(2.0f) + test::Bytes(3.0f) +
                             std::string("\x00", 1);
  // Five colours of five bytes each: the set flag, then the four channels. The fill is the second
  // and the hover colour the last. The hover colour's channels are written although its flag is 0,
  // so an unset colour also survives the round trip.
  const std::string colours = std::string("\0\0\0\0\0" "\x01\x01\x02\x03\x04" "\0\0\0\0\0" "\0\0\0\0\0" "\0\x09\x08\x07\x06", 25);
  EXPECT_EQ(bytes, U16(309) + U16(2) + fields + colours + common);

  Slider* copy = nullptr;
  ASSERT_EQ(LoadError<Slider>(bytes, &copy), "");
  EXPECT_EQ(test::Saved(*copy), bytes);
  EXPECT_EQ(copy->fillColor, s->fillColor);
  EXPECT_EQ(copy->hoverColor, s->hoverColor);

  // Version 1 ends after the range; a stored scalar count is read as 1 or 2.
  const std::string v1 = U16(309) + U16(1) + std::string("\x01\x07\x00", 3) + test::Bytes(0.0f) + test::Bytes(10.0f);
  Slider* old = nullptr;
  ASSERT_EQ(LoadError<Slider>(v1 + common, &old), "");
  EXPECT_EQ(old->scalars, 2);
  EXPECT_EQ(old->range, Rangef(0, 10));
  EXPECT_EQ(old->thumbSize, 20.0f);
  EXPECT_TRUE(old->showValue);
  EXPECT_FALSE(old->fillColor.set);

  // The record's own fields start at byte 4 and its colours at byte 32. Nine bytes therefore end
  // inside the first float of the range, and forty end inside the second colour.
  const struct
  {
    const char* name;
    std::string bytes;
    const char* error;
  } failures[] = {
    {"other class", U16(335) + bytes.substr(2), "XFile: LoadTypeVer: Serializable type mismatch."},
    {"version 3", U16(309) + U16(3) + bytes.substr(4), "XFile: LoadTypeVer: Serializable version mismatch."},
    {"cut in the range", bytes.substr(0, 9), "XFile: File data load failed."},
    {"cut in the colours", bytes.substr(0, 40), "XFile: File data load failed."},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoadError<Slider>(c.bytes), c.error);
  }
}

TEST_F(SliderTest, KeysAreWrittenOffTheDefaultAndAbsentOnesReset)
{
  Slider* s = AddScripted<Slider>();
  XNode plain;
  s->Serialize(plain);
  // The common keys are collected from a real call, so the expectation follows that call's result
  // instead of a fixed list of names.
  const std::vector<std::string> common = [&] {
    XNode n;
    s->SerializeCommon(n);
    return test::Keys(n);
  }();
  std::vector<std::string> expected = common;
  expected.push_back("Range"); // always written
  // A slider left at its defaults adds just the range to the common keys.
  EXPECT_EQ(test::Keys(plain), expected);

  s->sliderType = 2;
  s->scalars = 2;
  s->integer = true;
  s->range = Rangef(2, 4);
  s->thumbSize = 30;
  s->trackHeight = 4;
  s->trackRounding = 0;
  s->thumbBorderWidth = 1;
  s->showValue = false;
  s->trackColor = {Colori(10, 20, 30, 40), true};
  s->thumbBorderColor = {Colori(0, 0, 0, 0), true}; // set, though black and clear
  XNode out, in;
  s->Serialize(out);
  Slider* copy = window->AddChild<Slider>();
  XNode& root = test::Reread(out, in, "Slider");
  root.loading = true;
  copy->Serialize(root);
  // The header, own fields and colours take 4 + 28 + 25 = 57 bytes, so 60 covers all of them and
  // the first three bytes of the common part.
  EXPECT_EQ(test::Saved(*copy).substr(0, 60), test::Saved(*s).substr(0, 60));
  EXPECT_TRUE(copy->thumbBorderColor.set);
  EXPECT_EQ(copy->trackColor, s->trackColor);

  // Reading a node with only the common keys resets everything but the range.
  XNode bare, bareIn;
  // The keys come from a fresh slider, while the copy that reads them still holds the settings
  // loaded above. Every default checked below is therefore the result of a reset.
  window->AddChild<Slider>()->SerializeCommon(bare);
  XNode& bareRoot = test::Reread(bare, bareIn, "Slider");
  bareRoot.loading = true;
  copy->Serialize(bareRoot);
  EXPECT_EQ(copy->sliderType, 1);
  EXPECT_EQ(copy->scalars, 1);
  EXPECT_FALSE(copy->integer);
  EXPECT_EQ(copy->range, Rangef(2, 4));
  EXPECT_EQ(copy->thumbSize, 20.0f);
  EXPECT_TRUE(copy->showValue);
  EXPECT_FALSE(copy->trackColor.set);
  // The reset clears the stored channels as well as the flag.
  EXPECT_EQ(copy->trackColor.color, Colori(0, 0, 0, 0));

  // An unknown "SliderType" name is reported and leaves the type as it is.
  copy->sliderType = 2;
  XNode odd;
  XNode::SetString(odd.AddChild("SliderType").value, "Sideways");
  // This node is built by hand and not reread, so the loading flag is set on it directly.
  odd.loading = true;
  copy->Serialize(odd);
  EXPECT_EQ(copy->sliderType, 2);
}

TEST_F(SliderTest, DestroyedSliderRefusesEveryMember)
{
  Slider* s = AddScripted<Slider>();
  window->RemoveChild(s);
  // The two arrays are matched by index. Each write uses a value that suits its member, so the
  // error must come from the destroyed widget and not from a wrong type. A member added to one
  // array needs an entry at the same place in the other.
  const char* members[] = {"value", "scalars", "sliderType", "range", "integer", "trackColor", "trackHeight",
                           "trackRounding", "fillColor", "thumbColor", "thumbBorderColor", "thumbBorderWidth",
                           "thumbSize", "hoverColor", "showValue"};
  const char* writes[] = {"1", "1", "1", "Vec2(0, 1)", "true", "Color(1, 1, 1, 1)", "3", "3", "Color(1, 1, 1, 1)",
                          "Color(1, 1, 1, 1)", "Color(1, 1, 1, 1)", "1", "5", "Color(1, 1, 1, 1)", "true"};
  for (size_t i = 0; i < std::size(members); ++i) {
    SCOPED_TRACE(members[i]);
    EXPECT_NE(Error(std::string("return w.") + members[i]).find("Object is destroyed"), std::string::npos);
    EXPECT_NE(Error(std::string("w.") + members[i] + " = " + writes[i]).find("Object is destroyed"), std::string::npos);
  }
}

} // namespace
} // namespace ke::ui
