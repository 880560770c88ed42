// What each case of the render pixel check records into the check's 16x16 target. Nothing
// is logged here: whatever is not available yet (a material, a shader text, a texture, a
// pipeline) makes the case not recorded this frame, and the check counts the attempt.
#include "RenderPixelCheck.h"

#include "PostprocessEffect.h"

#include "PUI/UIMeshObject.h"
#include "PUI/UIShader.h"
#include "PUI/Window/DrawList.h"
#include "Render/PreRender/AmbientOcclusion.h"
#include "Render/PreRender/RenderEnums.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Scene/EnvironmentLighting.h"
#include "Render/PreRender/Scene/ShaderFileLoader.h"

#include <cstring>

namespace ke::studio {

namespace {

using render::FullscreenPassResult;
using render::RTAttachmentFlags;

// Indexed by the slot enum below, so both lists must keep the same order. Slot 7 shows why the
// names need care: kSsrFirstMat holds kSsrSecondMaterialId, because that material supplies the
// first of the two reflection passes.
const Guid kMaterialIds[11] = {kTonemappingMaterialId, kScreenCompositeMaterialId, kFxaaMaterialId,
                               kDepthOfFieldMaterialId, kSsaoBlurMaterialId,    kSsaoMaterialId,
                               kSsaoCompositeMaterialId, kSsrSecondMaterialId, kSsrMaterialId,
                               kOutlineMaskMaterialId, kOutlineMaterialId};
// A slot indexes both kMaterialIds and mMaterials. A new one needs an id at the same position and
// room in both arrays.
enum : uint32_t {
  kToneMat, kScreenColorMat, kFxaaMat, kDofMat, kBlurMat, kSsaoMat, kSsaoCompositeMat, kSsrFirstMat, kSsrSecondMat,
  kOutlineMaskMat, kOutlineMat
};

// The process-wide UI mesh ids: never 0, each run takes one.
std::atomic<uint64_t> sNextUiMeshId{uint64_t(1) << 62};

// Any result other than Recorded becomes false, which the check counts as an attempt to repeat.
bool Recorded(FullscreenPassResult r) { return r == FullscreenPassResult::Recorded; }

// Gives 0 for a handle without an owner or one that is no longer valid, and otherwise the state in
// the owner's table. Callers compare with 2 and give up for this frame on any other value, so a
// dead handle and an unfinished resource are treated alike.
uint32_t StateOf(const render::ResourceHandle& handle)
{
  const render::ResourceHandleTable* owner = handle.GetOwner();
  return owner && handle.IsValid() ? owner->GetState(handle.GetId()) : 0;
}

struct Texts {
  std::string_view vertex, fragment;
};
// The result holds views, not copies, so it may be used only while the material keeps its text.
// The cases meet this because mMaterials holds the materials through the record call.
Texts TextsOf(const std::shared_ptr<render::Material>& material)
{
  Texts t;
  GetSources(material.get(), t.vertex, t.fragment);
  return t;
}

// Turns the list's three parallel arrays into one array of vertices. The length comes from
// positions, so texCoords and colors need at least as many entries.
std::vector<ui::UIVertex> DrawListVertices(const ui::DrawList& list)
{
  std::vector<ui::UIVertex> out(list.positions.size());
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].position = list.positions[i];
    out[i].texCoord = list.texCoords[i];
    out[i].color = list.colors[i];
  }
  return out;
}

