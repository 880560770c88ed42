// Inputbox value model: formatting, clamping and wrapping, parsing typed text, the commit
// of an edit, the script members and their errors, and the records.
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "InputboxTestUtil.h"
#include "PUI/Widget/WidgetNumbers.h"

#include <cmath>
#include <limits>

namespace ke::ui {
namespace {

using test::gFocused;

class InputboxTest : public test::InputboxFixture
{};

// The binary record as bytes, so that two widgets can be compared in everything they save.
std::string Saved(const Widget& w)
{
  XFile f;
  w.Save(f);
  return f.data;
}

// With -1 a number gets up to four decimals; otherwise the count is an upper limit. Trailing zeros
// and a bare point are dropped, so 2.5 with two decimals stays "2.5" and 3.0 becomes "3", while
// the zeros of 100 stay. A tiny negative value keeps its sign as "-0".
TEST(InputboxFormat, FormatFloatTable)
{
  const struct
  {
    double x;
    int decimals;
    const char* text;
  } cases[] = {
    {1.5, -1, "1.5"},       {2.0, -1, "2"},         {0.123456, -1, "0.1235"}, {-0.00001, -1, "-0"},
    {2.5, 2, "2.5"},        {3.0, 2, "3"},          {1234.0, 0, "1234"},      {0.1, 17, "0.10000000000000001"},
    {-12.75, 1, "-12.8"},   {100.0, -1, "100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatFloat(c.x, c.decimals), c.text);
  }
  // Fixed notation of a huge value is long; it grows the string instead of overflowing.
  const std::string big = FormatFloat(1e300, 17);
  // 1e300 has 301 digits before the point, and its zero decimals are dropped together with the
  // point.
  EXPECT_EQ(big.size(), 301u);
  EXPECT_EQ(big.substr(0, 2), "10");
  // The largest double has 309 digits before the point, and the minus sign makes 310.
  EXPECT_EQ(FormatFloat(-std::numeric_limits<double>::max(), 4).size(), 310u);
  EXPECT_EQ(FormatFloat(std::numeric_limits<double>::infinity(), -1), "inf");
}

// Wrapping takes the remainder with the sign of the input: 725 - 2 * 360 is 5, and -450 + 360 is
// -90, not 270. With a range of 0 to 10 as well, 725 still gives 5; clamping first would have
// given 10. The integer field is the float cut towards zero, so -2.9 is stored as -2 there.
TEST_F(InputboxTest, ShowingNumbersClampsWrapsAndKeepsBothFields)
{
  const struct
  {
    const char* what;
    uint8_t type;
    double wrap;
    Rangef floatRange;
    Rangei intRange;
    double in;
    double storedFloat;
    int64_t storedInt;
    const char* shown;
  } cases[] = {
    {"wrap 725", 3, 360, {}, {}, 725, 5, 5, "5"},
    {"wrap -90", 3, 360, {}, {}, -90, -90, -90, "-90"},
    {"wrap -450", 3, 360, {}, {}, -450, -90, -90, "-90"},
    {"wrap beats range", 3, 360, {0, 10}, {}, 725, 5, 5, "5"},
    {"range high", 3, 0, {0, 10}, {}, 15, 10, 10, "10"},
    {"range low", 3, 0, {0, 10}, {}, -2.5, 0, 0, "0"},
    {"int truncated", 3, 0, {}, {}, -2.9, -2.9, -2, "-2.9"},
    {"int box never wraps", 2, 360, {}, {}, 725, 725, 725, "725"},
    {"int range", 2, 0, {}, {0, 10}, 15, 10, 10, "10"},
    {"nan", 3, 0, {}, {}, std::nan(""), std::nan(""), 0, "nan"},
    {"huge to int", 2, 0, {}, {}, 1e300, 9.2233720368547758e18, std::numeric_limits<int64_t>::max(),
     "9223372036854775807"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One box serves all rows, so each row sets the type and all the limits before it stores a
    // value.
    box->SetInputType(c.type);
    box->wrap = c.wrap;
    box->floatRange = c.floatRange;
    box->intRange = c.intRange;
    // Whole numbers for an Int box go in through the integer setter. ToI64 saturates, which turns
    // 1e300 into the largest 64-bit integer before the box sees it.
    if (c.type == 2 && c.in == std::trunc(c.in)) {
      box->SetIntValue(ToI64(c.in));
    } else {
      box->SetFloatValue(c.in);
    }
    // NaN never compares equal, not even to itself, so it needs a check of its own.
    if (std::isnan(c.storedFloat)) {
      EXPECT_TRUE(std::isnan(box->floatValue));
    } else if (c.type == 3) {
      EXPECT_DOUBLE_EQ(box->floatValue, c.storedFloat);
    }
    EXPECT_EQ(box->intValue, c.storedInt);
    EXPECT_EQ(Shown(box), c.shown);
  }
}

// The rows share one box and their order matters: "abc" and "1e400" cannot be stored, so they must
// leave the -1000 that "-1e3" put there. An integer reading skips leading spaces and stops at the
// first other character, so "  -42xyz" gives -42. An infinity is accepted, and the integer field
// saturates.
TEST_F(InputboxTest, ParsingTypedText)
{
  const struct
  {
    const char* what;
    uint8_t type;
    Rangei intRange;
    const char* text;
    double storedFloat;
    int64_t storedInt;
  } cases[] = {
    {".5 on an int box reads as a double", 2, {}, ".5", 0.5, 0},
    {"beyond 32 bits through the double", 2, {}, "3000000000", 3e9, 3000000000},
    {"int reading", 2, {}, "  -42xyz", -42, -42},
    {"int clamped, text kept", 2, {0, 10}, "15", 10, 10},
    {"float", 3, {}, "12.5", 12.5, 12},
    {"exponent", 3, {}, "-1e3", -1000, -1000},
    {"unreadable keeps the numbers", 3, {}, "abc", -1000, -1000},
    {"beyond doubles keeps the numbers", 3, {}, "1e400", -1000, -1000},
    {"infinity spelling", 3, {}, "inf", std::numeric_limits<double>::infinity(),
     std::numeric_limits<int64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    box->SetInputType(c.type);
    box->intRange = c.intRange;
    // Taken after the type and range are set, so the difference below comes from the parsing
    // alone.
    const int64_t before = Global("changes");
    box->mFrame.text->SetText(c.text);
    box->ParseText();
    EXPECT_EQ(box->textValue, c.text);
    EXPECT_EQ(Shown(box), c.text) << "the box shows what was typed";
    EXPECT_DOUBLE_EQ(box->floatValue, c.storedFloat);
    EXPECT_EQ(box->intValue, c.storedInt);
    EXPECT_EQ(Global("changes"), before + 1) << "every changed text raises OnValueChange";
    // The text now equals textValue, so a second parse finds nothing new and must not call the
    // script handler again.
    box->ParseText();
    EXPECT_EQ(Global("changes"), before + 1) << "the same text raises nothing";
  }
  // After the focus goes, the clamped value is shown.
  box->SetInputType(2);
  box->intRange = Rangei(0, 10);
  Focus(box);
  box->mFrame.text->SetText("15");
  box->ParseText();
  // While the box is focused it goes on showing "15" although 10 is stored; the end of the focus
  // writes the stored number back into the text.
  Unfocus();
  EXPECT_EQ(Shown(box), "10");
}

TEST_F(InputboxTest, CommitOncePerEditThatChangesTheValue)
{
  box->SetInputType(3);
  Focus(box);
  Unfocus();
  EXPECT_EQ(Global("commits"), 0) << "focus without a change";

  Focus(box);
  // The box is focused but not yet edited, so the script's value goes in. It also becomes the old
  // value that the next commit reports.
  ASSERT_EQ(Run("b.value = 4"), "");
  EXPECT_EQ(box->floatValue, 4.0);
  Unfocus();
  EXPECT_EQ(Global("commits"), 0) << "a script value during the edit is not the user's";

  Focus(box);
  box->mFrame.text->SelectAll();
  // Type sends one character at a time, so the text passes through "1", "12", "12." and "12.5".
  // These are the four changes counted below; the script's 4 and 99 add none.
  test::InputboxFixture::Type(box, "12.5");
  ASSERT_EQ(Run("b.value = 99"), "");
  EXPECT_EQ(box->floatValue, 12.5) << "ignored once the user has edited";
  EXPECT_EQ(Global("changes"), 4);
  Unfocus();
  EXPECT_EQ(Global("commits"), 1);
  EXPECT_EQ(Number("committed"), 12.5);
  EXPECT_EQ(Number("before"), 4.0);

  // Return ends a single-line edit through the focus.
  Focus(box);
  box->mFrame.text->CaretToEnd();
  test::InputboxFixture::Type(box, "5");
  Key(box, inputbox_key::kReturn);
  EXPECT_EQ(gFocused, nullptr);
  EXPECT_EQ(Global("commits"), 2);
  EXPECT_EQ(Number("committed"), 12.55);

  // A Text box keeps every script value out while focused.
  box->SetInputType(1);
  Focus(box);
  ASSERT_EQ(Run("b.value = 'from script'"), "");
  EXPECT_NE(box->textValue, "from script");
  Unfocus();
}

TEST_F(InputboxTest, ScriptMembersAndTheirErrors)
{
  // One script whose lines build on each other; a failed assert comes back as the error text, and
  // an empty string means all held. Decimals are limited to -1 to 17, and 7.9 is cut to 7 on an
  // Int box. The range set on the Float box reads back as integers on the Int box, so it fills
  // both range fields. A type of 7 is stored as it is, with value and range reading nil.
  EXPECT_EQ(Run("assert(b.inputType == 1 and b.value == '' and b.decimals == -1 and b.wrap == 0)\n"
                "b.inputType = 'Float'; assert(b.inputType == 3)\n"
                "b.decimals = 30; assert(b.decimals == 17)\n"
                "b.decimals = -5; assert(b.decimals == -1)\n"
                "b.value = 2; assert(math.type(b.value) == 'float' and b.value == 2)\n"
                "b.inputType = 'Int'; b.value = 7.9; assert(math.type(b.value) == 'integer' and b.value == 7)\n"
                "b.inputType = 'Float'; b.range = Range(0, 1); assert(b.range.a == 0 and b.range.b == 1)\n"
                "assert(b.value == 7) -- a new range does not clamp the current value\n"
                "b.inputType = 'Int'; assert(b.range.b == 1 and math.type(b.range.b) == 'integer')\n"
                "b.multiLine = true; assert(not b.multiLine)\n"
                "b.inputType = 'Text'; b.multiLine = true; assert(b.multiLine)\n"
                "b.prefixLabel = 'X'; assert(b.prefixLabel == 'X')\n"
                "b.inputType = 2.5; assert(b.inputType == 0)\n"
                "b.inputType = 7; assert(b.inputType == 7 and b.value == nil and b.range == nil)"),
            "");
  EXPECT_EQ(box->floatRange, Rangef(0.0f, 1.0f)); // the range is not clamped into the value
  const struct
  {
    const char* code;
    const char* text;
  } errors[] = {
    {"b.inputType = 'Vector'", "Inputbox::SetInputType - invalid type: Vector"},
    {"b.range = 5", "Input::LuaSetRange: invalid range type"},
    {"b.inputType = 7; b.value = 1", "Input::SetValue: invalid input type"},
    {"b.inputType = 'Int'; b.value = 'x'", "Input::SetValue: invalid value type"},
    {"b.inputType = 'Float'; b.value = {}", "Input::SetValue: invalid value type"},
    {"b.inputType = 'Float'; b.value = '3'", "Input::SetValue: invalid value type"},
  };
  for (const auto& e : errors) {
    SCOPED_TRACE(e.code);
    // The streamed Run executes the code again, but only when the check fails, to show the full
    // error.
    EXPECT_NE(Run(e.code).find(e.text), std::string::npos) << Run(e.code);
  }
  // Only the presence of an error is checked, not its wording.
  EXPECT_NE(Run("b.inputType = 'Text'; b.value = 5"), "") << "a Text box takes strings only";

  // Outside numbers saturate on their way to the integer field.
  const struct
  {
    const char* code;
    int64_t stored;
  } numbers[] = {
    {"b.value = 1/0", std::numeric_limits<int64_t>::max()},
    {"b.value = -1/0", std::numeric_limits<int64_t>::min()},
    {"b.value = 0/0", 0},
    {"b.value = 1e300", std::numeric_limits<int64_t>::max()},
  };
  // Equal ends mean no limit. The 0 to 1 range set by the earlier script would otherwise clamp
  // these numbers to 0 or 1 and hide the saturation.
  ASSERT_EQ(Run("b.inputType = 'Int'; b.range = Range(0, 0)"), "");
  for (const auto& n : numbers) {
    SCOPED_TRACE(n.code);
    ASSERT_EQ(Run(n.code), "");
    EXPECT_EQ(box->intValue, n.stored);
  }
}

TEST_F(InputboxTest, PrefixLabelFrameAndItsFont)
{
  box->SetPrefixLabel("");
  EXPECT_EQ(box->prefixFrame, nullptr) << "an empty label makes no frame";
  // Set before the label exists, so the new frame has to pick up the size already in force: 1.5
  // gives 30 pixels and 2.0 later gives 40, which is 20 per unit.
  box->SetFontSize(1.5f);
  box->SetPrefixLabel("X");
  UIFrame* f = box->prefixFrame;
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(box->mFrame.children.front(), f) << "inserted before the box's other frames";
  EXPECT_EQ(box->mFrame.companionFrame, f);
  EXPECT_TRUE(f->hitIncludesMargin);
  EXPECT_EQ(f->margin, Vec2f(8.0f, 0.0f));
  EXPECT_EQ(f->sizeTypeX, static_cast<uint8_t>(UISizeType::Ratio));
  EXPECT_EQ(f->text->text, "X");
  EXPECT_EQ(f->text->pxSize, 30.0f);
  EXPECT_TRUE(f->text->centerInkX && f->text->centerInkY && f->text->shrinkToFit);
  // Set by hand as if a layout had been done, so that the next check can see the size change clear
  // it. It is set again before the font name changes for the same reason.
  f->text->laidOut = true;
  box->SetFontSize(2.0f);
  EXPECT_EQ(f->text->pxSize, 40.0f);
  EXPECT_FALSE(f->text->laidOut) << "a new size asks for a new layout of the label";
  f->text->laidOut = true;
  box->SetFontName("game");
  EXPECT_FALSE(f->text->laidOut);
  box->SetPrefixLabel("");
  EXPECT_FALSE(f->visible) << "emptied: hidden, kept";
  // The frame is kept with the same address, so the label can be filled again without a second
  // frame.
  EXPECT_EQ(box->prefixFrame, f);
}

TEST_F(InputboxTest, DestroyedBoxRefusesEveryMemberButWrap)
{
  // The script global b still refers to the removed box, so each member is called on an object
  // that is already destroyed.
  window->RemoveChild(box);
  for (const char* code : {"return b.value", "b.value = 1", "return b.range", "b.range = Range(0, 1)",
                           "return b.inputType", "b.inputType = 'Int'", "return b.multiLine", "b.multiLine = true",
                           "return b.decimals", "b.decimals = 2", "return b.prefixLabel", "b.prefixLabel = 'X'"}) {
    SCOPED_TRACE(code);
    EXPECT_NE(Run(code).find("Object is destroyed"), std::string::npos) << Run(code);
  }
  // wrap is the exception: it can still be written and read back after the box is destroyed.
  EXPECT_EQ(Run("b.wrap = 360; assert(b.wrap == 360)"), "");
  box = nullptr;
}

TEST_F(InputboxTest, RecordsRoundTrip)
{
  const struct
  {
    uint8_t type;
    bool multiLine;
  } kinds[] = {{1, true}, {2, false}, {3, false}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(static_cast<int>(k.type));
    Inputbox* a = window->AddChild<Inputbox>();
    a->SetInputType(k.type);
    // The fields are written directly, past the setters that clamp and keep them in step. Text,
    // float and integer can therefore disagree, 2.5 against -3, and each must come back from its
    // own place in the record.
    a->textValue = "t";
    a->floatValue = 2.5;
    a->intValue = -3;
    a->floatRange = Rangef(-1.0f, 4.0f);
    a->intRange = Rangei(-7, 9);
    a->decimals = 3;
    a->SetMultiLine(k.multiLine);
    XFile f;
    a->Save(f);
    Inputbox* b = window->AddChild<Inputbox>();
    b->Load(f);
    // Load has to use up exactly the bytes Save wrote; leftover bytes would mean that the two
    // disagree on the layout.
    EXPECT_EQ(f.Remaining(), 0u);
    EXPECT_EQ(b->inputType, k.type);
    EXPECT_EQ(b->textValue, "t");
    EXPECT_EQ(b->floatValue, 2.5);
    EXPECT_EQ(b->intValue, -3);
    // The binary record carries only the range its type uses: floats for a Float box, integers for
    // an Int box, none for a Text box. The XML below keeps both.
    EXPECT_EQ(b->floatRange, k.type == 3 ? Rangef(-1.0f, 4.0f) : Rangef());
    EXPECT_EQ(b->intRange, k.type == 2 ? Rangei(-7, 9) : Rangei());
    EXPECT_EQ(b->decimals, 3);
    EXPECT_EQ(b->IsMultiLine(), k.multiLine);
    EXPECT_TRUE(b->mFrame.text->centerInkY);
    // Saving the loaded copy must give the same bytes, which also covers the base widget's fields
    // that are not compared one by one.
    EXPECT_EQ(Saved(*b), Saved(*a));

    XNode out;
    a->Serialize(out);
    EXPECT_NE(out.FindChild("Range"), nullptr);
    EXPECT_NE(out.FindChild("Rangei"), nullptr);
    XNode in;
    std::string xml;
    ASSERT_TRUE(XNode::BuildXMLText(out, "Inputbox", xml));
    ASSERT_TRUE(XNode::LoadXMLFileStr(in, xml, "box.xml"));
    Inputbox* c = window->AddChild<Inputbox>();
    c->Serialize(in.GetRoot());
    EXPECT_EQ(c->inputType, k.type);
    // New decimals show a Float box's value again, which also sets its text and integer.
    EXPECT_EQ(c->textValue, k.type == 3 ? "2.5" : "t");
    EXPECT_EQ(c->floatValue, 2.5);
    // Showing 2.5 again stores its whole part, 2, over the saved -3; the other types keep -3.
    EXPECT_EQ(c->intValue, k.type == 3 ? 2 : -3);
    EXPECT_EQ(c->floatRange, a->floatRange);
    EXPECT_EQ(c->intRange, a->intRange);
    EXPECT_EQ(c->decimals, 3);
    EXPECT_EQ(c->IsMultiLine(), k.multiLine);
  }
  // A default box still writes both ranges.
  XNode plain;
  box->Serialize(plain);
  EXPECT_NE(plain.FindChild("Range"), nullptr);
  EXPECT_NE(plain.FindChild("Rangei"), nullptr);
  // An input type left at its default is not written.
  EXPECT_EQ(plain.FindChild("InputType"), nullptr);

  // Version 1 has no decimals byte; the field keeps its value.
  XFile v1;
  // Written by hand in the order Load reads a version 1 record, ending with the base widget's
  // part. Moving a line would shift every field after it.
  v1.SaveTypeVer(Inputbox::kType, 1);
  v1.WriteU8(3);
  v1.WriteString("");
  v1.Write(1.25);
  v1.Write(int64_t{1});
  v1.Write(0.0f);
  v1.Write(2.0f);
  v1.WriteU8(0);
  // The qualified call writes the base widget's part alone; a plain Save would write a whole
  // Inputbox record inside this one.
  box->Widget::Save(v1);
  Inputbox* old = window->AddChild<Inputbox>();
  // Differs from the default of -1, so the check below can tell a kept value from a reset one.
  old->decimals = 5;
  old->Load(v1);
  EXPECT_EQ(v1.Remaining(), 0u);
  EXPECT_EQ(old->decimals, 5);
  EXPECT_EQ(old->floatRange, Rangef(0.0f, 2.0f));

  const struct
  {
    std::string bytes;
    const char* text;
  } bad[] = {
    {std::string("\x33\x01\x02\x00", 4), "XFile: LoadTypeVer: Serializable type mismatch."}, // 307
    {std::string("\x32\x01\x03\x00", 4), "XFile: LoadTypeVer: Serializable version mismatch."},
    {std::string("\x32\x01\x02\x00\x02", 5), "XFile: File data load failed."},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.text);
    XFile f;
    f.data = b.bytes;
    // A new box for each record, so a load that fails partway cannot affect the next row.
    Inputbox* target = window->AddChild<Inputbox>();
    try {
      target->Load(f);
      // Reached only when Load returns without throwing, which would otherwise pass unnoticed.
      ADD_FAILURE() << "loaded";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), b.text);
    }
  }
}

} // namespace
} // namespace ke::ui
