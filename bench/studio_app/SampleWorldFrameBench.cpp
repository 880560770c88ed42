// The sample world's frame as the studio draws it on the GL device (a 640x360 window on
// the display the process was started with; Xvfb and llvmpipe here), against plain GL
// drawing as many draws of as many triangles into a window of the same size. The studio
// hosts both sides on the shipped sample plexa and runs unpaced in its default worker
// mode; its run starts once the world has drawn the same number of draws for a while.
// The peer is a plain SDL window with a GL 3.3 core context, one program and one vertex
// array a draw, drawing the sample frame's 43 draws of 2,150 triangles as horizontal bands
// that cover the window once (a colour pass without overdraw), cleared and swapped each
// frame; its picture must show the bands' colour everywhere. Both sides count the
// process's CPU time (llvmpipe's threads too) per frame; the run's end prints the medians
// of each side and their ratio.
//
// BM_SampleWorldFrameGL/finish:1 waits for each pass's GPU work before the next one, so the
// per-pass counters ("pass ms: ...", replay time per frame) name the passes llvmpipe
// spends its time in; finish:0 is the frame as it runs, its counters the replay thread's
// own time. Run with interleaved repetitions, e.g.
//   xvfb-run -a bench_studio_app --benchmark_filter=SampleWorld --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true
#include "BenchStudio.h"
#include "Studio.h"

#include "Render/Backend/Common/ReplayStatistics.h"
#include "Render/PreRender/RenderStats.h"
#include "Studio/Client/Client.h"
#include "Studio/Client/ClientStatsLua.h"
#include "Studio/Server/Server.h"

#include <SDL.h>

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace ke::bench {

namespace {

struct SampleFrameFigures {
  std::vector<double> studioCpuMs, peerCpuMs;
};

SampleFrameFigures& Figures()
{
  static SampleFrameFigures figures;
  return figures;
}

double ProcessCpuMs()
{
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double Median(std::vector<double> v)
{
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

// The window's pixels (rows of RGB, top row first) as the X server holds them; empty when
// no visible window has that title or the read fails.
std::vector<uint8_t> GrabWindow(const char* title, int width, int height)
{
  std::string id;
  const std::string search = std::string("xdotool search --onlyvisible --name '") + title + "' 2>/dev/null";
  if (FILE* pipe = ::popen(search.c_str(), "r")) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, pipe)) id = line;
    ::pclose(pipe);
  }
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  if (id.empty()) return {};
  FILE* pipe = ::popen(("import -window " + id + " -depth 8 ppm:- 2>/dev/null").c_str(), "r");
  if (!pipe) return {};
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
  ::pclose(pipe);
  bytes.push_back(0);
  int w = 0, h = 0, maxValue = 0, used = 0;
  if (std::sscanf(reinterpret_cast<const char*>(bytes.data()), "P6 %d %d %d%n", &w, &h, &maxValue, &used) != 3 ||
      w != width || h != height || maxValue != 255 || bytes.size() < size_t(used) + 1 + size_t(w) * h * 3)
    return {};
  return std::vector<uint8_t>(bytes.begin() + used + 1, bytes.begin() + used + 1 + size_t(w) * h * 3);
}

} // namespace

void PrintSampleFrameRatio()
{
  const SampleFrameFigures& f = Figures();
  if (f.studioCpuMs.empty() || f.peerCpuMs.empty()) return;
  const double ours = Median(f.studioCpuMs), peer = Median(f.peerCpuMs);
  std::printf("Sample world frame on GL, CPU per frame (medians of %zu and %zu runs): studio %.2f ms, "
              "plain GL %.2f ms, ratio %.2f\n",
              f.studioCpuMs.size(), f.peerCpuMs.size(), ours, peer, peer > 0.0 ? ours / peer : 0.0);
}

} // namespace ke::bench

