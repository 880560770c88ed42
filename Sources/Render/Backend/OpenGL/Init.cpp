/*
 * Brings up an OpenGL context either without a surface, through EGL and a framebuffer of its own,
 * or on a platform window, and fills the global entry point table from it. Both ways make the
 * context current first, then fetch glGetStringi, read version and extensions, and resolve the
 * table from those. Afterwards ctx.window tells the two apart: when set, size, swap, interval and
 * shutdown go through the platform layer. A context has to be shut down before its struct is
 * initialized again, since both init functions start by overwriting it.
 */
#include "Render/Backend/OpenGL/Init.h"

#include "Core/Log/Log.h"
#include "Core/UI/GLContext.h"
#include "Core/UI/PlatformEvents.h"
#include "Render/Backend/OpenGL/GLEntryPoints.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <array>
#include <cstring>
#include <string_view>

namespace ke::render {

GLEntryPointTable GLEntryPoints;

// Every mode but Disabled and Adaptive gives 1, Default included; the init functions skip the call
// for Default, which leaves the driver's own interval in place. The -1 syncs to the display but
// lets a late frame swap at once.
int SwapIntervalForVSync(VSyncMode mode)
{
  switch (mode) {
    case VSyncMode::Disabled: return 0;
    case VSyncMode::Adaptive: return -1;
    default: return 1;
  }
}

// Depth alone gets 32 bits; with stencil it drops to 24, so that both pack into 32 bits per pixel.
GLDepthStencilBits DepthStencilBitsFor(bool wantDepth, bool wantStencil)
{
  if (!wantDepth) return {0, wantStencil ? 8 : 0};
  return wantStencil ? GLDepthStencilBits{24, 8} : GLDepthStencilBits{32, 0};
}

int GLContextFlagsFor(bool debug) { return 2 | (debug ? 1 : 0); }

// Needs a current context. A version string of "4.6 (Core Profile)" gives 4 and 6, as parsing
// stops at the space; "OpenGL ES 3.2" sets es and gives 3 and 2. A null string gives 0.0, which
// meets no version requirement.
GLContextFeatures QueryGLContextFeatures()
{
  GLContextFeatures f;
  const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  std::string_view v = version ? version : "";
  constexpr std::string_view esPrefix = "OpenGL ES ";
  if (v.starts_with(esPrefix)) {
    f.es = true;
    v.remove_prefix(esPrefix.size());
  }
  size_t i = 0;
  auto number = [&] {
    int n = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') n = n * 10 + (v[i++] - '0');
    return n;
  };
  f.major = number();
  if (i < v.size()) ++i;
  f.minor = number();
  // Core profiles list extensions only by index, through glGetStringi. Without it the set stays
  // empty and entry points are granted by version alone.
  if (GLEntryPoints.glGetStringi) {
    GLint count = 0;
    glGetIntegerv(GL_NUM_EXTENSIONS, &count);
    for (GLint e = 0; e < count; ++e) {
      const char* name = reinterpret_cast<const char*>(GLEntryPoints.glGetStringi(GL_EXTENSIONS, GLuint(e)));
      if (name) f.extensions.emplace(name);
    }
  }
  return f;
}

namespace {

// Versions are written as major times 10 plus minor, so 43 asks for 4.3, and 0 means no version
// provides the entry point. They are desktop versions: an ES context skips that test and qualifies
// only through the extension.
bool Provides(const GLContextFeatures& f, int version, const char* extension)
{
  if (version > 0 && !f.es && f.AtLeast(version / 10, version % 10)) return true;
  return extension && f.Has(extension);
}

constexpr std::array<std::string_view, 11> kReportedWhenMissing = {
    "glGetTextureSubImage", "glGetCompressedTextureSubImage", "glFramebufferTextureMultiviewOVR",
    "glFramebufferTextureMultisampleMultiviewOVR", "glInvalidateFramebuffer", "glDebugMessageCallback",
    "glDebugMessageInsert", "glDebugMessageControl", "glPushDebugGroup", "glPopDebugGroup", "glObjectLabel"};

template <typename Fn>
void Resolve(Fn& slot, const char* name, bool provided, GLProcLookup lookup)
{
  // Clearing first keeps a pointer from an earlier context from surviving a load that doesn't
  // provide it.
  slot = nullptr;
  // The lookup isn't asked about entry points the context doesn't provide, because
  // eglGetProcAddress may return a non-null address for a function the context lacks.
  if (provided) {
    // The plain name comes first, so a suffixed variant is used only when the lookup has no
    // address for it.
    static constexpr const char* kSuffixes[] = {"", "ARB", "EXT", "AMD", "NV", "IMG"};
    char buffer[96];
    for (const char* suffix : kSuffixes) {
      // Name, suffix and terminator must fit the 96 bytes; a combination that doesn't is passed
      // over, which keeps the copies below in bounds.
      if (std::strlen(name) + std::strlen(suffix) + 1 > sizeof(buffer)) continue;
      std::strcpy(buffer, name);
      std::strcat(buffer, suffix);
      if (void* p = lookup(buffer)) {
        slot = reinterpret_cast<Fn>(p);
        break;
      }
    }
  }
  // This covers entry points that weren't provided as well as failed lookups; only the names
  // listed above are logged, the rest stay null silently.
  if (!slot) {
    for (std::string_view reported : kReportedWhenMissing)
      if (reported == name) KE_LOG_WARN("Failed to load function {}", name);
  }
}

void* EglLookup(const char* name) { return reinterpret_cast<void*>(eglGetProcAddress(name)); }

}  // namespace

void LoadExtsWith(GLProcLookup lookup, const GLContextFeatures& features)
{
#define KE_GL_ENTRY(name, type, version, extension) \
  Resolve(GLEntryPoints.name, #name, Provides(features, version, extension), lookup);
#include "GLEntryPointList.h"
#undef KE_GL_ENTRY
}

void LoadExts()
{
  // The extension list needs glGetStringi, which every 3.0+ context has.
  GLEntryPoints.glGetStringi = reinterpret_cast<PFNGLGETSTRINGIPROC>(EglLookup("glGetStringi"));
  // The features are queried while the argument is evaluated, before LoadExtsWith clears
  // glGetStringi and resolves it again with the rest of the table.
  LoadExtsWith(&EglLookup, QueryGLContextFeatures());
}

namespace {

// A missing extension function, a refused display and a failed initialization all come back as
// EGL_NO_DISPLAY, so the caller has one case to check.
EGLDisplay SurfacelessDisplay()
{
  auto getPlatformDisplay =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  if (!getPlatformDisplay) return EGL_NO_DISPLAY;
  EGLDisplay display = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY) return EGL_NO_DISPLAY;
  EGLint major = 0, minor = 0;
  if (!eglInitialize(display, &major, &minor)) return EGL_NO_DISPLAY;
  return display;
}

// Without a surface, framebuffer 0 has no images, so this one stands in for it. Each name goes
// straight into ctx, which lets ShutdownLinuxGL delete a half-built framebuffer after a failure.
bool BuildDefaultFramebuffer(LinuxGLContext& ctx)
{
  const GLEntryPointTable& gl = GLEntryPoints;
  if (!gl.glGenFramebuffers || !gl.glGenRenderbuffers) return false;
  gl.glGenFramebuffers(1, &ctx.defaultFramebuffer);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, ctx.defaultFramebuffer);
  gl.glGenRenderbuffers(1, &ctx.colorRenderbuffer);
  gl.glBindRenderbuffer(GL_RENDERBUFFER, ctx.colorRenderbuffer);
  gl.glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, GLsizei(ctx.width), GLsizei(ctx.height));
  gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, ctx.colorRenderbuffer);
  if (ctx.depth) {
    gl.glGenRenderbuffers(1, &ctx.depthRenderbuffer);
    gl.glBindRenderbuffer(GL_RENDERBUFFER, ctx.depthRenderbuffer);
    // Format and attachment point both follow ctx.stencil and must change together: a packed
    // format for depth with stencil, a float format for depth alone.
    const GLenum format = ctx.stencil ? GL_DEPTH24_STENCIL8 : GL_DEPTH_COMPONENT32F;
    gl.glRenderbufferStorage(GL_RENDERBUFFER, format, GLsizei(ctx.width), GLsizei(ctx.height));
    gl.glFramebufferRenderbuffer(GL_FRAMEBUFFER, ctx.stencil ? GL_DEPTH_STENCIL_ATTACHMENT : GL_DEPTH_ATTACHMENT,
                                 GL_RENDERBUFFER, ctx.depthRenderbuffer);
  }
  gl.glBindRenderbuffer(GL_RENDERBUFFER, 0);
  // The check applies to the bound framebuffer, so it has to come before the unbind. Framebuffer 0
  // is left bound, and drawing needs ctx.defaultFramebuffer bound again.
  const bool complete = gl.glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  return complete;
}

