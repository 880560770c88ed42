// The renderer's mesh preparation over real draw lists: one mesh object per list, made on
// first use and kept in the list of live UI render objects, taking the list's arrays,
// stamps and commands over while the window is visible.
#include "PUI/Window/DrawList.h"

#include "PUI/UIMeshObject.h"
#include "PUI/UIRenderer.h"

#include <gtest/gtest.h>

#include <vector>

namespace ke::ui {
namespace {

DrawList::TexturePtr FakeTexture()
{
  static char storage = 0;
  static const auto owner = std::make_shared<int>(0);
  return {owner, reinterpret_cast<render::Texture*>(&storage)};
}

class DrawListMesh : public ::testing::Test
{
protected:
  void TearDown() override { ReleaseUiRenderObjects(); }
};

TEST_F(DrawListMesh, EachListGetsOneObjectThatTakesItsArraysOver)
{
  DrawList a, b;
  for (DrawList* d : {&a, &b}) {
    d->EnsureMesh();
    d->Clear();
  }
  const DrawList::Params words = {7, 0x11, 0x22, 0x33, 0x44};
  a.AddQuad({0, 0, 10, 20}, {0, 0, 1, 1}, 0xFF0000FFu, FakeTexture(), words);
  b.AddQuad({5, 5, 6, 6}, {0, 0, 1, 1}, 0xFFFFFFFFu, FakeTexture());
  b.visible = false;

  UIRenderer renderer;
  std::vector<DrawList*> lists = {&a, nullptr, &b};
  renderer.PrepareMeshes(lists);
  ASSERT_EQ(renderer.meshObjects.size(), 3u);
  EXPECT_EQ(renderer.drawLists, lists);
  UIMeshObject* oa = renderer.meshObjects[0];
  UIMeshObject* ob = renderer.meshObjects[2];
  ASSERT_TRUE(oa && ob);
  EXPECT_EQ(renderer.meshObjects[1], nullptr);
  EXPECT_EQ(a.meshObject.ptr, oa);
  EXPECT_EQ(GetUiRenderObjectCount(), 2u);

  // The visible list's arrays: the five parameter words and the corner word of each vertex.
  ASSERT_EQ(oa->vertices.size(), 4u);
  const UIVertex& v = oa->vertices[2];
  EXPECT_EQ(v.position, Vec2f(10, 20));
  EXPECT_EQ(v.texCoord, Vec2f(1, 1));
  EXPECT_EQ(v.color, 0xFF0000FFu);
  EXPECT_EQ(v.color1, 7u);
  EXPECT_EQ(v.data0, 0x11u);
  EXPECT_EQ(v.data1, 0x22u);
  EXPECT_EQ(v.data2, 0x33u);
  EXPECT_EQ(v.data4, 0x44u);
  EXPECT_EQ(v.data3, 0xFFFFu);
  EXPECT_EQ(oa->indices, (std::vector<uint32_t>{0, 1, 2, 2, 3, 0}));
  ASSERT_EQ(oa->commands.size(), 2u);
  EXPECT_EQ(oa->commands[1].distanceField, 1u);
  EXPECT_TRUE(a.mesh->commands.empty());
  const std::array<uint32_t, 4> stamps = {a.positionsVersion, a.attributesVersion, a.colorsVersion,
                                          a.indicesVersion};
  EXPECT_EQ(oa->drawListVersions, stamps);

  // The hidden list's object is made and marked, but takes nothing over.
  EXPECT_FALSE(ob->visible);
  EXPECT_TRUE(ob->vertices.empty());
  EXPECT_EQ(b.mesh->commands.size(), 2u);

  // The next frame keeps the objects; the list made visible hands its mesh over then.
  b.visible = true;
  renderer.PrepareMeshes(lists);
  EXPECT_EQ(renderer.meshObjects[0], oa);
  EXPECT_EQ(renderer.meshObjects[2], ob);
  EXPECT_EQ(GetUiRenderObjectCount(), 2u);
  EXPECT_TRUE(ob->visible);
  EXPECT_EQ(ob->vertices.size(), 4u);
  EXPECT_EQ(ob->vertices[0].data3, 0u); // a quad without words carries no corner stream
}

} // namespace
} // namespace ke::ui

namespace ke::ui {
namespace {

TEST_F(DrawListMesh, TheRenderObjectGoesWithItsListAndMovesWithIt)
{
  auto list = std::make_unique<DrawList>();
  list->EnsureMesh();
  UIRenderer renderer;
  std::vector<DrawList*> lists = {list.get()};
  renderer.PrepareMeshes(lists);
  UIMeshObject* object = list->meshObject.ptr;
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(GetUiRenderObjectCount(), 1u);

  DrawList moved = std::move(*list);
  EXPECT_EQ(moved.meshObject.ptr, object);
  EXPECT_EQ(list->meshObject.ptr, nullptr);
  list.reset();
  EXPECT_EQ(GetUiRenderObjectCount(), 1u) << "the moved-from list releases nothing";
  moved.ReleaseMeshObject();
  EXPECT_EQ(GetUiRenderObjectCount(), 0u);
  EXPECT_EQ(moved.meshObject.ptr, nullptr);
  {
    DrawList scoped;
    scoped.EnsureMesh();
    std::vector<DrawList*> one = {&scoped};
    renderer.PrepareMeshes(one);
    EXPECT_EQ(GetUiRenderObjectCount(), 1u);
  }
  EXPECT_EQ(GetUiRenderObjectCount(), 0u) << "a list that goes releases its object";
}

} // namespace
} // namespace ke::ui
