// The debug object, channel rendering and the VR pointers against the real pre-render
// recording into the recording fakes, with the built-in studio materials read from a copy
// of Data; the VR pointers follow a fake device.
#include "Studio/Render/ChannelRendering.h"
#include "Studio/Render/DebugObject.h"
#include "Studio/Render/SceneRendering.h"
#include "Studio/Render/Tests/StudioRenderingFixture.h"
#include "Studio/Render/VRPointerObject.h"

#include "Core/Log/KELog.h"
#include "Core/Math/EulerAngles.h"
#include "Core/Text/CommandLine.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/Tests/MaterialFixture.h"
#include "Render/PreRender/Resources/VertexBuffer.h"
#include "Render/PreRender/Tests/ScriptedPassFixture.h"
#include "Studio/VR/VR.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numbers>

namespace ke::studio {
namespace {

namespace fs = std::filesystem;

// A headset of the VR interface: an initialised flag and two hand poses.
class FakeVR final : public VR {
public:
  // The flag is inherited from VR and settled here, but nothing is announced. A test hands the
  // device over itself, through VR::OnCreated or through Init.
  explicit FakeVR(bool init) { initialized = init; }
  bool IsInitialized() const override { return initialized; }
  const VRRenderSize& GetRenderSize() const override { return mSize; }
  bool IsMultiviewEnabled() const override { return false; }
  UpdateStatus UpdateFrame(const CameraState&, float) override { return UpdateStatus::Ok; }
  bool SubmitFrame() override { return false; }
  const TMatrix4<float>& GetEyeProjection(uint32_t) const override { return mIdentity; }
  const TMatrix4<float>& GetEyeWorldMatrix(uint32_t) const override { return mIdentity; }
  // Masking with 1 keeps the index inside the two hands: side 0 and 1 pick their own hand, and
  // side 2 would pick hand 0 again.
  const VRPose& GetControllerPose(uint32_t side) const override { return hands[side & 1]; }
  const VRControllerState& GetControllerState(uint32_t) const override { return DefaultControllerState(); }
  int32_t GetReservedValue() const override { return 0; }
  uint64_t GetSwapChainTarget(uint32_t) override { return 0; }
  void Commit(uint32_t) override {}

  // Public, and handed out by reference, so a test can change a pose between two view preparations
  // and the next GetControllerPose call sees it.
  VRPose hands[2];

private:
  VRRenderSize mSize;
  TMatrix4<float> mIdentity;
};

// Records what the objects draw; every view is 64 x 64.
class CapturePath final : public render::SceneDrawPath {
public:
  bool GetViewViewport(uint64_t, render::Viewport& out) override
  {
    out = render::Viewport{};
    out.width = width;
    out.height = height;
    return true;
  }
  // The buffer is kept by address only, which is good for comparing identity while its owner
  // lives. Its topology is copied now, so the record still holds the value at draw time if the
  // buffer changes later.
  bool Draw(const render::VertexBuffer& vb, const std::shared_ptr<render::Material>&, const render::DrawRange& range,
            const TMatrix4<float>& transform) override
  {
    draws.push_back({&vb, vb.topology, range, transform});
    return true;
  }
  struct Call {
    const render::VertexBuffer* buffer;
    uint32_t topology;
    render::DrawRange range;
    TMatrix4<float> transform;
  };
  std::vector<Call> draws;
  // Tests change these between two UseViewViewport calls to play a view that was resized.
  int32_t width = 64, height = 64;
};

// Shares one SceneRendering between the tests and catches their draws in path. Objects built by
// hand in a test use the same draw path, because it is installed globally.
class StudioDiagnostics : public test::StudioRenderingTest {
protected:
  // The base sets up the renderer first, then the capturing path replaces whatever draw path is in
  // place.
  void SetUp() override
  {
    StudioRenderingTest::SetUp();
    render::SetSceneDrawPath(&path);
  }
  // Deinit comes first because the assignment to mOptions frees the options of the previous Init.
  // rendering receives a bare pointer, so the member keeps the new options alive after this
  // function returns.
  void Init(VR* device, const std::string& options)
  {
    rendering.Deinit();
    mOptions = std::make_unique<CommandLine>(options, "studio");
    rendering.Init(device, mOptions.get());
  }
  // Finds an object by name and casts without a check, so the name must belong to a VR pointer.
  // The result is null when Init made no object of that name.
  VRPointerObject* Pointer(const char* name)
  {
    for (SceneRenderObject* o : rendering.GetEffectsAndAuxiliaryObjects())
      if (o->name == name) return static_cast<VRPointerObject*>(o);
    return nullptr;
  }

