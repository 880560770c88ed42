// The window path of the UI mesh object: the window's draw commands become a short list of
// batches (texture slot and clip block each) and the whole window one recorded UI-window
// operation over the mesh snapshot, drawn by the built-in command-UI program. Any condition
// the program's stock state does not meet declines silently, and the object draws through
// its materials instead.
#include "UIMeshObject.h"

#include "Core/Log/KELog.h"
#include "Core/Script/FrameTime.h"
#include "PUI/UIGlyph.h"
#include "PUI/UITextLayout.h"
#include "Render/Backend/Common/FrameRecorder.h"
#include "Render/Backend/Common/ShaderSourceSet.h"
#include "Render/PreRender/FullscreenPassRecord.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/RenderFrameInput.h"
#include "Render/PreRender/RenderParams.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Render/PreRender/Resources/VertexBuffer.h"
#include "Render/PreRender/Sampler.h"
#include "Render/PreRender/Scene/Effect.h"

#include <algorithm>
#include <cstring>

namespace ke::ui {
namespace {

using R = UIWindowPathResult;

// Opens the profiling scope on construction and closes it on destruction, so each of the many
// early returns in PrepareCommands ends it. Copying is deleted because a copy would end the same
// scope a second time.
class PrepareScope
{
public:
  PrepareScope() { KELog::ScopeBegin("SUFi/UI command preparation"); }
  ~PrepareScope() { KELog::ScopeEndAccumulate("SUFi/UI command preparation"); }
  PrepareScope(const PrepareScope&) = delete;
  PrepareScope& operator=(const PrepareScope&) = delete;
};

// Standard alpha blending without depth or stencil test: what the command-UI program does.
bool MaterialStateMatches(render::Material& material, const render::VertexBuffer& vertexBuffer)
{
  // A material without an effect has no state to compare, so it counts as not matching.
  render::Effect* effect = material.GetEffect();
  if (!effect) return false;
  const render::DepthStencilParameters& ds = effect->GetDepthStencilParams();
  if (ds.stencilTestEnable || ds.depthTestEnable) return false;
  const render::BlendParameters& b = effect->GetBlendParams();
  using F = render::BlendFactor;
  // The alpha channel has to use the same factor pair as the colour. An effect with matching
  // colour factors but another source factor for alpha is declined.
  if (!b.blendEnable || !b.colorWriteMaskR || !b.colorWriteMaskG || !b.colorWriteMaskB || !b.colorWriteMaskA ||
      b.srcColorBlendFactor != F::SrcAlpha || b.dstColorBlendFactor != F::OneMinusSrcAlpha ||
      b.colorBlendOp != render::BlendOp::Add || b.srcAlphaBlendFactor != F::SrcAlpha ||
      b.dstAlphaBlendFactor != F::OneMinusSrcAlpha || b.alphaBlendOp != render::BlendOp::Add)
    return false;
  // Non-zero blend constants decline the material, although none of the factors accepted above
  // reads them.
  for (float c : b.blendConstants)
    if (c != 0.0f) return false;
  // The effect's cull mode counts only when it overrides the geometry. Without an override the
  // vertex buffer's own flag decides, and that flag must be set in either case.
  if (effect->GetOverrideGeometryCullMode() && effect->GetCullMode() != render::CullMode::Back) return false;
  return vertexBuffer.faceCulling != 0;
}

// The glyph atlas: the texture of the solid-fill glyph.
const render::Texture* AtlasTexture()
{
  // Returns null when there is no solid glyph. The atlas test in PrepareCommands then does not
  // apply, and an unready texture is merely left pending.
  const UIGlyph* solid = GetUITextLayoutHost().FindGlyph("solid");
  return solid ? solid->texture.get() : nullptr;
}

TMatrix4<float> CurrentViewMatrix(const render::PreRender& pre)
{
  // With no view on the stack, or an index past its end, the result is a default-constructed
  // matrix instead of a read out of range.
  if (pre.viewStack.empty() || pre.currentView >= pre.viewStack.back().size()) return {};
  return pre.viewStack.back()[pre.currentView].viewProjPersp;
}

} // namespace

// Walks the commands once, carrying the current texture slot from texture commands to the draws
// after them, and records nothing until the whole list has passed. A Fallback in the middle
// therefore leaves no half-recorded window. The abort flag is set together with the Abort result
// and is not cleared here.
UIWindowPathResult UIMeshObject::PrepareCommands(bool& abort)
{
  PrepareScope scope;
  if (KELog::GetValue("Dev/UiWindowPath", 1.0f) == 0.0f) return R::Fallback;
  render::PreRender& pre = render::PreRender::Get();
  // These tests come first because the loop below dereferences both materials.
  if (!snapshot || !plainShaderMatches || !uiShaderMatches || !material || !plainMaterial) return R::Fallback;
  if (!pre.GetRecorder().IsRecording()) return R::Fallback;
  for (render::Material* m : {material.get(), plainMaterial.get()})
    if (!MaterialStateMatches(*m, *vertexBuffer)) return R::Fallback;
  const render::Viewport& view = pre.GetRecorder().GetViewport();
  if (view.x != 0 || view.y != 0 || view.width <= 0 || view.height <= 0) return R::Fallback;

  // An index in ready is also the index in entries, and it becomes the textureIndex of a batch.
  // The two vectors must grow together. Textures in pending have no entry.
  std::vector<const render::Texture*> ready, pending;
  std::vector<render::UiWindowTexture> entries;
  std::vector<render::UiDrawRange> batches;
  // A draw that comes before the first texture command still finds this value and declines the
  // window.
  uint32_t slot = kUiNoTexture;
  const render::Texture* atlas = AtlasTexture();
  const uint64_t indexCount = indices.size();
  // Counts texture commands, since commandTextures holds one owning reference for each of them in
  // command order.
  size_t textureRef = 0;

  for (const UIDrawCommand& c : commands) {
    if (c.kind == UIDrawCommand::kTexture) {
      std::shared_ptr<render::Texture> texture;
      // The reference is accepted only if it points to the texture the command names. Otherwise
      // texture stays null and the window declines.
      if (textureRef < commandTextures.size() && commandTextures[textureRef].get() == c.texture)
        texture = commandTextures[textureRef];
      // Counted before the branches that continue, so a repeated texture uses up its place too.
      // Counting later would compare the next command with the wrong reference.
      ++textureRef;
      if (!texture) return R::Fallback;
      // A texture seen before reuses its slot: the textures A, B, A give the slots 0, 1, 0 and two
      // entries.
      if (auto it = std::find(ready.begin(), ready.end(), texture.get()); it != ready.end()) {
        slot = uint32_t(it - ready.begin());
        continue;
      }
      if (std::find(pending.begin(), pending.end(), texture.get()) != pending.end()) {
        slot = kUiPendingTexture;
        continue;
      }
      texture->GetSamplerHandle();
      const render::Sampler* sampler = texture->GetSamplerRecord();
      if (!sampler) return R::Fallback;
      const render::SamplerParams& sp = sampler->params;
      // An entry carries a single filtering flag, so a sampler with any other special setting
      // cannot be expressed and declines the window.
      if (sp.compareEnable || sp.maxAnisotropy != 1.0f || sp.wrappingModeS != render::TextureWrap::ClampToEdge ||
          sp.wrappingModeT != render::TextureWrap::ClampToEdge ||
          (sp.filtering != render::TextureFiltering::None && sp.filtering != render::TextureFiltering::Linear))
        return R::Fallback;
      const bool linear = sp.filtering == render::TextureFiltering::Linear;
      // The copy is empty unless the owner accepts it.
      render::ResourceHandle handle = texture->GetResourceHandle();
      if (!render::ResourceHandle::IsIdValid(handle.GetId()) || !handle.GetOwner()) return R::Fallback;
      const uint32_t state = handle.GetOwner()->GetState(handle.GetId());
      if (state == 0 || state == 3) return R::Fallback;
      // State 2 is the one that earns an entry. States 0 and 3 have already declined, and what
      // remains aborts for the atlas or waits as pending.
      if (state == 2) {
        // Taken before the push, so it is the index the new entry gets: with two entries present
        // the slot is 2.
        slot = uint32_t(entries.size());
        ready.push_back(texture.get());
        entries.push_back({std::move(handle), uint8_t(linear ? 1 : 0)});
      } else if (atlas && texture.get() == atlas) {
        // Without its glyph atlas a window is not worth drawing at all this frame.
        abort = true;
        return R::Abort;
      } else {
        pending.push_back(texture.get());
        slot = kUiPendingTexture;
      }
    } else if (c.kind == UIDrawCommand::kDraw) {
      // The start is checked first, so the subtraction cannot wrap. With 600 indices, a draw at
      // 594 may have 6 indices but not 9.
      if (slot == kUiNoTexture || c.firstIndex > indexCount || c.indexCount > indexCount - c.firstIndex)
        return R::Fallback;
      // Text draws are clipped by their own record too: taking the block of the draw before
      // (an icon's, say) would cut a window's later text to that icon's shape.
      UIClipUniforms block{};
      if (c.clipIndex < clipRecords.size()) {
        const UIClipRecord& r = clipRecords[c.clipIndex];
        // Shape k fills the rows 1 + 4k to 4 + 4k, so shape 3 ends at row 16, just before the
        // transform at row 17. A further shape would run into the transform.
        if (r.count > kUiMaxClips) return R::Fallback;
        block[0] = Vec4f(float(r.count), 0.0f, 0.0f, 0.0f);
        for (int32_t k = 0; k < r.count; ++k) {
          block[1 + 4 * k] = r.shapes[k].bounds;
          block[2 + 4 * k] = r.shapes[k].radii;
          block[3 + 4 * k] = r.shapes[k].radii2;
          block[4 + 4 * k] = r.shapes[k].factors;
        }
        if (r.hasTransform)
          for (size_t j = 0; j < 4; ++j) block[17 + j] = r.transform.row[j];
      }
      // A draw whose texture is pending is left out while the rest of the window still draws. Its
      // index range and clip count have been checked by now.
      if (slot == kUiPendingTexture) continue;
      // A batch must hold whole triangles, and its end must fit in 31 bits. Testing the start
      // first keeps the subtraction from wrapping.
      if (c.indexCount == 0 || c.indexCount % 3 != 0 || c.firstIndex > 0x7FFFFFFFu ||
          c.indexCount > 0x7FFFFFFFu - c.firstIndex)
        return R::Fallback;
      if (!batches.empty()) {
        render::UiDrawRange& last = batches.back();
        UIClipUniforms lastBlock;
        // The copy below reads a whole clip block starting at clipMeta. The assert stops the build
        // if a change to UiDrawRange makes the sizes disagree.
        static_assert(sizeof(lastBlock) == sizeof(render::UiDrawRange) - 12);
        std::memcpy(lastBlock.data(), &last.clipMeta, sizeof(lastBlock));
        // Merges a draw that continues the last batch with the same slot and clip block: 0 to 6
        // followed by 12 indices at 6 becomes one batch of 18. A skipped pending draw leaves a
        // gap, so its neighbours stay apart.
        if (uint64_t(last.firstIndex) + last.indexCount == c.firstIndex && last.textureIndex == slot &&
            std::memcmp(lastBlock.data(), block.data(), sizeof(block)) == 0) {
          last.indexCount += c.indexCount;
          continue;
        }
      }
      // Keeps the count within the 32 bits that commandDraws stores.
      if (batches.size() >= 0xFFFFFFFFull) return R::Fallback;
      render::UiDrawRange& b = batches.emplace_back();
      b.firstIndex = c.firstIndex;
      b.indexCount = c.indexCount;
      b.textureIndex = slot;
      SetClipBlock(block, b);
    } else {
      return R::Fallback;
    }
  }

  const TMatrix4<float> windowTransform = transform * CurrentViewMatrix(pre);
  // Nothing to draw, or every draw pending, still counts as drawn, so the object does not fall
  // back to its materials. The two counters are not touched here.
  if (batches.empty()) return R::Drawn;
  if (!pre.GetResourceOwner()) return R::Fallback;
  // The local shared pointer keeps the source texts alive while the two string views point into
  // them. A missing set gives empty views.
  const std::shared_ptr<const render::ShaderSourceSet> sources = pre.GetBuiltinShaderSources();
  const std::string_view vertexText = sources ? std::string_view(sources->texts[0]) : std::string_view();
  const std::string_view fragmentText = sources ? std::string_view(sources->texts[1]) : std::string_view();
  const auto recorded = pre.RecordUiWindow(snapshot, windowTransform, float(Time::Get().mAppTime), entries, batches,
                                           vertexText, fragmentText);
  // The counters change only for a recorded window. Failed is passed on as its own result, and any
  // other outcome declines.
  switch (recorded) {
  case render::FullscreenPassResult::Recorded:
    commandDraws = uint32_t(batches.size());
    windowSubmissions = 1;
    return R::Drawn;
  case render::FullscreenPassResult::Failed: return R::Failed;
  default: return R::Fallback;
  }
}

} // namespace ke::ui