namespace {

using namespace ke;

constexpr int kWidth = 640, kHeight = 360;
// The sample world's frame as the front end counts it: 43 draws of 2,150 triangles.
constexpr uint64_t kPeerDraws = 43, kPeerTriangles = 2150;

void BM_SampleWorldFrameGL(benchmark::State& state)
{
  if (!bench::HasDisplay()) {
    state.SkipWithError("no display: run under Xvfb (xvfb-run -a)");
    return;
  }
  const bool finishEachPass = state.range(0) != 0;
  // The build's own client and server, on the shipped sample plexa of the app folder's copy.
  studio::InstallClientMaker();
  studio::InstallServerMaker();
  studio::Studio& studio = bench::StudioFor(
      "-window-size 640x360 -render-device GL -render-device-vsyncmode Disabled -client-vram-mb 256 "
      "-server-port 47310",
      nullptr, true);
  auto finish = [] {
    studio::ProcessRenderStats().SetGpuFinishTiming(false);
    studio::SetClientMaker(nullptr);
    studio::SetServerMaker(nullptr);
    bench::ReleaseStudio();
  };
  const render::BackendFrameStats* stats =
      studio.GetBackend() ? studio.GetBackend()->CountedFrameStats() : nullptr;
  if (studio.GetBackendType() != render::BackendType::GL || !studio.IsRecordingBackend() || !stats) {
    state.SkipWithError("the GL device did not start");
    finish();
    return;
  }
  // The world is in once the start-up is over (its shaders built, the fountain's sparks
  // landed: 20 s) and the frame's draw count has held for 100 frames since.
  uint64_t lastDraws = 0, held = 0;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(180);
  while (held < 100 && std::chrono::steady_clock::now() < deadline) {
    const uint64_t before = stats->drawCalls;
    studio.StepFrame();
    const uint64_t draws = stats->drawCalls - before;
    held = draws == lastDraws && draws > 0 && std::chrono::steady_clock::now() > start + std::chrono::seconds(20)
               ? held + 1
               : 0;
    lastDraws = draws;
  }
  if (held < 100) {
    state.SkipWithError("the sample world did not settle within 180 s");
    finish();
    return;
  }
  studio::ProcessRenderStats().SetGpuFinishTiming(finishEachPass);
  for (int i = 0; i < 3; ++i) studio.StepFrame(); // the setting reaches the replay
  const render::BackendFrameStats passesBefore = *stats;
  const uint64_t presentedBefore = studio.GetPresentedFrames();
  const double cpuBefore = bench::ProcessCpuMs();
  for (auto _ : state) benchmark::DoNotOptimize(studio.StepFrame());
  const double cpuMs = bench::ProcessCpuMs() - cpuBefore;
  const uint64_t presented = studio.GetPresentedFrames() - presentedBefore;
  const double frames = double(state.iterations());
  const uint64_t draws = stats->drawCalls - passesBefore.drawCalls;
  const uint64_t vertices = stats->verticesSubmitted - passesBefore.verticesSubmitted;
  if (presented + 1 < uint64_t(state.iterations())) state.SkipWithError("not every frame was presented");
  state.counters["fps"] = benchmark::Counter(double(presented), benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_frame"] = cpuMs / frames;
  // The backend's own draw calls and vertices (instanced voxel and particle draws count once).
  state.counters["gl_draws"] = double(draws) / frames;
  state.counters["gl_triangles"] = double(vertices) / 3.0 / frames;
  // Each pass's replay time per frame (the ones of a few microseconds left out).
  for (const render::PassTimeRecord& r : stats->passTimes) {
    double before = 0.0;
    for (const render::PassTimeRecord& b : passesBefore.passTimes)
      if (b.key == r.key) before = b.milliseconds;
    const double ms = (r.milliseconds - before) / frames;
    if (ms >= 0.005) state.counters["pass ms: " + r.name] = ms;
  }
  if (!finishEachPass && presented + 1 >= uint64_t(state.iterations()))
    bench::Figures().studioCpuMs.push_back(cpuMs / frames);
  finish();
}
BENCHMARK(BM_SampleWorldFrameGL)
    ->ArgName("finish")
    ->DenseRange(0, 1)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(150)
    ->Unit(benchmark::kMillisecond);

// One draw's vertices: a band of the window from y0 to y1 as `triangles` triangles of a
// strip between its lower and upper edge, both running from the left edge to the right.
void AddBand(std::vector<float>& out, float y0, float y1, uint64_t triangles)
{
  const uint64_t lower = (triangles + 3) / 2, upper = (triangles + 2) / 2;
  auto at = [&](uint64_t v) {
    const bool up = v % 2 == 1;
    const uint64_t k = v / 2, n = up ? upper : lower;
    out.insert(out.end(), {-1.0f + 2.0f * float(k) / float(n - 1), up ? y1 : y0, 0.0f});
  };
  for (uint64_t t = 0; t < triangles; ++t)
    for (uint64_t v = t; v < t + 3; ++v) at(v);
}

void BM_SampleWorldPlainGL(benchmark::State& state)
{
  if (!bench::HasDisplay()) {
    state.SkipWithError("no display: run under Xvfb (xvfb-run -a)");
    return;
  }
  ::setenv("DISPLAY", bench::StartDisplay().c_str(), 1);
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
    state.SkipWithError("SDL video did not start");
    return;
  }
  SDL_GL_ResetAttributes();
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, SDL_GL_CONTEXT_FORWARD_COMPATIBLE_FLAG);
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
  SDL_Window* window = SDL_CreateWindow("plain GL sample peer", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                        kWidth, kHeight, SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN);
  SDL_GLContext context = window ? SDL_GL_CreateContext(window) : nullptr;
  auto close = [&] {
    if (context) {
      SDL_GL_MakeCurrent(window, nullptr);
      SDL_GL_DeleteContext(context);
    }
    if (window) SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  };
  if (!context) {
    state.SkipWithError("no GL context for the peer's window");
    close();
    return;
  }
  SDL_GL_SetSwapInterval(0);
  const uint64_t draws = kPeerDraws, triangles = kPeerTriangles;
  const char* vertexText = "#version 330 core\nin vec3 v_position0;\n"
                           "void main() { gl_Position = vec4(v_position0, 1.0); }\n";
  const char* fragmentText = "#version 330 core\nuniform vec4 u_colour;\nout vec4 outColor;\n"
                             "void main() { outColor = u_colour; }\n";
  auto compile = [](GLenum stage, const char* text) {
    const GLuint shader = glCreateShader(stage);
    glShaderSource(shader, 1, &text, nullptr);
    glCompileShader(shader);
    return shader;
  };
  const GLuint program = glCreateProgram();
  const GLuint vs = compile(GL_VERTEX_SHADER, vertexText), fs = compile(GL_FRAGMENT_SHADER, fragmentText);
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  glBindAttribLocation(program, 0, "v_position0");
  glLinkProgram(program);
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint linked = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  std::vector<GLuint> arrays(draws), buffers(draws);
  std::vector<GLsizei> counts(draws);
  uint64_t drawnTriangles = 0;
  glGenVertexArrays(GLsizei(draws), arrays.data());
  glGenBuffers(GLsizei(draws), buffers.data());
  for (uint64_t d = 0; d < draws; ++d) {
    // The triangles spread over the draws as evenly as whole numbers allow (two at least).
    const uint64_t mine = std::max<uint64_t>(2, triangles / draws + (d < triangles % draws ? 1 : 0));
    std::vector<float> vertices;
    AddBand(vertices, -1.0f + 2.0f * float(d) / float(draws), -1.0f + 2.0f * float(d + 1) / float(draws), mine);
    counts[d] = GLsizei(vertices.size() / 3);
    drawnTriangles += mine;
    glBindVertexArray(arrays[d]);
    glBindBuffer(GL_ARRAY_BUFFER, buffers[d]);
    glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(vertices.size() * sizeof(float)), vertices.data(), GL_STATIC_DRAW);
    glEnableVertexAttribArray(0);
    glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 12, nullptr);
  }
  glBindVertexArray(0);
  const uint8_t* colour = bench::BenchBackground();
  glUseProgram(program);
  glUniform4f(glGetUniformLocation(program, "u_colour"), colour[0] / 255.0f, colour[1] / 255.0f, colour[2] / 255.0f,
              1.0f);
  glViewport(0, 0, kWidth, kHeight);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  if (!linked || glGetError() != GL_NO_ERROR) {
    state.SkipWithError("the peer's program or meshes could not be made");
    close();
    return;
  }
  auto frame = [&] {
    glClear(GL_COLOR_BUFFER_BIT);
    for (uint64_t d = 0; d < draws; ++d) {
      glBindVertexArray(arrays[d]);
      glDrawArrays(GL_TRIANGLES, 0, counts[d]);
    }
    SDL_GL_SwapWindow(window);
  };
  const double cpuBefore = bench::ProcessCpuMs();
  for (auto _ : state) frame();
  const double cpuMs = bench::ProcessCpuMs() - cpuBefore;
  glFinish();
  const std::vector<uint8_t> picture = bench::GrabWindow("plain GL sample peer", kWidth, kHeight);
  size_t off = picture.empty() ? 1 : 0;
  for (size_t i = 0; i + 2 < picture.size(); i += 3)
    off += picture[i] != colour[0] || picture[i + 1] != colour[1] || picture[i + 2] != colour[2];
  if (off != 0) state.SkipWithError("the peer's window is not covered by its draws");
  else bench::Figures().peerCpuMs.push_back(cpuMs / double(state.iterations()));
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_frame"] = cpuMs / double(state.iterations());
  state.counters["draws"] = double(draws);
  state.counters["triangles"] = double(drawnTriangles);
  glBindVertexArray(0);
  glDeleteVertexArrays(GLsizei(draws), arrays.data());
  glDeleteBuffers(GLsizei(draws), buffers.data());
  glDeleteProgram(program);
  close();
}
BENCHMARK(BM_SampleWorldPlainGL)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(600)
    ->Unit(benchmark::kMillisecond);

} // namespace