// Two overlapping clip-space quads, opaque white and translucent yellow.
void BuildUiDrawList(ui::DrawList& list, std::array<render::UiDrawRange, 2>& commands)
{
  struct Quad {
    float x0, y0, x1, y1;
    uint32_t colour;
  };
  // On the 16-pixel target an edge at x lands on pixel (x + 1) * 8, so the quads cover pixels 2 to
  // 10 and 6 to 14 and overlap from 6 to 10. Every edge falls on a pixel boundary. The second
  // colour's top byte, 0xA0, is its alpha, 160 of 255.
  const Quad quads[2] = {{-0.75f, -0.75f, 0.25f, 0.25f, 0xFFFFFFFFu}, {-0.25f, -0.25f, 0.75f, 0.75f, 0xA000FFFFu}};
  for (const Quad& q : quads) {
    // Taken before the four corners are added: 0 for the first quad and 4 for the second, whose
    // indices become 4, 5, 6, 4, 6, 7.
    const uint32_t base = uint32_t(list.positions.size());
    const float corners[4][4] = {{q.x0, q.y0, 0, 0}, {q.x1, q.y0, 1, 0}, {q.x1, q.y1, 1, 1}, {q.x0, q.y1, 0, 1}};
    for (const auto& c : corners) {
      list.positions.push_back({c[0], c[1]});
      list.texCoords.push_back({c[2], c[3]});
      list.colors.push_back(q.colour);
    }
    for (uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) list.indices.push_back(base + i);
  }
  // One command per quad, six indices each, so the ranges 0 to 5 and 6 to 11 follow the order in
  // which the quads were added.
  commands = {};
  commands[0].firstIndex = 0;
  commands[0].indexCount = 6;
  commands[1].firstIndex = 6;
  commands[1].indexCount = 6;
  // The second command's style fields: a rounded clip of the UI renderer.
  render::UiDrawRange& styled = commands[1];
  styled.clipMeta = {1.0f, 0.0f, 0.0f, 0.0f};
  styled.clip[0].row[0] = {0.25f, 0.25f, 0.4f, 0.4f};
  styled.clip[0].row[1] = {0.2f, 0.2f, 0.2f, 0.2f};
  styled.clip[0].row[2] = {0.2f, 0.2f, 0.2f, 0.2f};
  styled.clip[0].row[3] = {1.0f, 1.0f, 1.0f, 1.0f};
  // The plain command gets zeros in every clip field. The styled one is left out, since this would
  // wipe the values just set.
  for (render::UiDrawRange& c : commands) {
    if (&c == &styled) continue;
    c.clipMeta = {0.0f, 0.0f, 0.0f, 0.0f};
    for (auto& m : c.clip) m = TMatrix4<float>(0.0f);
    c.clipHole = TMatrix4<float>(0.0f);
  }
  // Starts at 1 because entry 0 holds the rounded clip set above. The remaining entries are zeroed
  // explicitly, whatever the reset left in them.
  for (size_t i = 1; i < styled.clip.size(); ++i) styled.clip[i] = TMatrix4<float>(0.0f);
  styled.clipHole = TMatrix4<float>(0.0f);
}

} // namespace

// Fetches the slots that are still empty and reports whether all of them have both shader texts.
// The loop does not stop at a slot that fails, so every material of a case is requested in the
// same attempt; those already held are not fetched again.
bool RenderPixelCheck::LoadMaterials(std::initializer_list<uint32_t> slots)
{
  bool usable = true;
  for (uint32_t slot : slots) {
    std::shared_ptr<render::Material>& m = mMaterials[slot];
    if (!m) m = render::GetMaterialAsset(kMaterialIds[slot]);
    const Texts t = TextsOf(m);
    usable = usable && m && !t.vertex.empty() && !t.fragment.empty();
  }
  return usable;
}

