// The UI viewer beside the atlas tool: opens a window with a GL context, draws UI through
// the UI renderer (the window path, as the client draws its windows) and writes the last
// presented picture as a PNG.
//   UiPreview <png> [--atlas <folder>] [--data <folder>] [--frames <n>]
//             [--script <file.lua> [--assets <folder>] [--seconds <s>] [--ready <file>]
//              [--size <w>x<h>]]
// Without a script it draws one panel with a line of text in each UI font. With one it runs
// the UI manager: the script makes windows through the `UI` table, real window events reach
// the manager, and the viewer runs for the frames or seconds given (a test drives it with
// real pointer and key events meanwhile). `--assets` adds a folder of assets (window
// definitions, textures; a script finds one with PreviewAsset(name)), `--ready` names a file written once the first frame is shown; a global
// OnPreviewShown the script defines runs once the first frame is shown, a global
// OnPreviewEnd after the last frame. A window script (one that returns its table and shows
// no window) is opened as the client opens it: in the windows its metadata defines, else in
// a window of its own. Without `--size` a script's picture is at least 720 x 220 and grows
// to hold the windows it shows (up to 1920 x 1080).
// The atlas folder defaults to the build's generated one, the data folder (shaders, UI
// materials and the scripts' ScriptSys/errorHandler.lua, read only) to the source tree's.
#define GL_GLEXT_PROTOTYPES 1

#include "Core/Asset/AssetServices.h"
#include "Core/AssetImage/AssetImage.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Core/Image/Image.h"
#include "Core/Image/ImageScript.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/Log/Logger.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/UI/InputEnumRegistration.h"
#include "Core/UI/PlatformEvents.h"
#include "Core/UI/SystemWindow.h"
#include "Core/XFile.h"
#include "PUI/Atlas.h"
#include "PUI/Tools/GlyphAtlasBuilder.h"
#include "PUI/UIMeshObject.h"
#include "PUI/UIRenderer.h"
#include "PUI/UIText.h"
#include "PUI/UITextLayout.h"
#include "PUI/Manager/UI.h"
#include "PUI/Window/DrawList.h"
#include "PUI/Widget/UITypes.h"
#include "Core/Asset/Asset.h"
#include "Core/AssetLink.h"
#include "Core/Script/AnyVar.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaMath.h"
#include "Core/Script/LuaState.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/UI/Input.h"
#include "Render/Backend/Common/FrameBuilder.h"
#include "Render/Backend/OpenGL/BackendGL.h"
#include "Render/Backend/OpenGL/GLEntryPoints.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/RenderFrameInput.h"
#include "Render/PreRender/RenderTypeRegistration.h"
#include "Render/PreRender/Resources/ResourceTypeRegistration.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Render/PreRender/Resources/Textures/TextureTypeRegistration.h"
#include "Render/PreRender/Scene/BuiltinShaderSources.h"
#include "Render/PreRender/Scene/Effect.h"
#include "Render/PreRender/Scene/ShaderFileLoader.h"

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <lua.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ke;
using namespace ke::ui;

int kWidth = 720;
int kHeight = 220;
// The largest picture a script's windows size without --size: a common display.
constexpr int kAutoWidth = 1920;
constexpr int kAutoHeight = 1080;

struct Fonts
{
  Atlas atlas;
  std::shared_ptr<render::Texture> texture;
  std::unique_ptr<UIFont> regular, bold, game;
};
Fonts* gFonts = nullptr;

