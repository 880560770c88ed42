#pragma once
// The GL context of the backend on Linux. A headless context comes from EGL surfaceless,
// where a framebuffer object of our own stands in for the window's default framebuffer;
// a window's context comes from the window layer (Core/UI/GLContext.h), which owns SDL2.
// EGL types stay out of this header; the record holds them as opaque pointers.
#include "Render/Backend/Common/BackendEnums.h"

#include <cstdint>
#include <string>

namespace ke::render {

// Swap interval for a mode: Disabled 0, Adaptive -1, every other value 1.
int SwapIntervalForVSync(VSyncMode mode);

struct LinuxGLContext
{
  void* window = nullptr;       // the window layer's window the context renders to; null when headless
  void* display = nullptr;      // EGLDisplay; null for a window's context
  void* context = nullptr;      // EGLContext, or the window layer's context
  void* surface = nullptr;      // EGLSurface; null when headless
  uint32_t defaultFramebuffer = 0;  // our framebuffer when headless, else 0
  uint32_t colorRenderbuffer = 0;
  uint32_t depthRenderbuffer = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool depth = false;
  bool stencil = false;
  bool debug = false;
};

// Depth and stencil bits asked for: 24/8 with stencil, 32/0 depth only, 0/0 without depth.
struct GLDepthStencilBits { int depth; int stencil; };
GLDepthStencilBits DepthStencilBitsFor(bool wantDepth, bool wantStencil);

// Context flags asked for: forward-compatible, plus debug when asked.
int GLContextFlagsFor(bool debug);

// Creates a 3.3 core, forward-compatible context without a display, makes it current on the
// calling thread, builds the default framebuffer of width x height and loads the entry
// points. False (record left empty, nothing held) when no context can be had.
bool InitLinuxGL(LinuxGLContext& ctx, uint32_t width, uint32_t height, bool wantDepth, bool wantStencil,
                 bool debugContext, VSyncMode vsync);

// Creates a 3.3 core, forward-compatible context (debug when asked) for the window whose
// native handle is `nativeWindow`, with the depth and stencil sizes of DepthStencilBitsFor,
// makes it current and loads the entry points; the size is the window's drawable size.
// False (logged, record left empty) when no such OpenGL window is open or the driver refuses.
bool InitLinuxGLWindow(LinuxGLContext& ctx, void* nativeWindow, bool wantDepth, bool wantStencil, bool debugContext,
                       VSyncMode vsync);

// The surface's size now: a window's drawable (it follows resizes), else the headless
// framebuffer's; false when a window reports no size.
bool QueryLinuxGLSurfaceSize(const LinuxGLContext& ctx, uint32_t& width, uint32_t& height);
// Shows the window's back buffer; false, with the window library's reason in `error` when
// given, when the swap fails or there is no window.
bool SwapLinuxGL(const LinuxGLContext& ctx, std::string* error = nullptr);

// Applies the mode's interval to the current context's surface. False when there is no
// surface to pace (headless) or the driver refused it.
bool SetGLSwapInterval(const LinuxGLContext& ctx, VSyncMode vsync);

// Deletes the default framebuffer, releases the context from the thread and destroys it.
// The EGL display stays initialised: the driver keeps it for the process.
void ShutdownLinuxGL(LinuxGLContext& ctx);

}  // namespace ke::render