// The context must still be current. Zeroing the names makes a second call harmless.
void DeleteDefaultFramebuffer(LinuxGLContext& ctx)
{
  const GLEntryPointTable& gl = GLEntryPoints;
  if (ctx.defaultFramebuffer && gl.glDeleteFramebuffers) gl.glDeleteFramebuffers(1, &ctx.defaultFramebuffer);
  if (gl.glDeleteRenderbuffers) {
    if (ctx.colorRenderbuffer) gl.glDeleteRenderbuffers(1, &ctx.colorRenderbuffer);
    if (ctx.depthRenderbuffer) gl.glDeleteRenderbuffers(1, &ctx.depthRenderbuffer);
  }
  ctx.defaultFramebuffer = ctx.colorRenderbuffer = ctx.depthRenderbuffer = 0;
}

}  // namespace

bool InitLinuxGL(LinuxGLContext& ctx, uint32_t width, uint32_t height, bool wantDepth, bool wantStencil,
                 bool debugContext, VSyncMode vsync)
{
  ctx = LinuxGLContext{};
  if (width == 0 || height == 0) return false;
  EGLDisplay display = SurfacelessDisplay();
  if (display == EGL_NO_DISPLAY) return false;
  // EGL's default API is OpenGL ES; without this call eglCreateContext would not create a desktop
  // GL context.
  if (!eglBindAPI(EGL_OPENGL_API)) return false;

  const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION, 3,
                               EGL_CONTEXT_MINOR_VERSION, 3,
                               EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                               EGL_CONTEXT_OPENGL_FORWARD_COMPATIBLE, EGL_TRUE,
                               EGL_CONTEXT_OPENGL_DEBUG, debugContext ? EGL_TRUE : EGL_FALSE,
                               EGL_NONE};
  // Surfaceless needs no config: EGL_KHR_no_config_context.
  EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
  if (context == EGL_NO_CONTEXT) return false;
  if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
    eglDestroyContext(display, context);
    return false;
  }
  // ctx is filled only once the context is current, so the failures above have at most the bare
  // context to destroy.
  ctx.display = display;
  ctx.context = context;
  ctx.width = width, ctx.height = height;
  // Stencil is recorded only along with depth, since BuildDefaultFramebuffer has no stencil-only
  // attachment.
  ctx.depth = wantDepth, ctx.stencil = wantDepth && wantStencil, ctx.debug = debugContext;

  // The framebuffer is built through the table, so the entry points must be loaded first.
  LoadExts();
  if (!BuildDefaultFramebuffer(ctx)) {
    ShutdownLinuxGL(ctx);
    return false;
  }
  // Headless there is no surface to pace; a refused interval is logged, not failed.
  if (vsync != VSyncMode::Default && ctx.surface) SetGLSwapInterval(ctx, vsync);
  return true;
}

