/*
 * Renders one deterministic picture along two paths so that their pixels or timings can be
 * compared. Create builds the shaders, buffer, pipeline and optional target once and looks up
 * where the tint and offset constants live. RunRecordedFrame then writes draws straight into the
 * recorder's frame, publishes it and replays it, while RunDirectFrame issues the same draws
 * immediately. Both take their per-triangle numbers from Values, which is what keeps the pictures
 * equal. The setters for constant blocks and shadow size must run before Create, because they
 * decide which shaders and resources it makes.
 */
#pragma once
// A fixed scene for the replay tests and the replay benchmark: a clear and a row of tinted
// triangles, either recorded into a frame and replayed, or drawn through the backend's own
// calls. It draws into a render target of its own or into the default framebuffer. A
// recorded frame may first draw the same triangles into a depth-only map, as a shadow
// pass does, which a sampling triangle can read.
#define GL_GLEXT_PROTOTYPES 1
#include "Render/Backend/Common/FrameBuilder.h"
#include "Render/Backend/Common/FrameRecorder.h"
#include "Render/Backend/OpenGL/BackendGL.h"
#include "Render/Backend/OpenGL/GLEntryPoints.h"
#include "Render/Backend/Common/ReplayResources.h"

#include <bit>
#include <cstring>
#include <vector>

namespace ke::render::test {

class ReplayScene
{
public:
  static constexpr float kClear[4] = {0.0f, 0.0f, 0.25f, 1.0f};

  ReplayScene(BackendGL& gl, uint32_t width, uint32_t height, bool toDefault)
      : mGL(gl), mWidth(width), mHeight(height), mDefault(toDefault)
  {}

  bool Create()
  {
    // With the default framebuffer neither the colour texture nor the target is made, so
    // mTargetStorage stays null. RunDirectFrame passes that null on as the target.
    if (!mDefault) {
      RenderTargetDescription d;
      d.name = "replay scene";
      d.width = mWidth, d.height = mHeight;
      TextureDescription t;
      t.type = TextureType::Texture2D, t.format = PixelFormat::RGBA8888, t.width = mWidth, t.height = mHeight;
      mColour = mGL.CreateTexture(t, t.format, nullptr, false, "replay scene colour");
      // The colour attachment is 8 here and must match the 8 in the target record, the clears and
      // the draws' attachment masks. The shadow map uses 2 in the same way.
      d.attachments.push_back({8, PixelFormat::RGBA8888, 0});
      d.attachmentHandles.push_back(mColour);
      mTarget = mGL.CreateRenderTarget(d);
      mTargetStorage = static_cast<RenderTargetGL*>(mGL.RenderTargetStorageOf(mTarget));
      if (!mTargetStorage) return false;
    }
    // The offset is declared either in a uniform block or as a plain uniform. The choice is fixed
    // once the shader is made, and it decides which lookup below has to succeed.
    mVS = Shader(ShaderType::Vertex, mBlocks ? "in vec3 v_position0;\nuniform ObjectDraw { vec4 u_offset; };\n"
                                               "void main() { gl_Position = vec4(v_position0 + u_offset.xyz, 1.0); }\n"
                                             : "in vec3 v_position0;\nuniform vec4 u_offset;\n"
                                               "void main() { gl_Position = vec4(v_position0 + u_offset.xyz, 1.0); }\n");
    mFS = Shader(ShaderType::Fragment,
                 "uniform vec4 u_tint;\nout vec4 outColor;\nvoid main() { outColor = u_tint; }\n");
    // A right triangle with legs of 0.2 in the bottom left corner of clip space. Values shifts it
    // in steps of 0.1, so neighbours overlap and the draw order shows in the picture.
    const float triangle[] = {-1, -1, 0, -0.8f, -1, 0, -1, -0.8f, 0};
    BufferDescription b;
    b.name = "replay scene positions";
    b.size = sizeof triangle;
    b.usageFlags = uint32_t(GfxIBufferUsage::UsageVertexBufferBIT);
    mPositions = mGL.CreateBuffer(b, triangle, "replay scene positions", 0);
    PipelineDescription p;
    p.name = "replay scene";
    p.shaders = {mVS, mFS};
    if (!mDefault) p.renderTarget = mTarget;
    // The default framebuffer has a depth buffer the scene never clears.
    p.depthCompare = CompareFunc::Always;
    p.depthWrite = 0;
    // The stride of 12 is three 4-byte floats. The recorded draws, the direct stream and the
    // shadow pipeline repeat this layout and have to change with it.
    p.vertexStreams.push_back({{{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0}}, 12, 0});
    mPipeline = mGL.CreatePipeline(p);
    mPipelineStorage = static_cast<PipelineGL*>(mGL.PipelineStorageOf(mPipeline));
    if (!mPipelineStorage || !mPipelineStorage->Program()) return false;
    // The index of a constant is its address minus the start of Constants(), so c has to be a
    // reference into that array and not a copy. Recorded values name constants by this index.
    for (const ProgramConstant& c : mPipelineStorage->Program()->Constants()) {
      if (c.name == "u_tint") mTint = int32_t(&c - mPipelineStorage->Program()->Constants().data());
      if (c.name == "u_offset") mOffset = int32_t(&c - mPipelineStorage->Program()->Constants().data());
    }
    for (const ProgramBlock& b : mPipelineStorage->Program()->Blocks())
      if (b.name == "ObjectDraw") mOffsetBinding = int32_t(b.binding);
    // Runs only now because the shadow pipeline reuses mVS and mFS.
    if (mShadowSize > 0 && !CreateShadowPass()) return false;
    // An index still at -1 means the linked program has no such constant. Only the offset form
    // chosen by mBlocks is required, the other one stays at -1.
    return mTint >= 0 && (mBlocks ? mOffsetBinding >= 0 : mOffset >= 0) && mPositions.IsValid();
  }

