// Label, Separator and Panel records: the class record before the common widget record,
// older versions, the fixed failure texts, and the key/value rules (written off the
// default, an absent key resets, an unknown enum name leaves the field with the registry's
// report).
#include "Core/Tests/LogCapture.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "PUI/Theme.h"
#include "PUI/UIText.h"
#include "PUI/Widget/ScrollBars.h"
#include "PUI/Widget/UIFrameTexture.h"
#include "PUI/Widget/Widget.h"
#include "WidgetTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace ke::ui {
namespace {

// Checks how the three widget classes are stored, both as bytes in an XFile and as keys in an
// XNode, and how the stored style reaches the frame. The binary tests put the expected record
// together from small helpers, compare it with what Save writes, and load whole, cut or altered
// records into new widgets through LoadError. The key tests use one Serialize method for both
// directions, with the node's loading flag choosing between them. The last test calls the style
// hooks directly and looks at the frame's text, colours and parent.
std::string Saved(const Widget& w)
{
  XFile f;
  w.Save(f);
  return f.data;
}

// The bytes of the common widget record a widget writes after its own.
std::string CommonPart(const Widget& w)
{
  XFile f;
  // The qualified call bypasses the virtual Save, so just the base part is written. The tests
  // append it to a hand-built class part to get the full expected record.
  w.Widget::Save(f);
  return f.data;
}

// Copies the two bytes as they lie in memory. On a little-endian machine 307, which is 0x0133,
// becomes 33 01.
std::string U16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }

// Uses the file class's own string writer, so the expected bytes follow its string format without
// spelling it out here.
std::string Str(const std::string& s)
{
  XFile f;
  f.WriteString(s);
  return f.data;
}

// Keeps the order of the children, so comparing two results checks the order of the keys as well
// as their names.
std::vector<std::string> Keys(XNode& node)
{
  std::vector<std::string> out;
  for (const auto& c : node.children) out.emplace_back(std::string_view(c->name.c_str()));
  return out;
}

// Looks for part anywhere in a captured message, so the tests fix the offending name but not the
// wording of the report.
bool Logged(const ke::test::LogCapture& log, const std::string& part)
{
  for (const std::string& t : log.Texts())
    if (t.find(part) != std::string::npos) return true;
  return false;
}

// The node as a reader sees it: written out as XML text and parsed into in.
XNode& Reread(XNode& out, XNode& in, const char* type)
{
  // The checks here are EXPECT rather than ASSERT, because ASSERT cannot be used in a function
  // that returns a value. The returned root belongs to in, which must outlive its use.
  std::string xml;
  EXPECT_TRUE(XNode::BuildXMLText(out, type, xml));
  EXPECT_TRUE(XNode::LoadXMLFileStr(in, xml, "widget.xml"));
  return in.GetRoot();
}

bool Has(XNode& node, const char* key) { return node.FindChild(key) != nullptr; }

// Gives each test a window of its own. The widgets that tests and LoadError add stay its children
// until TearDown destroys it.
class WidgetClassRecordTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
  void SetUp() override { window = test::MakeWindow(); }
  void TearDown() override { test::DestroyTop(*window); }

  // Loads bytes into a new T and returns an empty string if the load used up exactly all of them,
  // "bytes left" if some remain, or the text of the runtime_error it threw. Other exception types
  // are not caught and fail the test.
  template <typename T>
  std::string LoadError(const std::string& bytes, T** out = nullptr)
  {
    T* w = window->AddChild<T>();
    // Set before the load, so the caller can also look at a widget whose load failed.
    if (out) *out = w;
    XFile f(bytes.data(), bytes.size());
    try {
      w->Load(f);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return f.Remaining() == 0 ? "" : "bytes left";
  }

  std::shared_ptr<test::CountingWindow> window;
};

