// A UI window of 10,000 opaque quads whose vertices change every frame: UIMeshObject's
// Update + Upload + Render through the shipped plain UI material (the per-command path),
// recorded, replayed and waited for on the GL backend, against plain GL in the same kind
// of context (glBufferData of the same 44-byte vertices, one glDrawElements over a static
// index buffer, a minimal program: texture times vertex colour, a glFinish a frame).
// The peer's benchmark first checks that both sides give the same pixels.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include "PUI/UIMeshObject.h"

#include "BenchTypes.h"
#include "Core/Asset/AssetServices.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Core/Image/Image.h"
#include "Core/Image/ImageScript.h"
#include "Core/KEType.h"
#include "Core/Log/KELog.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Render/Backend/Common/DrawCapture.h"
#include "Render/Backend/Common/FrameBuilder.h"
#include "Render/Backend/OpenGL/BackendGL.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/RenderFrameInput.h"
#include "Render/PreRender/RenderParams.h"
#include "Render/PreRender/RenderTypeRegistration.h"
#include "Render/PreRender/Resources/ResourceTypeRegistration.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Render/PreRender/Resources/Textures/TextureTypeRegistration.h"
#include "Render/PreRender/Scene/Effect.h"
#include "Render/PreRender/Scene/ShaderFileLoader.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <vector>

namespace {

using namespace ke;
using namespace ke::render;

// Times one recoloured quad window drawn through the engine and the same picture drawn with direct
// GL calls. Window holds the geometry; OurSide owns the backend, connects it to the process-wide
// PreRender and pushes a recorded frame through it; PlainSide owns bare GL objects and no context
// of its own. A recorder frame is open between successful calls on OurSide: setup opens the first
// one, and each replay closes the current one and opens the next. PlainSide borrows the context
// the backend made, so it must be created after OurSide and destroyed before it.
constexpr uint32_t kGrid = 100; // 100 x 100 quads of 2 x 2 pixels
constexpr uint32_t kSize = 2 * kGrid;


// The window: quad (i, j) at pixels (2i, 2j), a colour from its place; the colours move
// with the frame so every frame takes new vertices over.
struct Window
{
  // Parallel arrays with four entries per quad, so quad q owns entries 4q to 4q+3; the index array
  // has six entries per quad instead.
  std::vector<Vec2f> positions, texCoords;
  std::vector<uint32_t> colors, indices;
  ui::UIMesh mesh;
  uint32_t version = 1;

  explicit Window(const std::shared_ptr<Texture>& texture)
  {
    for (uint32_t j = 0; j < kGrid; ++j)
      for (uint32_t i = 0; i < kGrid; ++i) {
        // Taken before the corners are appended, so it is the number of the quad's first vertex.
        // For i = 1, j = 0 it is 4: the corners span x 2 to 4 and y 0 to 2, and the indices become
        // 4, 5, 6, 6, 7, 4.
        const uint32_t base = uint32_t(positions.size());
        const float x0 = 2.0f * float(i), y0 = 2.0f * float(j), x1 = x0 + 2.0f, y1 = y0 + 2.0f;
        positions.insert(positions.end(), {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}});
        texCoords.insert(texCoords.end(), {{0, 0}, {0, 1}, {1, 1}, {1, 0}});
        // Placeholders that give the array its final length; Recolour works out the quad count
        // from that length and writes the real values.
        colors.insert(colors.end(), 4, 0u);
        indices.insert(indices.end(), {base, base + 1, base + 2, base + 2, base + 3, base});
        // One command per quad, although the texture is the same throughout, so the mesh carries
        // 10,000 commands. The start is the position of the six indices just appended.
        mesh.AddDraw(texture, uint32_t(indices.size() - 6), 6, 0, 0);
      }
    Recolour(0);
  }
  void Recolour(uint32_t frame)
  {
    for (size_t q = 0; q < colors.size() / 4; ++q) {
      // The sum is cut to 32 bits, so overflow simply wraps, and the top byte is then forced to
      // 255 to keep the quad opaque. For q = 1 and frame 0 the product is 0x9E3779B1 and the
      // colour 0xFF3779B1, which lies in little-endian memory as red 177, green 121, blue 55.
      const uint32_t c = uint32_t(q * 2654435761u + frame * 40503u) | 0xFF000000u;
      for (size_t k = 0; k < 4; ++k) colors[4 * q + k] = c;
    }
  }
  ui::UIMeshSource Source()
  {
    ui::UIMeshSource s;
    s.positions = positions;
    s.texCoords = texCoords;
    s.colors = colors;
    s.indices = indices;
    // The last number stays at 1 because the indices are not touched after construction, while the
    // other three move with the window's version.
    s.versions = {version, version, version, 1};
    // Points into this Window, so the Window must stay alive and in place for as long as the mesh
    // is read through the source.
    s.mesh = &mesh;
    return s;
  }
  // The same vertices as the mesh object packs them.
  std::vector<ui::UIVertex> Vertices() const
  {
    std::vector<ui::UIVertex> v(positions.size());
    for (size_t i = 0; i < v.size(); ++i) {
      v[i].position = positions[i];
      v[i].texCoord = texCoords[i];
      v[i].color = colors[i];
    }
    return v;
  }
};