bool LoadAtlas(const std::string& folder, Fonts& fonts)
{
  XFile file;
  if (!file.LoadFromFile(folder + "/" + atlasgen::kAtlasFile)) {
    std::fprintf(stderr, "UiPreview: cannot read %s/%s\n", folder.c_str(), atlasgen::kAtlasFile);
    return false;
  }
  try {
    fonts.atlas.Load(file);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "UiPreview: the atlas record is unreadable: %s\n", e.what());
    return false;
  }
  int w = 0, h = 0, channels = 0;
  // The file keeps its rows upside down (as images load): read, they are the atlas's top first.
  stbi_set_flip_vertically_on_load_thread(1);
  stbi_uc* pixels = stbi_load((folder + "/" + atlasgen::kImageFile).c_str(), &w, &h, &channels, 4);
  stbi_set_flip_vertically_on_load_thread(0);
  if (!pixels) {
    std::fprintf(stderr, "UiPreview: cannot read %s/%s\n", folder.c_str(), atlasgen::kImageFile);
    return false;
  }
  Image image(Vec2ui(uint32_t(w), uint32_t(h)), pixels, uint32_t(w) * uint32_t(h) * 4, PixelFormat::RGBA8888);
  stbi_image_free(pixels);
  render::SamplerParams linear;
  linear.filtering = render::TextureFiltering::Linear;
  fonts.texture = std::make_shared<render::Texture>("ui atlas", linear, uint32_t(render::ResourceUsage::Static),
                                                    std::move(image), true, false);
  for (const auto& g : fonts.atlas.glyphs) g->texture = fonts.texture;
  fonts.regular = std::make_unique<UIFont>(0, atlasgen::kPixelsPerEm, "Inter", L"");
  fonts.bold = std::make_unique<UIFont>(1, atlasgen::kPixelsPerEm, "InterB", L"");
  fonts.game = std::make_unique<UIFont>(0, atlasgen::kPixelsPerEm, "Game", L"");
  for (UIFont* f : {fonts.regular.get(), fonts.bold.get(), fonts.game.get()}) f->SetGlyphsFromAtlas(fonts.atlas);
  return fonts.atlas.FindGlyph("solid") != nullptr;
}

// The window's arrays as a draw list keeps them.
struct WindowMesh
{
  std::vector<Vec2f> positions, texCoords;
  std::vector<uint32_t> colors;
  std::array<std::vector<uint32_t>, UIMeshSource::kOptionalStreams> optional;
  std::vector<uint32_t> indices;
  UIMesh mesh;

  // The first new vertex; the optional streams caught up with the vertices before it.
  uint32_t Base()
  {
    const uint32_t base = uint32_t(positions.size());
    for (auto& s : optional) s.resize(base, 0);
    return base;
  }
  void AddPanel(const Rectf& r, uint32_t color, const UIGlyph& solid)
  {
    const uint32_t base = Base();
    const Rectf& uv = solid.innerTexCoords;
    const Vec2f p[4] = {{r.p1.x, r.p1.y}, {r.p1.x, r.p2.y}, {r.p2.x, r.p2.y}, {r.p2.x, r.p1.y}};
    const Vec2f t[4] = {{uv.p1.x, uv.p1.y}, {uv.p1.x, uv.p2.y}, {uv.p2.x, uv.p2.y}, {uv.p2.x, uv.p1.y}};
    for (int i = 0; i < 4; ++i) {
      positions.push_back(p[i]);
      texCoords.push_back(t[i]);
      colors.push_back(color);
    }
    for (uint32_t i : {0u, 1u, 2u, 2u, 3u, 0u}) indices.push_back(base + i);
    mesh.AddDraw(solid.texture, uint32_t(indices.size() - 6), 6, 0, 0);
  }
  void AddText(const GlyphMesh& text, Vec2f at)
  {
    const uint32_t base = Base();
    for (size_t v = 0; v < text.positions.size(); ++v) {
      positions.push_back({text.positions[v].x + at.x, text.positions[v].y + at.y});
      texCoords.push_back(text.uvs[v]);
      const Colori& c = text.colors[v];
      colors.push_back(uint32_t(c.r) | uint32_t(c.g) << 8 | uint32_t(c.b) << 16 | uint32_t(c.a) << 24);
      for (size_t k = 0; k < GlyphMesh::kParamStreams; ++k)
        optional[k].push_back(v < text.params[k].size() ? text.params[k][v] : 0);
    }
    const uint32_t first = uint32_t(indices.size());
    for (uint32_t i : text.indices) indices.push_back(base + i);
    std::shared_ptr<render::Texture> texture;
    for (const GlyphMesh::Command& c : text.commands) {
      if (c.kind == 1) texture = c.texture;
      else mesh.AddDraw(texture, first + c.first, c.count, 1, 0);
    }
  }
  UIMeshSource Source()
  {
    for (auto& s : optional) s.resize(positions.size(), 0);
    UIMeshSource s;
    s.positions = positions;
    s.texCoords = texCoords;
    s.colors = colors;
    for (size_t i = 0; i < optional.size(); ++i) s.optional[i] = optional[i];
    s.indices = indices;
    s.versions = {1, 1, 1, 1};
    s.mesh = &mesh;
    return s;
  }
};

