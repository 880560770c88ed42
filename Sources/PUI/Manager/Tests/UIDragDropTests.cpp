// The drag session: the preview's texts for one, several, ten and eleven items, the
// script label and the hidden preview until the next drag start, the thumbnail window, the
// cursors, a second start while one runs, and what the end of each kind of drag leaves.
#include "PUI/Manager/UI.h"

#include "PUI/Widget/Tests/WidgetTestUtil.h"

#include "Core/Asset/Asset.h"
#include "Core/KETypeStubs.h"
#include "PUI/Widget/Button.h"
#include "PUI/Widget/Panel.h"
#include "PUI/Widget/UIFrameTexture.h"
#include "Core/KEType.h"
#include "Core/Tests/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace ke::ui {
namespace {

AnyVar AssetValue(const std::string& name, uint16_t type = KETYPE_LuaFile)
{
  auto a = std::make_shared<Asset>();
  a->mName = name;
  a->mType = type;
  AnyVar v;
  v.SetShared(std::move(a), KETYPE_Asset);
  return v;
}

class UIDragDropTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { test::RegisterTypesOnce(); }
  void SetUp() override
  {
    ui = std::make_unique<UI>(nullptr);
    source = ui->CreateWindow("source");
  }
  void TearDown() override
  {
    ui.reset();
  }
  std::vector<AnyVar> Items(size_t n)
  {
    std::vector<AnyVar> items;
    for (size_t i = 0; i < n; ++i) items.push_back(AssetValue("a" + std::to_string(i)));
    return items;
  }
  // The shown list lines joined by "|".
  std::string ListText() const
  {
    std::string s;
    for (const auto& line : ui->DragDrop().mDragListLabels)
      if (line->IsVisible()) s += (s.empty() ? "" : "|") + line->GetText();
    return s;
  }

  std::unique_ptr<UI> ui;
  Window* source = nullptr;
};

TEST_F(UIDragDropTest, PreviewTextsFollowTheItemCount)
{
  struct Case
  {
    size_t items;
    bool thumbPanel;
    const char* title; // "" hidden
    const char* type;
    const char* list;
  };
  const Case cases[] = {
    {0, true, "Main", "LuaFile", ""},
    {1, true, "Main", "LuaFile", ""},
    {2, false, "", "2 assets", "a0|a1"},
    {10, false, "", "10 assets", "a0|a1|a2|a3|a4|a5|a6|a7|a8|a9"},
    {11, false, "", "11 assets", "a0|a1|a2|a3|a4|a5|a6|a7|a8|and 2 more"},
  };
  for (const Case& c : cases) {
    ui->DragDrop().StartDragNow(source, AssetValue("Main"), Items(c.items));
    EXPECT_EQ(ui->DragDrop().mDragThumbPanel->IsVisible(), c.thumbPanel) << c.items;
    EXPECT_EQ(ui->DragDrop().mDragTitleLabel->IsVisible(), *c.title != 0) << c.items;
    if (*c.title) {
      EXPECT_EQ(ui->DragDrop().mDragTitleLabel->GetText(), c.title);
    }
    EXPECT_EQ(ui->DragDrop().mDragTypeLabel->GetText(), c.type) << c.items;
    EXPECT_EQ(ListText(), c.list) << c.items;
    EXPECT_TRUE(ui->DragDrop().mDragTooltipWindow->IsVisible());
    EXPECT_FALSE(ui->DragDrop().mDragThumbWindow->IsVisible());
    ui->DragDrop().EndDrag();
  }
  // The preview windows are made once and kept.
  EXPECT_EQ(ui->WindowList().mWindows.size(), 3u);
}

TEST_F(UIDragDropTest, ScriptLabelAndPreviewLastUntilTheNextDragStart)
{
  ui->DragDrop().SetDragLabel("Shown name", "");
  ui->DragDrop().StartDragNow(source, AssetValue("Own"), {});
  EXPECT_EQ(ui->DragDrop().mDragTitleLabel->GetText(), "Shown name");
  EXPECT_EQ(ui->DragDrop().mDragTypeLabel->GetText(), "LuaFile");
  ui->DragDrop().EndDrag();
  ui->DragDrop().ResetDragPreview(); // what a widget's drag start does first
  ui->DragDrop().StartDragNow(source, AssetValue("Own"), {});
  EXPECT_EQ(ui->DragDrop().mDragTitleLabel->GetText(), "Own");
  ui->DragDrop().EndDrag();

  ui->DragDrop().SetDragPreview(false);
  ui->DragDrop().StartDragNow(source, AssetValue("Own"), {});
  EXPECT_FALSE(ui->DragDrop().mDragTooltipWindow->IsVisible());
  EXPECT_FALSE(ui->DragDrop().mDragThumbWindow->IsVisible());
  ui->DragDrop().EndDrag();
  ui->DragDrop().ResetDragPreview();
  ui->DragDrop().StartDragNow(source, AssetValue("Own"), {});
  EXPECT_TRUE(ui->DragDrop().mDragTooltipWindow->IsVisible());
  ui->DragDrop().EndDrag();

  // A server object dragged from the scene tree: its name under "Object".
  typestub::ServerObject crate;
  crate.name = "Crate";
  KEAny object;
  object.Set(crate, KETYPE_ServerObject);
  ui->DragDrop().StartDragNow(source, AnyVar(object), {});
  EXPECT_EQ(ui->DragDrop().mDragTitleLabel->GetText(), "Crate");
  EXPECT_EQ(ui->DragDrop().mDragTypeLabel->GetText(), "Object");
  ui->DragDrop().EndDrag();

  // A payload that names no asset: "Unknown" and no title.
  ui->DragDrop().StartDragNow(source, AnyVar(), {});
  EXPECT_EQ(ui->DragDrop().mDragTypeLabel->GetText(), "Unknown");
  EXPECT_FALSE(ui->DragDrop().mDragTitleLabel->IsVisible());
  ui->DragDrop().EndDrag();
}

TEST_F(UIDragDropTest, ThumbnailWindowReplacesThePlate)
{
  // By default a single Texture asset with an id is its own thumbnail; two are not.
  AnyVar texture1 = AssetValue("Tex", KETYPE_Texture);
  (*static_cast<std::shared_ptr<Asset>*>(texture1.ValuePtr()))->mId = Guid(1, 2);
  ui->DragDrop().StartDragNow(source, texture1, {});
  EXPECT_TRUE(ui->DragDrop().mDragThumbWindow->IsVisible());
  EXPECT_FALSE(ui->DragDrop().mDragTooltipWindow->IsVisible());
  // The thumbnail panel shows it, tinted 0.9.
  auto* image = static_cast<Panel*>(ui->DragDrop().mDragThumbImage.get());
  ASSERT_NE(image->mTexture, nullptr);
  EXPECT_EQ(image->mTexture->texture.mId, Guid(1, 2));
  EXPECT_EQ(image->mTexture->color, Colorf(1.0f, 1.0f, 1.0f, 0.9f).ToColori());
  // The plate's icon button: a Silent "file" icon of size 37.
  auto* icon = static_cast<Button*>(ui->DragDrop().mDragIconButton.get());
  EXPECT_EQ(icon->buttonType, static_cast<uint8_t>(UIButtonType::Silent));
  EXPECT_EQ(icon->icon, "file");
  EXPECT_EQ(icon->iconSize, 37.0f);
  ui->DragDrop().EndDrag();
  ui->DragDrop().StartDragNow(source, texture1, Items(2));
  EXPECT_FALSE(ui->DragDrop().mDragThumbWindow->IsVisible());
  ui->DragDrop().EndDrag();
  ui->DragDrop().StartDragNow(source, AssetValue("Tex", KETYPE_Texture), {}); // the zero id has none
  EXPECT_FALSE(ui->DragDrop().mDragThumbWindow->IsVisible());
  ui->DragDrop().EndDrag();

  auto texture = std::make_shared<Asset>();
  ui->DragDrop().mFindDragThumbnail = [&](const AnyVar&, size_t n) { return n < 2 ? texture : nullptr; };
  ui->DragDrop().StartDragNow(source, AssetValue("Pic", 901), {});
  EXPECT_TRUE(ui->DragDrop().mDragThumbWindow->IsVisible());
  EXPECT_FALSE(ui->DragDrop().mDragTooltipWindow->IsVisible());
  EXPECT_TRUE(ui->DragDrop().mDragThumbWindow->stayOnTop);
  ui->DragDrop().EndDrag();
  EXPECT_FALSE(ui->DragDrop().mDragThumbWindow->IsVisible());
}