  CapturePath path;
};

// Three different components, so an item stored with swapped axes would show up in a comparison.
const float kAt[3] = {1, 2, 3};
const float kUnit[3] = {1, 1, 1};

// --- debug object

TEST_F(StudioDiagnostics, DebugItemsLiveUntilTheirLifetimeRunsOut)
{
  // Lifetime L goes at step floor(L / 16) + 2; 0 survives one step.
  for (int32_t lifetime : {0, 15, 16, 100}) {
    SCOPED_TRACE(lifetime);
    DebugObject debug;
    ASSERT_TRUE(debug.AddBox(kAt, kUnit, TMatrix4<float>(), lifetime, false));
    // The counts fit a step that removes items already below zero and takes 16 from the others.
    // Lifetime 100 runs 84, 68, 52, 36, 20, 4, -12 over seven calls and is removed by the eighth,
    // which is 100 / 16 + 2. Lifetime 16 goes at the third call, 0 and 15 at the second.
    const int gone = lifetime / 16 + 2;
    for (int step = 1; step < gone; ++step) {
      debug.ExpireItems();
      EXPECT_EQ(debug.Items(DebugObject::kBox, false).size(), 1u) << "step " << step;
    }
    // Writing the instances clears the changed flag, so the flag seen after the next ExpireItems
    // can only come from the removal.
    debug.WriteInstanceData(DebugObject::kBox);
    debug.ExpireItems();
    EXPECT_TRUE(debug.Items(DebugObject::kBox, false).empty());
    EXPECT_TRUE(debug.IsChanged(DebugObject::kBox)) << "a removal rewrites the instances";
  }
  // Removal keeps the order of the others.
  DebugObject debug;
  // The two items with lifetime 0 fall to -16 on the first call and leave on the second. The other
  // three lose 16 on both calls, hence the 32 below.
  for (int32_t lifetime : {100, 0, 200, 0, 300}) debug.AddSphere(kAt, kUnit, TMatrix4<float>(), lifetime, true);
  debug.ExpireItems();
  debug.ExpireItems();
  const auto& left = debug.Items(DebugObject::kSphere, true);
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0].lifetime, 100 - 32);
  EXPECT_EQ(left[1].lifetime, 200 - 32);
  EXPECT_EQ(left[2].lifetime, 300 - 32);
}

TEST_F(StudioDiagnostics, AShapeTakesTwiceItsCapacityInItsTwoLists)
{
  DebugObject debug;
  // Every third box is solid, which gives 667 solid and 1333 wire boxes. The limit is therefore
  // shown to hold for the sum of the two lists and not for one of them.
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(debug.AddBox(kAt, 1.0f, i % 3 == 0)) << i;
  // Clears the changed flag left by the 2000 additions. Without this the check after the refused
  // boxes would say nothing about them.
  debug.WriteInstanceData(DebugObject::kBox);
  EXPECT_FALSE(debug.AddBox(kAt, 1.0f, false));
  EXPECT_FALSE(debug.AddBox(kAt, 1.0f, true));
  EXPECT_FALSE(debug.IsChanged(DebugObject::kBox)) << "a refused box changes nothing";
  EXPECT_EQ(debug.Items(DebugObject::kBox, false).size() + debug.Items(DebugObject::kBox, true).size(), 2000u);
  EXPECT_TRUE(debug.AddSphere(kAt, 1.0f, false)) << "the spheres have their own room";
}