bool InitLinuxGLWindow(LinuxGLContext& ctx, void* nativeWindow, bool wantDepth, bool wantStencil, bool debugContext,
                       VSyncMode vsync)
{
  ctx = LinuxGLContext{};
  void* window = platform::FindGLWindow(nativeWindow);
  if (!window) {
    KE_LOG_ERROR("No open window matches the native window {}", nativeWindow);
    return false;
  }
  const GLDepthStencilBits bits = DepthStencilBitsFor(wantDepth, wantStencil);
  platform::GLContextRequest request;
  request.debug = debugContext;
  request.depthBits = bits.depth;
  request.stencilBits = bits.stencil;
  void* context = platform::CreateGLContext(window, request);
  if (!context) return false;
  if (!platform::MakeGLContextCurrent(window, context)) {
    platform::DestroyGLContext(context);
    return false;
  }
  ctx.window = window;
  ctx.context = context;
  ctx.depth = wantDepth, ctx.stencil = wantDepth && wantStencil, ctx.debug = debugContext;
  int w = 0, h = 0;
  platform::GetGLDrawableSize(window, w, h);
  ctx.width = uint32_t(w), ctx.height = uint32_t(h);

  // Having no captures, the lambda converts to the plain function pointer LoadExtsWith takes.
  auto lookup = [](const char* name) { return platform::GetGLProcAddress(name); };
  GLEntryPoints.glGetStringi = reinterpret_cast<PFNGLGETSTRINGIPROC>(lookup("glGetStringi"));
  LoadExtsWith(lookup, QueryGLContextFeatures());
  if (vsync != VSyncMode::Default) SetGLSwapInterval(ctx, vsync);
  return true;
}

