/*
 * Exercises UIFrame: when its setters ask for layout or paint, how colours and points are
 * computed, how the binary record is laid out, and how the key/value form treats defaults.
 * Notification tests hang a widget in a counting window from MakeWindow and release it with
 * DestroyTop; the others use bare frames. Record tests start from the bytes Save produces and
 * compare them, cut them short or patch the header before calling Load. Tree tests use Serialize,
 * which writes or reads depending on the node it gets. The last test has a Python script decode a
 * saved record.
 */
#include "PUI/Widget/UIFrame.h"

#include "Core/XFile.h"
#include "PUI/UIText.h"
#include "WidgetTestUtil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace ke::ui {
namespace {

using test::CountingWindow;
using test::MakeWindow;

// One row is two setter calls on the same frame. The expected number is the sum over both, so a
// failure does not tell which call notified.
struct SetterCase
{
  const char* name;
  std::function<void(UIFrame&)> first;
  std::function<void(UIFrame&)> second;
  int expectedLayouts; // after both calls
};

TEST(UIFrame, SettersNotifyOnlyOnChange)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Equality covers value and mode together: padding {2, 2} set twice counts once, but the same
  // {2, 2} as an override counts again because the mode differs. NaN compares unequal to itself,
  // so repeating it counts twice. The first size call matches a new frame and adds nothing; the
  // second changes only the Y type and adds one.
  const SetterCase cases[] = {
    {"same padding twice", [](UIFrame& f) { f.SetPadding({2, 2}, UIPropertyMode::Default); },
     [](UIFrame& f) { f.SetPadding({2, 2}, UIPropertyMode::Default); }, 1},
    {"override switches mode on equal value", [](UIFrame& f) { f.SetPadding({2, 2}, UIPropertyMode::Default); },
     [](UIFrame& f) { f.SetPaddingOverride({2, 2}); }, 2},
    {"default pos is no change", [](UIFrame& f) { f.SetPos({0, 0}); }, [](UIFrame& f) { f.SetPos({0, 0}); }, 0},
    {"NaN is always a change", [nan](UIFrame& f) { f.SetPos({nan, 0}); }, [nan](UIFrame& f) { f.SetPos({nan, 0}); }, 2},
    {"size and types together", [](UIFrame& f) { f.SetSize({100, 100}, UISizeType::ByContent, UISizeType::ByContent); },
     [](UIFrame& f) { f.SetSize({100, 100}, UISizeType::ByContent, UISizeType::Ratio); }, 1},
    {"hide notifies, show does not", [](UIFrame& f) { f.SetVisible(false); }, [](UIFrame& f) { f.SetVisible(true); }, 1},
    {"hidden frame stores silently", [](UIFrame& f) { f.SetVisible(false); },
     [](UIFrame& f) { f.SetGap({4, 4}); }, 1},
    {"margin clear", [](UIFrame& f) { f.ClearMargin(); }, [](UIFrame& f) { f.SetMarginOverride({0, 0}); }, 1},
    {"glyph names need the manager", [](UIFrame& f) { f.SetGlyphNameOnly("solid"); },
     [](UIFrame& f) { f.SetGlyphName("x", UITextureScaleMode::Fit); }, 0},
  };
  for (const SetterCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new window, so counts do not carry over. The counter is not reset after
    // AddChild, so the rows expecting 0 also require that adding a label requests no layout.
    auto win = MakeWindow();
    Label* label = win->AddChild<Label>();
    ASSERT_NE(label, nullptr);
    c.first(label->mFrame);
    c.second(label->mFrame);
    EXPECT_EQ(win->layouts, c.expectedLayouts);
    test::DestroyTop(*win);
  }
}

// Suppressing a notification must not suppress the store: the override changes the mode although
// the padding is equal, and a hidden frame still takes its new gap.
TEST(UIFrame, PaddingOverrideAndHiddenStoreValues)
{
  UIFrame f;
  f.SetPadding({2, 2}, UIPropertyMode::Default);
  f.SetPaddingOverride({2, 2});
  EXPECT_EQ(f.paddingMode, static_cast<uint8_t>(UIPropertyMode::Override));
  f.SetVisible(false);
  f.SetGap({4, 5});
  EXPECT_EQ(f.gap.y, 5.0f);
}

