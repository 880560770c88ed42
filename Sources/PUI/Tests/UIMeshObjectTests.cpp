// The UI mesh object: its vertex, the take-over of a draw list's streams, the snapshot, the
// clip uniforms and the two material paths, and the list of live UI render objects.
#include "UIMeshFixture.h"

#include "Core/Tests/LogCapture.h"
#include "Render/Backend/Common/BackendEnums.h"
#include "Render/PreRender/Resources/VertexStream.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>

namespace ke::ui::test {
namespace {

using C = render::GfxVertexComponent;

TEST(UIVertex, FortyFourBytesInTheOrderTheGpuReadsThem)
{
  // Two Vec2f members take 16 bytes and seven 32-bit words take 28, which makes 44 with no
  // padding.
  static_assert(sizeof(UIVertex) == 44);
  const struct { size_t offset; C semantic; uint32_t format; } fields[] = {
      {offsetof(UIVertex, position), C::Position0, 26}, {offsetof(UIVertex, texCoord), C::TexCoord0, 26},
      {offsetof(UIVertex, color), C::Color0, 16},       {offsetof(UIVertex, color1), C::Color1, 16},
      {offsetof(UIVertex, data0), C::Data0, 16},        {offsetof(UIVertex, data1), C::Data1, 16},
      {offsetof(UIVertex, data2), C::Data2, 16},        {offsetof(UIVertex, data3), C::Data3, 16},
      {offsetof(UIVertex, data4), C::Data4, 16}};
  // Written out as numbers so that reordering the struct fails here, even if the layout, built
  // from the same members, moved along with it.
  const size_t expectedOffsets[] = {0, 8, 16, 20, 24, 28, 32, 36, 40};
  const auto& layout = UIMeshObject::GetVertexLayout();
  ASSERT_EQ(layout.size(), 9u);
  // Both calls must return the same object, so a reference to the layout can be kept and compared
  // by address.
  EXPECT_EQ(&layout, &UIMeshObject::GetVertexLayout());
  for (size_t i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(fields[i].offset, expectedOffsets[i]);
    EXPECT_EQ(layout[i].component, uint32_t(fields[i].semantic));
    EXPECT_EQ(layout[i].format, fields[i].format);
    EXPECT_EQ(layout[i].offset, expectedOffsets[i]);
    EXPECT_EQ(layout[i].normalized, 1u);
  }
}

TEST(UIMeshSnapshot, OnlyAValidMeshMakesOne)
{
  // The rows after the first each spoil the valid mesh in one respect. Indices must come in whole
  // triangles, and with 3 vertices the highest usable index is 2.
  const struct { const char* name; uint64_t id, generation; size_t vertices; std::vector<uint32_t> indices; bool made; }
      cases[] = {{"valid", 1, 1, 3, {0, 1, 2}, true},
                 {"mesh id 0", 0, 1, 3, {0, 1, 2}, false},
                 {"generation 0", 1, 0, 3, {0, 1, 2}, false},
                 {"no vertices", 1, 1, 0, {0, 0, 0}, false},
                 {"no indices", 1, 1, 3, {}, false},
                 {"4 indices", 1, 1, 3, {0, 1, 2, 0}, false},
                 {"index past the vertices", 1, 1, 3, {0, 1, 3}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is const, so its list is copied before the copy is moved into the snapshot.
    std::vector<uint32_t> indices = c.indices;
    const auto s = UIMeshSnapshot::Make(c.id, c.generation, std::vector<UIVertex>(c.vertices), std::move(indices));
    ASSERT_EQ(s != nullptr, c.made);
    if (!s) continue;
    EXPECT_EQ(s->GetVertexData().size(), 44u * c.vertices);
    EXPECT_EQ(s->GetIndices().size(), c.indices.size());
  }
}

TEST_F(UIMeshObjectTest, TheConstructorSetsUpBufferMaterialsAndADistinctId)
{
  UIMeshObject a, b;
  EXPECT_EQ(a.name, "UIMeshObject");
  EXPECT_EQ(a.material, render::GetMaterialAsset(kUiMaterialId));
  EXPECT_EQ(a.plainMaterial, render::GetMaterialAsset(kUiPlainMaterialId));
  ASSERT_TRUE(a.material && a.plainMaterial);
  EXPECT_EQ(a.vertexBuffer->name, "ui mesh object");
  EXPECT_EQ(a.vertexBuffer->topology, uint32_t(render::PrimitiveTopology::Triangles));
  EXPECT_EQ(a.vertexBuffer->faceCulling, 1u);
  EXPECT_EQ(a.vertexBuffer->drawFlag, 0u);
  ASSERT_EQ(a.vertexBuffer->dataStreams.size(), 1u);
  EXPECT_EQ(a.vertexBuffer->dataStreams[0]->view.stride, 44u);
  EXPECT_TRUE(a.vertexBuffer->indexStream);
  EXPECT_NE(a.meshId, 0u);
  // A snapshot cannot be made with mesh id 0, so a constructed object needs another id from the
  // start. The generation, in contrast, does start at 0, and the first take-over raises it to 1.
  EXPECT_NE(a.meshId, b.meshId);
  EXPECT_TRUE(a.visible);
  EXPECT_EQ(a.snapshotGeneration, 0u);
}

TEST_F(UIMeshObjectTest, UpdateMapsTheSixOptionalStreams)
{
  MeshArrays m;
  m.AddQuad(0, 0, 10, 10, 0x11223344u);
  // Streams 1-4 and 6 present, the fifth absent: data3 comes from the sixth, data4 is 0.
  const uint32_t words[6] = {0xA1, 0xB2, 0xC3, 0xD4, 0, 0xFF00};
  // Stream index 4 is left out, so the 0 in the fifth word is never stored.
  for (size_t s : {0u, 1u, 2u, 3u, 5u}) m.optional[s].assign(4, words[s]);
  m.optional[0].resize(2); // a short stream reads 0 past its end
  auto o = Make(m);
  ASSERT_EQ(o->vertices.size(), 4u);
  // The second corner that AddQuad records is (x0, y1), here (0, 10). It is also the last vertex
  // the shortened first stream covers, so its color1 is still 0xA1 while vertex 3 reads 0.
  const UIVertex& v1 = o->vertices[1];
  EXPECT_EQ(v1.position, Vec2f(0, 10));
  EXPECT_EQ(v1.texCoord, Vec2f(0, 1));
  EXPECT_EQ(v1.color, 0x11223344u);
  EXPECT_EQ(v1.color1, 0xA1u);
  EXPECT_EQ(v1.data0, 0xB2u);
  EXPECT_EQ(v1.data1, 0xC3u);
  EXPECT_EQ(v1.data2, 0xD4u);
  EXPECT_EQ(v1.data3, 0xFF00u);
  EXPECT_EQ(v1.data4, 0u);
  EXPECT_EQ(o->vertices[3].color1, 0u);
}

TEST_F(UIMeshObjectTest, UpdateTakesDataOnlyOnAVersionChange)
{
  auto tex = MakeTexture(2);
  MeshArrays m;
  m.Draw(tex, 0, 0, 10, 10);
  auto o = Make(m);
  EXPECT_TRUE(o->verticesDirty && o->indicesDirty && o->verticesChanged && o->indicesChanged);
  ASSERT_TRUE(o->snapshot);
  EXPECT_EQ(o->snapshot->GetGeneration(), 1u);
  EXPECT_EQ(o->snapshot->GetMeshId(), o->meshId);
  // One Draw on an empty mesh records two commands, the texture and then the draw.
  EXPECT_EQ(o->commands.size(), 2u);
  EXPECT_TRUE(m.mesh.commands.empty()); // moved out
  EXPECT_EQ(o->clipRecords.size(), 1u);  // copied
  EXPECT_EQ(m.mesh.clipRecords.size(), 1u);
  // Keeps the first snapshot alive past the next take-over, to show below that its vertices do not
  // change with the object's.
  const std::shared_ptr<const UIMeshSnapshot> first = o->snapshot;

  // Same stamps: nothing is taken even though the arrays changed; the commands stay.
  m.positions[0] = {99, 99};
  m.indices.push_back(0);
  // The source's command list is empty since the first take-over moved it out. Taking it again
  // without a version change would wipe the two commands the object holds.
  o->Update(m.Source());
  EXPECT_EQ(o->vertices[0].position, Vec2f(0, 0));
  EXPECT_EQ(o->indices.size(), 6u);
  EXPECT_EQ(o->snapshot, first);
  EXPECT_EQ(o->commands.size(), 2u);

  // One vertex stamp moves: the vertices and a new snapshot; the old one is left as it was.
  m.indices.pop_back();
  m.versions[1] = 2;
  // No draw has uploaded anything yet, so both flags are still set. Clearing them shows which one
  // this update raises: the vertices' alone.
  o->verticesDirty = o->indicesDirty = false;
  o->Update(m.Source());
  EXPECT_EQ(o->vertices[0].position, Vec2f(99, 99));
  EXPECT_TRUE(o->verticesDirty);
  EXPECT_FALSE(o->indicesDirty);
  ASSERT_TRUE(o->snapshot);
  EXPECT_EQ(o->snapshot->GetGeneration(), 2u);
  EXPECT_EQ(first->GetVertices()[0].position, Vec2f(0, 0));

  // An empty take-over leaves nothing dirty and no snapshot.
  m.positions.clear();
  m.indices.clear();
  // All four stamps move, so the vertices and the indices are both taken, now empty. The
  // generation still advances to 3 although no snapshot is made for it.
  m.versions = {3, 3, 3, 3};
  o->Update(m.Source());
  EXPECT_FALSE(o->verticesDirty || o->indicesDirty);
  EXPECT_FALSE(o->snapshot);
  EXPECT_EQ(o->snapshotGeneration, 3u);
}

TEST_F(UIMeshObjectTest, AMeshWithoutVerticesOrIndicesRendersNothing)
{
  // One round has vertices without indices, the other indices without vertices. Either one missing
  // is enough for Render to return false before any draw reaches the path.
  for (bool keepVertices : {true, false}) {
    SCOPED_TRACE(keepVertices);
    MeshArrays m;
    m.AddQuad(0, 0, 4, 4, ~0u);
    if (keepVertices)
      m.indices.clear();
    else
      m.positions.clear();
    auto o = Make(m);
    EXPECT_FALSE(o->Render());
    EXPECT_FALSE(o->GetVertexBuffer());
  }
  EXPECT_TRUE(path.draws.empty());
}

TEST_F(UIMeshObjectTest, WithoutCommandsTheWholeMeshDrawsOnceThroughTheUiMaterial)
{
  MeshArrays m;
  // AddQuad fills the arrays without recording commands, unlike Draw, and that is what leads to
  // the single draw over all 12 indices.
  m.AddQuad(0, 0, 4, 4, ~0u);
  m.AddQuad(4, 0, 8, 4, ~0u);
  auto o = Make(m);
  ASSERT_TRUE(o->commands.empty());
  ASSERT_TRUE(o->Render());
  ASSERT_EQ(path.draws.size(), 1u);
  const CapturedDraw& d = path.draws[0];
  EXPECT_EQ(d.material, o->material.get());
  EXPECT_EQ(d.first, 0u);
  EXPECT_EQ(d.count, 12u);
  EXPECT_EQ(d.transform, TMatrix4<float>());
  // One vector for the shape count, four shapes of four vectors each, and four transform rows: 1 +
  // 16 + 4 = 21.
  ASSERT_EQ(d.clip.size(), 21u);
  EXPECT_EQ(d.clip[0], Vec4f(0, 0, 0, 0));
  EXPECT_EQ(o->legacyDraws, 1u);
  // Two quads make 8 vertices of 44 bytes and 12 indices of 4, so 352 + 48 = 400 bytes.
  EXPECT_EQ(o->legacyUploadBytes, 8u * 44 + 12u * 4);
  EXPECT_FALSE(o->verticesDirty || o->indicesDirty);

  // Drawn again unchanged: nothing more is uploaded.
  o->ResetFrameStatistics(0);
  ASSERT_TRUE(o->Render());
  EXPECT_EQ(o->legacyUploadBytes, 0u);
  EXPECT_EQ(o->avoidedDirtyBytes, 0u);
}

TEST_F(UIMeshObjectTest, SetClipUniformsSkipsTheValuesTheMaterialHolds)
{
  MeshArrays m;
  m.AddQuad(0, 0, 4, 4, ~0u);
  UIClipRecord rounded;
  rounded.count = 1;
  rounded.shapes[0] = RoundedShape(10, 10, 5, 5, 2);
  UIClipRecord moved = rounded;
  moved.hasTransform = true;
  moved.transform.row[3] = {3, 4, 0, 1};
  auto o = Make(m);
  // The clip argument is an index into this list: 0 is the empty record, 1 the rounded shape, 2
  // the same shape with a transform.
  o->clipRecords = {UIClipRecord{}, rounded, moved};
  render::Material* ui = o->material.get();
  render::Material* plain = o->plainMaterial.get();

  // The caller passes in what the material was last given, so each row stands on its own. The
  // comparison goes by value: rounded and moved are local objects, not the list's elements, and
  // still count as the same record. A null previous record or another material forces the write.
  const struct { const char* name; render::Material* target; uint16_t clip; render::Material* previous;
                 const UIClipRecord* previousRecord; bool written; } cases[] = {
      {"no material", nullptr, 1, nullptr, nullptr, false},
      {"first write", ui, 1, nullptr, nullptr, true},
      {"same material and record", ui, 1, ui, &rounded, false},
      {"other material", plain, 1, ui, &rounded, true},
      {"no previous record", ui, 1, ui, nullptr, true},
      {"other shape", ui, 1, ui, &o->clipRecords[0], true},
      {"transform differs", ui, 2, ui, &rounded, true},
      {"same transform", ui, 2, ui, &moved, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(o->SetClipUniforms(c.target, c.clip, c.previous, c.previousRecord), c.written) << c.name;

  // The block of a record: used shapes, then the unused shape; the transform rows.
  ASSERT_TRUE(o->SetClipUniforms(ui, 2, nullptr, nullptr));
  ASSERT_EQ(o->clipUniforms.size(), 21u);
  EXPECT_EQ(o->clipUniforms[0], Vec4f(1, 0, 0, 0));
  EXPECT_EQ(o->clipUniforms[1], Vec4f(10, 10, 5, 5));
  // Shape k takes vectors 1 + 4k to 4 + 4k, so index 8 is the last vector of the second shape,
  // which this record does not use. The transform rows follow at 17 to 20.
  EXPECT_EQ(o->clipUniforms[8], Vec4f(1, 1, 1, 1));
  EXPECT_EQ(o->clipUniforms[20], Vec4f(3, 4, 0, 1));

  // An out-of-range index writes count 0, the empty shapes and the unused transform rows.
  ASSERT_TRUE(o->SetClipUniforms(ui, 77, nullptr, nullptr));
  EXPECT_EQ(o->clipUniforms[0], Vec4f(0, 0, 0, 0));
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(o->clipUniforms[1 + 4 * k], Vec4f(0, 0, 0, 0)) << k;
    EXPECT_EQ(o->clipUniforms[4 + 4 * k], Vec4f(1, 1, 1, 1)) << k;
  }
  EXPECT_EQ(o->clipUniforms[17], Vec4f(0, 0, 0, 0));
  EXPECT_EQ(o->clipUniforms[20], Vec4f(1, 1, 1, 1));
  const render::MaterialProperty* p = ui->FindProperty("uiClipData");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->elements.size(), 21u * 16);
}

// The per-command path (the window path switched off): textures gate the draws after them,
// distance-field draws take the UI material and the rest the plain one.
TEST_F(UIMeshObjectTest, PerCommandDrawsFollowTheirTexturesMaterialsAndClips)
{
  // The switch is global and outlasts the object; the fixture's TearDown sets it back to 1 for the
  // tests that follow.
  KELog::SetValue("Dev/UiWindowPath", 0.0f);
  auto ready = MakeTexture(2), loading = MakeTexture(1);
  MeshArrays m;
  m.Draw(ready, 0, 0, 10, 10);          // plain, clip 0
  m.Draw(ready, 10, 0, 20, 10, 1);      // distance field
  // Its indices 12 to 17 stay in the buffer but are not drawn, which is why the next draw starts
  // at 18.
  m.Draw(loading, 20, 0, 30, 10);       // suppressed: not ready
  m.Draw(ready, 30, 0, 40, 10, 0, 1);   // plain, clip 1
  // Texture, flag and clip match the draw before, so the two join into one of 6 + 6 = 12 indices.
  // The different colour does not separate them, as it is stored per vertex.
  m.Draw(ready, 40, 0, 50, 10, 0, 1, 0xFF0000FFu); // same state: extends the last draw
  UIClipRecord rounded;
  rounded.count = 1;
  rounded.shapes[0] = RoundedShape(35, 5, 5, 5, 3);
  // A mesh already holds one record at index 0, so the first one added gets index 1. The draws
  // above used that number in advance, which works because the object takes the mesh only
  // afterwards.
  ASSERT_EQ(m.mesh.InternClipRecord(rounded), 1u);
  auto o = Make(m);
  ASSERT_TRUE(o->Render());
  EXPECT_EQ(o->attempts, 1u);
  EXPECT_EQ(o->fallbackDraws, 1u);
  EXPECT_EQ(o->legacyDraws, 3u);
  ASSERT_EQ(path.draws.size(), 3u);
  const struct { render::Material* material; uint32_t first, count; float clipCount; } expected[] = {
      {o->plainMaterial.get(), 0, 6, 0}, {o->material.get(), 6, 6, 0}, {o->plainMaterial.get(), 18, 12, 1}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(path.draws[i].material, expected[i].material);
    EXPECT_EQ(path.draws[i].first, expected[i].first);
    EXPECT_EQ(path.draws[i].count, expected[i].count);
    ASSERT_EQ(path.draws[i].clip.size(), 21u);
    EXPECT_EQ(path.draws[i].clip[0].x, expected[i].clipCount);
    EXPECT_EQ(path.draws[i].texture, ready.get());
  }
  EXPECT_EQ(path.draws[2].clip[1], Vec4f(35, 5, 5, 5));
}

TEST_F(UIMeshObjectTest, ADrawBeforeAnyTextureCommandIsNeverDrawn)
{
  KELog::SetValue("Dev/UiWindowPath", 0.0f);
  auto ready = MakeTexture(2);
  MeshArrays m;
  m.Draw(ready, 0, 0, 10, 10);
  // The list's first command taken away: its draw has no texture before it.
  m.mesh.commands.erase(m.mesh.commands.begin());
  m.mesh.textureRefs.clear();
  auto o = Make(m);
  // Render still reports success, since having nothing to draw is not a failure. The upload count
  // of 0 shows that the buffers are not written unless something is drawn.
  EXPECT_TRUE(o->Render());
  EXPECT_TRUE(path.draws.empty());
  EXPECT_EQ(o->legacyDraws, 0u);
  EXPECT_EQ(o->legacyUploadBytes, 0u);
}

TEST_F(UIMeshObjectTest, TheWindowPathAvoidsTheUploadsOfARebuild)
{
  auto ready = MakeTexture(2);
  MeshArrays m;
  m.Draw(ready, 0, 0, 10, 10);
  m.Draw(ready, 10, 0, 20, 10);
  auto o = Make(m);
  ASSERT_TRUE(o->Render());
  EXPECT_EQ(o->windowSubmissions, 1u);
  // Both quads have the same texture, flag and clip, so the window path also joins them into one
  // draw.
  EXPECT_EQ(o->commandDraws, 1u);
  EXPECT_EQ(o->legacyDraws, 0u);
  EXPECT_TRUE(path.draws.empty());
  EXPECT_EQ(o->legacyUploadBytes, 0u);
  // The same 8 vertices and 12 indices as an upload on the per-command path, 400 bytes, counted
  // here as saved.
  EXPECT_EQ(o->avoidedDirtyBytes, 8u * 44 + 12u * 4);
  EXPECT_TRUE(o->verticesDirty); // the buffer was never written

  o->ResetFrameStatistics(0);
  ASSERT_TRUE(o->Render());
  // The vertices are still marked dirty, yet nothing is counted again: a rebuild adds its bytes
  // once, not once per frame.
  EXPECT_EQ(o->avoidedDirtyBytes, 0u);
  EXPECT_EQ(o->windowSubmissions, 1u);
}

// The host's find member is a plain function pointer, which a lambda with captures cannot convert
// to. The glyph therefore reaches the lookup through this variable.
const UIGlyph* gAtlasGlyph = nullptr;

// An aborted or rejected window draws nothing on either road this frame and keeps its data.
TEST_F(UIMeshObjectTest, AbortAndFailedDrawNothingThisFrame)
{
  auto atlas = MakeTexture(1);
  UIGlyph solid;
  solid.texture = atlas;
  gAtlasGlyph = &solid;
  const struct { const char* name; std::function<void()> set; } cases[] = {
      {"glyph atlas loading",
       [this] {
         glyphHost.find = [](const std::string&) { return gAtlasGlyph; };
         InstallUITextLayoutHost(&glyphHost);
       }},
      {"front end rejects",
       [this] {
         // Drops the two pipeline handles that the fixture's SetUp issued. Nothing in the loop
         // puts them back, so a case that needs them has to come before this one.
         for (uint32_t pass : {13u, 14u}) render::PreRender::Get().builtinPasses[pass].current.Reset();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MeshArrays m;
    // The first letter of the case name picks the texture: 'g' takes the loading atlas, the other
    // case a ready texture, so that only the missing pipelines can stop it. Renaming a case can
    // change what it tests.
    m.Draw(c.name[0] == 'g' ? atlas : MakeTexture(2), 0, 0, 10, 10);
    auto o = Make(m);
    // Runs after Make, so the object has already taken its data and only the rendering meets the
    // changed state.
    c.set();
    EXPECT_FALSE(o->Render());
    EXPECT_EQ(o->attempts, 1u);
    // The failed window does not fall back to the per-command path, so the mesh is missing for
    // this frame instead of being drawn another way.
    EXPECT_EQ(o->fallbackDraws, 0u);
    EXPECT_EQ(o->legacyDraws, 0u);
    EXPECT_TRUE(o->verticesChanged); // the accounting step was not reached
    EXPECT_EQ(o->vertices.size(), 4u);
    EXPECT_TRUE(path.draws.empty());
    // Removed in each round, so the glyph lookup of the first case cannot affect the next.
    RemoveUITextLayoutHost(&glyphHost);
  }
  gAtlasGlyph = nullptr; // the glyph goes with this test
}

TEST_F(UIMeshObjectTest, TheListOfLiveObjectsIsReleasedAtShutDownWithItsLine)
{
  MeshArrays m;
  m.AddQuad(0, 0, 4, 4, ~0u);
  // The list takes ownership and hands back a plain pointer, which is valid until the object is
  // released.
  UIMeshObject* a = AddUiRenderObject(std::make_unique<UIMeshObject>());
  AddUiRenderObject(std::make_unique<UIMeshObject>())->Update(m.Source());
  AddUiRenderObject(std::make_unique<UIMeshObject>());
  EXPECT_EQ(GetUiRenderObjectCount(), 3u);
  // A lower bound only: three objects plus the 4 × 44 = 176 bytes of the one mesh that has
  // vertices.
  EXPECT_GT(GetUiRenderObjectsMemoryUsage(), 3 * sizeof(UIMeshObject) + 4 * 44);
  EXPECT_TRUE(ReleaseUiRenderObject(a));
  // The pointer is stale by now; the second release finds no such object in the list and returns
  // false.
  EXPECT_FALSE(ReleaseUiRenderObject(a));

  ke::test::LogCapture log;
  EXPECT_EQ(ReleaseUiRenderObjectsAtDeinit(), 2u);
  EXPECT_EQ(GetUiRenderObjectCount(), 0u);
  // With the list empty the call returns 0 and logs nothing, so the single line checked below
  // comes from the first call.
  EXPECT_EQ(ReleaseUiRenderObjectsAtDeinit(), 0u);
  EXPECT_EQ(log.Texts(),
            std::vector<std::string>{"Studio::Deinit: 2 UI render objects still alive (leaked window?), releasing"});
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].level, spdlog::level::warn) << "a leak is a warning";
}

} // namespace
} // namespace ke::ui::test
