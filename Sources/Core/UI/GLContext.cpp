#include "Core/UI/GLContext.h"

#include "Core/Log/Log.h"
#include "Core/UI/DisplayErrors.h"

#include <SDL.h>
#include <SDL_syswm.h>

#include <cstdint>

namespace ke::platform {

namespace {

void* NativeHandleOf(SDL_Window* window)
{
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (SDL_GetWindowWMInfo(window, &info) != SDL_TRUE) return nullptr;
  switch (info.subsystem) {
#if defined(SDL_VIDEO_DRIVER_X11)
  case SDL_SYSWM_X11: return reinterpret_cast<void*>(static_cast<uintptr_t>(info.info.x11.window));
#endif
#if defined(SDL_VIDEO_DRIVER_WAYLAND)
  case SDL_SYSWM_WAYLAND: return info.info.wl.surface;
#endif
  default: return nullptr;
  }
}

} // namespace

void* FindGLWindow(void* nativeWindow)
{
  if (!nativeWindow || SDL_WasInit(SDL_INIT_VIDEO) == 0) return nullptr;
  // SDL2 has no window list; its ids count up from 1 and a process holds a handful.
  for (Uint32 id = 1; id <= 1024; ++id) {
    SDL_Window* window = SDL_GetWindowFromID(id);
    if (!window) continue;
    if (window == nativeWindow || NativeHandleOf(window) == nativeWindow) return window;
  }
  return nullptr;
}

void* CreateGLContext(void* window, const GLContextRequest& request)
{
  auto* w = static_cast<SDL_Window*>(window);
  if (!w) return nullptr;
  // The driver makes the context over the display's connection and goes on into null
  // replies on a dead one: a start-up that lost it ends here, and no other caller tries.
  EndStartUpIfDisplayLost();
  if (IsDisplayLost()) return nullptr;
  if ((SDL_GetWindowFlags(w) & SDL_WINDOW_OPENGL) == 0) {
    KE_LOG_ERROR("CreateGLContext: the window was not created for OpenGL");
    return nullptr;
  }
  SDL_GL_ResetAttributes();
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, request.major);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, request.minor);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK,
                      request.core ? SDL_GL_CONTEXT_PROFILE_CORE : SDL_GL_CONTEXT_PROFILE_COMPATIBILITY);
  int flags = 0;
  if (request.forwardCompatible) flags |= SDL_GL_CONTEXT_FORWARD_COMPATIBLE_FLAG;
  if (request.debug) flags |= SDL_GL_CONTEXT_DEBUG_FLAG;
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, flags);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, request.depthBits);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, request.stencilBits);
  SDL_GLContext context = SDL_GL_CreateContext(w);
  if (!context) {
    KE_LOG_ERROR("SDL_GL_CreateContext failed: {}", SDL_GetError());
    return nullptr;
  }
  return context;
}

bool MakeGLContextCurrent(void* window, void* context)
{
  if (IsDisplayLost()) return false;
  if (SDL_GL_MakeCurrent(static_cast<SDL_Window*>(window), static_cast<SDL_GLContext>(context)) == 0) return true;
  KE_LOG_ERROR("SDL_GL_MakeCurrent failed: {}", SDL_GetError());
  return false;
}

bool SwapGLWindow(void* window)
{
  if (!window || !ProbeDisplay()) return false;
  // This library's swap returns nothing; its failures set the thread's error text.
  SDL_ClearError();
  SDL_GL_SwapWindow(static_cast<SDL_Window*>(window));
  const char* error = SDL_GetError();
  return !error || !*error;
}

bool SetGLSwapInterval(int interval) { return SDL_GL_SetSwapInterval(interval) == 0; }

bool GetGLDrawableSize(void* window, int& width, int& height)
{
  width = height = 0;
  if (!window) return false;
  SDL_GL_GetDrawableSize(static_cast<SDL_Window*>(window), &width, &height);
  return width > 0 && height > 0;
}

void* GetGLProcAddress(const char* name) { return name ? SDL_GL_GetProcAddress(name) : nullptr; }

void DestroyGLContext(void* context)
{
  // Releasing the context talks to the display: on a lost one it is left.
  if (!context || IsDisplayLost()) return;
  if (SDL_GL_GetCurrentContext() == context) SDL_GL_MakeCurrent(SDL_GL_GetCurrentWindow(), nullptr);
  SDL_GL_DeleteContext(static_cast<SDL_GLContext>(context));
}

} // namespace ke::platform
