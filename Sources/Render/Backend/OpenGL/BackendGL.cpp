/*
 * Brings up the GL backend on Linux, steps it through frames and creates its buffers, textures and
 * samplers. CreateBackendGL runs Init, which makes the context, then InitFeatures, which reads
 * version, extensions and limits before sizing the state cache and attribute tables from them.
 * StartFrame and EndFrame reset per-frame state, and Present retires finished work and leaves a
 * fence for WaitForFrameRenderingIsComplete. Storage is created on the owner thread, and storage
 * objects give their GL names back through the backend when destroyed, unless the name was
 * adopted.
 */
#include "Render/Backend/OpenGL/BackendGL.h"

#include "Core/Image/PixelFormatInfo.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Render/Backend/Common/ShaderSourceSet.h"
#include "Render/Backend/OpenGL/EnumsGL.h"
#include "Render/Backend/OpenGL/GLEntryPoints.h"
#include "Render/Backend/OpenGL/ShaderCheckGL.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace ke::render {

namespace {

const GLEntryPointTable& gl = GLEntryPoints;

// The headless default framebuffer: no window gives its size, so the backend picks one.
constexpr uint32_t kHeadlessWidth = 1280;
constexpr uint32_t kHeadlessHeight = 720;

// Depth rows upload with GL_DEPTH_COMPONENT: GL refuses GL_RED with a depth internal format.
constexpr std::array<GLFormatRow, kPixelFormatCount> kFormats = {{
    {0, 0, 0, 0, 0},
    {GL_RGB, GL_RGB, GL_UNSIGNED_BYTE, GL_RGB8, 3},
    {GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, GL_RGBA8, 4},
    {GL_RGB, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, GL_RGB565, 2},
    {GL_RGBA, GL_RGBA, GL_UNSIGNED_SHORT_5_5_5_1, GL_RGB5_A1, 2},
    {GL_RGBA, GL_RGBA, GL_UNSIGNED_SHORT_4_4_4_4, GL_RGBA4, 2},
    {GL_RGBA, GL_RGBA, GL_UNSIGNED_INT_10_10_10_2, GL_RGB10_A2, 4},
    {GL_BGR, GL_BGR, GL_UNSIGNED_BYTE, GL_RGB8, 3},
    {GL_BGRA, GL_BGRA, GL_UNSIGNED_BYTE, GL_RGBA8, 4},
    {GL_SRGB8, GL_RGB, GL_UNSIGNED_BYTE, GL_SRGB8, 3},
    {GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE, GL_SRGB8_ALPHA8, 4},
    {GL_DEPTH_COMPONENT16, GL_DEPTH_COMPONENT, GL_UNSIGNED_SHORT, GL_DEPTH_COMPONENT16, 2},
    {GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, GL_DEPTH_COMPONENT24, 4},
    {GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT, GL_DEPTH_COMPONENT32F, 4},
    {GL_DEPTH24_STENCIL8, GL_DEPTH_STENCIL, GL_UNSIGNED_INT_24_8, GL_DEPTH24_STENCIL8, 4},
    {GL_DEPTH32F_STENCIL8, GL_DEPTH_STENCIL, GL_FLOAT_32_UNSIGNED_INT_24_8_REV, GL_DEPTH32F_STENCIL8, 8},
    {GL_R8, GL_RED, GL_UNSIGNED_BYTE, GL_R8, 1},
    {GL_LUMINANCE_ALPHA, GL_LUMINANCE_ALPHA, GL_UNSIGNED_BYTE, 0, 2},
    {GL_RGB16, GL_RGB_INTEGER, GL_UNSIGNED_SHORT, GL_RGB16UI, 6},
    {GL_RGBA16, GL_RGBA_INTEGER, GL_UNSIGNED_SHORT, GL_RGBA16UI, 8},
    {GL_R32F, GL_RED, GL_FLOAT, GL_R32F, 4},
    {GL_RGB32F, GL_RGB, GL_FLOAT, GL_RGB32F, 12},
    {GL_RGBA32F, GL_RGBA, GL_FLOAT, GL_RGBA32F, 16},
    {GL_R16F, GL_RED, GL_HALF_FLOAT, GL_R16F, 2},
    {GL_RGB16F, GL_RGB, GL_HALF_FLOAT, GL_RGB16F, 6},
    {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, GL_RGBA16F, 8},
    {GL_COMPRESSED_RGB_S3TC_DXT1_EXT, 0, 0, 0, 0},
    {GL_COMPRESSED_RGBA_S3TC_DXT1_EXT, 0, 0, 0, 0},
    {GL_COMPRESSED_RGBA_S3TC_DXT3_EXT, 0, 0, 0, 0},
    {GL_COMPRESSED_RGBA_S3TC_DXT5_EXT, 0, 0, 0, 0},
    {0x8C92 /* GL_ATC_RGB_AMD */, 0, 0, 0, 0},
    {0x8C93 /* GL_ATC_RGBA_EXPLICIT_ALPHA_AMD */, 0, 0, 0, 0},
    {0x87EE /* GL_ATC_RGBA_INTERPOLATED_ALPHA_AMD */, 0, 0, 0, 0},
    {0x8D64 /* GL_ETC1_RGB8_OES */, 0, 0, 0, 0},
    {GL_COMPRESSED_RGB8_ETC2, 0, 0, 0, 0},
    {GL_COMPRESSED_RGB8_PUNCHTHROUGH_ALPHA1_ETC2, 0, 0, 0, 0},
    {GL_COMPRESSED_RGBA8_ETC2_EAC, 0, 0, 0, 0},
    {0x8C00 /* GL_COMPRESSED_RGB_PVRTC_4BPPV1_IMG */, 0, 0, 0, 0},
    {0x8C01 /* GL_COMPRESSED_RGB_PVRTC_2BPPV1_IMG */, 0, 0, 0, 0},
    {0x8C02 /* GL_COMPRESSED_RGBA_PVRTC_4BPPV1_IMG */, 0, 0, 0, 0},
    {0x8C03 /* GL_COMPRESSED_RGBA_PVRTC_2BPPV1_IMG */, 0, 0, 0, 0},
    {GL_RED, GL_RED_INTEGER, GL_BYTE, GL_R8I, 1},
    {GL_RED, GL_RED_INTEGER, GL_SHORT, GL_R16I, 2},
    {GL_RED, GL_RED_INTEGER, GL_INT, GL_R32I, 4},
    {GL_RED, GL_RED_INTEGER, GL_UNSIGNED_BYTE, GL_R8UI, 1},
    {GL_RED, GL_RED_INTEGER, GL_UNSIGNED_SHORT, GL_R16UI, 2},
    {GL_RED, GL_RED_INTEGER, GL_UNSIGNED_INT, GL_R32UI, 4},
}};

// The range matches the rows of kFormats that have no transfer format, type or texel size. A
// compressed format added outside it would be uploaded as plain texels.
bool IsCompressed(PixelFormat f) { return uint32_t(f) >= 26 && uint32_t(f) <= 40; }

// Clearing the error matters beyond this query: the storage functions read glGetError to detect
// lack of memory, and a stale error would be the one they get.
GLint GetInt(GLenum e)
{
  GLint v = 0;
  glGetIntegerv(e, &v);
  glGetError();  // a query the context does not know leaves 0
  return v;
}

// Label text cut to the GL maximum less one, as a length the call takes explicitly.
GLsizei CutLength(const char* text, int32_t maximum)
{
  // The explicit length has to stay below the GL maximum. With a maximum of 256, a text of 300
  // characters is cut to 255; a maximum of 1 or less leaves no room for text.
  if (!text || maximum <= 1) return 0;
  const size_t n = strnlen(text, size_t(maximum - 1));
  return GLsizei(n);
}

// GL may call this from a thread of the driver, so it does not touch the backend: userParam is the
// pointer InitDebugging registered and is only printed, to tell devices apart.
void APIENTRY OGLDebugCallback(GLenum source, GLenum type, GLuint id, GLenum severity, GLsizei length,
                               const GLchar* message, const void* userParam)
{
  // A negative length means the message ends at its null character.
  std::string_view text = message ? std::string_view(message, length >= 0 ? size_t(length) : strlen(message)) : "";
  const auto line = fmt::format("[OpenGL] (renderer={}, source={}, type={}, id={}, severity={}): '{}'", userParam,
                                DebugSourceName(source), DebugTypeName(type), uint32_t(id),
                                DebugSeverityName(severity), text);
  // Notifications, and any severity not listed, go to the debug log.
  switch (severity) {
    case GL_DEBUG_SEVERITY_HIGH: KE_LOG_ERROR("{}", line); break;
    case GL_DEBUG_SEVERITY_MEDIUM: KE_LOG_WARN("{}", line); break;
    case GL_DEBUG_SEVERITY_LOW: KE_LOG_INFO("{}", line); break;
    default: KE_LOG_DEBUG("{}", line); break;
  }
}

}  // namespace

// A value past the table gets row 0, whose fields are all 0, so callers test for a zero format
// instead of checking the range themselves.
const GLFormatRow& GLFormatOf(PixelFormat format) noexcept
{
  return uint32_t(format) < kFormats.size() ? kFormats[uint32_t(format)] : kFormats[0];
}

// The size on GL's side of a transfer, which can differ from the caller's: Depth24 is 4 bytes
// here, while WidenTexelsForGL reads 3 per texel.
uint64_t GLTransferBlockBytes(PixelFormat format) noexcept
{
  if (IsCompressed(format)) return PixelFormatBlockBytes(format);
  return GLFormatOf(format).texelBytes;
}

