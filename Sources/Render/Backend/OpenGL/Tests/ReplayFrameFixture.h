/*
 * A test calls Admit to open a frame, records clears and draws into it, and then calls
 * PublishAndReplay, which runs the recording through the backend and waits for it. The recorder's
 * current frame is the shared state: Frame, Asset, RecordClear, RecordDraw and TriangleDraw all
 * work on it, so they belong between those two calls. Operations replay in the order they were
 * recorded. Afterwards the pixels are read with the base fixture's helpers and compared using Near
 * and Text.
 */
#pragma once
// A GL backend with a frame recorder: frames are recorded by hand (as the front end and the
// draw capture would fill them), published, replayed and presented, and their pixels read.
#include "GLBackendFixture.h"

#include "Render/Backend/Common/FrameBuilder.h"
#include "Render/Backend/Common/FrameRecorder.h"

#include <array>
#include <bit>
#include <cstring>
#include <memory>

namespace ke::render::test {

inline constexpr const char* kTintVertex =
    "in vec3 v_position0;\nvoid main() { gl_Position = vec4(v_position0, 1.0); }\n";
inline constexpr const char* kTintFragment =
    "uniform vec4 u_tint;\nout vec4 outColor;\nvoid main() { outColor = u_tint; }\n";

// Adds a recorder and a plain tint shader pair to the backend fixture. Derived fixtures that hold
// more handles override ReleaseHandles.
class ReplayFrameTest : public GLBackendTest
{
protected:
  void SetUp() override
  {
    GLBackendTest::SetUp();
    if (!mGL) return;
    mTintVS = MakeShader(ShaderType::Vertex, kTintVertex, "tint vs");
    mTintFS = MakeShader(ShaderType::Fragment, kTintFragment, "tint fs");
  }
  void TearDown() override
  {
    // The recorder goes first, then the handles kept here and in derived fixtures. The base
    // TearDown comes last, because it destroys the backend and reports resources still alive. All
    // of this also runs after a skip, when the handles are empty.
    mRecorder.reset();
    for (ResourceHandle* h : {&mTintVS, &mTintFS}) h->Reset();
    ReleaseHandles();
    GLBackendTest::TearDown();
  }
  // Handles the test keeps besides mHandles, released while the backend lives.
  virtual void ReleaseHandles() {}

  // Opens frame index for recording. Admission comes first, and if it is refused nothing is begun;
  // the viewport is set between the two steps.
  bool Admit(uint64_t index, int32_t width = 16, int32_t height = 16)
  {
    if (!mRecorder->AdmitFrame(mGL->GetFrameAdmission(), index, 1, 1)) return false;
    mRecorder->SetViewport({0, 0, width, height});
    return mRecorder->BeginFrame(index, 1, 1);
  }

  // Publishes the recording, replays it, presents and waits, so a pixel read after this sees the
  // finished frame. The result tells whether publishing and replay worked; a failed present or
  // wait is reported as a test failure instead.
  bool PublishAndReplay()
  {
    if (!mRecorder->PublishFrame(*mGL)) return false;
    const bool applied = FrameBuilder::Apply(*mRecorder, mGL->GetFrameResultSource(), 0, 0);
    uint64_t presented = 0;
    EXPECT_TRUE(mGL->Present(&presented));
    EXPECT_TRUE(mGL->WaitForFrameRenderingIsComplete(presented, 1000000000ull));
    return applied;
  }

  FrameRecording& Frame() { return mRecorder->GetFrameState().mRecording; }
  FrameAssetRef Asset(FrameAssetClass kind, const ResourceHandle& h) { return mRecorder->PassResource(kind, h, 0); }

  void RecordClear(const ResourceHandle& target, uint32_t width, uint32_t height, const float rgba[4])
  {
    // A clear value is 16 raw bytes, here four floats. One entry is enough because the mask names
    // a single attachment, bit 8.
    std::array<std::array<uint8_t, 16>, 1> value{};
    std::memcpy(value[0].data(), rgba, 16);
    RenderTargetRecord r;
    r.handle = target;
    r.width = width, r.height = height;
    r.attachmentMask = 8;
    // The assertion leaves only this helper, so a refused clear fails the test while the caller
    // goes on recording.
    ASSERT_TRUE(mRecorder->ClearTarget(&r, 8, value, mGL->DefaultTargetAttachmentMask()));
  }