struct Options
{
  std::string png;
  std::string atlas = KE_UI_ATLAS_DIR;
  std::string data = std::string(KE_SOURCE_ROOT) + "/Data";
  int frames = 30;
  std::string script, assets, ready;
  double seconds = 0.0;
  bool sized = false; // --size given
};

bool ParseOptions(int argc, char** argv, Options& o)
{
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--atlas" && hasValue) o.atlas = argv[++i];
    else if (a == "--data" && hasValue) o.data = argv[++i];
    else if (a == "--frames" && hasValue) o.frames = std::atoi(argv[++i]);
    else if (a == "--script" && hasValue) o.script = argv[++i];
    else if (a == "--assets" && hasValue) o.assets = argv[++i];
    else if (a == "--ready" && hasValue) o.ready = argv[++i];
    else if (a == "--seconds" && hasValue) o.seconds = std::atof(argv[++i]);
    else if (a == "--size" && hasValue) {
      if (std::sscanf(argv[++i], "%dx%d", &kWidth, &kHeight) != 2 || kWidth < 64 || kHeight < 64 || kWidth > 4096 ||
          kHeight > 4096)
        return false;
      o.sized = true;
    }
    else if (!a.empty() && a[0] != '-' && o.png.empty()) o.png = a;
    else return false;
  }
  const bool scriptOnly = o.script.empty() && (!o.assets.empty() || !o.ready.empty() || o.seconds != 0.0);
  return !o.png.empty() && o.frames >= 1 && o.frames <= 100000 && !scriptOnly && o.seconds >= 0.0 && o.seconds <= 600.0;
}

// One window's frames on the GL backend: each frame clears, lets the caller draw with the
// UI's pixel view, replays and presents; the last frame's back buffer can be read back.
struct Presenter
{
  render::BackendGL* gl = nullptr;
  render::PreRender* pre = nullptr;
  uint64_t frame = 0;
  std::vector<uint8_t> pixels;

  bool Admit()
  {
    render::FrameRecorder& recorder = pre->GetRecorder();
    return recorder.AdmitFrame(gl->GetFrameAdmission(), frame, 1, 1) && recorder.BeginFrame(frame, 1, 1);
  }

  bool Frame(const std::function<void()>& draw, bool readBack)
  {
    TMatrix4<float> ortho;
    ortho.row[0] = {2.0f / float(kWidth), 0, 0, 0};
    ortho.row[1] = {0, -2.0f / float(kHeight), 0, 0};
    ortho.row[3] = {-1, 1, 0, 1};
    pre->SetViewport({0, 0, kWidth, kHeight});
    pre->SetRenderTarget(nullptr);
    const render::ClearValue clear[] = {render::MakeColorClearValue(0.08f, 0.09f, 0.11f, 1.0f)};
    pre->ClearTarget(nullptr, uint64_t(render::RTAttachmentFlags::Color0), clear);
    pre->viewStack.back().assign(1, studio::ViewRecord{});
    pre->viewStack.back()[0].viewProjPersp = ortho;
    pre->viewStack.back()[0].viewportWidth = kWidth;
    pre->viewStack.back()[0].viewportHeight = kHeight;
    pre->currentView = 0;
    draw();
    render::FrameRecorder& recorder = pre->GetRecorder();
    bool ok = recorder.PublishFrame(*gl) && render::FrameBuilder::Apply(recorder, gl->GetFrameResultSource(), 1, 1);
    if (ok && readBack) {
      // The back buffer, just before it is presented: a window's front buffer reads back
      // black on some servers.
      pixels.assign(size_t(kWidth) * size_t(kHeight) * 4, 0);
      gl->Finish();
      gl->StateCache().BindFramebuffer(render::kGLReadFramebufferMask, gl->DefaultFramebuffer());
      if (gl->DefaultFramebuffer() == 0) glReadBuffer(GL_BACK);
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    }
    uint64_t presented = 0;
    ok = ok && gl->Present(&presented) && gl->WaitForFrameRenderingIsComplete(presented, 1000000000ull);
    ++frame;
    return ok && Admit();
  }

  // The read-back picture as a PNG, rows from the top, opaque.
  bool WritePng(const std::string& path) const
  {
    const size_t stride = size_t(kWidth) * 4;
    std::vector<uint8_t> rows(pixels.size());
    for (int r = 0; r < kHeight; ++r)
      std::memcpy(&rows[size_t(r) * stride], &pixels[size_t(kHeight - 1 - r) * stride], stride);
    for (size_t i = 3; i < rows.size(); i += 4) rows[i] = 255;
    return stbi_write_png(path.c_str(), kWidth, kHeight, 4, rows.data(), int(stride)) != 0;
  }
};