bool GLRepacksTexels(PixelFormat format) noexcept { return format == PixelFormat::Depth24; }

// Turns 24-bit depth, lowest byte first, into the 32-bit integers GL takes. The buffers must not
// overlap, since the output runs ahead of the input, and the destination needs 4 bytes per texel.
// Other formats write nothing.
void WidenTexelsForGL(PixelFormat format, const uint8_t* source, uint64_t texels, uint8_t* destination) noexcept
{
  if (format != PixelFormat::Depth24) return;
  for (uint64_t i = 0; i < texels; ++i, source += 3, destination += 4) {
    const uint64_t d = uint64_t(source[0]) | uint64_t(source[1]) << 8 | uint64_t(source[2]) << 16;
    // Scales the full 24-bit range to the full 32-bit range and rounds to nearest: 0xFFFFFF
    // becomes 0xFFFFFFFF and 1 becomes 256. A plain shift by 8 would leave the far plane short of
    // 1.0. The product stays below 2 to the 56th, so 64 bits are enough.
    const uint32_t w = uint32_t((d * 0xFFFFFFFFull + 0x7FFFFFull) / 0xFFFFFFull);
    memcpy(destination, &w, 4);
  }
}

// The inverse of WidenTexelsForGL, for depth read back from GL. A value that was widened comes
// back exactly.
void NarrowTexelsFromGL(PixelFormat format, const uint8_t* source, uint64_t texels, uint8_t* destination) noexcept
{
  if (format != PixelFormat::Depth24) return;
  for (uint64_t i = 0; i < texels; ++i, source += 4, destination += 3) {
    uint32_t w;
    memcpy(&w, source, 4);
    // Rounds to nearest as well: 256 gives 1, and 0xFFFFFFFF gives 0xFFFFFF.
    const uint32_t d = uint32_t((uint64_t(w) * 0xFFFFFFull + 0x7FFFFFFFull) / 0xFFFFFFFFull);
    destination[0] = uint8_t(d);
    destination[1] = uint8_t(d >> 8);
    destination[2] = uint8_t(d >> 16);
  }
}

// Searches both the internal and the sized column and returns the first row that fits. Where rows
// share a GL format the lower one wins: GL_RGB8 stands in rows 1 and 7 and gives format 1.
PixelFormat PixelFormatFromGLFormat(uint32_t glFormat) noexcept
{
  // Zero has to be refused before the search, because rows without a sized format hold 0 there and
  // would match.
  if (glFormat == 0) return PixelFormat::Unknown;
  for (uint32_t i = 1; i < kFormats.size(); ++i)
    if (kFormats[i].internalFormat == glFormat || kFormats[i].sizedFormat == glFormat) return PixelFormat(i);
  return PixelFormat::Unknown;
}

// An unknown usage is logged and treated as dynamic, so the buffer is still created.
uint32_t GetBufferUsageGL(ResourceUsage usage)
{
  switch (usage) {
    case ResourceUsage::Static: return GL_STATIC_DRAW;
    case ResourceUsage::Dynamic: return GL_DYNAMIC_DRAW;
    case ResourceUsage::Stream: return GL_STREAM_DRAW;
    default: KE_LOG_ERROR("unknown resource usage, using GL_DYNAMIC_DRAW"); return GL_DYNAMIC_DRAW;
  }
}

// ---------------------------------------------------------------------------------------
// Construction, initialisation, teardown

BackendGL::BackendGL() : mOwnerThread(std::this_thread::get_id()) { AcquireGlslangProcess(); }

// GL objects go first and the context last, because deleting them needs a live context.
BackendGL::~BackendGL()
{
  // The creation queue is closed before anything could validate a shader again.
  ReleaseGlslangProcess();
  // If Init failed before a context existed there is nothing to release, and GL must not be
  // called.
  if (mContext.context) {
    ReleaseDeviceObjects();
    CheckResources();
  }
  ShutdownLinuxGL(mContext);
}

// Releases in order of dependence, users before what they use. Each GL name is forgotten by the
// state cache before it is deleted: GL may hand out the same number again, and a cache that still
// took it for bound would skip a bind that is needed.
void BackendGL::ReleaseDeviceObjects()
{
  CloseCreationQueue();
  // Finished work retires first; then the readbacks and the replay (its fences, arena
  // buffers and retained assets) go while the tables live.
  ServiceResources();
  ReleaseReadbacks();
  mReplay.reset();
  mPassResources.reset();
  // Shaders last: no program outlives its shaders' table, no pipeline its program.
  ClearTables({&PipelineTable(), &RenderTargetTable(), &TextureTable(), &BufferTable(), &SamplerTable()});
  mPrograms.reset();
  ClearTables({&ShaderTable()});
  EndStagedUploads();
  for (uint32_t& b : mStagingBuffers) {
    if (!b) continue;
    mStateCache.ForgetBuffer(b);
    gl.glDeleteBuffers(1, &b);
    b = 0;
  }
  // The vertex array is unbound before it is deleted and its name set to 0, so a second call skips
  // it.
  if (mGlobalVertexArray) {
    gl.glBindVertexArray(0);
    gl.glDeleteVertexArrays(1, &mGlobalVertexArray);
    mGlobalVertexArray = 0;
  }
  if (mFallbackUniformBuffer) {
    mStateCache.ForgetBuffer(mFallbackUniformBuffer);
    gl.glDeleteBuffers(1, &mFallbackUniformBuffer);
    mFallbackUniformBuffer = 0;
    mFallbackUniformSize = 0;
  }
  // Fences that Present has not retired yet are still owned here and are deleted without waiting
  // for them.
  for (auto& [number, sync] : mFrameFences) gl.glDeleteSync(GLsync(sync));
  mFrameFences.clear();
}

// Meant to run after ReleaseDeviceObjects, when any object still found is a leak. It probes the
// names 0 to 999, so objects with higher names are not seen.
bool BackendGL::CheckResources()
{
  bool clean = true;
  for (GLuint name = 0; name <= 999; ++name) {
    if (gl.glIsBuffer(name)) {
      KE_LOG_ERROR("buffer not removed, ID = {}", name);
      clean = false;
    }
    if (gl.glIsShader(name)) {
      // A shader deleted while still attached to a program lives on, flagged, until it is
      // detached. Shaders found here are logged but do not make the result false.
      GLint deleted = 0;
      gl.glGetShaderiv(name, GL_DELETE_STATUS, &deleted);
      if (deleted)
        KE_LOG_INFO("shader flagged GL_DELETE_STATUS, not a bug however should not occur, ID = {}", name);
      else
        KE_LOG_INFO("shader not removed, ID = {}", name);
    }
    if (gl.glIsProgram(name)) {
      // A flagged program is one GL keeps while it is still in use; only an unflagged one counts
      // as a leak.
      GLint deleted = 0;
      gl.glGetProgramiv(name, GL_DELETE_STATUS, &deleted);
      if (deleted) {
        KE_LOG_INFO("program flagged GL_DELETE_STATUS, not a bug however should not occur, ID = {}", name);
      } else {
        KE_LOG_ERROR("program not removed, ID = {}", name);
        clean = false;
      }
    }
    if (glIsTexture(name)) {
      KE_LOG_ERROR("texture not removed, ID = {}", name);
      // Textures are the one kind of leftover that is also deleted here.
      glDeleteTextures(1, &name);
      clean = false;
    }
    if (gl.glIsSampler(name)) {
      KE_LOG_ERROR("sampler not removed, ID = {}", name);
      clean = false;
    }
    if (gl.glIsVertexArray(name)) {
      KE_LOG_ERROR("vertex array not removed, ID = {}", name);
      clean = false;
    }
    // The context's own framebuffer is still alive at this point and is no leak.
    if (gl.glIsFramebuffer(name) && name != mDefaultFramebuffer) {
      KE_LOG_ERROR("frame buffer not removed, ID = {}", name);
      clean = false;
    }
  }
  return clean;
}

// The order matters: the shader set is adopted before the context exists, because InitCaps
// compiles a test text from it. On failure the object stays partly set up, and its destructor
// copes with that.
bool BackendGL::Init(const RenderDeviceSettings& settings)
{
  mDevice.settings = settings;
  StorePendingShaderSet(settings.shaderSources);
  AdoptPendingShaderSet();
  mForceStateRefresh = settings.forceStateRefresh != 0;
  // Programs take their tables from the binding-plan compiler unless someone installed another.
  if (!GetProgramReflectionSlot()) SetProgramReflectionSlot(&ReflectWithBindingPlan);
  KELog::SetText("Renderer/TypeGL", "Linux GL");

  // Asking for stencil implies depth, so both modes set this flag.
  const bool depth = settings.depthBufferMode == DepthBufferMode::DepthOnly ||
                     settings.depthBufferMode == DepthBufferMode::DepthAndStencil;
  const bool stencil = settings.depthBufferMode == DepthBufferMode::DepthAndStencil;
  // From level 2 on, a debug context is requested; InitDebugging checks later whether it was
  // granted.
  const bool debug = settings.debugLevel >= 2;
  // With no window, the context gets a framebuffer of the fixed headless size to draw into.
  const bool ok = settings.nativeWindow
                      ? InitLinuxGLWindow(mContext, settings.nativeWindow, depth, stencil, debug, settings.vsyncMode)
                      : InitLinuxGL(mContext, kHeadlessWidth, kHeadlessHeight, depth, stencil, debug, settings.vsyncMode);
  if (!ok) {
    KE_LOG_ERROR("Failed to initialize OpenGL context");
    return false;
  }
  return InitFeatures(settings, depth, stencil);
}

// Needs the context made by Init to be current. The steps build on each other: capabilities first,
// then debugging, then the tables sized from the limits.
bool BackendGL::InitFeatures(const RenderDeviceSettings& settings, bool depth, bool stencil)
{
  mDefaultFramebuffer = mContext.defaultFramebuffer;
  mDefaultAttachments = !depth ? 8 : stencil ? 12 : 10;

  // A core profile refuses attribute setup and draws with no vertex array bound. One object serves
  // all draws, so attribute state carries over from draw to draw.
  gl.glGenVertexArrays(1, &mGlobalVertexArray);
  gl.glBindVertexArray(mGlobalVertexArray);

  InitCaps();
  // InitDebugging tests the version and the extensions, which InitCaps has just filled in. The
  // stored level is the one achieved and can differ from the one asked for.
  mDevice.options.debugOutputLevel = InitDebugging(settings.debugLevel);
  mDevice.options.preferAsyncBufferTransfers = settings.preferAsyncBufferTransfers;

  // Only a positive setting turns staging on. A negative one means the platform default, which is
  // off here, and it shows only in the log text.
  const bool requested = settings.uploadStaging > 0;
  const bool supported = IsVersionAtLeast(IsDesktopGL(), 3, 1) || IsVersionAtLeast(IsES(), 3, 0);
  mDevice.options.uploadStaging = requested && supported;
  KE_LOG_INFO("RenderUploadStaging: {} ({}{})", mDevice.options.uploadStaging ? "on" : "off",
              settings.uploadStaging < 0 ? "platform default" : "command line",
              requested && !supported ? ", unsupported by this GL version" : "");

  mVertexAttribRecords.assign(size_t(std::max(mMaxVertexAttribs, 0)), 0);
  StateCacheGLLimits limits;
  // A limit that came back negative becomes 0, since the cast to unsigned would turn it into a
  // huge count.
  limits.textureUnits = uint32_t(std::max(mMaxTextureUnits, 0));
  limits.uniformBufferBindings = uint32_t(std::max(mMaxUniformBufferBindings, 0));
  limits.storageBufferBindings = uint32_t(std::max(mMaxStorageBufferBindings, 0));
  limits.vertexAttribs = uint32_t(std::max(mMaxVertexAttribs, 0));
  limits.storageBufferTarget = HasExtension("GL_ARB_shader_storage_buffer_object") ||
                               IsVersionAtLeast(IsDesktopGL(), 4, 3) || IsVersionAtLeast(IsES(), 3, 1);
  limits.primitiveRestartFixedIndex = HasExtension("GL_ARB_ES3_compatibility") ||
                                      IsVersionAtLeast(IsDesktopGL(), 4, 3) || IsVersionAtLeast(IsES(), 3, 0);
  mStateCache.Initialize(limits);
  mStateCache.SetEnabled(settings.stateCache != 0);
  mStateCache.SetCounters(&mFrameStats);
  // The size of this array is the location limit that BindVertexData checks against.
  mAttribInUse.assign(size_t(std::max(mMaxVertexAttribs, 0)), 0);
  // Partial readback is used only if both calls are there, the one for plain and the one for
  // compressed textures.
  mSubImageReadback = gl.glGetTextureSubImage && gl.glGetCompressedTextureSubImage;
  mPrograms = std::make_unique<ShaderProgramCacheGL>(*this);
  return true;
}

// Extensions are read one by one through the indexed query, because core profiles no longer return
// them as a single string. If that entry point is missing the set stays empty and each
// HasExtension test gives false.
void BackendGL::InitExtensions()
{
  mExtensions.clear();
  if (!gl.glGetStringi) return;
  const GLint count = GetInt(GL_NUM_EXTENSIONS);
  for (GLint i = 0; i < count; ++i) {
    const char* name = reinterpret_cast<const char*>(gl.glGetStringi(GL_EXTENSIONS, GLuint(i)));
    if (!name) {
      KE_LOG_WARN("invalid extesion name");
      continue;
    }
    mExtensions.emplace(name);
  }
}

// Extensions and version are read first, because the tests after them, including those in
// InitFormats, InitPrecisions and InitLimits, depend on both.
void BackendGL::InitCaps()
{
  InitExtensions();
  auto str = [](GLenum e) {
    // glGetString may return null, from which a std::string must not be built.
    const char* s = reinterpret_cast<const char*>(glGetString(e));
    return std::string(s ? s : "");
  };
  const std::string version = str(GL_VERSION);
  mCapabilities.deviceName = str(GL_RENDERER);
  KE_LOG_INFO("Renderer: {}", mCapabilities.deviceName);
  KE_LOG_INFO("Vendor: {}", str(GL_VENDOR));
  KE_LOG_INFO("Version: {}", version);

  GLContextFeatures parsed;
  {
    // Parsing shares the loader's rules; the extension list is ours.
    const GLContextFeatures f = QueryGLContextFeatures();
    parsed.major = f.major, parsed.minor = f.minor, parsed.es = f.es;
  }
  mVersion.major = parsed.major;
  mVersion.minor = parsed.minor;
  mVersion.es = parsed.es;
  // An ES context that reports more than 3.2 is treated as 3.2, the highest ES version known here,
  // so the shader header never names a later one.
  if (mVersion.es && (mVersion.major > 3 || (mVersion.major == 3 && mVersion.minor >= 3)))
    mVersion.major = 3, mVersion.minor = 2;
  // ES 3.1 gives "#version 310 es". Desktop contexts get 330 core whatever their version, so
  // shaders see the same language on each of them.
  mShaderHeader = mVersion.es ? fmt::format("#version {}{}0 es\n", mVersion.major, mVersion.minor)
                              : std::string("#version 330 core\n");

  uint32_t draw = 0;
  // Base-instance support sets two flags, as GL 4.2 and the extensions bring the calls with a base
  // instance alone and with both bases. DrawInternal chooses its path from these flags.
  if (IsVersionAtLeast(IsDesktopGL(), 4, 2) || HasAnyExtension("GL_ARB_base_instance", "GL_EXT_base_instance"))
    draw |= uint32_t(DrawingCommandsFlags::BaseInstance) | uint32_t(DrawingCommandsFlags::BaseVertexBaseInstance);
  // Passing true instead of an API test lets 3.2 count for desktop GL and ES alike.
  if (IsVersionAtLeast(true, 3, 2) ||
      HasAnyExtension("GL_ARB_draw_elements_base_vertex", "GL_EXT_draw_elements_base_vertex") ||
      HasExtension("GL_OES_draw_elements_base_vertex"))
    draw |= uint32_t(DrawingCommandsFlags::BaseVertex);
  mCapabilities.drawingCommands = draw;
  // The driver takes include directives when it compiles the creator's test shader, which
  // requires the extension; without a set or its test text the answer is no.
  const std::shared_ptr<const ShaderSourceSet> sources = CurrentShaderSet();
  // The pointer leads into the shared set; the local shared_ptr keeps that set alive while the
  // text is compiled.
  const std::string* includeTest = sources ? &sources->texts[ShaderSourceSet::kIncludeTest] : nullptr;
  mCapabilities.includeDirectives =
      includeTest && !includeTest->empty() && TestCompileVertexShader(mShaderHeader.c_str(), includeTest->c_str());
  // GL 4.1 brings both halves of double support. Below it, both extensions are needed, one for
  // shader arithmetic and one for vertex attributes.
  mCapabilities.fp64 = IsVersionAtLeast(IsDesktopGL(), 4, 1) ||
                       (HasExtension("GL_ARB_gpu_shader_fp64") && HasExtension("GL_ARB_vertex_attrib_64bit"));
  mCapabilities.clampToBorder = 1;
  mCapabilities.multiview = HasAnyExtension("GL_OVR_multiview", "GL_OVR_multiview2");
  // Queried only with the extension present, since other contexts do not know the value.
  if (mCapabilities.multiview) mCapabilities.maxMultiviewViews = uint32_t(GetInt(0x9631 /* GL_MAX_VIEWS_OVR */));
  mCapabilities.bufferStorage =
      IsVersionAtLeast(IsDesktopGL(), 4, 4) || HasAnyExtension("GL_ARB_buffer_storage", "GL_EXT_buffer_storage");

  InitFormats();
  InitPrecisions();
  InitLimits();
}

