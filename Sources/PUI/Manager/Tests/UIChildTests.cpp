// Typed child creation: where a new child lands, which parents refuse, that the children
// list and the container frame's list never drift apart, the typed views, and the asset
// an engine value holds by shared reference.
#include "PUI/Manager/UI.h"

#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "Core/Asset/Asset.h"
#include "Core/AssetLink.h"
#include "Core/KEAny.h"
#include "Core/KEType.h"
#include "PUI/Atlas.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace ke::ui {
namespace {

// Builds small widget trees and checks the two lists that describe them: the parent's mChildren
// and the children of its container frame. The fixture gives a test a window with labels a, b and
// c; the test adds widgets through AddChild or AddByType, then reads the order with Names or
// compares the lists with InStep. The insertion test rebuilds that window itself between cases.
// The last test needs no window and reads an Asset through KEAny.
class UIChildTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
  void SetUp() override
  {
    window = test::MakeWindow();
    for (const char* n : {"a", "b", "c"}) window->AddChild<Label>()->mName = n;
  }
  void TearDown() override { test::DestroyTop(*window); }

  // The names of the children, and whether the container frame lists the same frames.
  static std::string Names(Widget& parent)
  {
    std::string s;
    for (const auto& c : parent.mChildren) s += c->mName.empty() ? "?" : c->mName;
    return s;
  }
  static bool InStep(Widget& parent)
  {
    // A widget that takes no children may still hold part frames of its own (a Button's
    // icon, a Checkbox's knob): it is in step when it has no child widgets.
    UIFrame* container = parent.GetChildContainer();
    if (!container) return parent.mChildren.empty();
    if (container->children.size() != parent.mChildren.size()) return false;
    // Equal sizes let one index walk both lists. Entry i must be the address of child i's own
    // mFrame, so a swapped order fails as well as a lost frame, and that frame must point back to
    // the container.
    for (size_t i = 0; i < parent.mChildren.size(); ++i)
      if (container->children[i] != &parent.mChildren[i]->mFrame ||
          parent.mChildren[i]->mFrame.parent != container)
        return false;
    return true;
  }
  Widget* Child(const char* name) { return window->FindChildByName(name); }

  std::shared_ptr<test::CountingWindow> window;
};

TEST_F(UIChildTest, InsertPositionsAndRefusals)
{
  auto other = test::MakeWindow();
  // A live widget with a different parent: naming it as the sibling has to refuse the insertion,
  // not fall back to either end of the list.
  Widget* stranger = other->AddChild<Label>();
  struct Case
  {
    const char* sibling; // name among the children, "stranger" or null
    bool front;
    bool added;
    const char* order; // with the new child as "n"
  } cases[] = {
    {nullptr, true, true, "nabc"},    {nullptr, false, true, "abcn"}, {"b", false, true, "abnc"},
    {"b", true, true, "anbc"},        {"c", false, true, "abcn"},     {"a", true, true, "nabc"},
    {"stranger", false, false, "abc"}, {"stranger", true, false, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sibling ? c.sibling : "none") + (c.front ? " front" : " back"));
    // Each case starts again from a, b, c. The sibling is looked up after SetUp has replaced the
    // window, since a pointer taken earlier would belong to the old tree.
    test::DestroyTop(*window);
    SetUp();
    Widget* sibling = !c.sibling ? nullptr : std::string(c.sibling) == "stranger" ? stranger : Child(c.sibling);
    // With a sibling, front puts the new child just before it and otherwise just after, so b gives
    // anbc or abnc; with null the child goes to the start or the end of the list.
    Panel* added = window->AddChild<Panel>(sibling, c.front);
    EXPECT_EQ(added != nullptr, c.added);
    if (added) {
      added->mName = "n";
      EXPECT_EQ(added->mParent, window.get());
      EXPECT_EQ(added->mSelf.get(), added);
    }
    EXPECT_EQ(Names(*window), c.order);
    EXPECT_TRUE(InStep(*window));
  }
  test::DestroyTop(*other);
}