  // The tint and offset of triangle i: a grid of small triangles in varied colours.
  void Values(uint32_t i, float tint[4], float offset[4]) const
  {
    // Triangle 23 gets the tint (2/6, 3/4, 2/2, 1) and the offset (0.3, 0.1). Tints repeat after
    // 105 triangles and offsets after 400, so triangle 400 lies exactly over triangle 0. The last
    // column starts at x = 0.9 and is clipped at the right edge.
    tint[0] = float(i % 7) / 6.0f, tint[1] = float(i % 5) / 4.0f, tint[2] = float(i % 3) / 2.0f, tint[3] = 1.0f;
    offset[0] = 0.1f * float(i % 20), offset[1] = 0.1f * float((i / 20) % 20), offset[2] = 0, offset[3] = 0;
  }

  // Admits, records, publishes, replays and presents one frame; false at the first refusal.
  bool RunRecordedFrame(FrameRecorder& recorder, uint64_t index, uint32_t triangles)
  {
    // A deferred frame is not a refusal: it gets one more try after the wait, and a second
    // deferral ends the run with false.
    if (!recorder.AdmitFrame(mGL.GetFrameAdmission(), index, 1, 1)) return false;
    if (recorder.IsFrameDeferred()) {
      // The GPU has the fence ring full: wait for it, as a paced loop would, and ask again.
      mGL.Finish();
      mGL.Poll();
      if (!recorder.AdmitFrame(mGL.GetFrameAdmission(), index, 1, 1) || recorder.IsFrameDeferred()) return false;
    }
    recorder.SetViewport({0, 0, int32_t(mWidth), int32_t(mHeight)});
    if (!recorder.BeginFrame(index, 1, 1)) return false;
    FrameRecording& frame = recorder.GetFrameState().mRecording;
    // The clear value travels as 16 raw bytes, the four floats of kClear.
    std::array<std::array<uint8_t, 16>, 1> value{};
    std::memcpy(value[0].data(), kClear, 16);
    RenderTargetRecord record;
    record.handle = mTarget, record.width = mWidth, record.height = mHeight, record.attachmentMask = 8;
    const uint64_t defaultMask = mGL.DefaultTargetAttachmentMask();
    // Interned once before either pass, since the shadow draws and the colour draws read the same
    // vertex buffer.
    const FrameAssetRef positions = frame.mAssets.Intern(FrameAssetClass::Buffer, mPositions, 0);
    // Recorded ahead of the colour clear so that the map is filled before the first colour
    // triangle samples it.
    if (mShadowSize > 0 && !RecordShadowPass(recorder, positions, triangles)) return false;
    if (!recorder.ClearTarget(mDefault ? nullptr : &record, 8, value, defaultMask)) return false;
    const FrameAssetRef pipeline = recorder.PassResource(FrameAssetClass::Pipeline, mPipeline, 0);
    const FrameAssetRef target =
        mDefault ? FrameAssetRef{} : recorder.PassResource(FrameAssetClass::RenderTarget, mTarget, 0);
    for (uint32_t i = 0; i < triangles; ++i) {
      // Draw slots are kept and counted by mDrawsInUse, so the table grows only when the count
      // reaches its end. If the shadow pass has taken slots 0 to 2, the first colour draw goes
      // into slot 3. The resize must come before the reference is taken, as it may move the table.
      const size_t slot = size_t(frame.mDrawsInUse);
      if (frame.mDraws.size() <= slot) frame.mDraws.resize(slot + 1);
      RecordedDraw& d = frame.mDraws[slot];
      // A reused slot still holds an earlier draw, so it is reset before being filled.
      d.ResetPending();
      d.pipeline = pipeline, d.target = target;
      DrawStreamBinding& s = d.vertexStreams[0];
      s.ResetState();
      s.buffer = positions, s.stride = 12, s.attributeCount = 1;
      s.attributes[0] = {VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0};
      d.streamCount = 1;
      d.ranges.assign(1, {0, 3, 0, 0, 0});
      d.rangeCount = 1;
      d.viewport = {0, 0, int32_t(mWidth), int32_t(mHeight)};
      // Bytes 0 to 15 hold the tint and 16 to 31 the offset. The entries in d.values are constant
      // index, byte position in this payload, and size.
      d.payload.resize(32);
      Values(i, reinterpret_cast<float*>(d.payload.data()), reinterpret_cast<float*>(d.payload.data() + 16));
      d.values = {{uint32_t(mTint), 0, 16}};
      if (mBlocks) {
        // The offset as a per-object block with a logical key, counted as the draw capture does.
        CapturedConstantBlock o;
        // The key wraps at 400 exactly as the offset does: triangles 23 and 423 share key 123 and
        // also the same offset. Equal keys therefore always carry equal contents within a frame,
        // which must stay true if Values changes.
        o.logicalKey = 100 + i % 400, o.size = 16, o.bindingSlot = uint32_t(mOffsetBinding);
        o.snapshot = ConstantSnapshotTable::Add(frame.mSnapshots, {o.logicalKey, 0, 16}, d.payload.data() + 16);
        d.blocks.assign(1, o);
        ++frame.mStatistics.logicalBlocks;
      } else {
        d.values.push_back({uint32_t(mOffset), 16, 16});
      }
      d.attachmentMask = 8;
      // The sampling triangle binds the map, as a material that reads its shadows would.
      if (i == 0 && mShadowSampled) d.textures.assign(1, {frame.mAssets.Intern(FrameAssetClass::Texture, mShadowDepth, 0),
                                                           frame.mAssets.Intern(FrameAssetClass::Sampler, mShadowSampler, 0),
                                                           0});
      ++frame.mDrawsInUse;
      RecordedOperation op;
      op.kind = RecordedOperationKind::Draw;
      // The operation refers to the draw by its slot, so the list of operations gives the order
      // and the table only the contents.
      op.tableIndex = uint32_t(slot);
      frame.mOperations.push_back(op); // as the draw capture commits a draw
    }
    if (!recorder.PublishFrame(mGL)) return false;
    // The result is held back so that the frame is still presented when applying it failed. The
    // function then returns false all the same.
    const bool applied = FrameBuilder::Apply(recorder, mGL.GetFrameResultSource(), 1, 1);
    return (!mPresent || mGL.Present(nullptr)) && applied;
  }