// Fills the support table in three ways: a fixed list, extension and version tests, and 0 for any
// format mentioned in neither. CreateTextureStorage refuses formats that are 0 here.
void BackendGL::InitFormats()
{
  auto& f = mCapabilities.pixelFormats;
  f.fill(0);
  // Unknown is marked as supported too, so code that creates something has to test for Unknown
  // separately, as CreateTextureStorage does.
  for (PixelFormat p : {PixelFormat::Unknown, PixelFormat::RGB888, PixelFormat::RGBA8888, PixelFormat::RGB565,
                        PixelFormat::RGBA5551, PixelFormat::RGBA4444, PixelFormat::RGB10A2, PixelFormat::Depth16,
                        PixelFormat::Depth24, PixelFormat::Depth32, PixelFormat::Depth24Stencil8,
                        PixelFormat::Depth32Stencil8X24, PixelFormat::A8, PixelFormat::RGB16U, PixelFormat::RGBA16U,
                        PixelFormat::R32f, PixelFormat::RGB32f, PixelFormat::RGBA32f, PixelFormat::R16f,
                        PixelFormat::RGB16f, PixelFormat::RGBA16f, PixelFormat::Int8, PixelFormat::Int16,
                        PixelFormat::Int32, PixelFormat::UInt8, PixelFormat::UInt16, PixelFormat::UInt32})
    f[uint32_t(p)] = 1;
  auto set = [&](PixelFormat p, bool on) { f[uint32_t(p)] = on ? 1 : 0; };
  set(PixelFormat::BGRA8888, HasExtension("GL_EXT_texture_format_BGRA8888"));
  const bool srgb = IsVersionAtLeast(IsES(), 3, 0) || HasAnyExtension("GL_EXT_texture_sRGB", "GL_EXT_sRGB");
  set(PixelFormat::SRGB888, srgb);
  set(PixelFormat::SRGB888A8, srgb);
  // The full S3TC extension covers DXT1, DXT3 and DXT5, while the dxt1 extension alone turns on
  // just the two DXT1 formats.
  const bool s3tc = HasAnyExtension("GL_EXT_texture_compression_s3tc", "GL_WEBGL_compressed_texture_s3tc");
  const bool dxt1 = s3tc || HasExtension("GL_EXT_texture_compression_dxt1");
  set(PixelFormat::DXT1, dxt1);
  set(PixelFormat::DXT1_with_ALPHA, dxt1);
  set(PixelFormat::DXT3, s3tc);
  set(PixelFormat::DXT5, s3tc);
  const bool atc = HasExtension("GL_AMD_compressed_ATC_texture") ||
                   HasAnyExtension("GL_ATI_compressed_texture_atitc", "GL_ATI_texture_compression_atitc");
  set(PixelFormat::ATC_RGB, atc);
  set(PixelFormat::ATC_RGBEA, atc);
  set(PixelFormat::ATC_RGBIA, atc);
  set(PixelFormat::ETC_RGB, HasExtension("GL_OES_compressed_ETC1_RGB8_texture"));
  // ETC2 is part of ES 3.0 and of the desktop compatibility extension; otherwise each of its
  // formats has an extension of its own.
  const bool es3 = IsVersionAtLeast(IsES(), 3, 0) ||
                   HasAnyExtension("GL_ARB_ES3_compatibility", "GL_WEBGL_compressed_texture_etc");
  set(PixelFormat::ETC2_RGB, es3 || HasExtension("GL_OES_compressed_ETC2_RGB8_texture"));
  set(PixelFormat::ETC2_RGBA_PUNCHTHROUGH_ALPHA,
      es3 || HasExtension("GL_OES_compressed_ETC2_punchthroughA_RGBA8_texture"));
  set(PixelFormat::ETC2_RGBA, es3 || HasExtension("GL_OES_compressed_ETC2_RGBA8_texture"));
  const bool pvrtc = HasExtension("GL_IMG_texture_compression_pvrtc");
  for (PixelFormat p : {PixelFormat::PVRTC4_RGB, PixelFormat::PVRTC2_RGB, PixelFormat::PVRTC4_RGBA,
                        PixelFormat::PVRTC2_RGBA})
    set(p, pvrtc);

  // The driver's own list serves as a cross-check: a format that it names and the tests above
  // missed is logged, but not turned on.
  const GLint count = GetInt(GL_NUM_COMPRESSED_TEXTURE_FORMATS);
  // The upper bound keeps a nonsensical count from the driver from causing a huge allocation.
  if (count > 0 && count < 4096) {
    std::vector<GLint> formats(size_t(count), 0);
    glGetIntegerv(GL_COMPRESSED_TEXTURE_FORMATS, formats.data());
    for (GLint e : formats) {
      const PixelFormat p = PixelFormatFromGLFormat(uint32_t(e));
      if (p != PixelFormat::Unknown && !f[uint32_t(p)])
        KE_LOG_WARN("Compressed texture format {} is not detected as supported by GL ext",
                    pixelformat::GetPixelFormatDescriptor(p).name);
    }
  }
}

// Desktop contexts answer this query only with the ES2 compatibility extension. Without it, or
// without the entry point, the table stays empty.
void BackendGL::InitPrecisions()
{
  mPrecisions.clear();
  if (!(IsES() || HasExtension("GL_ARB_ES2_compatibility")) || !gl.glGetShaderPrecisionFormat) return;
  for (ShaderType stage : {ShaderType::Vertex, ShaderType::Fragment}) {
    for (int32_t t = 0; t <= int32_t(ShaderPrecisionType::HighInt); ++t) {
      const uint32_t shaderType = GLShaderType(stage);
      const uint32_t precisionType = GLPrecisionType(ShaderPrecisionType(t));
      if (!shaderType || !precisionType) {
        KE_LOG_ERROR("unknown shader type/precision");
        continue;
      }
      // The values start at 0, so a query that fails leaves an empty range and is dropped by the
      // test below.
      GLint range[2] = {0, 0}, precision = 0;
      gl.glGetShaderPrecisionFormat(shaderType, precisionType, range, &precision);
      // GL gives ranges as powers of two: a 32-bit float typically reports 127, 127 and precision
      // 23. Integer types report precision 0, so the test looks at the range alone.
      if (range[0] > 0 || range[1] >= 1)
        mPrecisions[int32_t(stage)].push_back({ShaderPrecisionType(t), range[0], range[1], precision});
    }
  }
  for (ShaderType stage : {ShaderType::Vertex, ShaderType::Fragment}) {
    auto it = mPrecisions.find(int32_t(stage));
    if (it == mPrecisions.end()) continue;
    KE_LOG_INFO("Precisions for {} shader:", stage == ShaderType::Vertex ? "Vertex" : "Fragment");
    // Indexed by the value of ShaderPrecisionType, so the names must stay in the order of that
    // enum.
    static constexpr const char* kNames[] = {"LowFloat", "MediumFloat", "HighFloat", "LowInt", "MediumInt", "HighInt"};
    for (const ShaderPrecisionGL& p : it->second)
      KE_LOG_INFO(" range[{:3}, {:3}], precision {:3} for type {}", p.rangeMin, p.rangeMax, p.precision,
                  kNames[int32_t(p.type)]);
  }
}

// Publishes each limit for display and keeps those other code needs. InitFeatures sizes the state
// cache from them, so this has to run before it does.
void BackendGL::InitLimits()
{
  auto publish = [](const char* key, GLint v) { KELog::SetValue(key, float(v)); };
  const GLint alignment = GetInt(GL_UNIFORM_BUFFER_OFFSET_ALIGNMENT);
  // An alignment of 0 or less becomes 1, so offsets can be rounded with it without dividing by 0.
  mCapabilities.uniformBufferAlignment = alignment > 0 ? uint32_t(alignment) : 1;
  publish("Renderer/Limits/Uniform Buffer Alignment", alignment);
  publish("Renderer/Limits/Max Vertex U. Blocks", GetInt(GL_MAX_VERTEX_UNIFORM_BLOCKS));
  publish("Renderer/Limits/Max Fragment U. Blocks", GetInt(GL_MAX_FRAGMENT_UNIFORM_BLOCKS));
  // Geometry blocks came to ES with 3.2 and compute blocks with 3.1. Older ES contexts publish 0
  // and skip the query.
  publish("Renderer/Limits/Max Geometry U. Blocks",
          IsDesktopGL() || IsVersionAtLeast(IsES(), 3, 2) ? GetInt(GL_MAX_GEOMETRY_UNIFORM_BLOCKS) : 0);
  publish("Renderer/Limits/Max Compute U. Blocks",
          IsDesktopGL() || IsVersionAtLeast(IsES(), 3, 1) ? GetInt(GL_MAX_COMPUTE_UNIFORM_BLOCKS) : 0);
  publish("Renderer/Limits/Max Uniform Block Size", GetInt(GL_MAX_UNIFORM_BLOCK_SIZE));
  mMaxArrayLayers = GetInt(GL_MAX_ARRAY_TEXTURE_LAYERS);
  publish("Renderer/Limits/Max Texture Array Size", mMaxArrayLayers);
  // A desktop context that does not know these two queries yields 0, and CutLength then cuts each
  // text to nothing.
  if (IsDesktopGL() || IsVersionAtLeast(IsES(), 3, 2)) {
    mMaxLabelLength = GetInt(GL_MAX_LABEL_LENGTH);
    mMaxDebugMessageLength = GetInt(GL_MAX_DEBUG_MESSAGE_LENGTH);
    publish("Renderer/Limits/Max Debug Label Length", mMaxLabelLength);
    publish("Renderer/Limits/Max Debug Message Length", mMaxDebugMessageLength);
  }
  mMaxTextureUnits = GetInt(GL_MAX_COMBINED_TEXTURE_IMAGE_UNITS);
  publish("Renderer/Limits/Max Texture Unit Count", mMaxTextureUnits);
  mMaxUniformBufferBindings = GetInt(GL_MAX_UNIFORM_BUFFER_BINDINGS);
  publish("Renderer/Limits/Uniform Buffer Bindings", mMaxUniformBufferBindings);
  // Left alone on ES below 3.1, which has no storage buffers.
  if (IsDesktopGL() || IsVersionAtLeast(IsES(), 3, 1)) {
    mMaxStorageBufferBindings = GetInt(GL_MAX_SHADER_STORAGE_BUFFER_BINDINGS);
    publish("Renderer/Limits/Storage Buffer Bindings", mMaxStorageBufferBindings);
  }
  mMaxVertexAttribs = GetInt(GL_MAX_VERTEX_ATTRIBS);
  publish("Renderer/Limits/Max Vertex Attribs", mMaxVertexAttribs);
  // Texture creation refuses sizes beyond these before calling GL.
  mMaxTextureSize = GetInt(GL_MAX_TEXTURE_SIZE);
  mMax3DTextureSize = GetInt(GL_MAX_3D_TEXTURE_SIZE);
  // Cube maps have a limit of their own, which CreateTextureStorage applies to cubes and cube
  // arrays.
  mMaxCubeSize = GetInt(GL_MAX_CUBE_MAP_TEXTURE_SIZE);
}

