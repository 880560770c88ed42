/*
 * Uploads compressed blocks as a texture and reads them back as RGBA bytes through a windowless GL
 * context. The context is set up on the first call and shared by later ones; a setup failure is
 * remembered, not retried, and handed to each caller as the reason. MesaDecode makes the context
 * current for the length of one call and then releases it.
 */
#include "MesaDecode.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
// Has to come before the GL headers, since glext.h declares prototypes only when it is set.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <mutex>

namespace ketest {

namespace {

// An empty failure text means that both handles are usable.
struct Context
{
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
  std::string failure;
};

// One context for the process, never terminated: unloading the driver at exit would
// leave its allocations unattributable to the leak checker.
Context& Gl()
{
  static Context c;
  static std::once_flag once;
  std::call_once(once, [] {
    auto getDisplay = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    if (!getDisplay) return void(c.failure = "no eglGetPlatformDisplayEXT");
    c.display = getDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major = 0, minor = 0;
    if (c.display == EGL_NO_DISPLAY || !eglInitialize(c.display, &major, &minor))
      return void(c.failure = "no surfaceless EGL display");
    if (!eglBindAPI(EGL_OPENGL_API)) return void(c.failure = "no desktop GL under EGL");
    // No config is needed because the context is never bound to a surface.
    c.context = eglCreateContext(c.display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, nullptr);
    if (c.context == EGL_NO_CONTEXT) return void(c.failure = "no GL context");
  });
  return c;
}

} // namespace

bool MesaDecode(MesaBlockFormat format, const uint8_t* blocks, int width, int height, std::vector<uint8_t>& rgba,
                std::string& why)
{
  Context& c = Gl();
  if (!c.failure.empty()) return why = c.failure, false;
  if (!eglMakeCurrent(c.display, EGL_NO_SURFACE, EGL_NO_SURFACE, c.context)) return why = "eglMakeCurrent failed", false;
  const GLenum internal = format == MesaBlockFormat::Bc1WithAlpha ? GL_COMPRESSED_RGBA_S3TC_DXT1_EXT
                                                                   : GL_COMPRESSED_RGB8_PUNCHTHROUGH_ALPHA1_ETC2;
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  // Both formats take 8 bytes per 4 x 4 block, so 8 x 8 texels give 2 * 2 * 8 = 32 bytes.
  glCompressedTexImage2D(GL_TEXTURE_2D, 0, internal, width, height, 0, GLsizei(width / 4 * (height / 4) * 8), blocks);
  rgba.assign(size_t(width) * height * 4, 0);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  // Read after the readback, so it covers the upload as well.
  const GLenum error = glGetError();
  glDeleteTextures(1, &texture);
  eglMakeCurrent(c.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  if (error != GL_NO_ERROR) return why = "GL error " + std::to_string(error), false;
  return true;
}

} // namespace ketest