TEST_F(StudioDiagnostics, DebugMeshes)
{
  const auto& box = DebugObject::BoxIndices();
  const auto& sphere = DebugObject::SphereIndices();
  // The wire and the solid indices share one list: 24 for the twelve edges, then 36 for the twelve
  // triangles.
  ASSERT_EQ(box.size(), 60u);
  // The 480 wire indices are 7 rings of 16 segments (224) and 16 meridians of 8 segments (256),
  // two indices per segment. The 768 solid ones are 8 bands of 16 quads with six indices each.
  ASSERT_EQ(sphere.size(), 480u + 768u);
  // Nine rows from pole to pole, 16 vertices per row and three floats per vertex. That makes 144
  // vertices, the bound used for the sphere indices below.
  EXPECT_EQ(DebugObject::SphereVertices().size(), 9u * 16u * 3u);
  for (uint16_t i : box) EXPECT_LT(i, 8u);
  for (uint16_t i : sphere) ASSERT_LT(i, 144u);
  // The last ring closes back to its first vertex; the first meridian runs pole to pole.
  EXPECT_EQ(sphere[2 * 16 - 2], 31u);
  // Entries 30 and 31 form the sixteenth segment of a ring, which leads from vertex 31 back to
  // vertex 16. The meridians start after the 224 ring indices, with a step from row 0 (vertex 0)
  // to row 1 (vertex 16).
  EXPECT_EQ(sphere[2 * 16 - 1], 16u);
  EXPECT_EQ(sphere[224], 0u);
  EXPECT_EQ(sphere[225], 16u);
  // The north pole sits at (0, 0.5, 0), the equator at radius 0.5.
  EXPECT_NEAR(DebugObject::SphereVertices()[1], 0.5f, 1e-6f);
  // Row 4 is the middle one of rows 0 to 8. The index picks the z of its first vertex.
  EXPECT_NEAR(DebugObject::SphereVertices()[4 * 16 * 3 + 2], 0.5f, 1e-6f);
}

TEST_F(StudioDiagnostics, SolidInstancesFollowTheWireOnes)
{
  DebugObject debug;
  const float size[3] = {1, 2, 3};
  // The solid box is added before the wire ones on purpose: the instance order checked below must
  // come from the shape's two lists and not from the order of the calls.
  debug.AddBox(kAt, size, TMatrix4<float>(), 1000, true);
  debug.AddBox(kAt, 1.0f, false);
  debug.AddBox(kAt, 1.0f, false);
  debug.AddSphere(kAt, 1.0f, true);
  ASSERT_TRUE(debug.UseViewViewport(0));
  ASSERT_TRUE(debug.Render());
  ASSERT_EQ(path.draws.size(), 3u) << "no draw for the empty wire spheres";
  struct Want {
    uint32_t topology, first, count, firstInstance, instances;
  };
  // Wire draws use topology 2 and solid ones topology 5. The solid box starts at instance 2
  // because two wire boxes precede it, while the solid sphere starts at 0 because there are no
  // wire spheres. The solid index ranges begin where the wire ranges end, at 24 and 480.
  const Want want[] = {{2, 0, 24, 0, 2}, {5, 24, 36, 2, 1}, {5, 480, 768, 0, 1}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(path.draws[i].topology, want[i].topology);
    EXPECT_EQ(path.draws[i].range.first, want[i].first);
    EXPECT_EQ(path.draws[i].range.count, want[i].count);
    EXPECT_EQ(path.draws[i].range.firstInstance, want[i].firstInstance);
    EXPECT_EQ(path.draws[i].range.instanceCount, want[i].instances);
  }
  EXPECT_EQ(path.draws[0].buffer, debug.GetVertexBuffer());
  // The instance streams: wire items first, so the solid box is instance 2.
  const auto& offsets = debug.InstanceOffsets(DebugObject::kBox);
  // Three boxes of six floats each. Floats 12 to 17 belong to the third instance, and only the
  // solid box was given the size 1, 2, 3.
  ASSERT_EQ(offsets.size(), 18u);
  EXPECT_EQ(std::vector<float>(offsets.begin() + 12, offsets.end()), (std::vector<float>{1, 2, 3, 1, 2, 3}));
  EXPECT_FALSE(debug.IsChanged(DebugObject::kBox));
  EXPECT_GT(debug.GetSizeInBytes(), sizeof(DebugObject) + 4 * sizeof(DebugItem));
  // Suppressed or disabled: nothing.
  path.draws.clear();
  // The switch belongs to the shared PreRender, so it is put back at once. That also leaves the
  // disabled object below as the only reason for the second Render to draw nothing.
  render::PreRender::Get().drawsSuppressed = true;
  debug.Render();
  render::PreRender::Get().drawsSuppressed = false;
  debug.enabled = 0;
  debug.Render();
  EXPECT_TRUE(path.draws.empty());
}