// Returns the level really available. Level 1 needs only object labels; from 2 on messages are
// received too. Later checks overwrite the result of earlier ones, so their order counts, and
// without glObjectLabel the result is 0 whatever came before.
uint8_t BackendGL::InitDebugging(uint8_t level)
{
  if (IsES() && !IsVersionAtLeast(true, 3, 2) && !HasExtension("GL_EXT_debug_label")) return 0;
  if (level <= 1) return gl.glObjectLabel ? level : 0;
  uint8_t result = level;
  if (gl.glDebugMessageCallback) {
    gl.glDebugMessageCallback(&OGLDebugCallback, this);
  } else {
    KE_LOG_WARN("Unable to setup debug callback, because glDebugMessageCallback is not present");
    result = 1;
  }
  if (gl.glDebugMessageControl) {
    // Low-severity messages and notifications come through from level 3 on. Medium and high ones
    // are turned on at each level that reaches this point.
    const GLboolean low = level >= 3 ? GL_TRUE : GL_FALSE;
    gl.glDebugMessageControl(GL_DONT_CARE, GL_DONT_CARE, GL_DEBUG_SEVERITY_NOTIFICATION, 0, nullptr, low);
    gl.glDebugMessageControl(GL_DONT_CARE, GL_DONT_CARE, GL_DEBUG_SEVERITY_LOW, 0, nullptr, low);
    gl.glDebugMessageControl(GL_DONT_CARE, GL_DONT_CARE, GL_DEBUG_SEVERITY_MEDIUM, 0, nullptr, GL_TRUE);
    gl.glDebugMessageControl(GL_DONT_CARE, GL_DONT_CARE, GL_DEBUG_SEVERITY_HIGH, 0, nullptr, GL_TRUE);
  } else {
    KE_LOG_WARN("Unable to setup debug callback, because glDebugMessageControl is not present");
    result = level == 2 ? 3 : 2;
  }
  // The driver may grant a plain context although a debug one was requested. Messages are not
  // guaranteed then, so the level drops to 1, which still covers labels.
  if (!(GetInt(GL_CONTEXT_FLAGS) & GL_CONTEXT_FLAG_DEBUG_BIT)) {
    KE_LOG_WARN("OpenGL debug context requested, but it was not possible to create one");
    result = 1;
  }
  return gl.glObjectLabel ? result : 0;
}

bool BackendGL::HasExtension(const char* name) const { return name && mExtensions.count(name) != 0; }

// The flag carries the API test: IsVersionAtLeast(IsES(), 3, 1) is false on desktop whatever the
// version. A higher major number is enough by itself, so 4.1 passes a test for 3.2.
bool BackendGL::IsVersionAtLeast(bool apiFlag, int major, int minor) const
{
  return apiFlag && (mVersion.major > major || (mVersion.major == major && mVersion.minor >= minor));
}

// Not the negation of IsVersionAtLeast: with the flag false, both return false.
bool BackendGL::IsVersionAtMost(bool apiFlag, int major, int minor) const
{
  return apiFlag && (mVersion.major < major || (mVersion.major == major && mVersion.minor <= minor));
}

// A yes-or-no probe: a failed compile is an expected answer and is not logged.
bool BackendGL::TestCompileVertexShader(const char* header, const char* source)
{
  if (!header || !source) return false;
  GLuint shader = gl.glCreateShader(GL_VERTEX_SHADER);
  // The header is a separate first string, because the version directive has to come before
  // everything else in a shader.
  const char* parts[] = {header, source};
  gl.glShaderSource(shader, 2, parts, nullptr);
  gl.glCompileShader(shader);
  GLint ok = 0;
  gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  // Nothing is attached to the shader, so it is gone at once; the status was read before.
  gl.glDeleteShader(shader);
  return ok == GL_TRUE;
}

// Call this after the name has been bound for the first time: glGen* may only reserve a name, and
// GL labels only objects that exist.
void BackendGL::SetObjectLabel(GLObjectLabelKind kind, uint32_t glName, const char* label)
{
  if (Options().debugOutputLevel == 0 || !gl.glObjectLabel || !label || !*label) return;
  const GLsizei n = CutLength(label, mMaxLabelLength);
  if (n > 0) gl.glObjectLabel(GLObjectLabelIdentifier(uint32_t(kind)), glName, n, label);
}

// Returns true even when debug output is off, so callers need no check of their own. Each region
// needs a matching EndRegion, or the driver's stack of groups grows until it overflows.
bool BackendGL::BeginRegion(const char* label)
{
  if (Options().debugOutputLevel == 0 || !gl.glPushDebugGroup) return true;
  const char* text = label ? label : "";
  gl.glPushDebugGroup(GL_DEBUG_SOURCE_APPLICATION, 0, CutLength(text, mMaxDebugMessageLength), text);
  return true;
}

// Tests the same debug level as BeginRegion, so pushes and pops stay in balance as long as the
// level does not change between them.
bool BackendGL::EndRegion()
{
  if (Options().debugOutputLevel == 0 || !gl.glPopDebugGroup) return true;
  gl.glPopDebugGroup();
  return true;
}

// A marker is a single message in the debug stream and, unlike a region, needs no closing call.
bool BackendGL::InsertMarker(const char* label)
{
  if (Options().debugOutputLevel == 0 || !gl.glDebugMessageInsert) return true;
  const char* text = label ? label : "";
  gl.glDebugMessageInsert(GL_DEBUG_SOURCE_APPLICATION, GL_DEBUG_TYPE_MARKER, 0, GL_DEBUG_SEVERITY_NOTIFICATION,
                          CutLength(text, mMaxDebugMessageLength), text);
  return true;
}

namespace {
// Thread-local, so switching the checks off affects only the calling thread; others keep them on.
thread_local bool tErrorChecksEnabled = true;
// Stays true once set: turning the checks on again does not clear it, so it tells whether they
// were ever off on this thread.
thread_local bool tErrorChecksSwitchedOff = false;
} // namespace

void BackendGL::SetErrorChecksEnabled(bool enabled)
{
  tErrorChecksEnabled = enabled;
  if (!enabled) tErrorChecksSwitchedOff = true;
}

bool BackendGL::ErrorChecksEnabledOnThisThread() noexcept { return tErrorChecksEnabled; }
bool BackendGL::ErrorChecksSwitchedOffOnThisThread() noexcept { return tErrorChecksSwitchedOff; }

bool BackendGL::QuerySwapChainInfo(SwapChainInfo& out)
{
  out = {};
  if (!QueryLinuxGLSurfaceSize(mContext, out.width, out.height)) {
    KE_LOG_ERROR("Failed to query surface size");
    return false;
  }
  // The window layer asks for an 8-bit RGBA default framebuffer; there is no per-surface
  // format query to make here.
  out.format = PixelFormat::RGBA8888;
  return true;
}


// From another thread the call is sent to the owner, where it enters the direct path. The lambda
// writes to a local variable of the caller, which relies on RunOnOwner not returning before it has
// run.
bool BackendGL::Flush()
{
  if (!IsRenderOwnerThread()) {
    bool result = false;
    return RunOnOwner([&] { result = Flush(); }) && result;
  }
  glFlush();
  return true;
}

// Unlike Flush, which only submits the commands, this blocks the owner until the GPU has completed
// them.
bool BackendGL::Finish()
{
  if (!IsRenderOwnerThread()) {
    bool result = false;
    return RunOnOwner([&] { result = Finish(); }) && result;
  }
  glFinish();
  return true;
}

// ---------------------------------------------------------------------------------------
// Frames

RenderFrameReplayGL& BackendGL::Replay()
{
  // Created on first use, so other methods test mReplay for null before they use it.
  if (!mReplay) mReplay = std::make_unique<RenderFrameReplayGL>(*this);
  return *mReplay;
}

void BackendGL::EnsureFrameReplay()
{
  mFrameReplayRequested = true;
  Replay().EnableSelfCheck();
}

// Without a replay this returns false and leaves the recording with the caller; it does not create
// a replay.
bool BackendGL::PublishSealedFrame(std::unique_ptr<FrameRecording>& recording)
{
  return mReplay && mReplay->PublishSealedFrame(recording);
}

bool BackendGL::ReplayPendingFrame(FrameResult& result, uint64_t beginValueA, uint64_t beginValueB)
{
  // Nothing pending is reported as false, with the result left untouched.
  if (!mReplay || !mReplay->IsFramePending()) return false;
  // Frames that only replay never pass StartFrame or EndFrame: a reloaded set is taken here.
  AdoptPendingShaderSet();
  const bool ok = mReplay->ReplayPendingFrame(result, beginValueA, beginValueB);
  // Tells Present that FinishFrame has already run. It depends on a published frame having been
  // taken up, not on the replay having succeeded.
  if (result.publicationId != 0) mFrameReplayed = true;
  // Runs after a failed replay too, so the frame is closed either way.
  mReplay->FinishFrame();
  return ok;
}