TEST(UIFrame, GlyphColourFadesOnlyAfterFirstDrawing)
{
  UIFrame f;
  f.SetGlyphColor({10, 20, 30, 255});
  EXPECT_EQ(f.glyphColorShown, Colori(10, 20, 30, 255));
  // Before the first drawing the shown colour jumps straight to the target. Setting the flag by
  // hand switches to fading, where SetGlyphColor moves only the target and UpdateGlyphFade brings
  // the shown colour after it.
  f.drawnOnce = true;
  f.SetGlyphColor({200, 20, 30, 255});
  EXPECT_EQ(f.glyphColorShown, Colori(10, 20, 30, 255));
  EXPECT_EQ(f.glyphColor, Colori(200, 20, 30, 255));
  uint8_t last = f.glyphColorShown.r;
  int steps = 0;
  // The frame time is tiny on purpose, so rounding alone would leave the channel stuck. Red has
  // 200 - 10 = 190 values to cross and moves at least one per call, so the fade must end before
  // the bound of 256. UpdateGlyphFade returns false once nothing is left to change.
  while (f.UpdateGlyphFade(0.0001f, 40.0f)) {
    ASSERT_GT(f.glyphColorShown.r, last); // at least one channel step per frame
    last = f.glyphColorShown.r;
    ASSERT_LT(++steps, 256);
  }
  EXPECT_EQ(f.glyphColorShown, f.glyphColor);
  EXPECT_FALSE(f.UpdateGlyphFade(0.016f, 40.0f));
}

TEST(UIFrame, StepColorTable)
{
  struct Case
  {
    uint8_t from, to;
    float t;
    uint8_t expected;
  };
  const Case cases[] = {
    {250, 255, 0.1f, 251}, // 250.5 rounds to 251
    {254, 255, 1e-6f, 255}, // a vanishing step still moves one
    {10, 0, 1e-6f, 9},
    {0, 255, 1.0f, 255},
    {100, 200, 0.5f, 150},
  };
  // Only red differs between the two colours, so the result of StepColor, true when something
  // moved, depends on that channel alone. The downward row 10 to 0 shows that the minimum step
  // follows the sign of the difference.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.from) << "->" << int(c.to) << " t=" << c.t);
    Colori shown(c.from, 0, 0, 0);
    EXPECT_TRUE(UIFrame::StepColor(shown, Colori(c.to, 0, 0, 0), c.t));
    EXPECT_EQ(shown.r, c.expected);
  }
  Colori same(1, 2, 3, 4);
  EXPECT_FALSE(UIFrame::StepColor(same, Colori(1, 2, 3, 4), 0.5f));
}

TEST(UIFrame, PaintTimeSettersClampAndMarkDirty)
{
  auto win = MakeWindow();
  Panel* outer = win->AddChild<Panel>();
  Label* inner = outer->AddChild<Label>();
  outer->mFrame.SetOpacity(0.5f);
  // SetOpacity may have marked the frame already. Clearing the flag makes sure the later check
  // sees only what the child's SetScale did.
  outer->mFrame.drawDirty = false;
  // Scale keeps its sign but not a magnitude below 0.0001: 0 becomes 0.0001 and -0.00001 becomes
  // -0.0001. A scale of exactly zero would have no inverse for mapping screen points back.
  inner->mFrame.SetScale({0.0f, -0.00001f});
  EXPECT_EQ(inner->mFrame.scale.x, 0.0001f);
  EXPECT_EQ(inner->mFrame.scale.y, -0.0001f);
  EXPECT_TRUE(outer->mFrame.drawDirty); // transformed ancestor redraws
  EXPECT_GE(win->paints, 1);
  // Scale and opacity act at paint time, so they request painting but must leave the layout count
  // at zero.
  EXPECT_EQ(win->layouts, 0);
  inner->mFrame.SetOpacity(1.5f);
  EXPECT_EQ(inner->mFrame.opacity, 1.0f);
  // Opacity alone transforms the frame but not its points.
  EXPECT_TRUE(outer->mFrame.IsTransformed());
  const Vec2f p = outer->mFrame.LocalToScreen({7, 9});
  EXPECT_EQ(p.x, 7.0f);
  EXPECT_EQ(p.y, 9.0f);
  test::DestroyTop(*win);
}