TEST_F(StudioDiagnostics, EulerRotationTurnsYIntoZForTheSecondAngle)
{
  TMatrix4<float> m;
  // The second row of the matrix is the image of the Y axis. A quarter turn by the second angle
  // sends it to (0, 0, 1). The checks allow 1e-6 because the cosine of a float pi / 2 is not
  // exactly zero.
  KmMat4FromEulerAngles(m, 0.0f, float(std::numbers::pi / 2), 0.0f);
  EXPECT_NEAR(m.row[1].x, 0.0f, 1e-6f);
  EXPECT_NEAR(m.row[1].y, 0.0f, 1e-6f);
  EXPECT_NEAR(m.row[1].z, 1.0f, 1e-6f);
  EXPECT_NEAR(m.row[1].w, 0.0f, 1e-6f);
  // The version that takes degrees has to build the same matrix, with the angles in the same
  // order.
  const TMatrix4<float> deg = MakeRotationFromEulerDeg({0.0f, 90.0f, 0.0f});
  for (int r = 0; r < 4; ++r) {
    EXPECT_NEAR(deg.row[r].x, m.row[r].x, 1e-6f);
    EXPECT_NEAR(deg.row[r].y, m.row[r].y, 1e-6f);
    EXPECT_NEAR(deg.row[r].z, m.row[r].z, 1e-6f);
  }
  TMatrix4<float> same;
  // Exact comparison is fine here, since the sine of 0 is 0 and its cosine is 1 without rounding.
  KmMat4FromEulerAngles(same, 0.0f, 0.0f, 0.0f);
  EXPECT_EQ(same.row[2].z, 1.0f);
  EXPECT_EQ(same.row[1].y, 1.0f);
}

TEST_F(StudioDiagnostics, LabelIdsCountFromZeroAndTextsAreData)
{
  TextLabelList labels;
  EXPECT_EQ(labels.AddTextLabel(kAt, "a", 0, 0xFF0000FFu), 0u);
  EXPECT_EQ(labels.AddTextLabel(kAt, "b", 1, 0), 1u);
  // AddLabel takes the colour and then the lifetime, whereas AddTextLabel takes the kind and then
  // the colour. Both draw ids from one counter, so this label is number 2. Its text looks like a
  // format string and must come back unchanged.
  labels.AddLabel(kAt, "%s{}", 0x11223344u, 500);
  ASSERT_EQ(labels.Labels().size(), 3u);
  EXPECT_EQ(labels.Labels().at(2).text, "%s{}");
  EXPECT_EQ(labels.Labels().at(2).colour, 0x11223344u);
  EXPECT_EQ(labels.Labels().at(1).kind, 1u);
  EXPECT_TRUE(labels.changed);
}

TEST_F(StudioDiagnostics, LabelsLiveForTheirLifetimeAndPermanentOnesStay)
{
  TextLabelList labels;
  // AddTextLabel has no lifetime argument, which makes this the permanent label.
  labels.AddTextLabel(kAt, "kept", 0, 0);
  labels.AddLabel(kAt, "short", 0, 100);
  labels.AddLabel(kAt, "long", 0, 5000);
  labels.AddLabel(kAt, "one frame", 0, 0);
  // Label 1 has a lifetime of 100 milliseconds and expiresAt counts seconds, so taking off 0.1
  // gives the moment it was added. The steps below are measured from there and need no waiting.
  const double added = labels.Labels().at(1).expiresAt - 0.1;
  struct Step {
    double after;
    std::vector<std::string> left;
  };
  // The four were added within a few microseconds of each other.
  const Step steps[] = {{0.05, {"kept", "short", "long"}},
                        {0.099, {"kept", "short", "long"}},
                        {0.1001, {"kept", "long"}},
                        {4.99, {"kept", "long"}},
                        {5.01, {"kept"}},
                        {1e9, {"kept"}}};
  // The steps share one list and must run in rising time, because an expired label does not come
  // back. The label with lifetime 0 is already gone at the first step.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.after);
    labels.ExpireLabelsAt(added + step.after);
    std::vector<std::string> left;
    for (const auto& [id, label] : labels.Labels()) left.push_back(label.text);
    EXPECT_EQ(left, step.left);
  }
  // This variant takes the time from the clock itself. Only the permanent label is left for it to
  // spare.
  labels.ExpireLabels();
  EXPECT_EQ(labels.Labels().size(), 1u);
}