void BackendGL::Poll()
{
  BackendBase::Poll();
  if (mReplay) mReplay->Poll();
}

// Runs at both ends of a frame, because code outside it may have changed GL state without the
// backend knowing.
void BackendGL::ResetFrameState()
{
  // The memo promises that the last draw's bindings are still in place, which cannot be relied on
  // across a frame boundary.
  mDrawMemo.valid = false;
  AdoptPendingShaderSet();
  mFrameReplayed = false;
  // Attribute pointers and enabled arrays live in the bound vertex array, so ours has to be bound
  // again before any draw.
  gl.glBindVertexArray(mGlobalVertexArray);
  EnsureFallbackUniformBuffer(0);
  // With forced refresh the cached state is applied in full, so a change made behind the cache's
  // back lasts no longer than a frame.
  if (mForceStateRefresh) {
    mViewportValid = false;
    mStateCache.ApplyAll();
  }
}

bool BackendGL::StartFrame(double, uint64_t, uint64_t)
{
  // Makes sure the replay exists, as it is used below without a null check.
  Replay();
  ResetFrameState();
  // Once a frame (here, or at Present when no frame was started): with a second sweep at the
  // frame end, a target used every frame would be captured anew each time.
  mReplay->SweepCapturedTargets();
  mFrameStarted = true;
  return true;
}

void BackendGL::EndFrame() { ResetFrameState(); }

// Retires finished work, fences the frame just recorded and then shows it. Off the owner thread it
// refuses, where Flush and Finish forward the call.
bool BackendGL::Present(uint64_t* frameNumber)
{
  if (RefuseOffOwner()) return false;
  ServiceResources();
  ServiceReadbacks();
  // Closes the frame only if nobody else has: ReplayPendingFrame does it itself.
  if (mReplay && !mFrameReplayed && !mFrameStarted) mReplay->FinishFrame();
  // A loop that never starts frames still drops the captured targets it stopped using.
  if (mReplay && !mFrameStarted) mReplay->SweepCapturedTargets();
  for (auto it = mFrameFences.begin(); it != mFrameFences.end();) {
    // A timeout of 0 only asks and does not wait. Fences not yet passed stay in the map for the
    // next Present or for WaitForFrameRenderingIsComplete.
    if (gl.glClientWaitSync(GLsync(it->second), 0, 0) == GL_ALREADY_SIGNALED) {
      gl.glDeleteSync(GLsync(it->second));
      it = mFrameFences.erase(it);
    } else {
      ++it;
    }
  }
  // Falling behind is only reported; Present does not wait for the GPU here.
  if (mFrameFences.size() >= 6) KE_LOG_ERROR("{} unfinished frames, swapchain length {}?", mFrameFences.size(), 6);
  // The fence is stored under the number handed to the caller below, before the counter moves on:
  // frame 12 is found under 12, and the counter is then 13. If GL gives no fence, a later wait
  // takes the frame as complete.
  if (GLsync sync = gl.glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0)) mFrameFences[mPresentedFrames] = sync;
  if (frameNumber) *frameNumber = mPresentedFrames;
  ++mPresentedFrames;
  // Headless, the picture stays in our own framebuffer for reading back; a flush submits it.
  if (!mContext.window) {
    glFlush();
    return true;
  }
  std::string error;
  if (SwapLinuxGL(mContext, &error)) return true;
  KE_LOG_ERROR("SwapBuffers failed: {}", error);
  return false;
}

bool BackendGL::SetSwapInterval(VSyncMode mode) { return SetGLSwapInterval(mContext, mode); }

// Returns false on timeout and on failure, and logs only the failure. The fence stays in the map
// for Present to retire.
bool BackendGL::WaitForFrameRenderingIsComplete(uint64_t frameNumber, uint64_t timeoutNs)
{
  auto it = mFrameFences.find(frameNumber);
  // No entry means that Present has already retired the fence, or that this number never had one;
  // both count as complete.
  if (it == mFrameFences.end()) return true;
  // The flush bit submits the fence along with the wait. Without it the fence might still sit in
  // the command queue and the wait could not end before the timeout.
  const GLenum r = gl.glClientWaitSync(GLsync(it->second), GL_SYNC_FLUSH_COMMANDS_BIT, GLuint64(timeoutNs));
  if (r == GL_ALREADY_SIGNALED || r == GL_CONDITION_SATISFIED) return true;
  if (r != GL_TIMEOUT_EXPIRED) KE_LOG_ERROR("glClientWaitSync failed");
  return false;
}
// ---------------------------------------------------------------------------------------
// Storage

bool BackendGL::RefuseOffOwner() const
{
  // Mind the sense of the result: true means the call is refused. The owner is the thread that
  // constructed the backend.
  if (std::this_thread::get_id() == mOwnerThread) return false;
  KE_LOG_ERROR("RenderResourceOwner: GPU creation requires the render owner");
  return true;
}

// Takes over the GL name: from here on, destroying the object deletes it, unless it is marked as
// adopted.
BufferGL::BufferGL(BackendGL& backend, const BufferDescription& description, const char* name, uint32_t glName,
                   uint32_t bindingKind)
    : BufferBase(backend, description, name), mGL(backend), mGLName(glName), mBindingKind(bindingKind)
{
}
// Deletes through the backend so that the state cache hears of it. This makes a GL call, so it
// needs the context to be current.
BufferGL::~BufferGL()
{
  if (!mAdopted) mGL.ReleaseBufferStorage(*this);
}

TextureGL::TextureGL(BackendGL& backend, const TextureDescription& description, const char* name, uint32_t glName,
                     bool autoMipmaps, bool adopted)
    : TextureBase(backend, description, autoMipmaps, name), mGL(backend), mGLName(glName), mAdopted(adopted ? 1 : 0)
{
}
// An adopted texture belongs to whoever created it, so its name is left alone.
TextureGL::~TextureGL()
{
  if (!mAdopted) mGL.ReleaseTextureStorage(*this);
}

SamplerGL::SamplerGL(BackendGL& backend, const SamplerDescription& description, const char* name, uint32_t glName)
    : SamplerBase(backend, description, name), mGL(backend), mGLName(glName)
{
}
SamplerGL::~SamplerGL()
{
  if (!mAdopted) mGL.ReleaseSamplerStorage(*this);
}

void BackendGL::ReleaseBufferStorage(BufferGL& buffer)
{
  // Taking the name and leaving 0 makes a second release do nothing. The cache forgets the name
  // before GL is free to hand it out again.
  const uint32_t name = std::exchange(buffer.mGLName, 0);
  if (!name) return;
  mStateCache.ForgetBuffer(name);
  gl.glDeleteBuffers(1, &name);
}

void BackendGL::ReleaseTextureStorage(TextureGL& texture)
{
  const uint32_t name = std::exchange(texture.mGLName, 0);
  if (!name) return;
  const int32_t target = TextureTypeIndex(texture);
  // The cache keeps textures by target, so a type with no target index has nothing to forget.
  if (target >= 0) mStateCache.ForgetTexture(uint32_t(target), name);
  glDeleteTextures(1, &name);
}

void BackendGL::ReleaseSamplerStorage(SamplerGL& sampler)
{
  const uint32_t name = std::exchange(sampler.mGLName, 0);
  if (!name) return;
  mStateCache.ForgetSampler(name);
  gl.glDeleteSamplers(1, &name);
}

// Picks one buffer target from the usage flags, creates the name and allocates its storage. The
// contents are undefined if data is null.
std::unique_ptr<BufferBase> BackendGL::CreateBufferStorage(const BufferDescription& description, const void* data,
                                                           const char* name)
{
  if (RefuseOffOwner()) return nullptr;
  // GL takes the size as a signed number, so anything above its maximum would turn negative.
  if (description.size == 0 || description.size > uint64_t(std::numeric_limits<GLsizeiptr>::max())) return nullptr;
  const uint32_t flags = description.usageFlags;
  const bool persistent = (flags & kBufferUsagePersistentlyMapped) != 0;
  // The first matching flag wins, in the order vertex, index, uniform, storage, so a buffer with
  // vertex and index usage gets kind 3. With none of them it stays 3. The kind is the target for
  // creation.
  uint32_t kind = 3;
  if (description.readback) {
    if (persistent) return nullptr;
    kind = 5;
  } else if (flags & uint32_t(GfxIBufferUsage::UsageVertexBufferBIT))
    kind = 3;
  else if (flags & uint32_t(GfxIBufferUsage::UsageIndexBufferBIT))
    kind = 2;
  else if (flags & uint32_t(GfxIBufferUsage::UsageUniformBufferBIT))
    kind = 0;
  else if (flags & uint32_t(GfxIBufferUsage::UsageStorageBufferBIT))
    kind = 1;
  if (kind == 1 && !(HasExtension("GL_ARB_shader_storage_buffer_object") || IsVersionAtLeast(IsDesktopGL(), 4, 3) ||
                     IsVersionAtLeast(IsES(), 3, 1))) {
    KE_LOG_ERROR("BackendGL::CreateBufferStorage: storage buffers need GL 4.3 ({})", name ? name : "");
    return nullptr;
  }
  GLuint glName = 0;
  gl.glGenBuffers(1, &glName);
  if (!glName) return nullptr;
  // The wrapper is made before the storage is allocated, so a failure further down deletes the
  // name through its destructor.
  auto storage = std::make_unique<BufferGL>(*this, description, name, glName, kind);
  mStateCache.BindBuffer(kind, glName);
  SetObjectLabel(GLObjectLabelKind::Buffer, glName, name);
  const GLenum target = GLBufferTarget(kind);
  // A mapping that stays valid while the GPU works needs immutable storage from glBufferStorage.
  // Without that support the buffer gets ordinary storage below.
  if (persistent && mCapabilities.bufferStorage && gl.glBufferStorage) {
    // The dynamic bit also permits updates through glBufferSubData, which immutable storage
    // otherwise refuses. The coherent bit is not set, so mapped writes need an explicit flush or
    // barrier to reach the GPU.
    const GLbitfield storageFlags = description.usage == ResourceUsage::Dynamic
                                        ? GL_DYNAMIC_STORAGE_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_WRITE_BIT
                                        : GL_MAP_PERSISTENT_BIT | GL_MAP_WRITE_BIT;
    gl.glBufferStorage(target, GLsizeiptr(description.size), data, storageFlags);
  } else {
    gl.glBufferData(target, GLsizeiptr(description.size), data,
                    description.readback ? GLenum(GL_STREAM_READ) : GetBufferUsageGL(description.usage));
  }
  if (glGetError() == GL_OUT_OF_MEMORY) {
    KE_LOG_ERROR("BackendGL::CreateBufferStorage: out of memory for {} bytes", description.size);
    return nullptr;
  }
  return storage;
}

