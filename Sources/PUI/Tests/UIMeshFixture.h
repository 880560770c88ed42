// The mesh object tests' set-up: the shipped UI materials over a Null backend with a frame
// recording, a draw path that captures the material draws with the clip block they carried,
// textures over a handle table whose states the test sets, and a small window mesh built
// the way the draw list builds one.
#pragma once

#include "PUI/UIMeshObject.h"
#include "PUI/UIGlyph.h"
#include "PUI/UITextLayout.h"

#include "Core/Log/KELog.h"
#include "Render/Backend/Common/ShaderSourceSet.h"
#include "Render/PreRender/RenderParams.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/Tests/MaterialFixture.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Render/PreRender/Resources/VertexBuffer.h"
#include "Render/PreRender/Sampler.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

namespace ke::ui::test {

// Resource states by id; every id this table issues is alive.
class StateTable : public render::ResourceHandleTable
{
public:
  bool AddRef(uint64_t id) override { return states.count(id) != 0; }
  void Release(uint64_t) override {}
  bool IsAlive() const override { return true; }
  void MarkFailed(uint64_t) override {}
  uint32_t GetState(uint64_t id) const override
  {
    auto it = states.find(id);
    return it == states.end() ? 0 : it->second;
  }
  std::map<uint64_t, uint32_t> states;
};

struct CapturedDraw
{
  render::Material* material = nullptr;
  uint32_t first = 0, count = 0;
  TMatrix4<float> transform;
  std::vector<Vec4f> clip; // "uiClipData" at the time of the draw
  render::Texture* texture = nullptr;
};

class CapturePath : public render::SceneDrawPath
{
public:
  bool GetViewViewport(uint64_t, render::Viewport&) override { return false; }
  bool Draw(const render::VertexBuffer&, const std::shared_ptr<render::Material>& material,
            const render::DrawRange& range, const TMatrix4<float>& transform) override
  {
    CapturedDraw d;
    d.material = material.get();
    d.first = range.first;
    d.count = range.count;
    d.transform = transform;
    if (const render::MaterialProperty* p = material->FindProperty("uiClipData")) {
      d.clip.resize(p->elements.size() / 16);
      std::memcpy(d.clip.data(), p->elements.data(), d.clip.size() * 16);
    }
    if (const render::MaterialProperty* t = material->FindProperty("tex")) d.texture = t->texture.get();
    draws.push_back(d);
    return true;
  }
  std::vector<CapturedDraw> draws;
};

// A draw list's worth of arrays for UIMeshObject::Update.
struct MeshArrays
{
  std::vector<Vec2f> positions, texCoords;
  std::vector<uint32_t> colors;
  std::array<std::vector<uint32_t>, UIMeshSource::kOptionalStreams> optional;
  std::vector<uint32_t> indices;
  std::array<uint32_t, 4> versions{1, 1, 1, 1};
  UIMesh mesh;

  void AddQuad(float x0, float y0, float x1, float y1, uint32_t color)
  {
    const uint32_t base = uint32_t(positions.size());
    const Vec2f p[4] = {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}};
    const Vec2f t[4] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
    for (int i = 0; i < 4; ++i) {
      positions.push_back(p[i]);
      texCoords.push_back(t[i]);
      colors.push_back(color);
    }
    for (uint32_t i : {0u, 1u, 2u, 2u, 3u, 0u}) indices.push_back(base + i);
  }
  // A quad drawn with a texture, flag and clip index, as the quad builders record it.
  void Draw(const std::shared_ptr<render::Texture>& texture, float x0, float y0, float x1, float y1,
            uint8_t distanceField = 0, uint16_t clip = 0, uint32_t color = 0xFFFFFFFFu)
  {
    AddQuad(x0, y0, x1, y1, color);
    mesh.AddDraw(texture, uint32_t(indices.size() - 6), 6, distanceField, clip);
  }
  UIMeshSource Source()
  {
    UIMeshSource s;
    s.positions = positions;
    s.texCoords = texCoords;
    s.colors = colors;
    for (size_t i = 0; i < optional.size(); ++i) s.optional[i] = optional[i];
    s.indices = indices;
    s.versions = versions;
    s.mesh = &mesh;
    return s;
  }
};