TEST_F(StudioDiagnostics, LabelsAreDrawnAsStrokesFacingTheCamera)
{
  // Every printable character has strokes inside its cell; an unknown one is a box.
  for (int c = 33; c < 127; ++c) {
    // A stroke is four floats, two end points. The even entries are x within 0 to 1 and the odd
    // ones y within 0 to 2, so a cell is twice as high as it is wide.
    const auto strokes = TextLabelList::GlyphStrokes(char(c));
    EXPECT_FALSE(strokes.empty()) << char(c);
    for (const auto& s : strokes)
      for (int i = 0; i < 4; ++i) EXPECT_TRUE(s[i] >= 0 && s[i] <= (i % 2 ? 2.0f : 1.0f)) << char(c);
  }
  EXPECT_TRUE(TextLabelList::GlyphStrokes(' ').empty());
  EXPECT_EQ(TextLabelList::GlyphStrokes('a'), TextLabelList::GlyphStrokes('A'));
  // Where char is signed this value is negative, so the glyph lookup must not use it as an index
  // unchecked.
  EXPECT_EQ(TextLabelList::GlyphStrokes(char(200)).size(), 6u) << "a box";

  TextLabelList labels;
  labels.Render();
  EXPECT_TRUE(path.draws.empty()) << "no labels, no draw";
  const float at[3] = {0, 0, -10};
  // The lowest byte of the colour comes first in the vertex: 0x80402010 is stored as 10, 20, 40,
  // 80. An 8 reaches all edges of its cell, so the extents measured below are those of the cells.
  labels.AddTextLabel(at, "88", 0, 0x80402010u);
  // A camera at the origin looking down -z: right is x, up is y; no viewport size.
  ViewRecord view;
  labels.BuildStrokes(view);
  const size_t strokes = 2 * TextLabelList::GlyphStrokes('8').size();
  // Two characters, and two vertices for each stroke.
  ASSERT_EQ(labels.Strokes().size(), 2 * strokes);
  // Without a viewport the height follows the distance, here 10. A cell is two units high, so one
  // unit is half of the letter height.
  const float unit = 10 * TextLabelList::kHeightPerMetre * 0.5f;
  float minX = 1e9f, maxX = -1e9f, minY = 1e9f, maxY = -1e9f;
  for (const LinesObject::Vertex& v : labels.Strokes()) {
    EXPECT_FLOAT_EQ(v.position[2], -10.0f) << "in the plane facing the camera";
    EXPECT_EQ(std::vector<uint8_t>(v.colour, v.colour + 4), (std::vector<uint8_t>{0x10, 0x20, 0x40, 0x80}));
    minX = std::min(minX, v.position[0]), maxX = std::max(maxX, v.position[0]);
    minY = std::min(minY, v.position[1]), maxY = std::max(maxY, v.position[1]);
  }
  EXPECT_NEAR(minX, -maxX, 1e-5f) << "centred on the label";
  EXPECT_NEAR(maxY - minY, 2 * unit, 1e-5f) << "two units high";
  EXPECT_NEAR(minY, -unit, 1e-5f);
  // Twice as far, twice as big: the same size on screen.
  ViewRecord back;
  // The eye moves back to z = 10, which puts the label 20 away instead of 10. The text stays
  // centred on y = 0, so its top rises from one unit to two.
  back.eye.row[3] = {0, 0, 10, 1};
  labels.BuildStrokes(back);
  // Reads the strokes of the latest BuildStrokes call, so it must be called again after each
  // build.
  auto top = [&labels] {
    float y = -1e9f;
    for (const LinesObject::Vertex& v : labels.Strokes()) y = std::max(y, v.position[1]);
    return y;
  };
  EXPECT_NEAR(top(), 2 * unit, 1e-5f);
  // With a viewport and a projection the letters are kHeightPixels high on screen.
  back.viewportHeight = 100;
  back.projPersp.row[1].y = 2.0f;
  labels.BuildStrokes(back);
  // Half the letter height in world units: pixels times 2 times distance, divided by projection
  // scale times viewport height. With distance 20, scale 2 and height 100 the top lies at a tenth
  // of kHeightPixels.
  EXPECT_NEAR(top(), 0.5f * TextLabelList::kHeightPixels * 2.0f * 20.0f / (2.0f * 100.0f), 1e-4f);

  // The draw itself is checked by its pixels on GL (BillboardGLTests.cpp).
  EXPECT_GT(labels.GetSizeInBytes(), sizeof(TextLabelList) + labels.Strokes().size() * sizeof(LinesObject::Vertex));
  // The label and its strokes are still held, so the switch alone has to keep Render from drawing.
  labels.enabled = 0;
  labels.Render();
  EXPECT_TRUE(path.draws.empty());
}