TEST_F(UIDragDropTest, CursorsSessionAndEnds)
{
  ui->mCursor = 0;
  ui->DragDrop().StartDragNow(source, AssetValue("A"), Items(1));
  EXPECT_TRUE(ui->DragDrop().mDragActive);
  EXPECT_EQ(ui->mCursor, 11);
  EXPECT_EQ(ui->DragDrop().mDragSource.get(), source);
  {
    ke::test::LogCapture capture;
    ui->DragDrop().StartDragNow(source, AssetValue("B"), {});
    const std::vector<std::string> texts = capture.Texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "UI::StartDragNow - Drag already in progress"), texts.end());
  }
  EXPECT_EQ(ui->DragDrop().mDragTitleLabel->GetText(), "B"); // the new session replaced the old
  ui->DragDrop().EndDrag();
  EXPECT_FALSE(ui->DragDrop().mDragActive);
  EXPECT_EQ(ui->mCursor, 1);
  EXPECT_EQ(ui->DragDrop().mDragSource, nullptr);
  EXPECT_TRUE(ui->mPointer.mDragPayload); // an in-app payload stays until the next start

  // An external drag's end leaves the cursor and drops the payload.
  ui->mCursor = 0;
  ui->DragDrop().mDragActive = ui->DragDrop().mDragExternal = true;
  ui->DragDrop().EndDrag();
  EXPECT_EQ(ui->mCursor, 0);
  EXPECT_FALSE(ui->mPointer.mDragPayload);
  EXPECT_TRUE(ui->mPointer.mDragItems.empty());
}

TEST_F(UIDragDropTest, PreviewIsCentredOnThePointer)
{
  ui->DragDrop().StartDragNow(source, AssetValue("A"), {});
  ui->DragDrop().mDragTooltipWindow->mFrame.pixelSize = Vec2f(100.0f, 40.0f);
  ui->DragDrop().MoveDragWindows(Vec2f(300.0f, 200.0f));
  EXPECT_EQ(ui->DragDrop().mDragTooltipWindow->mFrame.pos.x, 250.0f);
  EXPECT_EQ(ui->DragDrop().mDragTooltipWindow->mFrame.pos.y, 180.0f);
  // Moving the drag carries the preview along; an outside drag has none of its own.
  ui->DragDrop().UpdateDrag(Vec2f(500.0f, 100.0f));
  EXPECT_EQ(ui->DragDrop().mDragTooltipWindow->mFrame.pos.x, 450.0f);
  EXPECT_EQ(ui->DragDrop().mDragTooltipWindow->mFrame.pos.y, 80.0f);
  ui->DragDrop().mDragExternal = true;
  ui->DragDrop().UpdateDrag(Vec2f(20.0f, 20.0f));
  EXPECT_EQ(ui->DragDrop().mDragTooltipWindow->mFrame.pos.x, 450.0f);
  ui->DragDrop().mDragExternal = false;
  ui->DragDrop().EndDrag();
}

} // namespace
} // namespace ke::ui