TEST(UIFrame, PointTransformsRoundTrip)
{
  UIFrame root;
  UIFrame* a = root.AddChildFrame();
  UIFrame* b = a->AddChildFrame();
  // Rects are given as two corners: the middle of {10, 10, 50, 50} is (30, 30), the default pivot
  // for scaling. Setting the scale origin to {0, 0} moves the pivot of b to its own corner (20,
  // 20).
  root.rect = {0, 0, 100, 100};
  a->rect = {10, 10, 50, 50};
  b->rect = {20, 20, 30, 30};
  root.SetTranslate({5, -3});
  a->SetScale({2, 0.5f});
  b->SetScaleOrigin({0, 0});
  b->SetScale({3, 3});
  // The point is in the coordinates of b and passes through b, then a, then root. ScreenToLocal
  // has to undo these in the opposite order, since scaling about different pivots does not
  // commute.
  const Vec2f local(22, 27);
  const Vec2f screen = b->LocalToScreen(local);
  // b: (22-20)*3+20 = 26, (27-20)*3+20 = 41; a about (30,30): 22, 35.5; root: +5, -3.
  EXPECT_FLOAT_EQ(screen.x, 27.0f);
  EXPECT_FLOAT_EQ(screen.y, 32.5f);
  const Vec2f back = b->ScreenToLocal(screen);
  EXPECT_FLOAT_EQ(back.x, local.x);
  EXPECT_FLOAT_EQ(back.y, local.y);
}

TEST(UIFrame, DefaultRecordLayout)
{
  UIFrame f;
  f.SetPos({1.5f, 2.5f});
  f.bgColor = {1, 2, 3, 4};
  f.borderColor = {5, 6, 7, 8};
  f.gap = {9, 10};
  f.borderWidth = 2.0f;
  f.cornerShape = {1, 2, 0, -1};
  XFile file;
  f.Save(file);
  // The size adds up as 4 bytes of header, 46 up to the border colour, 8 for the gap, 3 for the
  // alignment bytes, 4 for the border width and 16 for the corners. It is an ASSERT because the
  // readers below index by offset without checking bounds.
  ASSERT_EQ(file.data.size(), 81u);
  auto u16At = [&](size_t o) { uint16_t v; std::memcpy(&v, file.data.data() + o, 2); return v; };
  // Fields are packed without padding, so floats sit at odd offsets such as 13. Copying the bytes
  // avoids a misaligned read.
  auto f32At = [&](size_t o) { float v; std::memcpy(&v, file.data.data() + o, 4); return v; };
  auto u8At = [&](size_t o) { return static_cast<uint8_t>(file.data[o]); };
  EXPECT_EQ(u16At(0), 325);
  EXPECT_EQ(u16At(2), 5);
  const struct { size_t offset; float value; } floats[] = {
    {4, 1.5f}, {8, 2.5f}, {13, 100}, {17, 100}, {50, 9}, {54, 10}, {61, 2}, {65, 1}, {69, 2}, {73, 0}, {77, -1},
  };
  for (const auto& c : floats) EXPECT_EQ(f32At(c.offset), c.value) << "offset " << c.offset;
  const struct { size_t offset; uint8_t value; } bytes[] = {
    {42, 1}, {45, 4}, {46, 5}, {49, 8}, {58, 1}, {59, 0}, {60, 0},
  };
  for (const auto& c : bytes) EXPECT_EQ(u8At(c.offset), c.value) << "offset " << c.offset;

  UIFrame g;
  g.Load(file);
  EXPECT_EQ(g.pos.y, 2.5f);
  EXPECT_EQ(g.cornerShape[3], -1.0f);
  EXPECT_EQ(g.borderColor, Colori(5, 6, 7, 8));
  EXPECT_EQ(g.borderColorShown, Colori(0, 0, 0, 0)); // fades in
}