TEST_F(WidgetClassRecordTest, ClassIdsVersionsAndFixedFailureTexts)
{
  Label* label = window->AddChild<Label>();
  Separator* sep = window->AddChild<Separator>();
  Panel* panel = window->AddChild<Panel>();
  EXPECT_EQ(label->GetType(), 307);
  EXPECT_EQ(sep->GetType(), 334);
  EXPECT_EQ(panel->GetType(), 303);
  const std::string l = Saved(*label), s = Saved(*sep), p = Saved(*panel);
  // A record starts with a two-byte class id and a two-byte version; these are the versions Save
  // writes now.
  EXPECT_EQ(l.substr(0, 4), U16(307) + U16(3));
  EXPECT_EQ(s.substr(0, 4), U16(334) + U16(1));
  EXPECT_EQ(p.substr(0, 4), U16(303) + U16(2));
  // Swaps the four-byte head and keeps the body, so a case differs from a good record in its id or
  // version alone.
  auto withHead = [](const std::string& b, uint16_t type, uint16_t version) { return U16(type) + U16(version) + b.substr(4); };
  // The loads run while this table is being built; the loop below just compares the results. For
  // each class the version one above the current is refused, while version 0 of the separator
  // loads with the same body.
  struct Case
  {
    const char* name;
    std::string error;
    const char* text;
  } cases[] = {
    {"label", LoadError<Label>(l), ""},
    {"separator", LoadError<Separator>(s), ""},
    {"panel", LoadError<Panel>(p), ""},
    {"separator version 0", LoadError<Separator>(withHead(s, 334, 0)), ""},
    {"label as panel", LoadError<Panel>(l), "XFile: LoadTypeVer: Serializable type mismatch."},
    {"panel as label", LoadError<Label>(p), "XFile: LoadTypeVer: Serializable type mismatch."},
    {"label as separator", LoadError<Separator>(l), "XFile: LoadTypeVer: Serializable type mismatch."},
    {"label version 4", LoadError<Label>(withHead(l, 307, 4)), "XFile: LoadTypeVer: Serializable version mismatch."},
    {"separator version 2", LoadError<Separator>(withHead(s, 334, 2)),
     "XFile: LoadTypeVer: Serializable version mismatch."},
    {"panel version 3", LoadError<Panel>(withHead(p, 303, 3)), "XFile: LoadTypeVer: Serializable version mismatch."},
    {"one byte", LoadError<Label>(l.substr(0, 1)), "XFile: File data load failed."},
    {"label cut in its text", LoadError<Label>(l.substr(0, 5)), "XFile: File data load failed."},
    {"panel cut in its flags", LoadError<Panel>(p.substr(0, 5)), "XFile: File data load failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error, c.text);
  }
  // A wrong id is refused before any field is applied.
  Label* target = nullptr;
  // The saved text has to differ from the default, or an empty text in the target would not show
  // that the load stopped early. The record built next replaces the id alone, since substr(2)
  // keeps the version.
  label->SetText("changed");
  EXPECT_EQ(LoadError<Label>(U16(306) + Saved(*label).substr(2), &target), "XFile: LoadTypeVer: Serializable type mismatch.");
  EXPECT_EQ(target->GetText(), "");
  // Every prefix of each record fails cleanly.
  for (const std::string* r : {&l, &s, &p})
    for (size_t n = 0; n < r->size(); ++n) {
      // n runs from 0, an empty file, to one byte short of the full record.
      const std::string cut = r->substr(0, n);
      // The address of the string tells which class the record belongs to.
      const std::string e = r == &l ? LoadError<Label>(cut) : r == &s ? LoadError<Separator>(cut) : LoadError<Panel>(cut);
      EXPECT_NE(e, "") << n;
    }
}

TEST_F(WidgetClassRecordTest, LabelRecordRoundTripsAndOlderVersionsKeepDefaults)
{
  Label* label = window->AddChild<Label>();
  label->SetText("Hello, world");
  label->SetMultiLine(true);
  label->SetLabelType(1);
  label->SetCenterInkY(true);
  const std::string bytes = Saved(*label);
  const std::string common = CommonPart(*label);
  // After the head come the text and one byte each for multiLine, labelType and centerInkY, then
  // the common record. The three bytes are all 1 here, so it is the older versions below that show
  // their order.
  EXPECT_EQ(bytes, U16(307) + U16(3) + Str("Hello, world") + "\x01\x01\x01" + common);

  Label* copy = nullptr;
  ASSERT_EQ(LoadError<Label>(bytes, &copy), "");
  EXPECT_EQ(copy->GetText(), "Hello, world");
  EXPECT_TRUE(copy->GetMultiLine());
  EXPECT_EQ(copy->labelType, 1);
  EXPECT_TRUE(copy->GetCenterInkY());
  EXPECT_EQ(copy->mFrame.text->color, Theme::Get().TextLabel); // applied through the theme
  // Saving the copy again would reveal a field that was read but not kept.
  EXPECT_EQ(Saved(*copy), bytes);

  // Versions 0 and 1 stop after multiLine and version 2 adds labelType; centerInkY arrives with
  // version 3. A field the version lacks keeps its default, here 0 or false.
  const struct
  {
    uint16_t version;
    std::string fields;
    uint8_t labelType;
    bool centerInkY;
  } older[] = {
    {0, Str("old") + "\x01", 0, false},
    {1, Str("old") + "\x01", 0, false},
    {2, Str("old") + "\x01\x01", 1, false},
  };
  for (const auto& c : older) {
    SCOPED_TRACE(c.version);
    Label* w = nullptr;
    // The common bytes follow the shorter class part directly. An empty result therefore also
    // shows that the reader stopped at the right byte for that version.
    ASSERT_EQ(LoadError<Label>(U16(307) + U16(c.version) + c.fields + common, &w), "");
    EXPECT_EQ(w->GetText(), "old");
    EXPECT_TRUE(w->GetMultiLine());
    EXPECT_EQ(w->labelType, c.labelType);
    EXPECT_EQ(w->GetCenterInkY(), c.centerInkY);
  }
}

TEST_F(WidgetClassRecordTest, LabelKeysAreWrittenOffTheDefaultAndAbsentKeysReset)
{
  Label* label = window->AddChild<Label>();
  // Filled from an untouched label, so it holds none of the class's keys. It is used again below
  // as the node with absent keys.
  XNode plain;
  label->Serialize(plain);
  for (const char* key : {"Text", "MultiLine", "LabelType", "CenterInkY"}) EXPECT_FALSE(Has(plain, key)) << key;

  label->SetText("Name");
  label->SetMultiLine(true);
  label->SetLabelType(1);
  label->SetCenterInkY(true);
  XNode full;
  label->Serialize(full);
  EXPECT_EQ(std::string(full.FindChild("Text")->value.text.c_str()), "Name");
  // The number 1 is written as its enum name, not as a digit.
  EXPECT_EQ(std::string(XNode::EnsureParsed(full.FindChild("LabelType")->value).text.c_str()), "Label");
  EXPECT_TRUE(XNode::GetBool(full.FindChild("MultiLine")->value));
  EXPECT_TRUE(XNode::GetBool(full.FindChild("CenterInkY")->value));

  Label* copy = window->AddChild<Label>();
  // Turns the same Serialize call from writing the node into reading it.
  full.loading = true;
  copy->Serialize(full);
  EXPECT_EQ(copy->GetText(), "Name");
  EXPECT_TRUE(copy->GetMultiLine());
  EXPECT_EQ(copy->labelType, 1);
  EXPECT_TRUE(copy->GetCenterInkY());
  EXPECT_EQ(copy->mFrame.text->color, Theme::Get().TextLabel);

  // A node without the keys turns every field back to its default, not to what it was.
  plain.loading = true;
  copy->Serialize(plain);
  EXPECT_EQ(copy->GetText(), "");
  EXPECT_FALSE(copy->GetMultiLine());
  EXPECT_EQ(copy->labelType, 0);
  EXPECT_FALSE(copy->GetCenterInkY());
  // The reset goes through to the frame, so the text colour turns white again along with the type.
  EXPECT_EQ(copy->mFrame.text->color, Colori(255, 255, 255, 255));

  // An unknown name is reported and leaves the type as it was.
  copy->SetLabelType(1);
  // The label was set to 1 first because an absent key would reset it to 0; staying at 1 tells the
  // two cases apart.
  XNode odd;
  XNode::SetString(odd.AddChild("LabelType").value, "Fancy");
  odd.loading = true;
  // The capture has to exist before Serialize runs, or the report would be missed.
  ke::test::LogCapture log;
  copy->Serialize(odd);
  EXPECT_EQ(copy->labelType, 1);
  EXPECT_TRUE(Logged(log, "Fancy"));
}

TEST_F(WidgetClassRecordTest, SeparatorCarriesOnlyTheCommonRecordAndKeys)
{
  Separator* sep = window->AddChild<Separator>();
  EXPECT_EQ(Saved(*sep), U16(334) + U16(1) + CommonPart(*sep));
  // By default a line across the full width, one unit high, that ends its row.
  EXPECT_EQ(sep->mFrame.sizeTypeX, static_cast<uint8_t>(UISizeType::Percent));
  EXPECT_EQ(sep->mFrame.sizeTypeY, static_cast<uint8_t>(UISizeType::Units));
  EXPECT_EQ(sep->mFrame.size, Vec2f(100.0f, 1.0f));
  EXPECT_TRUE(sep->mFrame.endLine);
  EXPECT_FALSE(sep->mBgFrame);
  EXPECT_EQ(sep->mFrame.text, nullptr);
  // Padding, Margin and MarginSeparator get different values, so the results show which one is
  // used: the padding is zero whatever the theme says, and the margin comes from MarginSeparator.
  Theme t;
  t.Padding = Vec2f(7, 7);
  t.Margin = Vec2f(5, 5);
  t.MarginSeparator = Vec2f(0, 9);
  EXPECT_EQ(sep->GetDefaultPadding(t), Vec2f(0, 0));
  EXPECT_EQ(sep->GetDefaultMargin(t), Vec2f(0, 9));

  XNode a;
  sep->Serialize(a);
  Widget common;
  XNode c;
  // The separator has its background frame off, so the plain widget is given the same setting
  // before their keys are compared.
  common.mBgFrame = false;
  common.Widget::Serialize(c);
  EXPECT_EQ(Keys(a), Keys(c));
}

TEST_F(WidgetClassRecordTest, PanelRecordCarriesTextureGlyphAndFlagsButNotBorders)
{
  Panel* panel = window->AddChild<Panel>();
  // After the head come one byte each for scrollX, scrollY and whether a texture record follows,
  // then the glyph name, the glyph scale mode (1 is Fit) and the common record. The explicit
  // length of 3 is needed because a plain literal would end at its first zero byte.
  EXPECT_EQ(Saved(*panel), U16(303) + U16(2) + std::string("\0\0\0", 3) + Str("") + "\x01" + CommonPart(*panel));
  EXPECT_EQ(panel->mTexture, nullptr);
  EXPECT_EQ(panel->mFrame.sizeTypeX, static_cast<uint8_t>(UISizeType::Percent));
  EXPECT_EQ(panel->mFrame.sizeTypeY, static_cast<uint8_t>(UISizeType::ByContent));

  panel->mScrollY = true;
  panel->mGlyphName = "cross";
  panel->mGlyphScaleMode = static_cast<uint8_t>(UITextureScaleMode::FitHeight);
  // Set so that the comparison below would fail if borders were written; the copy ends up with
  // none.
  panel->SetBorders("lrtb");
  // The mode comes before the colour on purpose: the colour makes the texture record, which must
  // then take over the mode already set.
  panel->SetTextureScaleMode(UITextureScaleMode::Fit);
  panel->SetTextureColor(Colorf(1.0f, 0.5f, 0.0f, 1.0f));
  ASSERT_NE(panel->mTexture, nullptr);
  EXPECT_EQ(panel->mTexture->scaleMode, static_cast<uint8_t>(UITextureScaleMode::Fit));
  // 0.5 becomes 128: 0.5 * 255 is 127.5 and is rounded up.
  EXPECT_EQ(panel->mTexture->color, Colori(255, 128, 0, 255));
  const std::string bytes = Saved(*panel);
  XFile tex;
  panel->mTexture->Save(tex);
  // With the third flag set, the texture record sits between the flags and the glyph name. The 3
  // after the name is FitHeight.
  EXPECT_EQ(bytes, U16(303) + U16(2) + std::string("\0\x01\x01", 3) + tex.data + Str("cross") + "\x03" + CommonPart(*panel));

  Panel* copy = nullptr;
  ASSERT_EQ(LoadError<Panel>(bytes, &copy), "");
  EXPECT_TRUE(copy->mScrollY);
  EXPECT_FALSE(copy->mScrollX);
  EXPECT_EQ(copy->mScrollBars, nullptr); // made at the next UpdateScrollBars
  ASSERT_NE(copy->mTexture, nullptr);
  EXPECT_EQ(copy->mTexture->color, Colori(255, 128, 0, 255));
  // The panel's record has no field of its own for this mode; it comes back with the texture
  // record.
  EXPECT_EQ(copy->mTextureScaleMode, static_cast<uint8_t>(UITextureScaleMode::Fit));
  EXPECT_EQ(copy->mGlyphName, "cross");
  EXPECT_EQ(copy->mGlyphScaleMode, static_cast<uint8_t>(UITextureScaleMode::FitHeight));
  EXPECT_EQ(copy->mBorders, "");
  EXPECT_EQ(Saved(*copy), bytes);

  // Versions 0 and 1 carry no glyph: the constructor's name and mode stay.
  for (uint16_t v : {0, 1}) {
    SCOPED_TRACE(v);
    Panel* old = nullptr;
    // The flags turn on scrollX alone and announce no texture, and the common record follows at
    // once. A reader that expected a glyph here would take it from the common bytes.
    ASSERT_EQ(LoadError<Panel>(U16(303) + U16(v) + std::string("\x01\0\0", 3) + CommonPart(*panel), &old), "");
    EXPECT_TRUE(old->mScrollX);
    EXPECT_EQ(old->mGlyphName, "");
    EXPECT_EQ(old->mGlyphScaleMode, static_cast<uint8_t>(UITextureScaleMode::Fit));
    EXPECT_EQ(old->mTexture, nullptr);
  }
}

TEST_F(WidgetClassRecordTest, PanelKeysRoundTripAndAbsentKeysReset)
{
  Panel* panel = window->AddChild<Panel>();
  XNode plain;
  panel->Serialize(plain);
  for (const char* key : {"ScrollX", "ScrollY", "GlyphName", "ScaleMode", "HasTexture", "Texture"})
    EXPECT_FALSE(Has(plain, key)) << key;

  panel->mScrollX = true;
  panel->mGlyphName = "cross";
  panel->mGlyphScaleMode = static_cast<uint8_t>(UITextureScaleMode::Stretch);
  panel->SetTextureScaleMode(UITextureScaleMode::FitWidth);
  panel->SetTextureColor(Colorf(0.0f, 0.0f, 1.0f, 1.0f));
  XNode full;
  panel->Serialize(full);
  // The panel's own "ScaleMode" key holds the glyph mode. The texture's FitWidth differs from it,
  // so a mix-up would show.
  EXPECT_EQ(std::string(XNode::EnsureParsed(full.FindChild("ScaleMode")->value).text.c_str()), "Stretch");
  EXPECT_TRUE(Has(full, "HasTexture"));
  EXPECT_TRUE(Has(full, "Texture"));

  Panel* copy = window->AddChild<Panel>();
  XNode parsed;
  // Goes through XML text rather than the node in memory. Unlike the other reads, this one sets no
  // loading flag by hand.
  copy->Serialize(Reread(full, parsed, "Panel"));
  EXPECT_TRUE(copy->mScrollX);
  EXPECT_EQ(copy->mGlyphName, "cross");
  EXPECT_EQ(copy->mGlyphScaleMode, static_cast<uint8_t>(UITextureScaleMode::Stretch));
  ASSERT_NE(copy->mTexture, nullptr);
  EXPECT_EQ(copy->mTexture->color, Colori(0, 0, 255, 255));
  EXPECT_EQ(copy->mTextureScaleMode, static_cast<uint8_t>(UITextureScaleMode::FitWidth));

  // Absent keys: flags and glyph back to their defaults, the texture record is kept.
  plain.loading = true;
  copy->Serialize(plain);
  EXPECT_FALSE(copy->mScrollX);
  EXPECT_EQ(copy->mGlyphName, "");
  EXPECT_EQ(copy->mGlyphScaleMode, static_cast<uint8_t>(UITextureScaleMode::Fit));
  EXPECT_NE(copy->mTexture, nullptr);

  copy->mGlyphScaleMode = static_cast<uint8_t>(UITextureScaleMode::Stretch);
  XNode odd;
  // Lower case is an unknown name here too. The field holds Stretch, not the default Fit, so
  // neither a reset nor a loose match could pass unnoticed: the first changes the field and the
  // second logs nothing.
  XNode::SetString(odd.AddChild("ScaleMode").value, "stretch");
  odd.loading = true;
  ke::test::LogCapture log;
  copy->Serialize(odd);
  EXPECT_EQ(copy->mGlyphScaleMode, static_cast<uint8_t>(UITextureScaleMode::Stretch));
  EXPECT_TRUE(Logged(log, "stretch"));
  // The same for a frame texture's own "ScaleMode".
  UIFrameTexture texture;
  texture.scaleMode = static_cast<uint8_t>(UITextureScaleMode::FitHeight);
  // Reuses the same node, which already has the bad name and the loading flag; FitHeight must
  // survive it.
  texture.Serialize(odd);
  EXPECT_EQ(texture.scaleMode, static_cast<uint8_t>(UITextureScaleMode::FitHeight));
}

TEST_F(WidgetClassRecordTest, StyleHooksReapplyTheStoredStyle)
{
  Label* label = window->AddChild<Label>();
  EXPECT_FALSE(label->mBgFrame);
  ASSERT_NE(label->mFrame.text, nullptr); // from construction on
  EXPECT_EQ(label->mFrame.sizeTypeX, static_cast<uint8_t>(UISizeType::ByContent));
  EXPECT_EQ(label->mFrame.sizeTypeY, static_cast<uint8_t>(UISizeType::ByContent));
  // Plain field writes, which do not touch the frame's text until RefreshStyle copies them over.
  label->mFontBold = true;
  label->mFontSize = 2.0f;
  label->mTextAlign = Vec2f(1.0f, 0.0f);
  label->RefreshStyle();
  EXPECT_TRUE(label->mFrame.text->bold);
  EXPECT_EQ(label->mFrame.text->pxSize, 40.0f);
  EXPECT_EQ(label->mFrame.text->align, Vec2f(1.0f, 0.0f));
  label->mFontBold = false;
  label->RefreshStyle();
  EXPECT_TRUE(label->mFrame.text->bold); // never cleared here

  // labelType selects the colour; any value but 1 counts as Normal.
  for (const auto& [type, colour] : {std::pair<uint8_t, Colori>{1, Theme::Get().TextLabel},
                                     {0, Colori(255, 255, 255, 255)}, {7, Colori(255, 255, 255, 255)}}) {
    SCOPED_TRACE(int(type));
    label->SetLabelType(type);
    EXPECT_EQ(label->mFrame.text->color, colour);
  }

  // ApplyTheme reaches the children of a panel.
  Panel* panel = window->AddChild<Panel>();
  Label* inner = panel->AddChild<Label>();
  // Written past SetLabelType, so the colour checked below has to come from ApplyTheme on the
  // panel.
  inner->labelType = 1;
  Theme& live = Theme::Get();
  // The theme is shared by the whole process, so the old colour is kept and put back below. The
  // check in between is EXPECT, which does not leave the test early and skip that step.
  const Colori before = live.TextLabel;
  live.TextLabel = Colori(10, 20, 30, 255);
  panel->ApplyTheme();
  EXPECT_EQ(inner->mFrame.text->color, Colori(10, 20, 30, 255));
  live.TextLabel = before;

  // Panel's RefreshStyle makes the scroll bars its flags ask for and refreshes children.
  panel->mScrollY = true;
  inner->mFontBold = true;
  panel->RefreshStyle();
  ASSERT_NE(panel->mScrollBars, nullptr);
  // Once there are bars, content lives in their scroll frame. inner was added before they existed,
  // so its frame must have been moved under the new parent.
  EXPECT_EQ(panel->GetContentFrame(), panel->mScrollBars->scrollFrame);
  EXPECT_EQ(inner->mFrame.parent, panel->mScrollBars->scrollFrame);
  EXPECT_TRUE(inner->mFrame.text->bold);
}

} // namespace
} // namespace ke::ui