// Maps pixels with the origin at the top left to clip space, for row vectors with the translation
// in row 3. With kSize 200 the scale is 0.01, so pixel (0, 0) goes to (-1, 1), (50, 50) to (-0.5,
// 0.5) and (200, 200) to (1, -1).
TMatrix4<float> PixelProjection()
{
  TMatrix4<float> m;
  m.row[0] = {2.0f / kSize, 0, 0, 0};
  m.row[1] = {0, -2.0f / kSize, 0, 0};
  m.row[3] = {-1, 1, 0, 1};
  return m;
}

// The studio side: the GL backend with the front end over it, the shipped UI materials and
// a colour target.
class OurSide
{
public:
  // Returns false at the first step that fails and leaves the members set so far for the
  // destructor, which copes with a partly built object. Frame and Read may be called only after it
  // has returned true.
  bool Create()
  {
    EnsureBenchTypes();
    RenderDeviceSettings s;
    s.deviceKind = BackendType::GL;
    s.stateCache = 1;
    s.uploadStaging = 1;
    mBackend = CreateBackendGL(s);
    if (!mBackend) return false;
    // A borrowed, typed view of the backend that mBackend owns. The destructor also uses it to
    // tell whether there is a connection to undo.
    mGL = static_cast<BackendGL*>(mBackend.get());
    Pre().ConnectBackend(*mGL);
    // Opens the first frame before the resources below are created; the Replay further down closes
    // it.
    if (!Admit()) return false;
    // The process id keeps the working copies of benchmarks running side by side apart, and the
    // removal that follows clears anything an earlier process with the same id left there.
    mRoot = (std::filesystem::temp_directory_path() / ("ke_bench_ui_" + std::to_string(::getpid()))).string() + "/";
    std::filesystem::remove_all(mRoot);
    const std::filesystem::path data = std::filesystem::path(KE_SOURCE_ROOT) / "Data";
    // The recursive copy creates Materials/UI but not its parent, so Materials has to exist
    // beforehand.
    std::filesystem::create_directories(mRoot + "Materials");
    std::filesystem::copy(data / "Shaders", mRoot + "Shaders", std::filesystem::copy_options::recursive);
    std::filesystem::copy(data / "Materials" / "UI", mRoot + "Materials/UI", std::filesystem::copy_options::recursive);
    if (!Assets::Get().AddSource(mRoot, "App Data", false, false, true, true)) return false;
    ShaderFileLoader::Get().SetIncludeDirectories({FilePath(mRoot + "Shaders")});
    SetDrawCaptureService(&mCapture);
    Pre().InitDrawState();
    KELog::SetValue("Dev/UiWindowPath", 0.0f); // the material road: Upload every frame

    TextureDescription d;
    d.type = TextureType::Texture2D;
    d.format = PixelFormat::RGBA8888;
    d.width = d.height = kSize;
    d.depth = d.layers = d.levelCount = 1;
    mColour = Pre().CreateTexture(d, PixelFormat::RGBA8888, {}, false, "ui bench");
    RenderTargetSize size;
    size.width = size.height = kSize;
    size.attachmentMask = uint64_t(RTAttachmentFlags::Color0);
    const std::vector<uint32_t> layers{0};
    mTarget = Pre().CreateRenderTargetFromAttachments(size, {mColour}, "ui bench", nullptr, &layers);
    // Four white RGBA texels, 16 bytes. Each sample is 1 whatever the filter or coordinate, so a
    // quad shows its vertex colour unchanged.
    const uint8_t white[16] = {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
    mTexture = std::make_shared<Texture>("white", SamplerParams{}, uint32_t(ResourceUsage::Static),
                                         Image(Vec2ui(2, 2), white, 16, PixelFormat::RGBA8888), true, false);
    if (!Replay()) return false;
    // Looked up again by handle, because the first description was taken before the setup frame
    // had been replayed.
    mTarget = Pre().GetRenderTargetInfo(mTarget.handle);
    if (!mTarget.handle.IsValid()) return false;
    mWindow = std::make_unique<Window>(mTexture);
    mObject = std::make_unique<ui::UIMeshObject>();
    // The pipelines are built over the first frames.
    for (int i = 0; i < 16; ++i)
      if (!Frame()) return false;
    return true;
  }
  // Takes things down from user to provider: the mesh object, the window and the texture go while
  // the backend is still connected, then the recorder is reset and disconnected, and the backend
  // goes last. The capture service is cleared because mCapture is a member and dies right after
  // this body. The global window path setting is put back to 1.
  ~OurSide()
  {
    mObject.reset();
    mWindow.reset();
    mTexture.reset();
    mColour = ResourceHandle();
    mTarget = RenderTargetInfo();
    if (mGL) {
      Pre().GetRecorder().Reset();
      Pre().Disconnect();
    }
    SetDrawCaptureService(nullptr);
    Assets::Get().RemoveAllSources();
    ShaderFileLoader::Get().SetIncludeDirectories({});
    KELog::SetValue("Dev/UiWindowPath", 1.0f);
    mBackend.reset();
    std::error_code ec;
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    if (!mRoot.empty()) std::filesystem::remove_all(mRoot, ec);
  }

  // One frame: new colours taken over, uploaded and drawn, replayed and waited for.
  bool Frame()
  {
    // The version goes up before the arrays are rewritten and handed over, so new contents do not
    // travel under a number already used. It doubles as the colour seed: it starts at 1, so the
    // first frame is coloured with 2.
    ++mWindow->version;
    mWindow->Recolour(mWindow->version);
    mObject->Update(mWindow->Source());
    Pre().SetViewport({0, 0, int32_t(kSize), int32_t(kSize)});
    Pre().SetRenderTarget(&mTarget);
    const ClearValue clear[] = {MakeColorClearValue(0.0f, 0.0f, 0.0f, 1.0f)};
    Pre().ClearTarget(&mTarget, uint64_t(RTAttachmentFlags::Color0), clear);
    // Leaves exactly one view record on top of the stack, so that currentView 0 picks the
    // projection set on the next line.
    Pre().viewStack.back().assign(1, studio::ViewRecord{});
    Pre().viewStack.back()[0].viewProjPersp = PixelProjection();
    Pre().currentView = 0;
    // The benchmark adds up legacyUploadBytes frame by frame, which relies on the statistics
    // starting afresh before each Render.
    mObject->ResetFrameStatistics(0);
    const bool drawn = mObject->Render();
    Pre().SetRenderTarget(nullptr);
    // Replay stands first so that the frame is closed and the next one opened even when Render
    // reported failure.
    return Replay() && drawn;
  }
  // Returns 200 x 200 x 4 = 160,000 bytes, or an empty vector when the texture has no storage or
  // the read fails.
  std::vector<uint8_t> Read()
  {
    TextureBase* t = mGL->TextureStorageOf(mColour);
    std::vector<uint8_t> out(size_t(kSize) * kSize * 4);
    if (!t || !mGL->ReadTexture(t, {0, kSize, 0, kSize, 0, 1}, 0, 1, PixelFormat::RGBA8888, out.data(), out.size()))
      return {};
    return out;
  }
  uint64_t UploadBytes() const { return mObject->legacyUploadBytes; }
  const Window& GetWindow() const { return *mWindow; }

private:
  static PreRender& Pre() { return PreRender::Get(); }
  // Claims the frame number mFrame with the backend and begins recording under it. The number must
  // be the one the next Replay publishes, so mFrame changes only in Replay, just before this is
  // called.
  bool Admit()
  {
    FrameRecorder& r = Pre().GetRecorder();
    if (!r.AdmitFrame(mGL->GetFrameAdmission(), mFrame, 1, 1)) return false;
    r.SetViewport({0, 0, int32_t(kSize), int32_t(kSize)});
    return r.BeginFrame(mFrame, 1, 1);
  }
  // Publishes the recorded frame, applies it, presents and waits for the number Present gave back,
  // so a timed frame includes its rendering. When it returns false no next frame has begun, and
  // the caller has to stop.
  bool Replay()
  {
    FrameRecorder& r = Pre().GetRecorder();
    if (!r.PublishFrame(*mGL)) return false;
    const bool applied = FrameBuilder::Apply(r, mGL->GetFrameResultSource(), 1, 1);
    uint64_t presented = 0;
    if (!mGL->Present(&presented) || !mGL->WaitForFrameRenderingIsComplete(presented, 1000000000ull)) return false;
    ++mFrame;
    return applied && Admit();
  }

  std::unique_ptr<BackendBase> mBackend;
  BackendGL* mGL = nullptr;
  uint64_t mFrame = 0;
  std::string mRoot;
  FrameDrawRecording mCapture;
  ResourceHandle mColour;
  RenderTargetInfo mTarget;
  std::shared_ptr<Texture> mTexture;
  std::unique_ptr<Window> mWindow;
  std::unique_ptr<ui::UIMeshObject> mObject;
};

// Plain GL in the context the backend made current.
class PlainSide
{
public:
  // Needs a current GL context. It may return early: names not yet generated are still 0, and GL
  // ignores 0 when deleting.
  bool Create()
  {
    const char* vs = "#version 330 core\nuniform mat4 u_mvp;\nin vec2 v_position0;\nin vec2 v_texCoord0;\n"
                     "in vec4 v_color0;\nout vec2 uv;\nout vec4 colour;\n"
                     "void main() { uv = v_texCoord0; colour = v_color0; "
                     "gl_Position = u_mvp * vec4(v_position0, 0.0, 1.0); }\n";
    const char* fs = "#version 330 core\nuniform sampler2D tex;\nin vec2 uv;\nin vec4 colour;\nout vec4 outColor;\n"
                     "void main() { outColor = texture(tex, uv) * colour; }\n";
    mProgram = glCreateProgram();
    for (auto [stage, text] : {std::pair{GLenum(GL_VERTEX_SHADER), vs}, std::pair{GLenum(GL_FRAGMENT_SHADER), fs}}) {
      const GLuint s = glCreateShader(stage);
      glShaderSource(s, 1, &text, nullptr);
      glCompileShader(s);
      glAttachShader(mProgram, s);
      // The shader is only marked for deletion while it is attached, and goes away with the
      // program.
      glDeleteShader(s);
    }
    // Locations bound by name take effect at the next link, so these calls must come before
    // glLinkProgram. They match the attribute numbers set up further down.
    glBindAttribLocation(mProgram, 0, "v_position0");
    glBindAttribLocation(mProgram, 1, "v_texCoord0");
    glBindAttribLocation(mProgram, 2, "v_color0");
    glLinkProgram(mProgram);
    GLint linked = 0;
    glGetProgramiv(mProgram, GL_LINK_STATUS, &linked);
    // Covers compilation too, since a program with a shader that did not compile cannot link.
    if (!linked) return false;
    glGenTextures(2, mTextures);
    glBindTexture(GL_TEXTURE_2D, mTextures[0]);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kSize, kSize, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    const uint8_t white[16] = {255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255};
    glBindTexture(GL_TEXTURE_2D, mTextures[1]);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, white);
    for (GLuint t : mTextures) {
      glBindTexture(GL_TEXTURE_2D, t);
      // The default minifying filter wants mipmaps. These textures have level 0 only and would be
      // incomplete, so the white one would not sample as white.
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    }
    glGenFramebuffers(1, &mFramebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, mFramebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, mTextures[0], 0);
    if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) return false;
    glGenVertexArrays(1, &mVertexArray);
    glBindVertexArray(mVertexArray);
    glGenBuffers(2, mBuffers);
    // glVertexAttribPointer remembers the buffer bound at the time of the call, so the vertex
    // buffer is bound first. Later glBufferData calls replace its storage but keep its name, and
    // the pointers stay valid.
    glBindBuffer(GL_ARRAY_BUFFER, mBuffers[0]);
    const GLsizei stride = sizeof(ui::UIVertex);
    glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<void*>(0));
    glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<void*>(8));
    // Colour bytes are normalised, so 177 reaches the shader as 177 / 255, about 0.694. The bytes
    // of a vertex after offset 20 are uploaded but not read by this program.
    glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, stride, reinterpret_cast<void*>(16));
    for (GLuint a : {0u, 1u, 2u}) glEnableVertexAttribArray(a);
    // The index buffer binding is stored in the vertex array, so SetIndices and Frame need only
    // bind the array to reach it.
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, mBuffers[1]);
    return true;
  }
  ~PlainSide()
  {
    if (mVertexArray) glDeleteVertexArrays(1, &mVertexArray);
    glDeleteBuffers(2, mBuffers);
    if (mFramebuffer) glDeleteFramebuffers(1, &mFramebuffer);
    glDeleteTextures(2, mTextures);
    if (mProgram) glDeleteProgram(mProgram);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  // Must run before Frame: until then the index count is 0 and nothing is drawn. For this window
  // it uploads 60,000 indices, 240,000 bytes.
  void SetIndices(const std::vector<uint32_t>& indices)
  {
    mIndexCount = GLsizei(indices.size());
    glBindVertexArray(mVertexArray);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(indices.size() * 4), indices.data(), GL_STATIC_DRAW);
  }
  void Frame(const std::vector<ui::UIVertex>& vertices)
  {
    // The context is shared with the backend, which leaves its own state behind, so the state this
    // draw depends on is set again each time.
    glBindFramebuffer(GL_FRAMEBUFFER, mFramebuffer);
    glViewport(0, 0, kSize, kSize);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_CULL_FACE);
    glDisable(GL_SCISSOR_TEST);
    glDisable(GL_STENCIL_TEST);
    glEnable(GL_BLEND);
    // With source alpha 1 the source replaces the destination and the stored alpha is 1, so
    // blending is switched on without altering the opaque picture.
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glUseProgram(mProgram);
    const TMatrix4<float> mvp = PixelProjection();
    // Not transposed: the rows in memory become GL's columns, so row 3 ends up as the translation
    // column that u_mvp * vec4 expects.
    glUniformMatrix4fv(glGetUniformLocation(mProgram, "u_mvp"), 1, GL_FALSE, &mvp.row[0].x);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, mTextures[1]);
    glUniform1i(glGetUniformLocation(mProgram, "tex"), 0);
    glBindVertexArray(mVertexArray);
    glBindBuffer(GL_ARRAY_BUFFER, mBuffers[0]);
    // Respecifies the whole store each frame; 40,000 vertices of 44 bytes make 1,760,000 bytes.
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(vertices.size() * sizeof(ui::UIVertex)), vertices.data(),
                 GL_DYNAMIC_DRAW);
    glDrawElements(GL_TRIANGLES, mIndexCount, GL_UNSIGNED_INT, nullptr);
    // Blocks until the GPU is done, the counterpart of the wait in OurSide::Replay.
    glFinish();
  }
  std::vector<uint8_t> Read()
  {
    std::vector<uint8_t> out(size_t(kSize) * kSize * 4);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, mFramebuffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
    return out;
  }