  // The same frame through the backend's own calls, then presented.
  bool RunDirectFrame(uint32_t triangles)
  {
    // The backend takes clear values as 32-bit words, so the floats are passed by their bits: 0.25
    // becomes 0x3E800000, where a numeric conversion would give 0.
    const std::array<uint32_t, 4> clear = {std::bit_cast<uint32_t>(kClear[0]), std::bit_cast<uint32_t>(kClear[1]),
                                           std::bit_cast<uint32_t>(kClear[2]), std::bit_cast<uint32_t>(kClear[3])};
    bool ok = mGL.ClearTarget(mTargetStorage, 8, &clear);
    mGL.SetViewportAndScissor({{0, 0, int32_t(mWidth), int32_t(mHeight)}, 0, {}}, false);
    const ShaderProgramGL& program = *mPipelineStorage->Program();
    // Bound through the state cache and not with glUseProgram, so that the cache's record of the
    // current program stays true for later frames.
    mGL.StateCache().UseProgram(program.GLProgram());
    VertexStreamBinding stream;
    stream.buffer = {mPositions.GetId(), mPositions.GetSerial()};
    // The stream holds a pointer to the attribute, which must live until the draw. A member does
    // so for all the draws.
    stream.elements = &mElement;
    stream.elementCount = 1;
    stream.stride = 12;
    const DrawRange range{0, 3, 0, 0, 0};
    // The first failing bind or draw ends the loop, and ok carries the failure to the return
    // value.
    for (uint32_t i = 0; i < triangles && ok; ++i) {
      float tint[4], offset[4];
      Values(i, tint, offset);
      ok = mGL.BindConstant(program.Constants()[size_t(mTint)], tint, 16) &&
           mGL.BindConstant(program.Constants()[size_t(mOffset)], offset, 16) &&
           mGL.Draw(mPipelineStorage, mTargetStorage, nullptr, &stream, 1, &range, 1);
    }
    return (!mPresent || mGL.Present(nullptr)) && ok;
  }