// The loaded fonts and atlas, as the manager would give them to the text layout.
struct FontsTextHost : UITextLayoutHost
{
  const UIFont* GetFont(UITextFontKind kind) const override
  {
    return kind == UITextFontKind::Bold ? gFonts->bold.get()
           : kind == UITextFontKind::Game ? gFonts->game.get()
                                          : gFonts->regular.get();
  }
  const UIGlyph* FindGlyph(const std::string& n) const override { return gFonts->atlas.FindGlyph(n); }
};

// The panel of text in the three UI fonts.
int DrawFontPanel(const Options& options, Presenter& presenter)
{
  Fonts fonts;
  if (!LoadAtlas(options.atlas, fonts)) return 1;
  UIRenderer renderer;
  gFonts = &fonts;
  InstallTextLayout();
  FontsTextHost textHost;
  InstallUITextLayoutHost(&textHost);

  WindowMesh mesh;
  const UIGlyph& solid = *fonts.atlas.FindGlyph("solid");
  mesh.AddPanel(Rectf{12, 12, float(kWidth) - 12.0f, float(kHeight) - 12.0f}, 0xFF3A2E26u, solid);
  mesh.AddPanel(Rectf{12, 12, float(kWidth) - 12.0f, 16}, 0xFFD08A3Cu, solid);
  alignas(16) unsigned char frameStorage[64] = {};
  struct Line
  {
    const char* text;
    bool bold;
    const char* font;
  };
  const Line lines[] = {{"Inter: The quick brown fox jumps over 0123456789", false, ""},
                        {"InterB: Pack my box with five dozen jugs!", true, ""},
                        {"Game: LEVEL 7 - Score 004250", false, "game"}};
  std::vector<std::unique_ptr<UIText>> texts;
  float y = 52.0f;
  for (const Line& l : lines) {
    auto t = std::make_unique<UIText>(reinterpret_cast<UIFrame*>(frameStorage));
    t->text = l.text;
    t->pxSize = 28.0f;
    t->bold = l.bold;
    t->fontName = l.font;
    t->color = Colori(240, 240, 235, 255);
    t->CompileText();
    mesh.AddText(t->GetCompiled(), {32.0f, y});
    y += 58.0f;
    texts.push_back(std::move(t));
  }
  UIMeshObject* object = AddUiRenderObject(std::make_unique<UIMeshObject>());
  object->Update(mesh.Source());
  renderer.meshObjects = {object};

  bool ok = true;
  uint32_t windowSubmissions = 0;
  for (int f = 0; f < options.frames && ok; ++f) {
    platform::PumpEvents();
    ok = presenter.Frame(
      [&] {
        renderer.Render();
        windowSubmissions = object->windowSubmissions;
      },
      f + 1 == options.frames);
  }
  int result = 1;
  if (!ok) std::fprintf(stderr, "UiPreview: a frame did not replay\n");
  else if (!presenter.WritePng(options.png)) std::fprintf(stderr, "UiPreview: cannot write %s\n", options.png.c_str());
  else {
    std::printf("UiPreview: %dx%d, %u window submission(s), written to %s\n", kWidth, kHeight, windowSubmissions,
                options.png.c_str());
    result = 0;
  }
  renderer.meshObjects.clear();
  ReleaseUiRenderObjects();
  RemoveUITextLayoutHost(&textHost);
  gFonts = nullptr;
  return result;
}

// Runs the script's global function `name` when it has one; false when it raised (the error
// is printed).
bool CallHook(lua_State* L, const char* name)
{
  if (lua_getglobal(L, name) != LUA_TFUNCTION) {
    lua_pop(L, 1);
    return true;
  }
  if (lua_pcall(L, 0, 0, 0) == LUA_OK) return true;
  std::fprintf(stderr, "UiPreview: %s failed: %s\n", name, lua_tostring(L, -1) ? lua_tostring(L, -1) : "?");
  lua_pop(L, 1);
  return false;
}

// Whether a window other than the manager's own overlays is open.
bool AnyWindowShown(ui::UI& manager)
{
  for (const std::shared_ptr<Window>& w : manager.WindowList().mWindows)
    if (w && w->IsVisible() && w->mName.rfind("__", 0) != 0) return true;
  return false;
}