// Uploads the case's colour image, then records the one pass that belongs to its kind with fixed
// parameters, so that the picture is repeatable. False means nothing usable was recorded this
// frame, and the same case can be tried again.
bool RenderPixelCheck::RenderEffect(render::PreRender& pre)
{
  const PixelCheckCase& c = GetPixelCheckCase(mCaseIndex);
  const std::vector<uint8_t> colour = MakeCaseColorData(c.kind);
  if (!pre.WriteTexture(mColorTexture, {0, kPixelCheckSize, 0, kPixelCheckSize, 0, 1}, c.colorFormat, colour.data(),
                        colour.size(), 0))
    return false;
  // Shared by the two cases that clear depth: the value is the far end, 1.0, with stencil 0.
  const render::ClearValue depthClear = render::MakeDepthClearValue(1.0f, 0);
  const uint64_t depthBit = uint64_t(RTAttachmentFlags::DepthAndStencil);
  switch (c.kind) {
  case kTonemapping: {
    if (!LoadMaterials({kToneMat})) return false;
    const Texts t = TextsOf(mMaterials[kToneMat]);
    return Recorded(pre.RecordTonemapping(mTarget, t.vertex, t.fragment, 0.1f, 0.8f));
  }
  case kScreenColor: {
    if (!LoadMaterials({kScreenColorMat})) return false;
    const Texts t = TextsOf(mMaterials[kScreenColorMat]);
    render::ScreenColorParams params;
    params.color = {0.2f, 0.4f, 0.6f, 0.25f};
    params.mode = 0;
    return Recorded(pre.RecordScreenColor(mTarget, 1, t.vertex, t.fragment, params));
  }
  case kFxaa: {
    if (!LoadMaterials({kFxaaMat})) return false;
    const Texts t = TextsOf(mMaterials[kFxaaMat]);
    render::FxaaParams params;
    params.subpix = 0.75f;
    params.edgeThreshold = 0.166f;
    params.edgeThresholdMin = 0.0f;
    return Recorded(pre.RecordFxaa(mTarget, t.vertex, t.fragment, params));
  }
  case kDof: {
    if (!LoadMaterials({kDofMat})) return false;
    const Texts t = TextsOf(mMaterials[kDofMat]);
    // Depth is reset first, so the picture does not depend on what an earlier case left in the
    // target.
    if (!pre.ClearTarget(&mTarget, depthBit, {&depthClear, 1})) return false;
    render::DepthOfFieldParams params;
    params.near = 0.1f;
    params.far = 100.0f;
    params.totalTime = 0.0f;
    // The same number DepthOfFieldEffect falls back to when no water level is set.
    params.waterLevel = -1e9f;
    return Recorded(pre.RecordDepthOfField(mTarget, t.vertex, t.fragment, params));
  }
  case kBlur: {
    if (!LoadMaterials({kBlurMat})) return false;
    const Texts t = TextsOf(mMaterials[kBlurMat]);
    return Recorded(pre.RecordSeparableBlur(mTarget, t.vertex, t.fragment));
  }
  case kSsao:
  case kFog: {
    // Both kinds run the same combined pass and need all three materials, even though fog switches
    // the occlusion off.
    if (!LoadMaterials({kSsaoMat, kSsaoCompositeMat, kBlurMat})) return false;
    const bool fog = c.kind == kFog;
    // The composite fragment text is made here for the kind, not taken straight from the material.
    // The sources only view it, so mFogCompositeText must stay unchanged until RenderSSAO returns.
    mFogCompositeText = MakeFogCompositeText(TextsOf(mMaterials[kSsaoCompositeMat]).fragment, fog);
    render::SsaoPassSources sources;
    const Texts ssao = TextsOf(mMaterials[kSsaoMat]), blur = TextsOf(mMaterials[kBlurMat]);
    sources.ssaoVertex = ssao.vertex;
    sources.ssaoFragment = ssao.fragment;
    sources.blurVertex = blur.vertex;
    sources.blurFragment = blur.fragment;
    sources.compositeVertex = TextsOf(mMaterials[kSsaoCompositeMat]).vertex;
    sources.compositeFragment = mFogCompositeText;
    render::SsaoSettings settings{};
    settings.vtw = PixelCheckProjectionInverse();
    settings.proj = PixelCheckProjection();
    settings.near = 0.1f;
    settings.far = 100.0f;
    settings.radius = 12.0f;
    settings.intensity = 1.0f;
    settings.viewProjPerspInv = PixelCheckProjectionInverse();
    settings.viewProjPersp = TMatrix4<float>(0.0f);
    settings.cameraPos = {0.0f, 0.0f, 0.0f};
    settings.fogParams = {0.5f, 0.0f, 0.0f};
    settings.fogColor = {0.6f, 0.7f, 0.9f, 1.0f};
    settings.totalTime = 0.0f;
    settings.ocean = {0.0f, 0.0f, 0.0f, 0.0f};
    settings.user = TMatrix4<float>(0.0f);
    // Exactly one of the two switches is on: kSsao gives 1 and 0, kFog gives 0 and 1.
    settings.ssaoEnabled = fog ? 0 : 1;
    settings.fogEnabled = fog ? 1 : 0;
    return Recorded(pre.RenderSSAO(mTarget, sources, settings));
  }
  case kSsr: {
    if (!LoadMaterials({kSsrFirstMat, kSsrSecondMat})) return false;
    render::TwoPassSources sources;
    const Texts first = TextsOf(mMaterials[kSsrFirstMat]), second = TextsOf(mMaterials[kSsrSecondMat]);
    sources.firstVertex = first.vertex;
    sources.firstFragment = first.fragment;
    sources.secondVertex = second.vertex;
    sources.secondFragment = second.fragment;
    render::SsrParams params;
    params.projection = PixelCheckProjection();
    params.projectionInverse = PixelCheckProjectionInverse();
    params.view = TMatrix4<float>();
    return Recorded(pre.RecordScreenSpaceReflections(mTarget, sources, params));
  }
  case kOutline:
  case kStencilBlit: {
    if (!LoadMaterials({kOutlineMaskMat, kOutlineMat})) return false;
    // kStencilBlit is the outline case with a depth-stencil copy in front. The target is cleared,
    // then the 32 by 32 source is blitted into it at half size, and the outline pass after that
    // works on the copied content. A failed clear or blit abandons the attempt before the outline
    // is recorded.
    if (c.kind == kStencilBlit) {
      if (!pre.ClearTarget(&mTarget, depthBit, {&depthClear, 1})) return false;
      if (!pre.BlitRenderTarget(&mStencilSourceView, {0, 0, 32, 32}, &mTarget,
                                {0, 0, int32_t(kPixelCheckSize), int32_t(kPixelCheckSize)}, depthBit))
        return false;
    }
    render::TwoPassSources sources;
    const Texts mask = TextsOf(mMaterials[kOutlineMaskMat]), outline = TextsOf(mMaterials[kOutlineMat]);
    sources.firstVertex = mask.vertex;
    sources.firstFragment = mask.fragment;
    sources.secondVertex = outline.vertex;
    sources.secondFragment = outline.fragment;
    render::OutlineParams params;
    params.maskColor = {1, 1, 1, 1};
    params.outlineColor = {1, 1, 1, 1};
    params.highlightColor = {1, 1, 0, 0.3f};
    return Recorded(pre.RecordOutline(mTarget, sources, params));
  }
  case kUiWindow: return RenderUiWindow(pre);
  // Every kind without a label above is handed on as a bake.
  default: return RenderBake(pre, c.kind);
  }
}