  // Appends a draw as the draw capture commits one.
  void RecordDraw(RecordedDraw d)
  {
    FrameRecording& frame = Frame();
    // mDraws can be longer than the number of draws in use, so the next slot comes from
    // mDrawsInUse and not from the vector's size. An existing slot is overwritten; the vector
    // grows only when there is none.
    const size_t slot = size_t(frame.mDrawsInUse);
    if (frame.mDraws.size() <= slot) frame.mDraws.resize(slot + 1);
    frame.mDraws[slot] = std::move(d);
    ++frame.mDrawsInUse;
    RecordedOperation op;
    op.kind = RecordedOperationKind::Draw;
    // The operation refers to the draw by slot. The operation list is what keeps draws and clears
    // in one order.
    op.tableIndex = uint32_t(slot);
    frame.mOperations.push_back(op);
  }

  // A draw of three vec3 positions with its tint as loose constant 0 (the tint pipeline).
  RecordedDraw TriangleDraw(const ResourceHandle& pipeline, const ResourceHandle& target,
                            const ResourceHandle& positions, const float tint[4])
  {
    RecordedDraw d;
    d.pipeline = Asset(FrameAssetClass::Pipeline, pipeline);
    d.target = Asset(FrameAssetClass::RenderTarget, target);
    DrawStreamBinding& s = d.vertexStreams[0];
    // The stream is reset before its fields are filled in, so those not set below hold their reset
    // values.
    s.ResetState();
    s.buffer = Frame().mAssets.Intern(FrameAssetClass::Buffer, positions, 0);
    s.stride = 12;
    s.attributeCount = 1;
    s.attributes[0] = {VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0};
    d.streamCount = 1;
    // Covers the first three vertices; a test that wants others replaces ranges, and rangeCount
    // too if the number changes.
    d.ranges = {{0, 3, 0, 0, 0}};
    d.rangeCount = 1;
    d.viewport = {0, 0, 16, 16};
    // A null tint leaves the draw without loose constants, for pipelines whose shaders have none.
    // Otherwise the four floats go into the payload, and one value entry describes those 16 bytes.
    if (tint) {
      d.payload.resize(16);
      std::memcpy(d.payload.data(), tint, 16);
      d.values = {{0, 0, 16}};
    }
    d.attachmentMask = 8;
    return d;
  }

  // Creates a pipeline with one vertex stream, depth writes off and the same stencil rule on both
  // faces. The handle is also kept in mHandles; it comes back invalid when creation fails, so
  // callers check it.
  ResourceHandle MakePipeline(const char* name, const ResourceHandle& vs, const ResourceHandle& fs,
                              const ResourceHandle& target, std::vector<VertexAttribute> attributes, uint32_t stride,
                              std::shared_ptr<const SampledPipelineRequest> request = nullptr,
                              StencilParams stencil = {})
  {
    PipelineDescription p;
    p.name = name;
    p.shaders = {vs, fs};
    p.renderTarget = target;
    p.depthWrite = 0;
    p.stencilFront = p.stencilBack = stencil;
    // A pipeline that names a stencil rule tests it; the default rule leaves the test off.
    const StencilParams none;
    // Only these five fields decide. A rule that differs from the default in any one of them, even
    // just the reference, turns the test on.
    p.stencilEnable = stencil.failOp != none.failOp || stencil.passOp != none.passOp ||
                      stencil.depthFailOp != none.depthFailOp || stencil.compareOp != none.compareOp ||
                      stencil.reference != none.reference;
    p.vertexStreams.push_back({std::move(attributes), stride, 0});
    p.sampledRequest = std::move(request);
    ResourceHandle h = mGL->CreatePipeline(p);
    if (h.IsValid()) mHandles.push_back(h);
    return h;
  }

  // Created with the fixture and not in SetUp, but used only once a backend exists.
  std::unique_ptr<FrameRecorder> mRecorder = std::make_unique<FrameRecorder>();
  ResourceHandle mTintVS, mTintFS;
};

// Compares channel by channel and fails on the first one further off than the tolerance. With the
// default of 1, 64 matches 63 to 65.
inline bool Near(const std::array<uint8_t, 4>& got, const std::array<uint8_t, 4>& want, int tolerance = 1)
{
  for (size_t k = 0; k < 4; ++k)
    if (std::abs(int(got[k]) - int(want[k])) > tolerance) return false;
  return true;
}

inline std::string Text(const std::array<uint8_t, 4>& p)
{
  return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," + std::to_string(p[3]);
}

} // namespace ke::render::test