private:
  GLuint mProgram = 0, mFramebuffer = 0, mVertexArray = 0;
  GLuint mTextures[2] = {}, mBuffers[2] = {};
  GLsizei mIndexCount = 0;
};

void BM_UIMeshObjectUpdateUploadRender(benchmark::State& state)
{
  OurSide ours;
  if (!ours.Create()) {
    state.SkipWithError("no GL context or the UI materials did not build");
    return;
  }
  uint64_t bytes = 0;
  for (auto _ : state) {
    if (!ours.Frame()) {
      state.SkipWithError("a frame failed");
      break;
    }
    bytes += ours.UploadBytes();
  }
  state.counters["quads"] = double(kGrid * kGrid);
  // The lower bound of 1 avoids dividing by zero when no iteration was completed.
  state.counters["upload_bytes_per_frame"] = double(bytes) / double(std::max<int64_t>(state.iterations(), 1));
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PlainGLBufferDataDrawElements(benchmark::State& state)
{
  // The peer runs in the context our side made, after both drew the same frame.
  OurSide ours;
  if (!ours.Create() || !ours.Frame()) {
    state.SkipWithError("no GL context or the UI materials did not build");
    return;
  }
  const std::vector<uint8_t> reference = ours.Read();
  // Both sides black would agree too: the quads must cover the target.
  size_t lit = 0;
  // The conditional applies to the three channels joined by OR, so this counts pixels, not bytes.
  // Alpha is left out because the clear already sets it to 1. A failed read gives an empty vector,
  // hence a count of 0 and a skip below.
  for (size_t i = 0; i + 3 < reference.size(); i += 4) lit += reference[i] | reference[i + 1] | reference[i + 2] ? 1 : 0;
  // At least 36,000 of the 40,000 pixels must be lit. Some black is legitimate, since the colour
  // formula may yield it.
  if (lit < size_t(kSize) * kSize * 9 / 10) {
    state.SkipWithError("the mesh object drew too little");
    return;
  }
  // Packed after the last engine frame with no recolouring in between, so these are the colours
  // seen in the reference picture.
  const std::vector<ui::UIVertex> vertices = ours.GetWindow().Vertices();
  // Declared after the engine side, so it is destroyed first, while the context its GL names
  // belong to still exists.
  PlainSide plain;
  if (!plain.Create()) {
    state.SkipWithError("the plain GL program did not build");
    return;
  }
  plain.SetIndices(ours.GetWindow().indices);
  plain.Frame(vertices);
  if (reference.empty() || plain.Read() != reference) {
    state.SkipWithError("the plain GL picture differs from the mesh object's");
    return;
  }
  // The timed part is upload, draw and finish. The vertices were packed once beforehand, whereas
  // the engine's timed frame also includes recolouring the window.
  for (auto _ : state) plain.Frame(vertices);
  state.counters["quads"] = double(kGrid * kGrid);
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Wall-clock time is used because much of a frame may be spent waiting for the GPU, which CPU time
// would not show.
BENCHMARK(BM_UIMeshObjectUpdateUploadRender)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainGLBufferDataDrawElements)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