TEST_F(StudioDiagnostics, TheDebugOptionMakesTheDemoAndUpdateAgesIt)
{
  {
    // The world's own object is never given a colour: the material's default shows it.
    DebugObject plain;
    ASSERT_TRUE(plain.material);
    const render::MaterialProperty* colour = plain.material->FindProperty("line_color");
    ASSERT_NE(colour, nullptr);
    float c[4];
    colour->GetFloats(c, 4);
    EXPECT_EQ(std::vector<float>(c, c + 4), (std::vector<float>{1, 1, 0, 0.5f}));
  }
  // The options hold no debug switch, so Init makes no debug object and the following Update has
  // to cope with its absence.
  Init(nullptr, "-null-renderer");
  EXPECT_EQ(rendering.GetDebugObject(), nullptr);
  rendering.Update(); // nothing to age
  Init(nullptr, "-null-renderer -show-debug-object");
  DebugObject* debug = rendering.GetDebugObject();
  ASSERT_NE(debug, nullptr);
  // The debug object is placed ahead of the other objects in the list.
  EXPECT_EQ(rendering.GetEffectsAndAuxiliaryObjects().front(), debug);
  for (auto shape : {DebugObject::kBox, DebugObject::kSphere})
    for (bool solid : {false, true}) {
      // The demo holds four items: one wire and one solid item of each shape.
      ASSERT_EQ(debug->Items(shape, solid).size(), 1u);
      EXPECT_EQ(debug->Items(shape, solid)[0].size[1], 3.0f);
      EXPECT_EQ(debug->Items(shape, solid)[0].lifetime, DebugObject::kPermanent);
    }
  EXPECT_EQ(debug->Items(DebugObject::kBox, true)[0].position[0], -5.0f);
  ASSERT_TRUE(debug->material);
  const render::MaterialProperty* colour = debug->material->FindProperty("line_color");
  ASSERT_NE(colour, nullptr);
  float c[4];
  colour->GetFloats(c, 4);
  EXPECT_EQ(std::vector<float>(c, c + 4), (std::vector<float>{1, 1, 0, 0.5f}));
  rendering.Update();
  // kPermanent is only a very large lifetime. Update ages it by 16 like any other, so code must
  // not test for the exact value after the first frame.
  EXPECT_EQ(debug->Items(DebugObject::kBox, false)[0].lifetime, DebugObject::kPermanent - 16);
}

// --- channel rendering

TEST_F(StudioDiagnostics, ChannelRenderingComposesIntoItsOutputAndCopiesOverTheScene)
{
  // The settings outlive a single object, so they are filled with another value first. What is
  // read after the construction must then have been written by the constructor: 1 for the first
  // channel and 0.2 for the other seven.
  for (int i = 1; i <= 8; ++i) KELog::SetValue("alpha-channel-" + std::to_string(i), 0.7f);
  ChannelRendering channels(rendering);
  EXPECT_EQ(KELog::GetValue("alpha-channel-1", 0), 1.0f);
  for (int i = 2; i <= 8; ++i) EXPECT_FLOAT_EQ(KELog::GetValue("alpha-channel-" + std::to_string(i), 0), 0.2f);
  // The fullscreen triangle.
  render::VertexBuffer& vb = *channels.GetVertexBuffer();
  EXPECT_EQ(vb.topology, 3u);
  ASSERT_EQ(vb.dataStreams.size(), 1u);
  // Sixteen bytes per vertex in two halves, with the second element at offset 8.
  EXPECT_EQ(vb.dataStreams[0]->view.stride, 16u);
  EXPECT_EQ(vb.vertexCount, 3u);
  EXPECT_EQ(vb.dataStreams[0]->layout[1].offset, 8u);
  EXPECT_TRUE(channels.GetSampler().IsValid());

  render::RenderTargetInfo channelTarget;
  channelTarget.handle = render::test::FakeHandleTable::Issue(gpu.mTable);
  channelTarget.attachmentInfos = {render::test::ColorAttachment()};
  channelTarget.attachmentInfos[0].texture = render::test::FakeHandleTable::Issue(gpu.mTable);
  channels.SetChannelTarget(&channelTarget);
  // More channels than there are transparencies, to show below that the material still receives
  // exactly eight.
  channels.SetChannelCount(12);

  // Off: no work, but the output target is made by the view step and kept.
  ASSERT_TRUE(channels.UseViewViewport(0));
  ASSERT_TRUE(channels.GetOutputTarget().handle.IsValid());
  ASSERT_FALSE(gpu.textures.empty());
  EXPECT_EQ(gpu.textures.back().usageFlags, 22u);
  EXPECT_EQ(gpu.textures.back().name, "ChannelRendering Color 0 Attachment");
  // Counted after the view step, so the comparison covers only what Render records.
  const size_t before = Ops().size();
  EXPECT_TRUE(channels.Render());
  EXPECT_EQ(Ops().size(), before);
  EXPECT_TRUE(channels.GetOutputTarget().handle.IsValid());

  rendering.mChannelRendering = 1;
  EXPECT_TRUE(channels.Render());
  // Collects only the operations of the second Render. All its work, including the blit, must lie
  // between the begin and the end of one debug region.
  std::vector<render::RecordedOperationKind> kinds;
  for (size_t i = before; i < Ops().size(); ++i) kinds.push_back(Ops()[i].kind);
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), render::RecordedOperationKind::DebugRegionBegin);
  EXPECT_EQ(kinds.back(), render::RecordedOperationKind::DebugRegionEnd);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), render::RecordedOperationKind::TargetBlit), kinds.end());
  // Rendering into the output switches targets, so the scene's target must be the current one
  // again for whatever is drawn next.
  EXPECT_EQ(render::PreRender::Get().GetCurrentTargetInfo(), &target);
  // Eight transparencies, whatever the channel count.
  const render::MaterialProperty* alphas = channels.material->FindProperty("c_alphas");
  ASSERT_NE(alphas, nullptr);
  ASSERT_EQ(alphas->elements.size(), 32u);
  float a[8];
  // The property keeps raw bytes, and 32 of them are the eight floats.
  std::memcpy(a, alphas->elements.data(), 32);
  EXPECT_EQ(a[0], 1.0f);
  EXPECT_FLOAT_EQ(a[7], 0.2f);
  const render::MaterialProperty* colour = channels.material->FindProperty("c_colorChannels");
  ASSERT_NE(colour, nullptr);
  EXPECT_TRUE(colour->textureRef.Handle().SameResource(channelTarget.attachmentInfos[0].texture));
}

