/*
 * Checks the two stored forms of a widget tree, the binary record and the key/value nodes, by
 * writing them, reading them back and damaging them. Save and Load carry the binary form through
 * an XFile, while Serialize handles both directions of the XNode form. Round trips also compare
 * the second output with the first, which covers written fields that no assertion names. The
 * fixture registers the types before its first test and gives every test its own top-level window
 * to add widgets to.
 */
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "PUI/Widget/Widget.h"
#include "WidgetTestUtil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace ke::ui {
namespace {

class WidgetRecordTest : public ::testing::Test
{
protected:
  // The registration body runs once per process, so several suites in one binary can all ask for
  // it.
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
  void SetUp() override { window = test::MakeWindow(); }
  void TearDown() override { test::DestroyTop(*window); }

  // The error text of loading the bytes into a fresh widget of the class, "" when it loads.
  template <typename T>
  std::string LoadError(const std::string& bytes)
  {
    // The widget stays a child of the window even when Load throws. Repeated calls therefore
    // append children and leave the indices of earlier ones alone.
    T* w = window->AddChild<T>();
    XFile f(bytes.data(), bytes.size());
    try {
      // Only a runtime_error counts as a refusal; another exception type escapes and fails the
      // test.
      w->Load(f);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "";
  }

  std::shared_ptr<test::CountingWindow> window;
};

std::string Saved(const Widget& w)
{
  // The file starts empty, so the result is exactly one record, children included, and offsets
  // into it count from zero.
  XFile f;
  w.Save(f);
  return f.data;
}

// A widget record of an older version, written field by field from the layout.
std::string OldRecord(uint16_t version)
{
  XFile f;
  // The version is stamped first, and the checks below add the fields it brought: rounding and its
  // mode from 2, the tooltip from 3, the font name from 4, the drag highlight from 5. The record
  // holds no field names, so the order here must be the order Load reads.
  f.SaveTypeVer(300, version);
  f.WriteString("old");
  f.WriteU8(0); // visible
  f.WriteU8(1);
  f.WriteU8(1);
  f.Write(int64_t{7});
  f.WriteU8(1);
  f.WriteU8(0);
  f.Write(2.0f);
  f.WriteU8(1);
  if (version >= 4) f.WriteString("Mono");
  WidgetLuaEvent{7, "Go"}.Save(f);
  // A zero where the next event's type id would stand ends the event list. The last zero of the
  // record ends the children list in the same way.
  f.WriteU16(0);
  UIFrame().Save(f);
  if (version >= 2) {
    f.Write(4.0f);
    f.WriteU8(2);
  }
  if (version >= 3) f.WriteString("tip");
  if (version >= 5) f.WriteU8(0);
  f.WriteU16(0);
  return f.data;
}

TEST_F(WidgetRecordTest, EveryVersionReadsAndMissingFieldsKeepTheirValues)
{
  for (uint16_t v = 0; v <= 5; ++v) {
    SCOPED_TRACE(v);
    Widget w;
    XFile f(OldRecord(v).data(), OldRecord(v).size());
    w.Load(f);
    // Bytes left over would mean that Load skipped a field this version has.
    EXPECT_EQ(f.Remaining(), 0u);
    EXPECT_EQ(w.mName, "old");
    EXPECT_FALSE(w.mVisible);
    EXPECT_TRUE(w.mSelected);
    EXPECT_EQ(w.mIntVar, 7);
    EXPECT_FALSE(w.mBgFrame);
    EXPECT_EQ(w.mFontSize, 2.0f);
    EXPECT_EQ(w.mLuaEvents, (std::vector<WidgetLuaEvent>{{7, "Go"}}));
    EXPECT_EQ(w.mFontName, v >= 4 ? "Mono" : "");
    EXPECT_EQ(w.mRounding, v >= 2 ? 4.0f : 0.0f);
    EXPECT_EQ(w.mRoundingMode, v >= 2 ? 2 : 0);
    EXPECT_EQ(w.mTooltip, v >= 3 ? "tip" : "");
    // Records before version 5 lack this byte, so the widget keeps its initial true; version 5
    // stores 0 and turns it off.
    EXPECT_EQ(w.mDragHighlight, v < 5);
  }
}

// An independent decoder reads the record from its byte layout alone.
TEST_F(WidgetRecordTest, PythonDecoderAgrees)
{
  // A machine without python3 skips the test instead of failing it.
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  Widget w;
  w.mName = "root";
  w.mSelected = true;
  w.mIntVar = -3;
  w.mBgFrame = false;
  w.mFontSize = 1.5f;
  w.mFontName = "Mono";
  w.mLuaEvents = {{7, "Go"}, {16, "Menu"}};
  w.mRounding = 2.5f;
  w.mRoundingMode = 2;
  w.mTooltip = "hint";
  w.mDragHighlight = false;
  const std::string bytes = Saved(w);
  // The process id keeps test processes that run at the same time from sharing one file.
  const std::filesystem::path file =
    std::filesystem::temp_directory_path() / ("ke_widget_record_" + std::to_string(::getpid()) + ".bin");
  // The temporary stream closes at the end of this statement, so the bytes are on file before the
  // decoder opens it.
  std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  const std::string cmd = "python3 " KE_TEST_DATA_DIR "/decode_widget_record.py " + file.string();
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    // The pipe is read to its end first; pclose then waits for the script and gives its exit
    // status.
    EXPECT_EQ(pclose(p), 0) << out;
  }
  std::filesystem::remove(file);
  // The number before each field is its byte offset, so a changed field width shows up in the
  // lines after it. The name at 4 takes one length byte and four characters, which puts visible at
  // 9. The event at 32 takes type 2, version 2, id 1, length 1 and "Go" 2, which puts the next one
  // at 40.
  EXPECT_EQ(out, "0 type 300\n2 version 5\n4 name 'root'\n9 visible 1\n10 enabled 1\n11 selected 1\n12 intVar -3\n"
                 "20 showNoValue 0\n21 bgFrame 0\n22 fontSize 1.5\n26 fontBold 0\n27 fontName 'Mono'\n"
                 "32 event 326 v1 7 'Go'\n40 event 326 v1 16 'Menu'\n50 events end\n52 frame 325 v5\n"
                 "133 rounding 2.5\n137 roundingMode 2\n138 tooltip 'hint'\n143 dragHighlight 0\n"
                 "144 children end 0\n");
}

TEST_F(WidgetRecordTest, TreeRoundTripsWithoutChildWindows)
{
  Panel* panel = window->AddChild<Panel>();
  panel->mName = "panel";
  panel->mTooltip = "tip";
  panel->mLuaEvents = {{16, "OnMenu"}}; // an id beyond the registered enum stays as it is
  panel->AddChild<Label>()->mName = "label";
  // The record leaves child windows out. Four children are added and three come back, so the
  // button moves up from index 3 to index 2.
  panel->AddChild<Window>()->mName = "child window";
  auto* box = panel->AddChild<Vectorbox>();
  box->AddChild<Inputbox>(); // a compound widget's parts are its own
  panel->AddChild<Button>()->mName = "button";

  XFile f;
  panel->Save(f);
  Panel* copy = window->AddChild<Panel>();
  copy->Load(f);
  EXPECT_EQ(f.Remaining(), 0u);
  EXPECT_EQ(copy->mName, "panel");
  EXPECT_EQ(copy->mTooltip, "tip");
  EXPECT_EQ(copy->mLuaEvents, panel->mLuaEvents);
  ASSERT_EQ(copy->mChildren.size(), 3u);
  EXPECT_EQ(copy->mChildren[0]->GetType(), Label::kType);
  EXPECT_EQ(copy->mChildren[0]->mName, "label");
  EXPECT_EQ(copy->mChildren[1]->GetType(), Vectorbox::kType);
  // The record holds none of the Vectorbox's parts; the copy has its constructor's own.
  EXPECT_EQ(copy->mChildren[1]->mChildren.size(), 3u);
  EXPECT_EQ(copy->mChildren[2]->mName, "button");
  // The content frame keeps a child list of its own, which loading has to fill along with
  // mChildren.
  EXPECT_EQ(copy->GetContentFrame()->children.size(), 3u);
  EXPECT_EQ(Saved(*copy), Saved(*panel));

  // The Vectorbox's record ends with an empty children list.
  const std::string boxBytes = Saved(*box);
  // The explicit length is needed because a plain literal would end at its first zero byte.
  EXPECT_EQ(boxBytes.substr(boxBytes.size() - 2), std::string("\0\0", 2));
  EXPECT_EQ(Saved(*copy->mChildren[1]).size(), boxBytes.size());

  // One byte per event id.
  XFile e;
  WidgetLuaEvent{16, "F"}.Save(e);
  // 326 is 0x0146, stored low byte first as 46 01, then version 1 as 01 00, id 16 as 10, length 01
  // and the letter. The literal is split before F because F is a hex digit and would be read as
  // part of the last escape.
  EXPECT_EQ(e.data, std::string("\x46\x01\x01\x00\x10\x01" "F", 7));
}

TEST_F(WidgetRecordTest, BadRecordsStopWithFixedTexts)
{
  Panel* panel = window->AddChild<Panel>();
  // A panel without children ends in the two-byte zero that closes its list. The first child's
  // type id takes that place once a child exists.
  const size_t childAt = Saved(*panel).size() - 2; // where the first child record starts
  panel->AddChild<Label>();
  const std::string good = Saved(*panel);
  XFile common;
  // The qualified call bypasses the panel's override and writes the Widget part alone, with the
  // label in it. That part closes the full record, so the difference in size is where it begins,
  // and its version sits two bytes further on.
  panel->Widget::Save(common);
  const size_t widgetAt = good.size() - common.data.size(); // after the panel's own fields
  // Overwrites one 16-bit value in a copy, so each case differs from the good record in a single
  // field and good itself stays intact.
  auto patched = [&](size_t at, uint16_t value) {
    std::string b = good;
    std::memcpy(b.data() + at, &value, 2);
    return b;
  };
  const std::string label = Saved(*panel->mChildren[0]);
  // Cutting the label's end marker and appending a second label record gives a label a child. The
  // refusal comes at that child's type id, before the missing outer marker could matter.
  const std::string labelWithChild = label.substr(0, label.size() - 2) + label;
  const struct
  {
    const char* name;
    std::string bytes;
    const char* text;
    bool intoLabel;
  } cases[] = {
    {"good", good, "", false},
    {"newer class version", patched(2, Panel::kVersion + 1), "XFile: LoadTypeVer: Serializable version mismatch.", false},
    {"newer widget version", patched(widgetAt + 2, 6), "XFile: LoadTypeVer: Serializable version mismatch.", false},
    {"another widget type", patched(widgetAt, 301), "XFile: LoadTypeVer: Serializable type mismatch.", false},
    {"child starting with 300", patched(childAt, 300), "Widget::Load: unknown widget type", false},
    {"child starting with 313", patched(childAt, 313), "Widget::Load: unknown widget type", false},
    {"child inside a label", labelWithChild, "Widget::Load: unknown widget type", true},
    {"children list cut short", good.substr(0, good.size() - 1), "XFile: File data load failed.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.intoLabel ? LoadError<Label>(c.bytes) : LoadError<Panel>(c.bytes), c.text);
  }
  // Every shorter prefix fails cleanly.
  for (size_t n = 0; n < good.size(); ++n)
    EXPECT_NE(LoadError<Panel>(good.substr(0, n)), "") << n;
}

TEST_F(WidgetRecordTest, DeepTreesAreRefused)
{
  Widget* w = window->AddChild<Panel>();
  // Together with the outer panel this makes 301 nested levels. Saving them works; the limit is
  // applied on loading.
  for (int i = 0; i < 300; ++i) w = w->AddChild<Panel>();
  // Index 0 is still the outermost panel, as LoadError adds its own panel after it.
  const std::string bytes = Saved(*window->mChildren[0]);
  EXPECT_EQ(LoadError<Panel>(bytes), "Widget::Load: widget tree too deep");
}

std::vector<std::string> ChildNames(const XNode& node)
{
  // Keeps the order of the nodes, so the comparisons below check the order of the keys as well as
  // their presence.
  std::vector<std::string> names;
  for (const auto& c : node.children) names.emplace_back(std::string_view(c->name.c_str()));
  return names;
}

TEST_F(WidgetRecordTest, KeyValueFormWritesOnlyWhatDiffers)
{
  Label* label = window->AddChild<Label>();
  auto* box = window->AddChild<Vectorbox>();
  XNode a;
  label->Serialize(a);
  EXPECT_EQ(a.GetTypeAttribute(), "Label");
  EXPECT_EQ(ChildNames(a), (std::vector<std::string>{"BgFrame", "TextAlign", "Frame", "Events", "Widgets"}));
  XNode b;
  // A Vectorbox writes no "Widgets" key, in line with its binary record, while a Label writes the
  // key even when it has no children.
  box->Serialize(b);
  EXPECT_EQ(ChildNames(b),
            (std::vector<std::string>{"TextAlign", "Frame", "Events", "Scalars", "InputsPaddingMode"}));

  // Five fields are assigned but only three new keys appear. Font size 1 and rounding 0 equal the
  // defaults and stay out, while an alpha of 254 instead of 255 is enough for "TextColor" to be
  // written.
  label->mTextColor = Colori(255, 255, 255, 254);
  label->mFontSize = 1.0f;
  label->mRounding = 0.0f;
  label->mDragHighlight = false;
  label->mRoundingMode = 1;
  XNode c;
  label->Serialize(c);
  EXPECT_EQ(ChildNames(c), (std::vector<std::string>{"BgFrame", "DragHighlight", "TextAlign", "TextColor", "Frame",
                                                     "RoundingMode", "Events", "Widgets"}));
  // The mode is stored by name, not as the number 1.
  EXPECT_EQ(std::string(c.FindChild("RoundingMode")->value.text.c_str()), "Inherit");
}

TEST_F(WidgetRecordTest, KeyValueFormRoundTripsThroughText)
{
  Panel* panel = window->AddChild<Panel>();
  panel->mName = "p";
  panel->mIntVar = 4;
  panel->mFontSize = 0.5f;
  panel->mLuaEvents = {{7, "Go"}, {0, "Idle"}};
  panel->mRoundingMode = 2;
  panel->AddChild<Label>()->mName = "l";
  // Child windows are dropped from this form too, so the copy has two children and the button is
  // at index 1.
  panel->AddChild<Window>();
  panel->AddChild<Button>()->mTooltip = "b";
  XNode out;
  panel->Serialize(out);
  std::string xml;
  ASSERT_TRUE(XNode::BuildXMLText(out, "Panel", xml));

  XNode in;
  ASSERT_TRUE(XNode::LoadXMLFileStr(in, xml, "panel.xml"));
  Panel* copy = window->AddChild<Panel>();
  // Reading starts from the root element of the parsed text, not from the node that holds the
  // document.
  copy->Serialize(in.GetRoot());
  EXPECT_EQ(copy->mLuaEvents, panel->mLuaEvents);
  ASSERT_EQ(copy->mChildren.size(), 2u);
  EXPECT_EQ(copy->mChildren[1]->mTooltip, "b");
  XNode again;
  copy->Serialize(again);
  std::string xml2;
  ASSERT_TRUE(XNode::BuildXMLText(again, "Panel", xml2));
  // Equal text also covers the name, the font size and the other written fields that are not
  // compared above.
  EXPECT_EQ(xml2, xml);
}

TEST_F(WidgetRecordTest, KeyValueReadingNamesAndChildren)
{
  Panel* panel = window->AddChild<Panel>();
  panel->mRoundingMode = 2;
  // This reference keeps the replaced label allocated, so its destroyed flag can still be read
  // after the panel has let it go.
  std::shared_ptr<Widget> old = panel->AddChild<Label>()->mSelf;
  panel->AddChild<Label>();

  XNode node;
  // Serialize fills a fresh node, as in the tests above; from a node prepared with Clear(true) it
  // reads.
  node.Clear(true);
  XNode::SetString(node.AddChild("RoundingMode").value, "Bogus");
  XNode& events = node.AddChild("Events");
  // This item has no "Event" key, so its handler is bound to id 0.
  XNode::SetString(events.AddArrayItem().AddChild("Func").value, "F");
  XNode& press = events.AddArrayItem();
  XNode::SetString(press.AddChild("Event").value, "OnPress");
  XNode::SetString(press.AddChild("Func").value, "G");
  XNode& widgets = node.AddChild("Widgets");
  widgets.AddArrayItem().SetAttribute("type", "Label");
  // An unknown type name is passed over without an error: two items yield one child.
  widgets.AddArrayItem().SetAttribute("type", "NoSuchWidget");
  panel->Serialize(node);
  EXPECT_EQ(panel->mRoundingMode, 2); // a name that names no mode leaves it
  EXPECT_EQ(panel->mLuaEvents, (std::vector<WidgetLuaEvent>{{0, "F"}, {7, "G"}}));
  // The children read replace the old ones, which are gone from the frame too.
  ASSERT_EQ(panel->mChildren.size(), 1u);
  EXPECT_NE(panel->mChildren[0], old);
  EXPECT_TRUE(old->mDestroyed);
  EXPECT_EQ(panel->GetContentFrame()->children.size(), 1u);

  XNode inherit;
  inherit.Clear(true);
  XNode::SetString(inherit.AddChild("RoundingMode").value, "Inherit");
  panel->Serialize(inherit);
  EXPECT_EQ(panel->mRoundingMode, 1);
  EXPECT_TRUE(panel->mChildren.empty()); // no "Widgets": no children
}

} // namespace
} // namespace ke::ui
