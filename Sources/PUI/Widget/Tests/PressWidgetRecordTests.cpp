// The records of Button, ButtonPanel, Header and Checkbox: the class record before the
// common widget record, the older versions, the three fixed failure texts, bounded reads
// of hostile bytes, and the key/value rules (written off the default, an absent key resets).
#include "Core/Tests/LogCapture.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "PUI/UIText.h"
#include "PressWidgetTestUtil.h"

#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>

namespace ke::ui {
namespace {

using namespace test;

// The complete record as the widget's own Save writes it: type, version, class fields, then the
// common part.
std::string Saved(const Widget& w)
{
  XFile f;
  w.Save(f);
  return f.data;
}

std::string CommonPart(const Widget& w)
{
  XFile f;
  // The qualified name bypasses the class's override, which leaves just the common part. Expected
  // records are built with it, so these tests need not spell out its layout.
  w.Widget::Save(f);
  return f.data;
}

// U16 and F32 copy the value's bytes as they lie in memory, so the expected records follow the
// byte order of the machine running the test.
std::string U16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
std::string F32(float v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// Strings are encoded by XFile itself, so their format is not pinned here; a change to WriteString
// would alter both sides of a comparison.
std::string Str(const std::string& s)
{
  XFile f;
  f.WriteString(s);
  return f.data;
}

bool Has(XNode& node, const char* key) { return node.FindChild(key) != nullptr; }

// Going through XML text makes the reader work on parsed text instead of the values still held in
// the written node. The result refers into the second argument, which must outlive it, and the
// caller still has to set loading on it.
XNode& Reread(XNode& out, XNode& in, const char* type)
{
  std::string xml;
  EXPECT_TRUE(XNode::BuildXMLText(out, type, xml));
  EXPECT_TRUE(XNode::LoadXMLFileStr(in, xml, "widget.xml"));
  return in.GetRoot();
}

class PressRecordTest : public PressWidgetTest
{
protected:
  // Loads the bytes into a new child of the window and returns "" on success, otherwise the
  // exception's text. A failed load leaves the widget in the window.
  template <typename T>
  std::string LoadError(const std::string& bytes, T** out = nullptr)
  {
    T* w = window->AddChild<T>();
    // Handed out before Load, so the caller has the widget even when loading throws.
    if (out) *out = w;
    XFile f(bytes.data(), bytes.size());
    try {
      w->Load(f);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    // A reader that stops early throws nothing, so unread bytes count as an error of their own.
    return f.Remaining() == 0 ? "" : "bytes left";
  }
  // Turns a type id known at run time into the matching template call. An id that is not one of
  // the three named cases is loaded as a Checkbox.
  std::string LoadAs(uint16_t type, const std::string& bytes)
  {
    switch (type) {
    case Button::kType: return LoadError<Button>(bytes);
    case ButtonPanel::kType: return LoadError<ButtonPanel>(bytes);
    case Header::kType: return LoadError<Header>(bytes);
    default: return LoadError<Checkbox>(bytes);
    }
  }
};

constexpr const char* kMismatch = "XFile: LoadTypeVer: Serializable type mismatch.";
constexpr const char* kVersion = "XFile: LoadTypeVer: Serializable version mismatch.";
constexpr const char* kShort = "XFile: File data load failed.";

TEST_F(PressRecordTest, ClassRecordsRoundTripAndFailWithTheFixedTexts)
{
  // The setters move the fields off their defaults so that a skipped or swapped field changes the
  // bytes. The panel's hover state stays false and gives the zero byte in its row.
  Button* b = Add<Button>(window.get(), "b");
  b->SetText("Go");
  b->SetButtonType(6);
  b->closeWindow = true;
  b->SetIcon("on");
  b->SetIcon2("off");
  b->SetValue(true);
  ButtonPanel* p = Add<ButtonPanel>(window.get(), "p");
  p->SetButtonType(3);
  p->SetValue(true);
  Header* h = Add<Header>(window.get(), "h");
  h->mLabelFrame->SetText("Section");
  h->SetCollapsed(true);
  h->SetButtonIcon("gear");
  h->SetBorder(true);
  h->SetShowSwitch(true);
  h->SetSwitchValue(true);
  h->SetHeaderHeight(44);
  Checkbox* c = Add<Checkbox>(window.get(), "c");
  c->SetChecked(true);
  c->SetLabelText("Check");
  c->SetCheckboxType(1);

  // Fields stand in the order they are written: for the Button text, style 6, closeWindow, both
  // icons, value. The panel's row passes a length of 3 because its last byte is zero and would
  // otherwise end the literal early.
  const struct
  {
    Widget* w;
    std::string fields; // the class record after type and version
    uint16_t type, version;
  } records[] = {
    {b, Str("Go") + "\x06\x01" + Str("on") + Str("off") + "\x01", 301, 1},
    {p, std::string("\x03\x01\x00", 3), 312, 1},
    {h, Str("Section") + "\x01" + Str("gear") + "\x01\x01\x01" + F32(44), 304, 5},
    {c, "\x01" + Str("Check") + "\x01", 305, 2},
  };
  for (const auto& r : records) {
    SCOPED_TRACE(r.type);
    const std::string bytes = Saved(*r.w);
    EXPECT_EQ(bytes, U16(r.type) + U16(r.version) + r.fields + CommonPart(*r.w));
    EXPECT_EQ(LoadAs(r.type, bytes), "");
    // The copy writes the same bytes back.
    Widget* copy = window->mChildren.back().get();
    // Saving the copy again catches a field that is read past but never stored.
    EXPECT_EQ(Saved(*copy), bytes);
    // Drops type and version, two bytes each.
    const std::string rest = bytes.substr(4);
    // The versions tried are one above the newest. The cuts fall inside the type id (1 byte), one
    // byte into the class fields (5 bytes) and just before the last class byte; for the panel,
    // with 3 field bytes, that is 4 + 3 - 1 = 6.
    const struct
    {
      std::string bytes;
      const char* text;
    } bad[] = {
      {U16(r.type == 301 ? 312 : 301) + U16(r.version) + rest, kMismatch},
      {U16(r.type) + U16(r.version + 1) + rest, kVersion},
      {bytes.substr(0, 1), kShort},
      {bytes.substr(0, 5), kShort},
      {bytes.substr(0, 4 + r.fields.size() - 1), kShort},
    };
    for (const auto& x : bad) EXPECT_EQ(LoadAs(r.type, x.bytes), x.text);
    // Another class's record is refused by its id.
    for (uint16_t other : {uint16_t(301), uint16_t(312), uint16_t(304), uint16_t(305)})
      if (other != r.type) {
        EXPECT_EQ(LoadAs(other, bytes), kMismatch) << other;
      }
    // Every prefix fails cleanly.
    for (size_t n = 0; n < bytes.size(); ++n) EXPECT_NE(LoadAs(r.type, bytes.substr(0, n)), "") << n;
  }
  // The loaded Header and Checkbox keep what a style refresh then shows.
  Header* hc = nullptr;
  ASSERT_EQ(LoadError<Header>(Saved(*h), &hc), "");
  EXPECT_EQ(hc->mLabelFrame->GetText(), "Section");
  EXPECT_EQ(GlyphOf(hc->mIconFrame), "gear");
  EXPECT_TRUE(hc->mSwitchFrame->visible);
  // The knob is already at its on end after loading, before any refresh.
  EXPECT_EQ(hc->mKnobPos, 1.0f);
  EXPECT_EQ(hc->mBarFrame->size.y, 30.0f); // the height waits for the refresh
  EXPECT_TRUE(hc->mContentFrame->visible);
  // The refresh is what applies the stored height of 44, hides the content of the collapsed header
  // and colours the border.
  hc->RefreshStyle();
  EXPECT_EQ(hc->mBarFrame->size.y, 44.0f);
  EXPECT_FALSE(hc->mContentFrame->visible);
  EXPECT_EQ(hc->mFrame.borderColor, hc->HeaderColor());
  Checkbox* cc = nullptr;
  ASSERT_EQ(LoadError<Checkbox>(Saved(*c), &cc), "");
  EXPECT_EQ(cc->mTextFrame->GetText(), "Check");
  EXPECT_EQ(GlyphOf(cc->mCheckFrame), "check"); // the style frames wait for the refresh
  cc->RefreshStyle();
  EXPECT_EQ(GlyphOf(cc->mCheckFrame), "solid");
  EXPECT_EQ(cc->mKnobPos, 1.0f);
}

TEST_F(PressRecordTest, OlderVersionsLoadWithTheirDefaults)
{
  Header* ref = Add<Header>(window.get(), "ref");
  // Appended to each row below, so that a reader of the right length ends exactly at the last
  // byte.
  const std::string common = CommonPart(*ref);
  // Later versions append to the earlier ones: 2 adds the icon, 3 the border, 4 the two switch
  // flags, 5 the height. Versions 0 and 1 hold the same fields, and whatever a version lacks is
  // expected at its default.
  const struct
  {
    uint16_t version;
    std::string fields;
    std::string icon;
    bool border, showSwitch, switchValue;
    // The height expected right after loading. 5000 is kept as read at this point and becomes 1000
    // at the refresh below.
    float height;
  } headers[] = {
    {0, Str("Old") + "\x01", "", false, false, false, 30},
    {1, Str("Old") + "\x01", "", false, false, false, 30},
    {2, Str("Old") + "\x01" + Str("gear"), "gear", false, false, false, 30},
    {3, Str("Old") + "\x01" + Str("gear") + "\x01", "gear", true, false, false, 30},
    {4, Str("Old") + "\x01" + Str("gear") + "\x01\x01\x01", "gear", true, true, true, 30},
    {5, Str("Old") + "\x01" + Str("") + std::string(3, '\0') + F32(5000), "", false, false, false, 5000},
    // A non-finite height from a record is the default, never NaN in the layout.
    {5, Str("Old") + "\x01" + Str("") + std::string(3, '\0') + F32(std::numeric_limits<float>::quiet_NaN()), "",
     false, false, false, 30},
  };
  for (const auto& c : headers) {
    SCOPED_TRACE(c.version);
    Header* h = nullptr;
    ASSERT_EQ(LoadError<Header>(U16(304) + U16(c.version) + c.fields + common, &h), "");
    EXPECT_EQ(h->mLabelFrame->GetText(), "Old");
    EXPECT_TRUE(h->mCollapsed);
    EXPECT_EQ(h->mButtonIcon, c.icon);
    // The icon frame's visibility is derived from the name: an empty name hides it.
    EXPECT_EQ(h->mIconFrame->visible, !c.icon.empty());
    EXPECT_EQ(h->mBorder, c.border);
    EXPECT_EQ(h->mShowSwitch, c.showSwitch);
    EXPECT_EQ(h->mSwitchFrame->visible, c.showSwitch);
    EXPECT_EQ(h->mSwitchValue, c.switchValue);
    EXPECT_EQ(h->mHeaderHeight, c.height);
    h->RefreshStyle();
    EXPECT_EQ(h->mHeaderHeight, std::min(c.height, 1000.0f)); // the refresh clamps
  }

  // Button and ButtonPanel: version 0 reads as version 1; a style outside the table is stored
  // as read.
  Button* bref = Add<Button>(window.get(), "bref");
  // The common part comes from Widget::Save, not from the class, so this one also completes the
  // ButtonPanel and Checkbox records below.
  const std::string bcommon = CommonPart(*bref);
  const struct
  {
    uint16_t version;
    uint8_t type, stored;
  } buttons[] = {{0, 3, 3}, {1, 6, 6}, {1, 9, 9}, {0, 0, 0}};
  for (const auto& c : buttons) {
    SCOPED_TRACE(c.version * 100 + c.type);
    Button* b = nullptr;
    // The style is added as a string of length one because style 0 would vanish if it were passed
    // as a zero-terminated literal.
    ASSERT_EQ(LoadError<Button>(U16(301) + U16(c.version) + Str("T") + std::string(1, char(c.type)) + std::string(1, '\0') +
                                  Str("i") + Str("") + "\x01" + bcommon,
                                &b),
              "");
    EXPECT_EQ(b->text, "T");
    EXPECT_EQ(b->buttonType, c.stored);
    EXPECT_EQ(b->icon, "i");
    EXPECT_TRUE(b->value);
    ButtonPanel* p = nullptr;
    ASSERT_EQ(LoadError<ButtonPanel>(U16(312) + U16(c.version) + std::string(1, char(c.type)) + "\x01\x01" + bcommon,
                                     &p),
              "");
    EXPECT_EQ(p->buttonType, c.stored);
    EXPECT_TRUE(p->value);
    EXPECT_TRUE(p->mHovered);
  }

  // Checkbox: before version 2 the style stays as it is; any stored style is kept as read (7
  // draws as Normal).
  const struct
  {
    uint16_t version;
    std::string type;
    // Two version 1 rows differ just in the style set beforehand, 0 and 1. Both keep it, which
    // shows that an old record leaves the style alone instead of resetting it.
    uint8_t before, after;
  } boxes[] = {{0, "", 1, 1}, {1, "", 0, 0}, {1, "", 1, 1}, {2, "\x01", 0, 1}, {2, "\x07", 1, 7}};
  for (const auto& c : boxes) {
    SCOPED_TRACE(c.version * 100 + c.before);
    // LoadError makes its own widget, but here the style must be set before loading. The record is
    // therefore loaded by hand, including the check for unread bytes.
    Checkbox* box = window->AddChild<Checkbox>();
    box->SetCheckboxType(c.before);
    XFile f;
    const std::string bytes = U16(305) + U16(c.version) + "\x01" + Str("Old") + c.type + bcommon;
    f.data = bytes;
    box->Load(f);
    EXPECT_EQ(f.Remaining(), 0u);
    EXPECT_TRUE(box->checked);
    EXPECT_EQ(box->mTextFrame->GetText(), "Old");
    EXPECT_EQ(box->checkboxType, c.after);
  }
}

TEST_F(PressRecordTest, KeysAreWrittenOffTheDefaultAndAbsentKeysReset)
{
  // The classes share one loop below; a row supplies what differs. Its fresh function casts down
  // without a check, so it must name the class that its make function creates.
  const struct
  {
    const char* name;
    std::function<Widget*()> make;    // a widget off every default
    std::vector<const char*> keys;    // its own keys
    std::function<void(Widget*)> fresh; // checks a widget read from a node without them
  } cases[] = {
    {"Button",
     [&] {
       Button* b = Add<Button>(window.get(), "b");
       b->SetText("Go");
       b->SetButtonType(4);
       b->closeWindow = true;
       b->SetIcon("a");
       b->SetIcon2("z");
       b->SetValue(true);
       return b;
     },
     {"Text", "ButtonType", "CloseWindow", "Icon", "Icon2", "Value"},
     [](Widget* w) {
       auto* b = static_cast<Button*>(w);
       EXPECT_EQ(b->text, "");
       // Style 2 is the default here; the widget read before held 4.
       EXPECT_EQ(b->buttonType, 2);
       EXPECT_FALSE(b->closeWindow || b->value);
       // The joined text is empty only if both icons are.
       EXPECT_EQ(b->icon + b->icon2, "");
     }},
    {"ButtonPanel",
     [&] {
       ButtonPanel* p = Add<ButtonPanel>(window.get(), "p");
       p->SetButtonType(1);
       p->SetValue(true);
       p->mHovered = true;
       return p;
     },
     {"ButtonType", "Value", "Hovered"},
     [](Widget* w) {
       auto* p = static_cast<ButtonPanel*>(w);
       EXPECT_EQ(p->buttonType, 2);
       EXPECT_FALSE(p->value || p->mHovered);
     }},
    {"Header",
     [&] {
       Header* h = Add<Header>(window.get(), "h");
       h->SetCollapsed(true);
       h->SetButtonIcon("gear");
       h->SetBorder(true);
       h->SetHeaderHeight(50);
       h->SetShowSwitch(true);
       h->SetSwitchValue(true);
       return h;
     },
     {"Collapsed", "Text", "ButtonIcon", "Border", "HeaderHeight", "ShowSwitch", "SwitchValue"},
     [](Widget* w) {
       auto* h = static_cast<Header*>(w);
       EXPECT_EQ(h->mLabelFrame->GetText(), ""); // no "Text": the label empties
       EXPECT_FALSE(h->mCollapsed || h->mBorder || h->mShowSwitch || h->mSwitchValue);
       EXPECT_EQ(h->mButtonIcon, "");
       EXPECT_FALSE(h->mIconFrame->visible);
       EXPECT_EQ(h->mHeaderHeight, 30.0f);
     }},
    {"Checkbox",
     [&] {
       Checkbox* c = Add<Checkbox>(window.get(), "c");
       c->SetChecked(true);
       c->SetLabelText("Check");
       c->SetCheckboxType(1);
       return c;
     },
     {"Checked", "Text", "CheckboxType"},
     [](Widget* w) {
       auto* c = static_cast<Checkbox*>(w);
       EXPECT_FALSE(c->checked);
       EXPECT_EQ(c->mTextFrame->GetText(), "");
       EXPECT_EQ(c->checkboxType, 0);
       // The reset must also reach the frame: the glyph is that of style 0 although the test calls
       // no RefreshStyle.
       EXPECT_EQ(GlyphOf(c->mCheckFrame), "check");
     }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Widget* w = c.make();
    XNode full;
    w->Serialize(full);
    for (const char* key : c.keys) EXPECT_TRUE(Has(full, key)) << key;
    // Read back through the XML text into a fresh widget, which then writes the same keys.
    XNode in;
    XNode& root = Reread(full, in, c.name);
    // Serialize goes in both directions and this flag selects reading. Without it the copy would
    // write into the node and stay at its defaults.
    root.loading = true;
    Widget* copy = window->AddByType(w->GetType());
    copy->Serialize(root);
    XNode again;
    copy->Serialize(again);
    for (const char* key : c.keys) {
      SCOPED_TRACE(key);
      // An assertion that stops the test, because the next lines dereference the child found.
      ASSERT_TRUE(Has(again, key));
      EXPECT_EQ(std::string(XNode::EnsureParsed(again.FindChild(key)->value).text.c_str()),
                std::string(XNode::EnsureParsed(full.FindChild(key)->value).text.c_str()));
    }
    XNode plain;
    Widget* fresh = window->AddByType(w->GetType());
    fresh->Serialize(plain);
    // A new widget writes none of these keys, with one exception: a new Header's label reads
    // "Header", while an absent "Text" loads as empty, so the label has to be written.
    for (const char* key : c.keys)
      if (std::string(key) != "Text" || w->GetType() != Header::kType) { // a new Header reads "Header"
        EXPECT_FALSE(Has(plain, key)) << key;
      }
    // An empty node resets the copy's fields to their defaults, not to what they were.
    XNode empty;
    empty.loading = true;
    // The copy still holds the values read above, so a field that ignored its absent key would
    // show here.
    copy->Serialize(empty);
    c.fresh(copy);
  }

  // Names: the style by its registered name, the Checkbox style as a number.
  Button* b = Add<Button>(window.get(), "b");
  b->SetButtonType(3);
  XNode named;
  b->Serialize(named);
  EXPECT_EQ(std::string(XNode::EnsureParsed(named.FindChild("ButtonType")->value).text.c_str()), "Suggest");
  Checkbox* box = Add<Checkbox>(window.get(), "c");
  box->SetCheckboxType(1);
  XNode numbered;
  box->Serialize(numbered);
  EXPECT_EQ(XNode::GetDouble(numbered.FindChild("CheckboxType")->value), 1.0);

  // An unknown style name is reported and leaves the style; a height from a node is clamped.
  XNode odd;
  // An unknown name is not treated like an absent key: the style stays at the 3 set above and does
  // not go back to the default 2.
  XNode::SetString(odd.AddChild("ButtonType").value, "Fancy");
  odd.loading = true;
  // The capture must exist before Serialize runs, or the report would be missed. Just the
  // offending name is looked for, not the full wording.
  ke::test::LogCapture log;
  b->Serialize(odd);
  EXPECT_EQ(b->buttonType, 3);
  bool logged = false;
  for (const std::string& t : log.Texts()) logged = logged || t.find("Fancy") != std::string::npos;
  EXPECT_TRUE(logged);
  Header* h = Add<Header>(window.get(), "h");
  // Finite heights are limited to 18 through 1000, so 5 gives 18 and 9e9 gives 1000. Infinity is
  // not clamped to the top but replaced by the default 30.
  for (const auto& [value, stored] : {std::pair{5.0, 18.0f}, std::pair{9e9, 1000.0f}, std::pair{std::numeric_limits<double>::infinity(), 30.0f}}) {
    SCOPED_TRACE(value);
    XNode tall;
    XNode::SetDouble(tall.AddChild("HeaderHeight").value, value);
    tall.loading = true;
    h->Serialize(tall);
    EXPECT_EQ(h->mHeaderHeight, stored);
    // Unlike a height from a binary record, one from a node reaches the bar at once, without a
    // refresh.
    EXPECT_EQ(h->mBarFrame->size.y, stored);
  }
  // The style is kept in eight bits, so 257 comes out as 257 - 256 = 1, while 7 is kept although
  // it is not a known style. C++ defines no direct conversion of -1e300 to an integer, so its 0
  // relies on the range being handled first.
  for (const auto& [value, stored] : {std::pair{7.0, 7}, std::pair{1.0, 1}, std::pair{257.0, 1}, std::pair{-1e300, 0}}) {
    XNode n;
    XNode::SetDouble(n.AddChild("CheckboxType").value, value);
    n.loading = true;
    box->Serialize(n);
    EXPECT_EQ(box->checkboxType, stored) << value;
  }
}

} // namespace
} // namespace ke::ui
