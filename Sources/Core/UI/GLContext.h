// The GL context services of the window library, for a renderer that must not include it:
// a context for a window made with the OpenGL flag, current-making, swapping, the swap
// interval, the drawable size and the entry-point lookup. Handles are opaque pointers
// (the library's window and context).
#pragma once

namespace ke::platform {

struct GLContextRequest
{
  int major = 3;
  int minor = 3;
  bool core = true;
  bool forwardCompatible = true;
  bool debug = false;
  int depthBits = 24;
  int stencilBits = 8;
};

// The library window whose native handle (as SystemWindow::GetNativeWindowParams gives
// it) is `nativeWindow`, or whose library handle it is (drivers without native handles).
// Null when no open window matches.
void* FindGLWindow(void* nativeWindow);
// A context for the window, current on the calling thread. Null (logged) when the window
// was not made for OpenGL or the driver refuses the request.
void* CreateGLContext(void* window, const GLContextRequest& request);
bool MakeGLContextCurrent(void* window, void* context);
// Shows the back buffer; false when the library reports a failure (GetError says why).
bool SwapGLWindow(void* window);
// The interval for the current context; false when the driver refuses it.
bool SetGLSwapInterval(int interval);
bool GetGLDrawableSize(void* window, int& width, int& height);
void* GetGLProcAddress(const char* name);
// Releases the context from the thread when current, then destroys it.
void DestroyGLContext(void* context);

} // namespace ke::platform