TEST_F(UIChildTest, ParentsThatTakeNoChildrenRefuse)
{
  struct Case
  {
    uint16_t type;
    bool takes;
  } cases[] = {
    {Label::kType, false},      {Button::kType, false},     {Checkbox::kType, false},
    {Vectorbox::kType, true},   {ButtonPanel::kType, true}, {Panel::kType, true},
    {Header::kType, true},      {Window::kType, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Widget* parent = window->AddByType(c.type);
    ASSERT_NE(parent, nullptr);
    // The braced list is built in full before the loop body runs, so all five additions have been
    // tried by the first check.
    for (Widget* made : {static_cast<Widget*>(parent->AddChild<Button>()), static_cast<Widget*>(parent->AddChild<Window>()),
                         static_cast<Widget*>(parent->AddChild<Panel>()), static_cast<Widget*>(parent->AddChild<Header>()),
                         static_cast<Widget*>(parent->AddChild<Label>())})
      EXPECT_EQ(made != nullptr, c.takes);
    // A Vectorbox starts with its own boxes and spacer (i0, sp1, i1).
    const size_t own = c.type == Vectorbox::kType ? 3u : 0u;
    EXPECT_EQ(parent->mChildren.size(), c.takes ? own + 5u : 0u);
    EXPECT_TRUE(InStep(*parent));
  }
}

TEST_F(UIChildTest, ChildrenAndFramesStayInStepOverAnySequence)
{
  // The fixed seed gives the same sequence on each run, so a reported step can be reached again.
  std::mt19937 rng(7);
  Panel* panel = window->AddChild<Panel>();
  for (int step = 0; step < 200; ++step) {
    const size_t n = panel->mChildren.size();
    // The test of n comes first, so an empty panel never reaches a remainder by zero. Otherwise
    // about two draws in three pick an existing sibling and the rest pass null.
    Widget* sibling = n && rng() % 3 ? panel->mChildren[rng() % n].get() : nullptr;
    const bool front = rng() % 2;
    switch (rng() % 5) {
      case 0: panel->AddChild<Button>(sibling, front); break;
      case 1: panel->AddChild<Label>(sibling, front); break;
      case 2: panel->AddChild<Header>(sibling, front); break;
      case 3: panel->AddChild<Panel>(sibling, front); break;
      default: panel->AddChild<Window>(sibling, front); break;
    }
    ASSERT_EQ(panel->mChildren.size(), n + 1);
    ASSERT_TRUE(InStep(*panel)) << "after step " << step;
  }
  ASSERT_TRUE(InStep(*window));
}

TEST_F(UIChildTest, TypedViewsMatchTheExactType)
{
  Button* button = window->AddChild<Button>();
  Panel* panel = window->AddChild<Panel>();
  Widget* input = window->AddByType(Inputbox::kType);
  Label* label = window->AddChild<Label>();
  const long before = label->mSelf.use_count();
  {
    std::shared_ptr<Label> asLabel = label->AsLabel();
    EXPECT_EQ(asLabel.get(), label);
    // The view shares ownership with mSelf, so the count is one higher while asLabel lives; the
    // inner scope drops that share again.
    EXPECT_EQ(label->mSelf.use_count(), before + 1);
  }
  EXPECT_EQ(button->AsLabel(), nullptr);
  EXPECT_EQ(panel->AsPanel().get(), panel);
  EXPECT_EQ(label->AsPanel(), nullptr);
  EXPECT_EQ(window->AsPanel(), nullptr);
  EXPECT_EQ(input->AsInputbox(), input);
  EXPECT_EQ(button->AsInputbox(), nullptr);
  EXPECT_EQ(input->AsLabel(), nullptr);
}

TEST(UIChildAsset, GetSharedRefGivesTheAssetOrItsError)
{
  test::RegisterTypesOnce();
  auto asset = std::make_shared<Asset>();
  KEAny held;
  held.SetShared(asset, KETYPE_Asset);
  EXPECT_EQ(held.GetSharedRef<Asset>(), asset.get());
  // One owner is the local pointer and the other is the KEAny; reading the reference leaves no
  // further share behind.
  EXPECT_EQ(asset.use_count(), 2);

  KEAny empty;
  KEAny invalid;
  invalid.info = KEAny::GetTypeInfo(0);
  invalid.value = 1; // a value of type 0 that is not empty
  KEAny otherRef;
  otherRef.SetShared(std::make_shared<Atlas>(), Atlas::kType);
  KEAny inline_;
  inline_.Set(3.0f, KETYPE_float);
  struct Case
  {
    const char* what;
    KEAny* value;
    const char* error;
  } cases[] = {
    {"empty", &empty, "Type mismatch - no value"},
    {"type 0", &invalid, "Type mismatch - invalid value"},
    {"another type by reference", &otherRef, "Type mismatch"},
    {"a value held inline", &inline_, "Type mismatch - no shared ref op, use As() instead."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The type is taken before the read, so a failed read that reset or converted the value would
    // show up below.
    const uint16_t type = c.value->GetType();
    try {
      c.value->GetSharedRef<Asset>();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    EXPECT_EQ(c.value->GetType(), type);
  }
  // The hand-set type and number are cleared before the KEAny goes out of scope, so its destructor
  // does not meet a value that no setter made.
  invalid.info = nullptr;
  invalid.value = 0;
}

} // namespace
} // namespace ke::ui