TEST(UIFrame, OlderRecordsKeepNewerFields)
{
  UIFrame src;
  src.gap = {3, 4};
  XFile full;
  src.Save(full);
  // Record sizes of versions 1 to 4: the version-5 fields cut off step by step.
  const struct { uint16_t version; size_t size; bool gap; bool align; bool border; } cases[] = {
    {1, 50, false, false, false}, {2, 58, true, false, false}, {3, 61, true, true, false}, {4, 65, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    XFile file(full.data.data(), c.size);
    // The version must be lowered along with the size. With 5 left in the header, Load would look
    // for the missing fields and throw, as the short record does in BadRecordsThrowFixedTexts.
    std::memcpy(file.data.data() + 2, &c.version, 2);
    UIFrame dst;
    // These values differ from the saved ones, so each check tells a field that was read from one
    // left alone. For version 2 the gap becomes 3 from the record, while alignItems stays 4 and
    // borderWidth stays 9.
    dst.gap = {7, 7};
    dst.alignItems = 4;
    dst.borderWidth = 9;
    dst.cornerShape[0] = 5;
    dst.Load(file);
    EXPECT_EQ(dst.gap.x, c.gap ? 3.0f : 7.0f);
    EXPECT_EQ(dst.alignItems, c.align ? 1 : 4);
    EXPECT_EQ(dst.borderWidth, c.border ? -1.0f : 9.0f);
    EXPECT_EQ(dst.cornerShape[0], 5.0f);
  }
}

TEST(UIFrame, BadRecordsThrowFixedTexts)
{
  UIFrame src;
  XFile good;
  src.Save(good);
  struct Case
  {
    const char* name;
    uint16_t type, version;
    size_t size;
    const char* text;
  };
  // 324 is the type id of UIFrameTexture, a valid record of the wrong kind. Version 6 is one above
  // the current 5. A size of 70 ends inside the second corner float, which starts at 69, so the
  // header passes and the read fails later.
  const Case cases[] = {
    {"type", 324, 5, 81, "XFile: LoadTypeVer: Serializable type mismatch."},
    {"version", 325, 6, 81, "XFile: LoadTypeVer: Serializable version mismatch."},
    {"short", 325, 5, 70, "XFile: File data load failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    XFile file(good.data.data(), c.size);
    std::memcpy(file.data.data(), &c.type, 2);
    std::memcpy(file.data.data() + 2, &c.version, 2);
    UIFrame dst;
    // EXPECT_THROW would not look at the message, and the exact text is what is being pinned here.
    try {
      dst.Load(file);
      ADD_FAILURE() << "no throw";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(UIFrame, TextAccessorsWithoutTextObject)
{
  UIFrame f;
  EXPECT_EQ(f.GetText(), "");
  EXPECT_EQ(f.GetTextColor(), Colori(255, 255, 255, 255));
  // Checked after the getters on purpose: asking for text or colour must answer with defaults
  // without creating the text object.
  EXPECT_EQ(f.text, nullptr);
  EXPECT_EQ(f.GetGlyphName(), "");
}

TEST(UIFrame, ChildFramesOrderAndRemoval)
{
  UIFrame f;
  UIFrame* a = f.AddChildFrame();
  UIFrame* b = f.AddChildFrameFront();
  ASSERT_EQ(f.children.size(), 2u);
  // The two lists keep different orders: children has the front frame first, while subFrames,
  // which owns the frames, appends it at the end.
  EXPECT_EQ(f.children[0], b);
  EXPECT_EQ(f.subFrames.back().get(), b);
  f.RemoveChildFrame(a);
  // Removal only takes the frame out of children. Since subFrames still owns it, the pointer stays
  // valid and a second removal does nothing.
  f.RemoveChildFrame(a);
  EXPECT_EQ(f.children.size(), 1u);
  EXPECT_EQ(f.subFrames.size(), 2u);
}

} // namespace
} // namespace ke::ui

#include "Core/Tests/LogCapture.h"
#include "Core/XNode.h"

namespace ke::ui {
namespace {

class UIFrameTreeTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }

  // Writes the frame, then reads the XML text back into a fresh reading tree.
  static void WriteText(UIFrame& f, std::string& xml)
  {
    XNode out;
    // The flag sets the direction: Clear(false) gives a node that Serialize writes into,
    // Clear(true) one that it reads from.
    out.Clear(false);
    f.Serialize(out);
    ASSERT_TRUE(XNode::BuildXMLText(out, "UIFrame", xml));
  }
};

TEST_F(UIFrameTreeTest, DefaultsWriteNothingAndReadBack)
{
  UIFrame f;
  XNode out;
  out.Clear(false);
  f.Serialize(out);
  // Leaving out default values works only because reading resets a missing key to its default,
  // which the empty node at the end of this test checks. The two halves must change together.
  EXPECT_EQ(out.children.size(), 0u);

  UIFrame changed;
  changed.size = {5, 6};
  changed.alignItems = 3;
  changed.endLine = true;
  changed.borderWidth = 2.5f;
  changed.bgColor = {1, 2, 3, 4};
  changed.sizeTypeY = static_cast<uint8_t>(UISizeType::Ratio);
  std::string xml;
  WriteText(changed, xml);
  XNode in;
  ASSERT_TRUE(XNode::LoadXMLFileStr(in, xml, "frame.xml"));
  UIFrame back;
  back.Serialize(in.GetRoot());
  EXPECT_EQ(back.size.y, 6.0f);
  EXPECT_EQ(back.alignItems, 3);
  EXPECT_TRUE(back.endLine);
  EXPECT_EQ(back.borderWidth, 2.5f);
  EXPECT_EQ(back.bgColor, Colori(1, 2, 3, 4));
  EXPECT_EQ(back.sizeTypeY, 3);

  // An empty reading node resets every listed field.
  XNode empty;
  empty.Clear(true);
  back.Serialize(empty);
  EXPECT_EQ(back.size.x, 100.0f);
  EXPECT_EQ(back.alignItems, static_cast<uint8_t>(UIAlign::Start));
  EXPECT_FALSE(back.endLine);
  EXPECT_EQ(back.borderWidth, -1.0f);
}

TEST_F(UIFrameTreeTest, EnumNames)
{
  ke::test::LogCapture log;
  // Names match by exact case, so "fixed" is refused like "Sideways". A refused name logs and
  // keeps the earlier 2, unlike a missing key, which would reset the field.
  const struct
  {
    const char* text;
    uint8_t expected;
    bool logs;
  } cases[] = {{"Fixed", 1, false}, {"Percent", 2, false}, {"Sideways", 2, true}, {"fixed", 2, true}};
  UIFrame f;
  f.posType = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string xml = std::string("<kelvane type=\"UIFrame\"><PosType>") + c.text + "</PosType></kelvane>";
    XNode in;
    ASSERT_TRUE(XNode::LoadXMLFileStr(in, xml, "frame.xml"));
    f.posType = 2;
    // Loading the XML comes before the reset, so only texts logged by Serialize count for the row.
    log.Reset();
    f.Serialize(in.GetRoot());
    EXPECT_EQ(f.posType, c.expected);
    EXPECT_EQ(!log.Texts().empty(), c.logs);
  }
}

} // namespace
} // namespace ke::ui

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace ke::ui {
namespace {

// An independent decoder reads the record from its byte layout alone.
TEST(UIFrameRecord, PythonDecoderAgrees)
{
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  UIFrame f;
  f.SetPos({1.5f, -2});
  f.SetSize({10, 20}, UISizeType::Percent, UISizeType::Ratio);
  f.SetPadding({3, 4}, UIPropertyMode::Inherit);
  f.SetMarginOverride({5, 6});
  f.SetEndLine(true);
  f.bgColor = {1, 2, 3, 4};
  f.SetBorderColor({5, 6, 7, 8});
  f.SetGap({0.5f, 0.25f});
  f.alignItems = 2;
  f.alignSelf = 4;
  f.justifyContent = 3;
  f.borderWidth = 1.5f;
  f.cornerShape = {1, 2, 0, -1};
  XFile file;
  f.Save(file);
  // The process id keeps test runs going on at the same time from sharing a directory.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("ke_frame_record_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path record = dir / "frame.bin";
  // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
  // before the decoder starts.
  std::ofstream(record, std::ios::binary).write(file.data.data(), static_cast<std::streamsize>(file.data.size()));
  const std::string cmd = "python3 " KE_TEST_DATA_DIR "/decode_frame_record.py " + record.string();
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    // The output is read to its end before pclose, so the decoder cannot block on a full pipe. If
    // popen fails, out stays empty and the comparison below reports it.
    EXPECT_EQ(pclose(p), 0) << out;
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(out,
            "0 type 325\n2 version 5\n4 pos 1.5 -2\n12 posType 0\n13 size 10 20\n21 sizeTypeX 1\n22 sizeTypeY 3\n"
            "23 padding 3 4\n31 paddingMode 1\n32 margin 5 6\n40 marginMode 2\n41 endLine 1\n42 bgColor 1 2 3 4\n"
            "46 borderColor 5 6 7 8\n50 gap 0.5 0.25\n58 alignItems 2\n59 alignSelf 4\n60 justifyContent 3\n"
            "61 borderWidth 1.5\n65 cornerShape 1 2 0 -1\n");
}

} // namespace
} // namespace ke::ui