// A window is asked each time, so a resize shows up here, and a failed query zeroes both sizes.
// Without a window the sizes given at init are returned, and the result is false once the context
// is gone.
bool QueryLinuxGLSurfaceSize(const LinuxGLContext& ctx, uint32_t& width, uint32_t& height)
{
  if (!ctx.window) {
    width = ctx.width, height = ctx.height;
    return ctx.context != nullptr;
  }
  int w = 0, h = 0;
  const bool ok = platform::GetGLDrawableSize(ctx.window, w, h);
  width = ok ? uint32_t(w) : 0, height = ok ? uint32_t(h) : 0;
  return ok;
}

// Without a window this fails with "no window". The error string is optional and is written only
// on failure.
bool SwapLinuxGL(const LinuxGLContext& ctx, std::string* error)
{
  if (ctx.window && ctx.context && platform::SwapGLWindow(ctx.window)) return true;
  if (error) *error = ctx.window && ctx.context ? platform::GetError() : std::string("no window");
  return false;
}

bool SetGLSwapInterval(const LinuxGLContext& ctx, VSyncMode vsync)
{
  const int interval = SwapIntervalForVSync(vsync);
  if (ctx.window && ctx.context) {
    if (platform::SetGLSwapInterval(interval)) return true;
    KE_LOG_WARN("Swap interval {} refused by the driver", interval);
    return false;
  }
  // A missing display or surface returns false without a log line; only an interval the driver
  // refuses is logged.
  if (!ctx.display || !ctx.surface) return false;
  if (eglSwapInterval(ctx.display, interval)) return true;
  KE_LOG_WARN("eglSwapInterval({}) failed with error {}", interval, uint32_t(eglGetError()));
  return false;
}

void ShutdownLinuxGL(LinuxGLContext& ctx)
{
  if (ctx.window && ctx.context) {
    platform::DestroyGLContext(ctx.context);
  } else if (ctx.context) {
    // The order matters: GL objects can be deleted only while their context is current, and the
    // context is released from the thread before it is destroyed.
    DeleteDefaultFramebuffer(ctx);
    eglMakeCurrent(ctx.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(ctx.display, ctx.context);
  }
  // The reset makes a repeated shutdown do nothing, as both branches test ctx.context.
  ctx = LinuxGLContext{};
}

}  // namespace ke::render