TEST_F(StudioDiagnostics, TheChannelOutputFollowsTheViewSize)
{
  ChannelRendering channels(rendering);
  ASSERT_TRUE(channels.UseViewViewport(0));
  // The handle is copied by value, so it still names the first target after the object has
  // replaced its own.
  const render::ResourceHandle first = channels.GetOutputTarget().handle;
  ASSERT_TRUE(channels.UseViewViewport(0));
  EXPECT_TRUE(channels.GetOutputTarget().handle.SameResource(first)) << "same size: kept";
  // A target the front end cannot resize is made again at the new size.
  path.width = 32;
  ASSERT_TRUE(channels.UseViewViewport(0));
  EXPECT_FALSE(channels.GetOutputTarget().handle.SameResource(first));
  EXPECT_EQ(channels.GetOutputTarget().width, 32u);
  // A failed creation is tried again on the next view.
  gpu.refuseTextures = true;
  path.width = 16;
  EXPECT_TRUE(channels.UseViewViewport(0));
  EXPECT_FALSE(channels.GetOutputTarget().handle.IsValid());
  gpu.refuseTextures = false;
  EXPECT_TRUE(channels.UseViewViewport(0));
  EXPECT_EQ(channels.GetOutputTarget().width, 16u);
}

// --- VR pointers

TEST_F(StudioDiagnostics, TheRibbon)
{
  VRPointerObject pointer(1, nullptr, "VRRightPointerObject");
  render::VertexBuffer& vb = *pointer.GetVertexBuffer();
  EXPECT_EQ(vb.topology, 5u);
  ASSERT_EQ(vb.dataStreams.size(), 1u);
  // The element offsets 0, 12, 24 and 36 leave three fields of 12 bytes and a last one of 8, which
  // adds up to 44.
  EXPECT_EQ(vb.dataStreams[0]->view.stride, 44u);
  EXPECT_EQ(vb.vertexCount, 4u);
  std::vector<uint32_t> offsets;
  for (const auto& e : vb.dataStreams[0]->layout) offsets.push_back(e.offset);
  EXPECT_EQ(offsets, (std::vector<uint32_t>{0, 12, 24, 36}));
  ASSERT_TRUE(vb.indexStream);
  render::DrawRange range;
  // The ribbon is drawn through its index stream: six indices for two triangles over four
  // vertices. A count of 4 here would mean that the indices were ignored.
  EXPECT_EQ(pointer.FillDrawArgs(vb, range), 6u);
  EXPECT_TRUE(pointer.material) << "the built-in pointer material resolves";
}