// Checks the request against the device first, then creates the name, uploads level by level from
// one tightly packed block and sets default filters. Null data allocates the levels with undefined
// contents. Failures after the name exists clean up through the destructor of the storage object.
std::unique_ptr<TextureBase> BackendGL::CreateTextureStorage(const TextureDescription& description,
                                                             PixelFormat uploadFormat, const void* data,
                                                             bool generateMipmaps, const char* name)
{
  if (RefuseOffOwner()) return nullptr;
  // An upload format of Unknown means the data is already in the texture's own format.
  const PixelFormat upload = uploadFormat == PixelFormat::Unknown ? description.format : uploadFormat;
  if (!IsPixelFormatSupported(description.format) || description.format == PixelFormat::Unknown ||
      !IsPixelFormatSupported(upload)) {
    KE_LOG_ERROR("BackendGL::CreateTextureStorage: format {} (upload {}) is not supported by this device",
                 uint32_t(description.format), uint32_t(upload));
    return nullptr;
  }
  const uint32_t type = uint32_t(description.type);
  if (type < 1 || type > 7) return nullptr;
  const bool compressed = IsCompressed(upload);
  // GL takes compressed data through separate calls that do not convert, so both formats have to
  // be of the same kind.
  if (compressed != IsCompressed(description.format)) {
    KE_LOG_ERROR("BackendGL::CreateTextureStorage: upload format {} does not fit format {}", uint32_t(upload),
                 uint32_t(description.format));
    return nullptr;
  }
  // Mipmaps are generated only if the description asks for no levels of its own; with two or more,
  // the data is expected to hold them.
  const bool autoMips = generateMipmaps && description.levelCount <= 1;

  // Sizes are checked against the device before any GL call.
  const TextureType tt = description.type;
  // A size of 0 counts as 1, so a 2D texture may leave depth and layers at 0.
  const uint64_t w = std::max(description.width, 1u), h = std::max(description.height, 1u),
                 d = std::max(description.depth, 1u), layers = std::max(description.layers, 1u);
  const uint64_t maxSize = tt == TextureType::Texture3D ? uint64_t(mMax3DTextureSize)
                           : (tt == TextureType::TextureCube || tt == TextureType::TextureCubeArray)
                               ? uint64_t(mMaxCubeSize)
                               : uint64_t(mMaxTextureSize);
  const bool arrayed = tt == TextureType::Texture1DArray || tt == TextureType::Texture2DArray ||
                       tt == TextureType::TextureCubeArray;
  if (w > maxSize || h > maxSize || (tt == TextureType::Texture3D && d > maxSize) ||
      (arrayed && layers > uint64_t(mMaxArrayLayers))) {
    KE_LOG_ERROR("BackendGL::CreateTextureStorage: {} x {} x {} with {} layers exceeds the device limits", w, h, d,
                 layers);
    return nullptr;
  }

  // Each cube takes 6 layers: 12 layers make two cubes, while 8 are refused.
  if (tt == TextureType::TextureCubeArray && layers % 6 != 0) {
    KE_LOG_ERROR("BackendGL::CreateTextureStorage: a cube array needs a multiple of 6 layers ({})", layers);
    return nullptr;
  }

  const GLFormatRow& row = GLFormatOf(description.format);
  const GLFormatRow& uploadRow = GLFormatOf(upload);
  // Rows for compressed formats have no sized format, so their internal format is used; plain
  // texels use the sized one to fix the precision.
  const GLenum internalFormat = compressed ? row.internalFormat : row.sizedFormat;
  const auto& pd = pixelformat::GetPixelFormatDescriptor(upload);
  const uint64_t blockW = std::max<uint64_t>(pd.blockWidth, 1), blockH = std::max<uint64_t>(pd.blockHeight, 1);
  // Two sizes of the same block: the first as the caller stores it, the second as GL transfers it.
  // Where they differ the data is converted below.
  const uint64_t dataBlockBytes = pixelformat::GetBytesPerPixelOrBlock(pd);
  const uint64_t blockBytes = GLTransferBlockBytes(upload);
  // Formats without a GL counterpart end here, before a name has been created.
  if (!internalFormat || blockBytes == 0 || dataBlockBytes == 0) return nullptr;

  GLuint glName = 0;
  glGenTextures(1, &glName);
  if (!glName) return nullptr;
  auto storage = std::make_unique<TextureGL>(*this, description, name, glName, autoMips, false);
  const TextureDescription& n = storage->Description();
  const uint32_t targetIndex = type - 1;
  const GLenum target = GLTextureTarget(targetIndex);
  mStateCache.BindTexture(targetIndex, glName);
  SetObjectLabel(GLObjectLabelKind::Texture, glName, name);
  // GL expects a full chain down to 1 x 1 by default and treats a shorter one as incomplete. With
  // 3 levels the last index is 2.
  glTexParameteri(target, GL_TEXTURE_MAX_LEVEL, GLint(n.levelCount) - 1);
  // Rows are packed without padding. GL's default of 4 would expect an RGB row of 5 texels to take
  // 16 bytes, while the data has 15.
  mStateCache.SetUnpackAlignment(1);

  const auto* bytes = static_cast<const uint8_t*>(data);
  // With generated mipmaps the data holds the base level only.
  const uint32_t levels = autoMips ? 1 : n.levelCount;
  const uint64_t kMaxImage = uint64_t(std::numeric_limits<GLsizei>::max());
  // Texels GL takes in another width than the caller's are widened into a copy first.
  std::vector<uint8_t> widened;
  if (bytes && blockBytes != dataBlockBytes) {
    // Counts the texels of all levels and layers, so the whole block is converted in one go and
    // the loop below can walk the copy as it would the original. A 4 x 4 Depth24 image grows from
    // 48 to 64 bytes.
    uint64_t texels = 0;
    for (uint32_t level = 0; level < levels; ++level)
      texels += std::max<uint64_t>(n.width >> level, 1) * std::max<uint64_t>(n.height >> level, 1) *
                std::max<uint64_t>(n.depth >> level, 1) * n.layers;
    if (texels > kMaxImage) return nullptr;
    widened.resize(size_t(texels * blockBytes));
    WidenTexelsForGL(upload, bytes, texels, widened.data());
    bytes = widened.data();
  }
  for (uint32_t level = 0; level < levels; ++level) {
    // Each level halves the size, rounded down but at least 1: a width of 5 gives 5, 2, 1.
    const uint64_t lw = std::max<uint64_t>(n.width >> level, 1), lh = std::max<uint64_t>(n.height >> level, 1),
                   ld = std::max<uint64_t>(n.depth >> level, 1);
    // GL takes the layer count of a 1D array in place of the height, and that of a 2D array or
    // cube array in place of the depth.
    const uint64_t second = tt == TextureType::Texture1DArray ? n.layers : lh;
    const uint64_t third = (tt == TextureType::Texture2DArray || tt == TextureType::TextureCube ||
                            tt == TextureType::TextureCubeArray)
                               ? n.layers
                               : ld;
    // Partial blocks count as whole ones: 5 x 5 texels in 4 x 4 blocks of 8 bytes take 2 * 2 * 8 =
    // 32 bytes.
    const uint64_t slice = ((lw + blockW - 1) / blockW) * ((lh + blockH - 1) / blockH) * blockBytes;
    const uint64_t levelSize = ld * n.layers * slice;
    // GL takes the image size as a signed 32-bit number; the casts below rely on this check.
    if (levelSize > kMaxImage) {
      KE_LOG_ERROR("BackendGL::CreateTextureStorage: level {} holds {} bytes, more than GL takes", level, levelSize);
      return nullptr;
    }
    const GLsizei W = GLsizei(lw), S = GLsizei(second), T = GLsizei(third), Z = GLsizei(levelSize);
    switch (tt) {
      case TextureType::Texture1D:
        if (compressed)
          gl.glCompressedTexImage1D(target, GLint(level), internalFormat, W, 0, Z, bytes);
        else
          glTexImage1D(target, GLint(level), GLint(internalFormat), W, 0, uploadRow.format, uploadRow.type, bytes);
        break;
      case TextureType::Texture1DArray:
      case TextureType::Texture2D:
        if (compressed)
          gl.glCompressedTexImage2D(target, GLint(level), internalFormat, W, S, 0, Z, bytes);
        else
          glTexImage2D(target, GLint(level), GLint(internalFormat), W, S, 0, uploadRow.format, uploadRow.type, bytes);
        break;
      case TextureType::Texture2DArray:
      case TextureType::Texture3D:
      case TextureType::TextureCubeArray:
        if (compressed)
          gl.glCompressedTexImage3D(target, GLint(level), internalFormat, W, S, T, 0, Z, bytes);
        else
          gl.glTexImage3D(target, GLint(level), GLint(internalFormat), W, S, T, 0, uploadRow.format, uploadRow.type,
                          bytes);
        break;
      case TextureType::TextureCube:
        // Each face of a plain cube is a target of its own, in the order +X, -X, +Y, -Y, +Z, -Z,
        // and its data follows that of the face before.
        for (uint32_t face = 0; face < n.layers && face < 6; ++face) {
          const uint8_t* faceData = bytes ? bytes + face * slice : nullptr;
          const GLenum faceTarget = GL_TEXTURE_CUBE_MAP_POSITIVE_X + face;
          if (compressed)
            gl.glCompressedTexImage2D(faceTarget, GLint(level), internalFormat, W, S, 0, GLsizei(slice), faceData);
          else
            glTexImage2D(faceTarget, GLint(level), GLint(internalFormat), W, S, 0, uploadRow.format, uploadRow.type,
                         faceData);
        }
        break;
      default: return nullptr;
    }
    // The data is ordered by level, with all layers or faces of one level together before the next
    // level begins.
    if (bytes) bytes += levelSize;
  }
  // These filters apply only while no sampler object is bound to the unit; a bound sampler
  // overrides them.
  glTexParameteri(target, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(target, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  // Has to follow the upload of level 0, from which the other levels are computed.
  if (autoMips) gl.glGenerateMipmap(target);
  if (glGetError() == GL_OUT_OF_MEMORY) {
    KE_LOG_ERROR("BackendGL::CreateTextureStorage: out of memory ({} x {})", n.width, n.height);
    return nullptr;
  }
  return storage;
}

// Wraps a texture made elsewhere without calling GL, so whether the name exists is not tested. It
// is marked as adopted, so destroying the wrapper leaves the texture alive.
std::unique_ptr<TextureBase> BackendGL::CreateExternalTextureStorage(const TextureDescription& description,
                                                                     uint64_t native, const char* name)
{
  if (RefuseOffOwner()) return nullptr;
  // GL names are 32 bits wide and 0 is no texture of its own, so both cases are refused before the
  // cast.
  if (native == 0 || native > std::numeric_limits<uint32_t>::max()) {
    KE_LOG_ERROR("AdoptExternalTexture: refusing to adopt GL texture name {}", native);
    return nullptr;
  }
  return std::make_unique<TextureGL>(*this, description, name, uint32_t(native), false, true);
}

std::unique_ptr<SamplerBase> BackendGL::CreateSamplerStorage(const SamplerDescription& description, const char* name)
{
  // Works on a copy, so that the sampler object reports the settings really in effect.
  SamplerDescription adjusted = description;
  if (!mCapabilities.clampToBorder) {
    for (TextureWrap* w : {&adjusted.wrapU, &adjusted.wrapV, &adjusted.wrapW})
      if (*w == TextureWrap::ClampToBorder) *w = TextureWrap::ClampToEdge;
  }
  if (RefuseOffOwner()) return nullptr;
  GLuint glName = 0;
  gl.glGenSamplers(1, &glName);
  if (!glName) return nullptr;
  auto wrap = [](TextureWrap w) -> GLint {
    switch (w) {
      case TextureWrap::ClampToBorder: return GL_CLAMP_TO_BORDER;
      case TextureWrap::Repeat: return GL_REPEAT;
      case TextureWrap::MirroredRepeat: return GL_MIRRORED_REPEAT;
      // An unknown wrap mode falls back to clamping at the edge.
      default: return GL_CLAMP_TO_EDGE;
    }
  };
  gl.glSamplerParameteri(glName, GL_TEXTURE_WRAP_S, wrap(adjusted.wrapU));
  gl.glSamplerParameteri(glName, GL_TEXTURE_WRAP_T, wrap(adjusted.wrapV));
  gl.glSamplerParameteri(glName, GL_TEXTURE_WRAP_R, wrap(adjusted.wrapW));
  // Nearest is the result for any filter not listed. Linear ignores mipmaps, bilinear reads the
  // closest level, and trilinear blends two levels.
  GLint minFilter = GL_NEAREST, magFilter = GL_NEAREST;
  switch (adjusted.filter) {
    case TextureFiltering::Linear: minFilter = magFilter = GL_LINEAR; break;
    case TextureFiltering::Bilinear: minFilter = GL_LINEAR_MIPMAP_NEAREST, magFilter = GL_LINEAR; break;
    case TextureFiltering::Trilinear:
    case TextureFiltering::Anisotropic: minFilter = GL_LINEAR_MIPMAP_LINEAR, magFilter = GL_LINEAR; break;
    default: break;
  }
  gl.glSamplerParameteri(glName, GL_TEXTURE_MIN_FILTER, minFilter);
  gl.glSamplerParameteri(glName, GL_TEXTURE_MAG_FILTER, magFilter);
  // Without the extension or GL 4.6 an anisotropic sampler stays trilinear.
  if (adjusted.filter == TextureFiltering::Anisotropic &&
      (HasAnyExtension("GL_EXT_texture_filter_anisotropic", "GL_ARB_texture_filter_anisotropic") ||
       IsVersionAtLeast(IsDesktopGL(), 4, 6)))
    gl.glSamplerParameterf(glName, 0x84FE /* GL_TEXTURE_MAX_ANISOTROPY_EXT */, adjusted.maxAnisotropy);
  // With comparison on, sampling returns the result of the depth test instead of the stored depth.
  // It is off by default, so there is no other branch.
  if (adjusted.compareEnable) {
    gl.glSamplerParameteri(glName, GL_TEXTURE_COMPARE_MODE, GL_COMPARE_REF_TO_TEXTURE);
    gl.glSamplerParameteri(glName, GL_TEXTURE_COMPARE_FUNC, GLint(GLCompareFunc(adjusted.compare)));
  }
  const bool border = adjusted.wrapU == TextureWrap::ClampToBorder || adjusted.wrapV == TextureWrap::ClampToBorder ||
                      adjusted.wrapW == TextureWrap::ClampToBorder;
  // The border color is read only if some axis clamps to the border, so it is left at GL's default
  // otherwise.
  if (border) {
    const GLuint ones = 0xFFFFFFFFu;
    switch (adjusted.borderColor) {
      case SamplerBorderColor::BlackTransparentInt: {
        const GLuint v[4] = {0, 0, 0, 0};
        // Integer textures need the integer call, which stores the values unconverted; the float
        // colors go through the fv call.
        gl.glSamplerParameterIuiv(glName, GL_TEXTURE_BORDER_COLOR, v);
        break;
      }
      case SamplerBorderColor::BlackOpaqueFloat: {
        const GLfloat v[4] = {0, 0, 0, 1};
        gl.glSamplerParameterfv(glName, GL_TEXTURE_BORDER_COLOR, v);
        break;
      }
      case SamplerBorderColor::BlackOpaqueInt: {
        const GLuint v[4] = {0, 0, 0, ones};
        gl.glSamplerParameterIuiv(glName, GL_TEXTURE_BORDER_COLOR, v);
        break;
      }
      case SamplerBorderColor::WhiteOpaqueFloat: {
        const GLfloat v[4] = {1, 1, 1, 1};
        gl.glSamplerParameterfv(glName, GL_TEXTURE_BORDER_COLOR, v);
        break;
      }
      case SamplerBorderColor::WhiteOpaqueInt: {
        const GLuint v[4] = {ones, ones, ones, ones};
        gl.glSamplerParameterIuiv(glName, GL_TEXTURE_BORDER_COLOR, v);
        break;
      }
      // Any other value gives transparent black, which is also GL's default.
      default: {
        const GLfloat v[4] = {0, 0, 0, 0};
        gl.glSamplerParameterfv(glName, GL_TEXTURE_BORDER_COLOR, v);
        break;
      }
    }
  }
  return std::make_unique<SamplerGL>(*this, adjusted, name, glName);
}

// Returns a backend that is ready for use, or null. If Init fails, the partly built backend is
// destroyed on return, context included.
std::unique_ptr<BackendBase> CreateBackendGL(const RenderDeviceSettings& settings)
{
  auto backend = std::make_unique<BackendGL>();
  if (backend->Init(settings)) return backend;
  KE_LOG_ERROR("Failed to initialize OpenGL adapter");
  return nullptr;
}

// Only registers the constructor function; no context is created until it is called.
void InstallBackendGL() noexcept { SetBackendConstructor(BackendType::GL, &CreateBackendGL); }

}  // namespace ke::render