// Works in two halves. The first prepares the image, mesh, shader texts and pipelines and may give
// up at any point; the second swaps the renderer's target, view and viewport for the check's own,
// records the window and puts them back.
bool RenderPixelCheck::RenderUiWindow(render::PreRender& pre)
{
  // Made once and kept. Later attempts find it valid and only wait for its state.
  if (!mUiImageTexture.IsValid()) {
    render::TextureDescription d;
    d.name = "Pixel check UI image";
    d.type = render::TextureType::Texture2D;
    d.format = PixelFormat::RGBA8888;
    d.usageFlags = 2 | 4;
    d.width = d.height = 4;
    d.depth = d.layers = d.levelCount = 1;
    const std::vector<uint8_t> image = MakeUiImage();
    mUiImageTexture = pre.CreateTexture(d, d.format, image, false, d.name.c_str());
  }
  if (!mUiImageTexture.IsValid() || StateOf(mUiImageTexture) != 2) return false;
  ui::DrawList list;
  std::array<render::UiDrawRange, 2> commands;
  BuildUiDrawList(list, commands);
  // The id is taken on the first attempt that gets this far and then kept, 0 meaning none yet.
  // Each attempt raises the version, starting at 1, so the rebuilt mesh is told apart from the one
  // before under the same id.
  if (mUiMeshId == 0) mUiMeshId = sNextUiMeshId.fetch_add(1);
  std::vector<ui::UIVertex> vertices = DrawListVertices(list);
  const std::shared_ptr<const render::UiWindowMesh> mesh =
    MakeSharedUIMesh(mUiMeshId, ++mUiMeshVersion, vertices, list.indices);
  if (!pre.GetBackend()) return false;
  // The front end's table holds the vertex text first; the recorder takes vertex, then fragment.
  const std::string vertex = GetUIShaderText(pre, render::ShaderSourceSet::kCommandUiVertex);
  const std::string fragment = GetUIShaderText(pre, render::ShaderSourceSet::kCommandUiFragment);
  // The pass records with pipelines that may still be building; a picture read before
  // they are ready would not show the window.
  for (uint32_t pass : {13u, 14u})
    if (StateOf(pre.GetBuiltinPassPipeline(pass, vertex, fragment)) != 2) return false;

  // Every early return lies above this line. One added below it would have to restore the target,
  // viewport and view stack itself, or the studio would go on drawing into the check's target.
  const render::RenderTargetInfo* savedTarget = pre.GetCurrentTargetInfo();
  const render::Viewport savedViewport = pre.GetRecorder().GetViewport();
  pre.SetRenderTarget(&mTarget);
  // A copy of the current view, or a default record when the index is out of range, so the changes
  // below do not touch the studio's own view. The view stack must not be empty here.
  studio::ViewRecord view =
    pre.currentView < pre.viewStack.back().size() ? pre.viewStack.back()[pre.currentView] : studio::ViewRecord{};
  // The check's target starts at the origin, wherever the studio's view sits.
  view.viewportX = view.viewportY = 0;
  view.viewportWidth = int32_t(kPixelCheckSize);
  view.viewportHeight = int32_t(kPixelCheckSize);
  const uint64_t savedView = pre.currentView;
  pre.viewStack.push_back({view});
  // The list just pushed has a single record, so the index has to be 0 whatever it was before.
  pre.currentView = 0;
  render::Viewport viewport;
  viewport.width = viewport.height = int32_t(kPixelCheckSize);
  pre.SetViewport(viewport);
  const render::UiWindowTexture image{mUiImageTexture, 0};
  // The result is kept and not returned at once, so that the renderer's state is restored after a
  // failed recording too.
  const FullscreenPassResult result =
    pre.RecordUiWindow(mesh, TMatrix4<float>(), 0.0f, {&image, 1}, commands, vertex, fragment);
  // The index belongs to the list underneath, so the pop and the restored index go together.
  pre.viewStack.pop_back();
  pre.currentView = savedView;
  pre.SetViewport(savedViewport);
  pre.SetRenderTarget(savedTarget);
  return Recorded(result);
}