TEST_F(StudioDiagnostics, PointersFollowTheDeviceSignals)
{
  // The pointer is made for hand 1 and without a device. It connects to the signals on
  // construction, so a device may turn up later.
  VRPointerObject pointer(1, nullptr, "VRRightPointerObject");
  EXPECT_FALSE(pointer.UseViewViewport(0)) << "no device";
  {
    FakeVR notReady(false);
    VR::OnCreated.Emit(&notReady);
    EXPECT_EQ(pointer.GetDevice(), nullptr) << "an uninitialised device is ignored";
  }
  auto device = std::make_unique<FakeVR>(true);
  // Hand 1 is the one this pointer reads. The pose must be valid before the view step, which
  // copies the matrix into the pointer's transform.
  device->hands[1].valid = true;
  device->hands[1].matrix.row[3] = {1, 2, 3, 1};
  VR::OnCreated.Emit(device.get());
  ASSERT_EQ(pointer.GetDevice(), device.get());
  ASSERT_TRUE(pointer.UseViewViewport(0));
  EXPECT_EQ(pointer.transform.row[3].y, 2.0f);
  // An invalid pose hides this view only.
  device->hands[1].valid = false;
  EXPECT_FALSE(pointer.UseViewViewport(0));
  device->hands[1].valid = true;
  EXPECT_TRUE(pointer.UseViewViewport(0));
  // Destroyed: stops at once although the pose would still be valid.
  device.reset();
  EXPECT_EQ(pointer.GetDevice(), nullptr);
  EXPECT_FALSE(pointer.UseViewViewport(0));
}

TEST_F(StudioDiagnostics, PointersLeaveTheSignalsWhenDestroyed)
{
  // The signals are shared by the whole process and may have other listeners, so the counts are
  // compared with these starting values and not with zero.
  const size_t created = VR::OnCreated.Count(), destroyed = VR::OnDestroyed.Count();
  {
    VRPointerObject pointer(0, nullptr, "p");
    EXPECT_EQ(VR::OnCreated.Count(), created + 1);
    EXPECT_EQ(VR::OnDestroyed.Count(), destroyed + 1);
  }
  EXPECT_EQ(VR::OnCreated.Count(), created);
  EXPECT_EQ(VR::OnDestroyed.Count(), destroyed);
  FakeVR device(true);
  VR::OnCreated.Emit(&device); // no pointer left to call
}

TEST_F(StudioDiagnostics, InitWithADeviceKeepsPointersAndDropsTheEffects)
{
  FakeVR device(true);
  // Both hands are valid, so a missing left pointer in the draws cannot be put down to its pose.
  for (VRPose& hand : device.hands) hand.valid = true;
  mLog.Reset();
  Init(&device, "");
  std::vector<std::string> names;
  for (SceneRenderObject* o : rendering.GetEffectsAndAuxiliaryObjects()) names.push_back(o->name);
  EXPECT_EQ(names, (std::vector<std::string>{"BillboardSphereObject", "PointSpriteSphereObject", "VRLeftPointerObject",
                                             "VRRightPointerObject", "BillboardObject", "BillboardTextureObject",
                                             "ParticleCubeObject", "ParticleBillboardObject"}));
  size_t warnings = 0;
  for (const std::string& t : mLog.Texts())
    warnings += t == "postprocess effects disabled in VR as they don't handle multiview mode correctly";
  EXPECT_EQ(warnings, 1u);
  VRPointerObject* left = Pointer("VRLeftPointerObject");
  VRPointerObject* right = Pointer("VRRightPointerObject");
  ASSERT_TRUE(left && right);
  EXPECT_EQ(left->GetHand(), 0u);
  EXPECT_EQ(right->GetHand(), 1u);
  EXPECT_EQ(right->GetDevice(), &device);
  // The pass draws the right pointer only, with its pose.
  device.hands[1].matrix.row[3] = {4, 5, 6, 1};
  rendering.AddEffectsAndAuxiliaryObjectsPass(0);
  size_t ribbons = 0;
  // Draws are matched by the address of the vertex buffer. The other objects may draw as well, so
  // the total number of draws is not checked.
  for (const CapturePath::Call& d : path.draws)
    if (d.buffer == right->GetVertexBuffer()) {
      ++ribbons;
      EXPECT_EQ(d.transform.row[3].z, 6.0f);
    } else {
      EXPECT_NE(d.buffer, left->GetVertexBuffer()) << "the left pointer never draws";
    }
  EXPECT_EQ(ribbons, 1u);
  // The device is a local of this test, so the objects that point to it are released while it
  // still exists.
  rendering.Deinit();
}

} // namespace
} // namespace ke::studio