inline UIClipShape RoundedShape(float cx, float cy, float hw, float hh, float radius)
{
  UIClipShape s;
  s.bounds = {cx, cy, hw, hh};
  s.radii = {radius, radius, radius, radius};
  s.radii2 = s.radii;
  return s;
}

// The glyph lookup a case gives the text layout; none until it installs one.
struct GlyphLookupHost : UITextLayoutHost
{
  const UIGlyph* (*find)(const std::string& name) = nullptr;
  const UIGlyph* FindGlyph(const std::string& name) const override { return find ? find(name) : nullptr; }
};

class UIMeshObjectTest : public render::test::ResourceAssetTest
{
public:
  void SetUp() override
  {
    ResourceAssetTest::SetUp();
    const std::filesystem::path data = std::filesystem::path(KE_SOURCE_ROOT) / "Data";
    const std::filesystem::path copy = mRoot + "Data";
    std::filesystem::create_directories(copy / "Materials");
    std::filesystem::copy(data / "Shaders", copy / "Shaders", std::filesystem::copy_options::recursive);
    std::filesystem::copy(data / "Materials" / "UI", copy / "Materials" / "UI",
                          std::filesystem::copy_options::recursive);
    ASSERT_NE(Assets::Get().AddSource(copy.generic_string() + "/", "App Data", false, false, true, true), nullptr);
    render::ShaderFileLoader::Get().SetIncludeDirectories({FilePath((copy / "Shaders").generic_string())});
    render::SetSceneDrawPath(&path);
    render::Viewport v;
    v.width = 320;
    v.height = 200;
    render::PreRender::Get().SetViewport(v);
    SetUiView(0, 320, 200);
    auto sources = std::make_shared<render::ShaderSourceSet>();
    sources->texts = {"ui vertex", "ui fragment", "", ""};
    render::PreRender::Get().SetBuiltinShaderSources(sources);
    table = std::make_shared<StateTable>();
    // The command-UI pipelines as built: the Null backend's frame has no listener to build them.
    for (uint32_t pass : {13u, 14u}) render::PreRender::Get().builtinPasses[pass].current = Issue(2);
  }
  void TearDown() override
  {
    KELog::SetValue("Dev/UiWindowPath", 1.0f);
    RemoveUITextLayoutHost(&glyphHost);
    render::SetSceneDrawPath(nullptr);
    SetUiView(0, 0, 0);
    render::PreRender::Get().SetBuiltinShaderSources(nullptr);
    ReleaseUiRenderObjects();
    ResourceAssetTest::TearDown();
  }

  // The current view's viewport, which the window path draws over.
  static void SetUiView(int32_t x, int32_t width, int32_t height)
  {
    render::PreRender& pre = render::PreRender::Get();
    pre.currentView = 0;
    if (pre.viewStack.back().empty()) pre.viewStack.back().resize(1);
    studio::ViewRecord& view = pre.viewStack.back()[0];
    view.viewportX = x;
    view.viewportWidth = width;
    view.viewportHeight = height;
  }

  render::ResourceHandle Issue(uint32_t state)
  {
    const uint64_t id = (uint64_t(1) << 32) | ++nextSlot;
    table->states[id] = state;
    return render::ResourceHandle(id, 500 + nextSlot, table);
  }
  // A texture whose resource is in `state`, sampled with `params`.
  std::shared_ptr<render::Texture> MakeTexture(uint32_t state, render::SamplerParams params = {})
  {
    auto t = std::make_shared<render::Texture>();
    t->handle = Issue(state);
    t->ownSampler = std::make_unique<render::Sampler>(params);
    t->ownSampler->handle = Issue(2);
    return t;
  }
  void SetState(const std::shared_ptr<render::Texture>& t, uint32_t state) { table->states[t->handle.GetId()] = state; }

  std::unique_ptr<UIMeshObject> Make(MeshArrays& arrays)
  {
    auto object = std::make_unique<UIMeshObject>();
    object->Update(arrays.Source());
    return object;
  }

  CapturePath path;
  std::shared_ptr<StateTable> table;
  GlyphLookupHost glyphHost;
  uint32_t nextSlot = 0;
};

} // namespace ke::ui::test