// The right and bottom edge, in pixels, of the windows shown (the manager's overlays aside).
Vec2f WindowsExtent(ui::UI& manager)
{
  Vec2f extent{0.0f, 0.0f};
  for (const std::shared_ptr<Window>& w : manager.WindowList().mWindows)
    if (w && w->IsVisible() && w->mName.rfind("__", 0) != 0) {
      extent.x = std::max(extent.x, w->mFrame.rect[2]);
      extent.y = std::max(extent.y, w->mFrame.rect[3]);
    }
  return extent;
}

// Gives the viewer's window (and so the picture) the size w x h; false when the window
// does not take it.
bool ResizePicture(SystemWindow& window, int w, int h)
{
  if (!window.SetWindowSize(w, h)) return false;
  int gotW = 0, gotH = 0;
  for (int i = 0; i < 200; ++i) {
    platform::PumpEvents();
    window.GetWindowSize(gotW, gotH);
    if (gotW == w && gotH == h) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (gotW != w || gotH != h) {
    std::fprintf(stderr, "UiPreview: the window did not take the size %dx%d (it is %dx%d)\n", w, h, gotW, gotH);
    return false;
  }
  kWidth = w;
  kHeight = h;
  return true;
}

// Opens the windows of the window script at `path`: the ones its metadata defines, or else
// one window running it. The LuaFile asset comes from the sources already open, or from the
// script's own folder, read and left as it is (no sidecar written). The opened windows'
// names, quoted; empty with the reason in `why` when there is none.
std::string OpenWindowScript(ui::UI& manager, const std::string& path, std::string& why)
{
  std::error_code ec;
  const std::filesystem::path script = std::filesystem::weakly_canonical(path, ec);
  const auto find = [&]() -> std::shared_ptr<Asset> {
    for (const std::shared_ptr<Asset>& a : Assets::Get().GetAssetsOfType(KETYPE_LuaFile)) {
      std::error_code e;
      if (a && std::filesystem::weakly_canonical(a->mFilePath, e) == script && !e) return a;
    }
    return nullptr;
  };
  std::shared_ptr<Asset> asset = find();
  if (!asset) {
    const std::string folder = script.parent_path().string() + "/";
    if (Assets::Get().FindSourceByRoot(folder) == nullptr &&
        Assets::Get().AddSource(folder, "Preview Script", false, false, false, true) == nullptr) {
      why = "and its folder " + folder + " cannot be opened as assets";
      return {};
    }
    asset = find();
  }
  if (!asset) {
    why = "and it is no LuaFile asset of its folder";
    return {};
  }
  manager.RefreshLuaWindowDefinitions(true);
  std::string names;
  const auto opened = [&](Window* w) {
    manager.OpenWindow(w, true, true);
    names += (names.empty() ? "'" : ", '") + w->mName + "'";
  };
  // A copy that keeps the id of a file the sources already hold (an edited copy of a
  // plexa's script with its sidecar) would open that other file's windows: the windows
  // the definitions made run whatever the id finds first. The file given is drawn.
  const AssetPtr owner = Assets::Get().FindAssetById(asset->mId);
  const bool shadowed = owner && owner != asset;
  if (shadowed)
    std::printf("UiPreview: %s shares its id with %s: showing the file given\n", script.string().c_str(),
                owner->mFilePath.c_str());
  for (const std::string& name : asset->mSidecar.mWindows) {
    Window* w = manager.FindWindowByName(name);
    if (!w || w->luaFile.mId != asset->mId) continue;
    if (shadowed) {
      manager.HideWindow(w);
      w = manager.CreateWindowFromLuaFile(asset);
      if (!w) continue;
      w->mName = name;
    }
    opened(w);
  }
  if (names.empty()) {
    if (Window* w = manager.CreateWindowFromLuaFile(asset)) {
      w->mName = script.stem().string();
      opened(w);
    }
  }
  if (names.empty()) why = "and no window could be made for it";
  return names;
}

bool RunHere(void*, void (*invoke)(void*), void* callable)
{
  invoke(callable);
  return true;
}

// The UI manager driven by a script: its windows drawn each frame, the window's events
// given to it as the client gives them.
int RunScript(const Options& options, SystemWindow& window, Presenter& presenter)
{
  // The atlas the manager binds by id comes from the generated data folder.
  const std::string buildData = FilePath(options.atlas).GetParent().ToString();
  if (Assets::Get().AddSource(buildData + "/", "Build Data", false, false, false, true) == nullptr) {
    std::fprintf(stderr, "UiPreview: cannot open the generated data folder %s\n", buildData.c_str());
    return 1;
  }
  if (!options.assets.empty() &&
      Assets::Get().AddSource(FilePath(options.assets).ToString() + "/", "Preview Assets", false, false, false,
                              true) == nullptr) {
    std::fprintf(stderr, "UiPreview: cannot open the asset folder %s\n", options.assets.c_str());
    return 1;
  }
  const FilePath scriptDir = FilePath(std::filesystem::absolute(options.script).parent_path().string());
  // Window scripts of asset windows run through the safe call of the system scripts'
  // errorHandler.lua: a data folder that has them gives them to the state.
  const std::filesystem::path systemDir = std::filesystem::path(options.data) / "ScriptSys";
  const bool withSystem = std::filesystem::exists(systemDir / "errorHandler.lua");
  LuaState lua(false, nullptr);
  if (!lua.OpenLua(scriptDir, withSystem ? FilePath(systemDir.string()) : scriptDir)) {
    std::fprintf(stderr, "UiPreview: the Lua state could not be opened\n");
    return 1;
  }
  if (!withSystem)
    std::printf("UiPreview: no %s/errorHandler.lua: window scripts will not run\n", systemDir.string().c_str());
  else if (!lua.InitLua())
    std::fprintf(stderr, "UiPreview: the error handler of %s did not load\n", systemDir.string().c_str());
  SetMainThreadRunner({nullptr, &RunHere});
  int result = 1;
  {
    ui::UI manager(&lua);
    lua_State* L = lua.GetL();
    LuaDocClass::LuaDocBegin();
    LuaReg_Vec2(L);
    LuaReg_Vec3(L);
    LuaReg_Vec4(L);
    LuaReg_Color(L);
    LuaReg_Rect(L);
    LuaReg_Range(L);
    LuaReg_Interp(L);
    Asset::LuaReg(L);
    AssetLink::LuaReg(L);
    ui::UI::LuaReg(L, true);
    LuaDocClass::LuaDocEnd();
    lb::Push(L, std::shared_ptr<ui::UI>(std::shared_ptr<ui::UI>(), &manager));
    lua_setglobal(L, "UI");
    // PreviewAsset(name): an asset of the sources by name (a texture for a Panel, say), or nil.
    lua_pushcfunction(L, [](lua_State* S) -> int {
      const char* name = luaL_checkstring(S, 1);
      for (const std::shared_ptr<Asset>& a : Assets::Get().GetAllAssets())
        if (a && a->mName == name) {
          lb::Push(S, a);
          return 1;
        }
      lua_pushnil(S);
      return 1;
    });
    lua_setglobal(L, "PreviewAsset");
    ui::Config* scriptConfig = &ui::UIThemeValues::ScriptConfig().GetConfig();
    lb::Push(L, std::shared_ptr<ui::Config>(std::shared_ptr<ui::Config>(), scriptConfig));
    lua_setglobal(L, "Cfg");
    manager.Init(std::filesystem::temp_directory_path().wstring());
    Vec2f size{float(kWidth), float(kHeight)};
    manager.mScreenSize = size;
    Input::Get().SetWindowSize(kWidth, kHeight);
    UIRenderer renderer;
    bool ok = true;
    {
      // The preview's own script is run as given, not through the script asset roots.
      std::ifstream in(options.script, std::ios::binary);
      const std::string code((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::string chunk = "@" + options.script;
      if (!in.is_open() && code.empty()) {
        std::fprintf(stderr, "UiPreview: cannot read the script %s\n", options.script.c_str());
        ok = false;
      } else if (luaL_loadbuffer(L, code.data(), code.size(), chunk.c_str()) != LUA_OK ||
                 lua_pcall(L, 0, 1, 0) != LUA_OK) {
        std::fprintf(stderr, "UiPreview: the script failed: %s\n", lua_tostring(L, -1) ? lua_tostring(L, -1) : "?");
        lua_pop(L, 1);
        ok = false;
      } else {
        // A window script returns its table and waits for a window to open it: run alone it
        // shows nothing (the windows its definitions made stay hidden), so the viewer opens
        // it as the client would.
        const bool windowScript = lua_istable(L, -1);
        lua_pop(L, 1);
        if (windowScript && !AnyWindowShown(manager)) {
          std::string why;
          const std::string names = OpenWindowScript(manager, options.script, why);
          if (names.empty()) {
            std::fprintf(stderr, "UiPreview: %s returned a table and made no window: it is a window script, %s\n",
                         options.script.c_str(), why.c_str());
            ok = false;
          } else {
            std::printf("UiPreview: %s is a window script: shown in %s\n", options.script.c_str(), names.c_str());
          }
        }
      }
    }
    std::fflush(stdout);
    // Seconds count from the first shown frame, so a slow start leaves a test its time.
    auto start = std::chrono::steady_clock::now();
    bool readyWritten = options.ready.empty();
    for (int f = 0; ok; ++f) {
      const double elapsed =
        f == 0 ? 0.0 : std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const bool last = options.seconds > 0.0 ? elapsed >= options.seconds : f + 1 >= options.frames;
      Input& input = Input::Get();
      input.BeginFrame();
      input.RewindEvents();
      platform::PumpEvents();
      PlatformEvent pe;
      for (platform::PollResult r; (r = platform::PollEvent(pe)) != platform::PollResult::None;) {
        if (r != platform::PollResult::Event) continue;
        const Event e = pe.Pointed();
        if (e.type == ev::kQuit) ok = false;
        window.HandleEvent(e);
        input.HandleEvent(e);
        // Reading the event moves the UI's held buttons and keys, which widgets ask about
        // (a scrub stops at once when its button reads as up).
        while (input.NextEvent()) {
        }
        input.TrackUIKey(e);
        // As the client routes input: the UI holds the capture while it takes pointer events,
        // so a press it began ends there.
        const bool taken = manager.Update(e);
        const bool key = e.type == ev::kKeyDown || e.type == ev::kKeyUp || e.type == ev::kTextInput;
        if (!key && manager.InputFocus().mInputCaptured != taken) manager.InputFocus().SetInputCaptured(taken);
      }
      // Without a given size the picture grows to hold the windows: the first layout is
      // made on a display-sized screen, so that no window is cut to the default picture.
      if (f == 0 && !options.sized) {
        const Vec2f largest{float(kAutoWidth), float(kAutoHeight)};
        manager.mScreenSize = largest;
        manager.LateUpdate(largest);
        const Vec2f fit = WindowsExtent(manager);
        const int w = std::clamp(int(std::ceil(fit.x)) + 8, kWidth, kAutoWidth);
        const int h = std::clamp(int(std::ceil(fit.y)) + 8, kHeight, kAutoHeight);
        if ((w != kWidth || h != kHeight) && ResizePicture(window, w, h)) {
          size = Vec2f(float(kWidth), float(kHeight));
          Input::Get().SetWindowSize(kWidth, kHeight);
        }
        manager.mScreenSize = size;
      }
      manager.LateUpdate(size);
      std::vector<DrawList*> lists;
      for (const ui::UI::RenderWindowEntry& entry : manager.CollectRenderWindows())
        if (entry.window && entry.window->drawList) lists.push_back(entry.window->drawList.get());
      renderer.PrepareMeshes(lists);
      if (!presenter.Frame([&] { renderer.Render(); }, last)) {
        std::fprintf(stderr, "UiPreview: a frame did not replay\n");
        ok = false;
        break;
      }
      std::fflush(stdout);
      if (f == 0) {
        start = std::chrono::steady_clock::now();
        // A script's OnPreviewShown runs once the first frame is shown (laid out and drawn).
        CallHook(L, "OnPreviewShown");
        std::fflush(stdout);
      }
      if (!readyWritten) {
        std::ofstream(options.ready) << "ready\n";
        readyWritten = true;
      }
      if (last) break;
    }
    // A script's OnPreviewEnd runs after the last frame: it reports what was laid out.
    if (ok && !CallHook(L, "OnPreviewEnd")) ok = false;
    std::fflush(stdout);
    if (ok) {
      if (!presenter.WritePng(options.png)) {
        std::fprintf(stderr, "UiPreview: cannot write %s\n", options.png.c_str());
      } else {
        std::printf("UiPreview: %dx%d, %zu window(s), written to %s\n", kWidth, kHeight, manager.WindowList().mWindows.size(),
                    options.png.c_str());
        result = 0;
      }
    }
    for (Widget* w : Widget::GetLiveWidgets()) w->ReleaseLuaRefs();
    renderer.meshObjects.clear();
    manager.Reset();
    ReleaseUiRenderObjects();
    lua_settop(L, 0);
    lua_pushnil(L);
    lua_setglobal(L, "UI");
  }
  lua.CloseLua();
  SetMainThreadRunner({});
  return result;
}

int Run(const Options& options, SystemWindow& window)
{
  void* native = nullptr;
  void* display = nullptr;
  if (!window.GetNativeWindowParams(native, display)) native = window.mWindow;
  render::RenderDeviceSettings settings;
  settings.deviceKind = render::BackendType::GL;
  settings.nativeWindow = native;
  settings.stateCache = 1;
  std::unique_ptr<render::BackendBase> backend = render::CreateBackendGL(settings);
  if (!backend) {
    std::fprintf(stderr, "UiPreview: no GL context on the window\n");
    return 1;
  }
  Presenter presenter;
  presenter.gl = static_cast<render::BackendGL*>(backend.get());
  render::PreRender& pre = render::PreRender::Get();
  presenter.pre = &pre;
  pre.ConnectBackend(*presenter.gl);
  int result = 1;
  if (!presenter.Admit()) {
    std::fprintf(stderr, "UiPreview: the first frame was not admitted\n");
  } else if (Assets::Get().AddSource(options.data + "/", "App Data", false, false, true, true) == nullptr) {
    std::fprintf(stderr, "UiPreview: cannot open the data folder %s\n", options.data.c_str());
  } else {
    render::ShaderFileLoader::Get().SetIncludeDirectories({FilePath(options.data + "/Shaders")});
    pre.InitDrawState();
    pre.SetBuiltinShaderSources(render::LoadBuiltinShaderSources(render::ShaderFileLoader::Get()));
    result = options.script.empty() ? DrawFontPanel(options, presenter) : RunScript(options, window, presenter);
  }
  pre.SetBuiltinShaderSources(nullptr);
  pre.GetRecorder().Reset();
  pre.Disconnect();
  Assets::Get().RemoveAllSources();
  backend.reset();
  return result;
}

} // namespace

// Mesa unloads its software driver when the window library closes its display, with a
// driver allocation still held: pinned, the driver keeps its name in a leak report, where
// the sanitizer suppressions match it.
static void PinSoftwareDriver()
{
  for (const char* name : {"swrast_dri.so", "kms_swrast_dri.so", "libgallium_dri.so"}) {
    const std::string path = std::string("/usr/lib/x86_64-linux-gnu/dri/") + name;
    dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  }
}

int main(int argc, char** argv)
{
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: %s <png> [--atlas <folder>] [--data <folder>] [--frames <n>] [--script <file.lua> "
                 "[--assets <folder>] [--seconds <s>] [--ready <file>] [--size <w>x<h>]]\n",
                 argv[0]);
    return 2;
  }
  PinSoftwareDriver();
  // The engine's log lines (a window script's Log calls among them) go to standard output.
  InitLogger("UiPreview", static_cast<uint32_t>(CoreMessageLevel::Info), true,
             static_cast<uint32_t>(CoreMessageLevel::Info));
  KETypeInstallMathRegistrars();
  KETypeInstallAssetRegistrars();
  InstallAssetImageResources();
  KETypeInstallImageRegistrars();
  KETypeInstallRenderRegistrars();
  KETypeInstallEffectRegistrars();
  KETypeInstallTextureRegistrars();
  KETypeInstallResourceRegistrars();
  ui::RegisterUITypes();
  ui::RegisterUIScriptTypes();
  KETypeInstallInputEnumRegistrars();
  KETypeInstallAnyVarRegistrar();
  KETypeRegisterAll();
  KETypeFillLuaHandlers();
  // Script asset arguments (a Panel's texture, a window's script file) resolve through the
  // asset database.
  InstallAssetServices();
  if (!platform::InitSubsystems(true, false)) {
    std::fprintf(stderr, "UiPreview: no video: %s\n", platform::GetError().c_str());
    return 1;
  }
  int result = 1;
  {
    SystemWindow window("UiPreview", false, true, {kWidth, kHeight});
    if (!window.HasWindow()) std::fprintf(stderr, "UiPreview: no window: %s\n", platform::GetError().c_str());
    else result = Run(options, window);
  }
  platform::Shutdown();
  ShutdownLogger();
  return result;
}