  // The picture: the target's colour, or the default framebuffer (a window's back buffer:
  // read it before presenting, see SetPresent).
  std::vector<uint8_t> Read()
  {
    // Widening to size_t first keeps the product out of 32-bit arithmetic.
    std::vector<uint8_t> pixels(size_t(mWidth) * mHeight * 4);
    if (!mDefault) {
      const TextureRegion all = {0, mWidth, 0, mHeight, 0, 1};
      mGL.ReadTexture(mGL.TextureStorageOf(mColour), all, 0, 1, PixelFormat::RGBA8888, pixels.data(), pixels.size());
      return pixels;
    }
    mGL.Finish();
    // Goes through the cache so that its shadow of the read framebuffer still matches GL after
    // this call.
    mGL.StateCache().BindFramebuffer(kGLReadFramebufferMask, mGL.DefaultFramebuffer());
    // GL_BACK names a buffer of framebuffer 0 only. When the context's default is a framebuffer
    // object, the call would raise a GL error, so it is left out.
    if (mGL.DefaultFramebuffer() == 0) glReadBuffer(GL_BACK);
    // Rows must be packed without padding to fit the vector. With an alignment of 8, a width of 3
    // would turn rows of 12 bytes into 16. GL returns the bottom row first.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, GLsizei(mWidth), GLsizei(mHeight), GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    if (mGL.DefaultFramebuffer() == 0) glReadBuffer(GL_BACK);
    return pixels;
  }

