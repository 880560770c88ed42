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

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace ke::bench {

bool WindowShows(const char* title, int width, int height, const uint8_t rgb[3])
{
  // The window's picture as the X server holds it (a GL front-buffer read gives black
  // under Xvfb): ImageMagick's import of the window xdotool finds by its title.
  const std::string command = std::string("import -window \"$(xdotool search --onlyvisible --name '") + title +
                              "' | head -n 1)\" -depth 8 ppm:- 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return false;
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
  ::pclose(pipe);
  if (bytes.empty()) return false;
  bytes.push_back(0); // sscanf reads a terminated text
  int w = 0, h = 0, maxValue = 0, used = 0;
  if (std::sscanf(reinterpret_cast<const char*>(bytes.data()), "P6 %d %d %d%n", &w, &h, &maxValue, &used) != 3 ||
      w != width || h != height || maxValue != 255)
    return false;
  const size_t start = size_t(used) + 1;
  if (bytes.size() < start + size_t(w) * h * 3) return false;
  for (size_t i = start; i < start + size_t(w) * h * 3; i += 3)
    if (bytes[i] != rgb[0] || bytes[i + 1] != rgb[1] || bytes[i + 2] != rgb[2]) return false;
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
  // Set before the window is made: on X11 the window's visual is chosen then.
  SDL_GL_ResetAttributes();
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, SDL_GL_CONTEXT_FORWARD_COMPATIBLE_FLAG);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
  SDL_Window* window =
    SDL_CreateWindow("plain GL peer", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, kWidth, kHeight,
                     SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN);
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
  if (!ke::bench::WindowShows("plain GL peer", kWidth, kHeight, colour))
    state.SkipWithError("the window does not show the colour");
  state.SetItemsProcessed(state.iterations());
  SDL_GL_MakeCurrent(window, nullptr);
  SDL_GL_DeleteContext(context);
  SDL_DestroyWindow(window);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}
BENCHMARK(BM_PlainGLClearAndSwap)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace
