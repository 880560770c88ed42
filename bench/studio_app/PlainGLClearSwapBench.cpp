// The peer of the empty studio frame on the GL device: a plain SDL window of the same size
// with a GL context of the same kind (3.3 core, double-buffered, no depth buffer), and a
// loop that clears it to the background colour and swaps, unpaced. Its picture is checked
// the same way as the studio's.
#include "BenchStudio.h"

#include <SDL.h>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace ke::bench {

bool FrontBufferIs(int width, int height, const uint8_t rgb[3])
{
  GLint readFramebuffer = 0, readBuffer = 0, packAlignment = 0;
  glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &readFramebuffer);
  glGetIntegerv(GL_READ_BUFFER, &readBuffer);
  glGetIntegerv(GL_PACK_ALIGNMENT, &packAlignment);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, 0);
  glReadBuffer(GL_FRONT);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  std::vector<uint8_t> pixels(size_t(width) * height * 4);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  const bool ok = glGetError() == GL_NO_ERROR;
  glPixelStorei(GL_PACK_ALIGNMENT, packAlignment);
  glReadBuffer(GLenum(readBuffer));
  glBindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(readFramebuffer));
  if (!ok) return false;
  for (size_t i = 0; i < pixels.size(); i += 4)
    if (pixels[i] != rgb[0] || pixels[i + 1] != rgb[1] || pixels[i + 2] != rgb[2]) return false;
  return true;
}

} // namespace ke::bench

namespace {

void BM_PlainGLClearAndSwap(benchmark::State& state)
{
  if (!ke::bench::HasDisplay()) {
    state.SkipWithError("no display: run under Xvfb (xvfb-run -a)");
    return;
  }
  ::setenv("DISPLAY", ke::bench::StartDisplay().c_str(), 1);
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    state.SkipWithError("SDL video did not start");
    return;
  }
  constexpr int kWidth = 640, kHeight = 360;
  SDL_Window* window =
    SDL_CreateWindow("plain GL peer", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, kWidth, kHeight,
                     SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN);
  SDL_GL_ResetAttributes();
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, SDL_GL_CONTEXT_FORWARD_COMPATIBLE_FLAG);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
  SDL_GLContext context = window ? SDL_GL_CreateContext(window) : nullptr;
  if (!context) {
    state.SkipWithError("no GL context for the peer's window");
    if (window) SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    return;
  }
  SDL_GL_SetSwapInterval(0); // unpaced like the studio's run (a refusal changes nothing here)
  const uint8_t* colour = ke::bench::BenchBackground();
  glViewport(0, 0, kWidth, kHeight);
  glClearColor(colour[0] / 255.0f, colour[1] / 255.0f, colour[2] / 255.0f, colour[3] / 255.0f);
  for (auto _ : state) {
    glClear(GL_COLOR_BUFFER_BIT);
    SDL_GL_SwapWindow(window);
  }
  glFinish();
  if (!ke::bench::FrontBufferIs(kWidth, kHeight, colour)) state.SkipWithError("the window does not show the colour");
  state.SetItemsProcessed(state.iterations());
  SDL_GL_MakeCurrent(window, nullptr);
  SDL_GL_DeleteContext(context);
  SDL_DestroyWindow(window);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}
BENCHMARK(BM_PlainGLClearAndSwap)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