  // Recorded frames carry each triangle's offset in a constant block (before Create).
  void SetConstantBlocks(bool blocks) noexcept { mBlocks = blocks; }

  // Recorded frames first clear a size x size depth map and draw every triangle into it
  // (before Create); with `sampled`, the first colour triangle binds the map's depth.
  void SetShadowPass(uint32_t size, bool sampled) noexcept
  {
    mShadowSize = size;
    mShadowSampled = sampled;
  }
  // Looked at only while a frame is recorded, so it may change between frames, unlike the map's
  // size.
  void SetShadowSampled(bool sampled) noexcept { mShadowSampled = sampled; }
  // Clears the depth map through the backend's own call.
  bool ClearShadowDepth(float depth)
  {
    // A depth clear reads its value from the first word, here the float's bits.
    const std::array<uint32_t, 4> record = {std::bit_cast<uint32_t>(depth), 0, 0, 0};
    return mGL.ClearTarget(static_cast<RenderTargetGL*>(mGL.RenderTargetStorageOf(mShadowTarget)), 2, &record);
  }
  // The depth map's texel at (x, y).
  float ReadShadowDepth(uint32_t x, uint32_t y)
  {
    // Copies the whole map back to return one texel, so it is slow in a loop. In a map of size 64,
    // texel (3, 2) is element 2 * 64 + 3 = 131. Both coordinates must be below mShadowSize.
    std::vector<float> depth(size_t(mShadowSize) * mShadowSize);
    const TextureRegion all = {0, mShadowSize, 0, mShadowSize, 0, 1};
    mGL.ReadTexture(mGL.TextureStorageOf(mShadowDepth), all, 0, 1, PixelFormat::Depth32, depth.data(),
                    depth.size() * 4);
    return depth[size_t(y) * mShadowSize + x];
  }

  // Without presenting, frames stay in the back buffer, where Read finds them.
  void SetPresent(bool present) noexcept { mPresent = present; }

  // Drops the raw storage pointers before the handles they were obtained from, then the pipeline
  // before its shaders and the target before its colour texture. The destructor runs it again
  // after an explicit call.
  void Release()
  {
    mPipelineStorage = nullptr;
    mTargetStorage = nullptr;
    mPipeline.Reset(), mPositions.Reset(), mVS.Reset(), mFS.Reset(), mTarget.Reset(), mColour.Reset();
    mShadowPipeline.Reset(), mShadowTarget.Reset(), mShadowDepth.Reset(), mShadowSampler.Reset();
  }
  ~ReplayScene() { Release(); }

private:
  bool CreateShadowPass()
  {
    TextureDescription t;
    t.type = TextureType::Texture2D, t.format = PixelFormat::Depth32, t.width = mShadowSize, t.height = mShadowSize;
    mShadowDepth = mGL.CreateTexture(t, t.format, nullptr, false, "replay scene shadow depth");
    RenderTargetDescription d;
    d.name = "replay scene shadow map";
    d.width = d.height = mShadowSize;
    d.attachments.push_back({2, PixelFormat::Depth32, 0});
    d.attachmentHandles.push_back(mShadowDepth);
    mShadowTarget = mGL.CreateRenderTarget(d);
    SamplerDescription sd;
    sd.name = "replay scene shadow sampler";
    mShadowSampler = mGL.CreateSampler(sd, "replay scene shadow sampler");
    PipelineDescription p;
    p.name = "replay scene shadow";
    p.shaders = {mVS, mFS};
    p.renderTarget = mShadowTarget;
    // All triangles lie at z = 0, so the first one to cover a texel passes against the cleared
    // depth and later ones at equal depth fail. The map does not depend on the draw order.
    p.depthCompare = CompareFunc::Less;
    p.depthWrite = 1;
    p.vertexStreams.push_back({{{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0}}, 12, 0});
    mShadowPipeline = mGL.CreatePipeline(p);
    return mGL.RenderTargetStorageOf(mShadowTarget) && mGL.PipelineStorageOf(mShadowPipeline) &&
           mShadowSampler.IsValid();
  }

