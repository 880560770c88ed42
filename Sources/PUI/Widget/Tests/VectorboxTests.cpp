// Vectorbox: its boxes and spacers, the value rules per script type, one event per edit
// of a box, the layout it hands its boxes, the records and the script members.
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "InputboxTestUtil.h"

#include <limits>

namespace ke::ui {
namespace {

// Fixture for a Vectorbox placed straight in the test window. The same widget is reached from two
// sides: vb for C++ checks of its fields and boxes, and the script global v for chunks passed to
// Run. Most tests change it on one side and check the result on the other.
class VectorboxTest : public test::InputboxFixture
{
protected:
  void SetUp() override
  {
    // The window and the script state used below come from the base, so its set-up has to run
    // first.
    InputboxFixture::SetUp();
    vb = window->AddChild<Vectorbox>();
    Bind("v", vb);
    // A fatal failure here makes the test framework skip the test body, so no test runs with v
    // half prepared.
    ASSERT_EQ(Run("watch(v)"), "");
  }
  // Lists children in order, spacers included, so one comparison covers count, order and names.
  std::vector<std::string> Names() const
  {
    std::vector<std::string> out;
    for (const auto& c : vb->mChildren) out.push_back(c->mName);
    return out;
  }
  Vectorbox* vb = nullptr;
};

TEST_F(VectorboxTest, BoxesAndSpacersFollowScalars)
{
  // n boxes have n - 1 spacers between them, which makes 2n - 1 children: 3 for the two scalars of
  // a new widget, 7 for four.
  EXPECT_EQ(Names(), (std::vector<std::string>{"i0", "sp1", "i1"}));
  EXPECT_EQ(vb->GetContentFrame()->children.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    // GetInput counts boxes and skips spacers: GetInput(1) is i1, while mChildren[1] is sp1.
    Inputbox* box = vb->GetInput(i);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->inputType, static_cast<uint8_t>(UIInputType::Float));
    EXPECT_EQ(box->prefixLabel, i == 0 ? "X" : "Y");
    // Two boxes share the width, so each takes 100 / 2 = 50 percent, and the full height.
    EXPECT_EQ(box->mFrame.size, Vec2f(50.0f, 100.0f));
    EXPECT_EQ(box->mFrame.sizeTypeX, static_cast<uint8_t>(UISizeType::Percent));
    EXPECT_EQ(box->mFrame.sizeTypeY, static_cast<uint8_t>(UISizeType::Percent));
    EXPECT_EQ(box->GetTextAlign(), Vec2f(0.5f, 0.5f));
  }
  const Widget* spacer = vb->mChildren[1].get();
  EXPECT_EQ(spacer->GetType(), Panel::kType);
  // The spacer has no width of its own; the room between the boxes comes from its horizontal
  // margin of 6.
  EXPECT_EQ(spacer->mFrame.size, Vec2f(0.0f, 100.0f));
  EXPECT_EQ(spacer->mFrame.sizeTypeX, static_cast<uint8_t>(UISizeType::Units));
  EXPECT_EQ(spacer->mFrame.sizeTypeY, static_cast<uint8_t>(UISizeType::Percent));
  EXPECT_EQ(spacer->mFrame.margin, Vec2f(6.0f, 0.0f));
  EXPECT_EQ(vb->mFrame.size, Vec2f(400.0f, 30.0f));
  EXPECT_EQ(Run("local x = v.value; assert(x.x == 0 and x.y == 0 and v.scalars == 2)"), "");

  // The value is assigned while there are two boxes, so nothing pushes it after boxes 2 and 3
  // appear. That is why i2 still shows 0 below although 7 is stored for it.
  ASSERT_EQ(Run("v.value = Vec4(5, 6, 7, 8); v.scalars = 4"), "");
  EXPECT_EQ(Names(), (std::vector<std::string>{"i0", "sp1", "i1", "sp2", "i2", "sp3", "i3"}));
  EXPECT_EQ(vb->GetInput(2)->prefixLabel, "Z");
  EXPECT_EQ(vb->GetInput(3)->prefixLabel, "W");
  EXPECT_EQ(vb->GetInput(2)->floatValue, 0.0) << "a new box keeps its own value until the next push";
  // 5 and 1 lie outside the range of 2 to 4 scalars. Neither may raise an error, and the final 1
  // must end with two boxes.
  ASSERT_EQ(Run("v.scalars = 2; v.scalars = 5; v.scalars = 1"), "");
  EXPECT_EQ(Names(), (std::vector<std::string>{"i0", "sp1", "i1"}));
  EXPECT_EQ(vb->value, Vec4f(5, 6, 7, 8)) << "the hidden components stay stored";