// Bakes one picture into a texture of its own and then copies it to the check's target. kPrefilter
// and kBrdf are told apart by name, and any other kind is baked as irradiance from the cube.
bool RenderPixelCheck::RenderBake(render::PreRender& pre, uint32_t kind)
{
  const bool prefilter = kind == kPrefilter, cube = kind != kBrdf;
  // The side of the level that is drawn. Prefilter draws level 1 of a 16-pixel texture, 16 / 2 =
  // 8; the others draw level 0 at the full 16.
  const uint32_t s = prefilter ? 8 : 16;
  // Type, format and level count are fixed by the kind of the first call. An existing texture is
  // not compared with the kind, so it must be released before another kind is baked.
  if (!mBakeOutputTexture.IsValid()) {
    render::TextureDescription out;
    out.name = "Pixel check bake output";
    out.type = cube ? render::TextureType::TextureCube : render::TextureType::Texture2D;
    out.format = out.dataFormat = cube ? PixelFormat::RGBA16f : PixelFormat::RGBA32f;
    out.usageFlags = 1 | 4 | 16;
    out.width = out.height = 16;
    out.depth = 1;
    out.layers = cube ? 6 : 1;
    out.levelCount = prefilter ? 2 : 1;
    mBakeOutputTexture = pre.CreateTexture(out, out.format, {}, false, out.name.c_str());
    if (!mBakeOutputTexture.IsValid()) return false;
    render::RenderTargetDescription d;
    d.width = d.height = s;
    render::RenderTargetAttachmentDescription a;
    a.attachmentBit = uint64_t(RTAttachmentFlags::Color0);
    a.format = cube ? PixelFormat::RGBA16f : PixelFormat::RGBA32f;
    // A cube output has six layers, but the check draws into layer 0 alone.
    a.layer = 0;
    a.level = prefilter ? 1 : 0;
    d.attachments.push_back(a);
    const render::ResourceHandle view = pre.CreateRenderTarget(d, {mBakeOutputTexture}, "Pixel check bake view");
    // A view that could not be created becomes an empty info, which the handle test below turns
    // down.
    mBakeView = view.IsValid() ? pre.GetRenderTargetInfo(view) : render::RenderTargetInfo{};
  }
  // The source cube is needed by the two cube kinds; the BRDF pass is recorded without a source
  // texture.
  if (cube && !mBakeCubeTexture.IsValid()) {
    render::TextureDescription d;
    d.name = "Pixel check bake cube";
    d.type = render::TextureType::TextureCube;
    d.format = PixelFormat::RGBA8888;
    d.usageFlags = 2 | 4;
    d.width = d.height = 8;
    d.depth = 1;
    d.layers = 6;
    d.levelCount = 1;
    const std::vector<uint8_t> faces = MakeBakeCube();
    mBakeCubeTexture = pre.CreateTexture(d, d.format, faces, false, d.name.c_str());
  }
  // The output view and, for cube kinds, the source must both have reached state 2. Until then
  // each attempt ends here, before any shader text is loaded.
  if (!mBakeView.handle.IsValid() || StateOf(mBakeView.handle) != 2) return false;
  if (cube && (!mBakeCubeTexture.IsValid() || StateOf(mBakeCubeTexture) != 2)) return false;
  render::ShaderFileLoader& loader = render::ShaderFileLoader::Get();
  std::string vertex, fragment;
  FullscreenPassResult result;
  if (!cube) {
    if (!loader.LoadAsset(render::kBrdfVertexShaderId, vertex) ||
        !loader.LoadAsset(render::kBrdfFragmentShaderId, fragment))
      return false;
    result = pre.RecordFullscreenShaderPass(mBakeView, vertex, fragment);
  } else {
    // Both cube kinds share the sky vertex shader and differ in the fragment shader. If either
    // text cannot be loaded, nothing is recorded.
    if (!loader.LoadAsset(render::kSkyVertexShaderId, vertex) ||
        !loader.LoadAsset(prefilter ? render::kPrefilterFragmentShaderId : render::kIrradianceFragmentShaderId,
                          fragment))
      return false;
    result = pre.RecordCubeFacePass(mBakeView, mBakeCubeTexture, 0, prefilter ? 1 : 0, prefilter ? 1.0f : 0.0f, vertex,
                                    fragment);
  }
  if (!Recorded(result)) return false;
  // The bake went into its own texture, so it is copied to the target the check looks at.
  // Prefilter is enlarged from 8 by 8 to 16 by 16; the others are copied at the same size.
  return pre.BlitRenderTarget(&mBakeView, {0, 0, int32_t(s), int32_t(s)}, &mTarget,
                              {0, 0, int32_t(kPixelCheckSize), int32_t(kPixelCheckSize)},
                              uint64_t(RTAttachmentFlags::Color0));
}

} // namespace ke::studio