  // Appends to the frame that RunRecordedFrame has already begun, using the same slot and
  // operation scheme. It returns false only when the clear is refused.
  bool RecordShadowPass(FrameRecorder& recorder, FrameAssetRef positions, uint32_t triangles)
  {
    FrameRecording& frame = recorder.GetFrameState().mRecording;
    RenderTargetRecord record;
    record.handle = mShadowTarget, record.width = mShadowSize, record.height = mShadowSize, record.attachmentMask = 2;
    // Only the first four bytes carry the depth, the rest stay zero. The value 1.0 is the farthest
    // depth, without which the Less test would reject the triangles.
    std::array<std::array<uint8_t, 16>, 1> far{};
    const float one = 1.0f;
    std::memcpy(far[0].data(), &one, 4);
    if (!recorder.ClearTarget(&record, 2, far, mGL.DefaultTargetAttachmentMask())) return false;
    const FrameAssetRef pipeline = recorder.PassResource(FrameAssetClass::Pipeline, mShadowPipeline, 0);
    const FrameAssetRef target = recorder.PassResource(FrameAssetClass::RenderTarget, mShadowTarget, 0);
    for (uint32_t i = 0; i < triangles; ++i) {
      const size_t slot = size_t(frame.mDrawsInUse);
      if (frame.mDraws.size() <= slot) frame.mDraws.resize(slot + 1);
      RecordedDraw& d = frame.mDraws[slot];
      d.ResetPending();
      d.pipeline = pipeline, d.target = target;
      DrawStreamBinding& s = d.vertexStreams[0];
      s.ResetState();
      s.buffer = positions, s.stride = 12, s.attributeCount = 1;
      s.attributes[0] = {VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0};
      d.streamCount = 1;
      d.ranges.assign(1, {0, 3, 0, 0, 0});
      d.rangeCount = 1;
      d.viewport = {0, 0, int32_t(mShadowSize), int32_t(mShadowSize)};
      d.payload.resize(32);
      Values(i, reinterpret_cast<float*>(d.payload.data()), reinterpret_cast<float*>(d.payload.data() + 16));
      // The constant indices were looked up in the colour pipeline's program. They are used here
      // because the shadow pipeline is built from the same two shaders.
      d.values = {{uint32_t(mTint), 0, 16}, {uint32_t(mOffset), 16, 16}};
      d.attachmentMask = 2;
      ++frame.mDrawsInUse;
      RecordedOperation op;
      op.kind = RecordedOperationKind::Draw;
      op.tableIndex = uint32_t(slot);
      frame.mOperations.push_back(op);
    }
    return true;
  }

  ResourceHandle Shader(ShaderType stage, const char* source)
  {
    ShaderDescription d;
    d.stage = stage;
    d.source = source;
    d.name = "replay scene shader";
    return mGL.CreateShader(d, "replay scene shader");
  }

  // Held by reference and not owned, so the backend has to outlive every use of the scene.
  BackendGL& mGL;
  uint32_t mWidth, mHeight;
  bool mDefault;
  bool mPresent = true;
  bool mBlocks = false;
  int32_t mOffsetBinding = -1;
  // Zero means no shadow pass: Create makes no map and recorded frames skip that step.
  uint32_t mShadowSize = 0;
  bool mShadowSampled = false;
  ResourceHandle mColour, mTarget, mVS, mFS, mPositions, mPipeline;
  ResourceHandle mShadowDepth, mShadowTarget, mShadowSampler, mShadowPipeline;
  RenderTargetGL* mTargetStorage = nullptr;
  PipelineGL* mPipelineStorage = nullptr;
  int32_t mTint = -1, mOffset = -1;
  VertexAttribute mElement{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0};
};

}  // namespace ke::render::test