  ASSERT_EQ(Run("v.value = Vec2(1.9, -2.9); v.integer = true"), "");
  EXPECT_EQ(vb->GetInput(0)->inputType, static_cast<uint8_t>(UIInputType::Int));
  // Conversion cuts towards zero: 1.9 gives 1 and -2.9 gives -2, where rounding down would give
  // -3. math.type is needed because Lua treats 1 and 1.0 as equal.
  EXPECT_EQ(Run("local x = v.value; assert(math.type(x.x) == 'integer' and x.x == 1 and x.y == -2)"), "");
  // Outside values saturate on their way to the integer vector.
  vb->value = Vec4f(1e30f, -std::numeric_limits<float>::infinity(), 0.0f, 0.0f);
  // Casting a float outside the int range is undefined in C++, so the clamp has to come before the
  // cast: 1e30 becomes the largest int and minus infinity the smallest.
  EXPECT_EQ(Run("local x = v.value; assert(x.x == 2147483647 and x.y == -2147483648)"), "");
}

TEST_F(VectorboxTest, ValuesByScriptType)
{
  // Two-component types, ranges included, write x and y and clear z, three-component types write x
  // to z, and neither touches w. Starting from (5, 6, 7, 8), Vec2(1, 2) therefore gives (1, 2, 0,
  // 8).
  const struct
  {
    const char* code;
    Vec4f stored;
  } cases[] = {
    {"v.value = Vec2(1, 2)", {1, 2, 0, 8}},        {"v.value = Vec3(1, 2, 3)", {1, 2, 3, 8}},
    {"v.value = Vec4(1, 2, 3, 4)", {1, 2, 3, 4}},  {"v.value = Rangei(3, 9)", {3, 9, 0, 8}},
    {"v.value = Range(-1, 1)", {-1, 1, 0, 8}},     {"v.value = Vec2i(4, 5)", {4, 5, 0, 8}},
    {"v.value = Vec3i(4, 5, 6)", {4, 5, 6, 8}},    {"v.value = Vec4i(4, 5, 6, 7)", {4, 5, 6, 7}},
    {"v.value = Color(0.5, 0.25, 1, 0)", {0.5f, 0.25f, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The non-zero start value tells a cleared component, which reads 0, from an untouched one,
    // which keeps 7 or 8.
    vb->value = Vec4f(5, 6, 7, 8);
    ASSERT_EQ(Run(c.code), "");
    EXPECT_EQ(vb->value, c.stored);
    EXPECT_EQ(vb->GetInput(0)->floatValue, c.stored.x) << "the boxes show the new value";
    EXPECT_EQ(vb->GetInput(1)->floatValue, c.stored.y);
  }
  // Alpha is stored in w even though three scalars show no box for it. These decimals have no
  // exact binary form, so the checks allow a tolerance.
  ASSERT_EQ(Run("v.scalars = 3; v.value = Color(0.1, 0.2, 0.3, 0.4)"), "");
  EXPECT_EQ(Run("local x = v.value; assert(math.abs(x.z - 0.3) < 1e-6)"), "");
  EXPECT_FLOAT_EQ(vb->value.w, 0.4f);

  const std::string expected = std::string("Vector::SetValue: invalid value type: ") + KETypeGetName(KETYPE_string);
  // The streamed second Run is evaluated only when the check fails, so a passing test assigns the
  // text once.
  EXPECT_NE(Run("v.value = 'text'").find(expected), std::string::npos) << Run("v.value = 'text'");
  EXPECT_NE(Run("v.range = 'text'").find("Vectorbox::LuaSetRange: invalid range type"), std::string::npos);
  EXPECT_FLOAT_EQ(vb->value.w, 0.4f);
  EXPECT_EQ(Global("changes"), 0) << "values from scripts raise nothing";
}

TEST_F(VectorboxTest, EditingOneBoxRaisesOneEventWithTheWholeVector)
{
  // This handler replaces the property's earlier one. It keeps the vector it receives in r, so the
  // chunk below can check the payload as well as the count.
  ASSERT_EQ(Run("v.value = Vec2(3, 4); r = nil; v.onValueChangeEx = function(_, x) changes = changes + 1; r = x end"),
            "");
  Inputbox* y = vb->GetInput(1);
  Focus(y);
  y->mFrame.text->SetText("9.5");
  y->ParseText();
  // Counted before Unfocus, so the one event is known to come from parsing the text. Its x of 3
  // comes from the stored vector and its y of 9.5 from the edited box.
  EXPECT_EQ(Global("changes"), 1);
  EXPECT_EQ(Run("assert(r.x == 3 and r.y == 9.5)"), "");
  Unfocus();
  EXPECT_EQ(vb->value, Vec4f(3, 9.5f, 0, 0));
}

TEST_F(VectorboxTest, RangeWrapDecimalsAndPaddingReachTheBoxes)
{
  // One integer range has to fill both the float and the int range of a box, and 30 decimals are
  // capped at 17.
  ASSERT_EQ(Run("v.range = Rangei(0, 5); v.wrap = 360; v.decimals = 30"), "");
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(vb->GetInput(i)->floatRange, Rangef(0.0f, 5.0f));
    EXPECT_EQ(vb->GetInput(i)->intRange, Rangei(0, 5));
    EXPECT_EQ(vb->GetInput(i)->wrap, 360.0);
    EXPECT_EQ(vb->GetInput(i)->decimals, 17);
  }
  EXPECT_EQ(Run("assert(v.decimals == 17 and v.wrap == 360 and v.range.b == 5)"), "");

  const uint8_t byContent = static_cast<uint8_t>(UISizeType::ByContent);
  const uint8_t percent = static_cast<uint8_t>(UISizeType::Percent);
  // The box layout depends on the vectorbox's vertical sizing and its padding mode together. With
  // a height not set by content, vertical padding is dropped and the box fills 100 percent; by
  // content, the box sizes itself and the mode is handed on.
  const struct
  {
    const char* what;
    uint8_t sizeTypeY;
    uint8_t mode;
    Vec2f padding;
    uint8_t boxMode;
    uint8_t boxSizeTypeY;
  } layouts[] = {
    {"by content, override", byContent, 2, {12, 12}, 2, byContent},
    {"fixed, override drops y", 0, 2, {12, 0}, 2, percent},
    {"by content, default uses the theme", byContent, 0, {12, 0}, 0, byContent},
    {"fixed, default", 1, 0, {0, 0}, 2, percent},
  };
  for (const auto& l : layouts) {
    SCOPED_TRACE(l.what);
    vb->SetSizeTypeY(l.sizeTypeY);
    vb->SetInputsPaddingMode(l.mode);
    vb->ApplyInputsLayout();
    for (size_t i = 0; i < 2; ++i) {
      const UIFrame& f = vb->GetInput(i)->mFrame;
      EXPECT_EQ(f.paddingMode, l.boxMode);
      // Padding is compared only for a box in Override (2); the padding given in the row with box
      // mode 0 is not checked.
      if (l.boxMode == 2) {
        EXPECT_EQ(f.padding, l.padding);
      }
      EXPECT_EQ(f.sizeTypeY, l.boxSizeTypeY);
      if (l.boxSizeTypeY == percent) {
        EXPECT_EQ(f.size.y, 100.0f);
      }
    }
  }
  // The last row left the mode at 0, and (12, 12) is already the stored padding. The setter must
  // therefore switch the mode without first testing for a changed value.
  ASSERT_EQ(Run("v.inputsPadding = Vec2(12, 12)"), "");
  EXPECT_EQ(vb->inputsPaddingMode, 2) << "assigning the padding switches to Override, even unchanged";
}

TEST_F(VectorboxTest, RecordsAndKeys)
{
  vb->SetScalars(3);
  vb->SetInteger(true);
  vb->value = Vec4f(1, 2, 3, 4);
  vb->SetInputsPadding(Vec2f(4, 5));
  vb->SetDecimals(2);
  XFile f;
  vb->Save(f);
  Vectorbox* copy = window->AddChild<Vectorbox>();
  copy->Load(f);
  // Load has to consume exactly what Save wrote, or whatever follows in a larger record would be
  // read from the wrong place.
  EXPECT_EQ(f.Remaining(), 0u);
  EXPECT_EQ(copy->scalars, 3);
  EXPECT_TRUE(copy->integer);
  EXPECT_EQ(copy->value, Vec4f(1, 2, 3, 4));
  EXPECT_EQ(copy->inputsPadding, Vec2f(4, 5));
  EXPECT_EQ(copy->inputsPaddingMode, 2);
  EXPECT_EQ(copy->decimals, 2);
  EXPECT_EQ(copy->mChildren.size(), 3u) << "boxes come from the constructor, not the record";
  // The rebuild brings the children in line with the loaded scalars, 2 * 3 - 1 = 5, and hands the
  // boxes their values.
  copy->RefreshStyle();
  EXPECT_EQ(copy->mChildren.size(), 5u);
  EXPECT_EQ(copy->GetInput(2)->intValue, 3);

  // Version 1: no padding, mode or decimals; the constructor's values stay.
  XFile v1;
  v1.SaveTypeVer(Vectorbox::kType, 1);
  v1.WriteU8(9); // beyond 4: stored as read, clamped by the next rebuild
  v1.WriteU8(0);
  for (float c : {1.0f, 2.0f, 3.0f, 4.0f}) v1.Write(c);
  // The qualified call writes just the common widget part, which the reader expects after the four
  // floats.
  vb->Widget::Save(v1);
  Vectorbox* old = window->AddChild<Vectorbox>();
  old->Load(v1);
  EXPECT_EQ(v1.Remaining(), 0u);
  EXPECT_EQ(old->scalars, 9);
  EXPECT_EQ(old->inputsPadding, Vec2f(12, 12));
  EXPECT_EQ(old->inputsPaddingMode, 0);
  EXPECT_EQ(old->decimals, -1);
  EXPECT_FALSE(old->GetValue(state).Valid()) << "no value shape before the rebuild";
  old->RefreshStyle();
  EXPECT_EQ(old->scalars, 4);

  XFile v5;
  // The record holds nothing but its header, so the version has to be refused before any field is
  // read.
  v5.SaveTypeVer(Vectorbox::kType, 5);
  try {
    old->Load(v5);
    ADD_FAILURE() << "loaded";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "XFile: LoadTypeVer: Serializable version mismatch.");
  }

  XNode out;
  vb->Serialize(out);
  std::string xml;
  ASSERT_TRUE(XNode::BuildXMLText(out, "Vectorbox", xml));
  XNode in;
  ASSERT_TRUE(XNode::LoadXMLFileStr(in, xml, "vb.xml"));
  Vectorbox* read = window->AddChild<Vectorbox>();
  // Serialize works in both directions; the node decides whether it writes or reads.
  read->Serialize(in.GetRoot());
  EXPECT_EQ(read->scalars, 3);
  EXPECT_TRUE(read->integer);
  EXPECT_EQ(read->value, Vec4f(1, 2, 3, 4));
  EXPECT_EQ(read->inputsPadding, Vec2f(4, 5));
  EXPECT_EQ(read->decimals, 2);
  EXPECT_EQ(read->GetInput(0)->decimals, 2) << "decimals read reach the boxes";
  EXPECT_EQ(in.GetRoot().FindChild("InputsPaddingMode"), nullptr) << "Override is not written";
  EXPECT_EQ(read->inputsPaddingMode, 2) << "a missing key reads as Override";

  // A node without "Scalars" stores 0 until the next rebuild raises it to 2.
  XNode bare;
  read->SerializeCommon(bare);
  // The node was filled by writing the common keys. Setting the flag turns it into a source for
  // reading, with every key of the Vectorbox itself absent.
  bare.loading = true;
  read->Serialize(bare);
  EXPECT_EQ(read->scalars, 0);
  read->RefreshStyle();
  EXPECT_EQ(read->scalars, 2);

  // The counterpart of the missing key: a new widget's mode is Default, which has to be written,
  // since absence means Override.
  XNode def;
  window->AddChild<Vectorbox>()->Serialize(def);
  XNode* mode = def.FindChild("InputsPaddingMode");
  ASSERT_NE(mode, nullptr);
  EXPECT_STREQ(XNode::EnsureParsed(mode->value).text.c_str(), "Default");
}

TEST_F(VectorboxTest, DestroyedVectorboxRefusesEveryMember)
{
  // The global v still refers to the widget after its removal, which lets the chunks below reach a
  // destroyed object.
  window->RemoveChild(vb);
  for (const char* code : {"return v.scalars", "v.scalars = 3", "return v.range", "v.range = Range(0, 1)",
                           "return v.wrap", "v.wrap = 1", "return v.integer", "v.integer = true", "return v.value",
                           "v.value = Vec2(1, 2)", "return v.inputsPadding", "v.inputsPadding = Vec2(1, 1)",
                           "return v.inputsPaddingMode", "v.inputsPaddingMode = 2", "return v.decimals",
                           "v.decimals = 1"}) {
    SCOPED_TRACE(code);
    EXPECT_NE(Run(code).find("Object is destroyed"), std::string::npos) << Run(code);
  }
  vb = nullptr;
}

} // namespace
} // namespace ke::ui
