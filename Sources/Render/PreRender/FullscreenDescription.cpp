/*
 * Turns a pass kind into a description of its textures, constants and fixed-function switches,
 * then converts that into what a pipeline build needs. Each kind has a builder that resets the
 * description, adds its bindings and states the size of its two constant areas. Validation then
 * checks that the constants fill those areas without overlap or gap. One conversion yields
 * samplers and uniforms, after validating; the other yields vertex stream, blend, stencil, cull
 * and attachments, and does not validate. The functions share no state: the result depends on the
 * arguments alone.
 */
#include "Render/PreRender/FullscreenDescription.h"

#include <algorithm>
#include <cstring>

namespace ke::render {
namespace {

using Name = std::array<char, kFullscreenNameSize>;

// Copies at most 31 characters into a zeroed array, so the result is always terminated. The zero
// padding also matters to the defaulted comparison of descriptions, which looks at all 32 bytes.
Name MakeName(const char* text)
{
  Name name{};
  std::strncpy(name.data(), text, kFullscreenNameSize - 1);
  return name;
}

bool NameEmpty(const Name& name) { return name[0] == '\0'; }
// The search is bounded by the array, so a name that fills all 32 bytes is reported without
// reading past its end.
bool NameTerminated(const Name& name) { return std::memchr(name.data(), '\0', name.size()) != nullptr; }
bool SameName(const Name& a, const Name& b) { return std::strncmp(a.data(), b.data(), kFullscreenNameSize) == 0; }

SamplerParams Point()
{
  SamplerParams s = FullscreenDefaultSamplerParams();
  s.filtering = TextureFiltering::None;
  return s;
}

// Appends a constant; the areas' slot counts are set by each builder.
void AddConstant(FullscreenDescription& d, const char* name, uint32_t kind, uint32_t components, uint32_t slot,
                 uint8_t optional = 0)
{
  FullscreenConstantLayout& c = d.constants;
  // Entries are taken in call order and there is no bound check here, so a builder must stay
  // within kFullscreenMaxConstants. The fog composite adds the most, 9 of 12.
  FullscreenConstant& e = c.entries[c.constantCount++];
  e.name = MakeName(name);
  e.kind = kind;
  e.componentCount = components;
  e.slot = slot;
  e.optional = optional;
}
void AddFloat(FullscreenDescription& d, const char* name, uint32_t components, uint32_t slot, uint8_t optional = 0)
{
  AddConstant(d, name, kFullscreenConstantFloat, components, slot, optional);
}
// A matrix takes 16 float slots in a row, so a constant following one at slot 6 starts at 22.
void AddMatrix(FullscreenDescription& d, const char* name, uint32_t slot, uint8_t optional = 0)
{
  AddConstant(d, name, kFullscreenConstantMatrix, 16, slot, optional);
}

// Texture i of the description (0 is the first); the texture count grows to cover it.
void SetTexture(FullscreenDescription& d, uint32_t index, const char* name, uint32_t type,
                const SamplerParams& sampler = FullscreenDefaultSamplerParams())
{
  if (index == 0) {
    d.constants.texture0Name = MakeName(name);
    d.texture0Sampler = sampler;
    d.texture0Type = type;
    d.texture0Count = 1;
  } else {
    // Texture 0 lives in fields of its own, so texture 1 is element 0 of this array and index 3 is
    // the highest it can hold.
    FullscreenTexture& t = d.textures1to3[index - 1];
    t.name = MakeName(name);
    t.sampler = sampler;
    t.type = type;
    t.count = 1;
  }
  // Setting index 2 makes the count 3 even if index 1 was skipped; validation would then refuse
  // the unnamed texture 1.
  if (d.textureCount < index + 1) d.textureCount = index + 1;
}

// Every kind but the default: model 2, no constants yet.
void StartPass(FullscreenDescription& d)
{
  // The full reset makes it possible to reuse a description: nothing of an earlier kind, such as
  // blend or stencil, survives. It must therefore run before anything else a builder sets.
  InitDefaultFullscreenDescription(d);
  d.model = 2;
  // The default layout brings one constant of its own, which has to go before the pass adds its
  // first.
  d.constants.entries = {};
  d.constants.constantCount = 0;
  d.constants.floatSlotCount = 0;
  d.constants.intSlotCount = 0;
}

void NoTextures(FullscreenDescription& d)
{
  // The name still counts with no textures: validation refuses a constant that is named like
  // texture 0. A count of 0 is accepted only because StartPass has moved the model away from 1.
  d.constants.texture0Name = MakeName("unused");
  d.textureCount = 0;
}

bool WrapAllowed(TextureWrap w) { return w == TextureWrap::ClampToEdge || w == TextureWrap::Repeat; }

// Holds one texture to the accepted sampler states. The returns use the comma operator: they store
// the text in `reason` and yield false.
bool CheckTexture(const Name& name, const SamplerParams& s, uint32_t type, uint32_t count, const char*& reason)
{
  if (NameEmpty(name) || !NameTerminated(name)) return reason = "texture without a terminated name", false;
  if (type > kFullscreenTextureCube) return reason = "texture type above 3", false;
  // Only the shadow array type may have a count above 1, up to 16; a 2D texture with count 2 is
  // refused.
  if (count < 1 || count > 16 || (count != 1 && type != kFullscreenTextureShadowArray))
    return reason = "texture count out of range", false;
  // Both directions are checked: a shadow array must compare, and the other types must not.
  if (s.compareEnable != (type == kFullscreenTextureShadowArray)) return reason = "compare enable mismatch", false;
  if (!WrapAllowed(s.wrappingModeS) || !WrapAllowed(s.wrappingModeT) || s.wrappingModeR != TextureWrap::ClampToEdge)
    return reason = "texture wrap mode not allowed", false;
  if (s.filtering != TextureFiltering::None && s.filtering != TextureFiltering::Linear)
    return reason = "texture filtering not allowed", false;
  if (type == kFullscreenTextureDepth &&
      (s.filtering != TextureFiltering::None || s.wrappingModeS != TextureWrap::ClampToEdge ||
       s.wrappingModeT != TextureWrap::ClampToEdge))
    return reason = "depth texture must be point sampled and clamped", false;
  if (s.maxAnisotropy != 1.0f || s.compareOp != CompareFunc::Lequal ||
      s.borderColor != SamplerBorderColor::BlackTransparentFloat)
    return reason = "texture sampler state not allowed", false;
  return true;
}

} // namespace

// The single two-component constant covers float slots 0 and 1, which is exactly the area size of
// 2 set below.
void InitDefaultConstantLayout(FullscreenConstantLayout& layout)
{
  layout = {};
  layout.texture0Name = MakeName("c_framebuffer");
  FullscreenConstant& c = layout.entries[0];
  c.name = MakeName("c_brith_cont");
  c.componentCount = 2;
  c.kind = kFullscreenConstantFloat;
  layout.constantCount = 1;
  layout.floatSlotCount = 2;
}

void InitDefaultFullscreenDescription(FullscreenDescription& out)
{
  out = {};
  InitDefaultConstantLayout(out.constants);
}

void DescribeScreenColorPass(FullscreenDescription& d)
{
  StartPass(d);
  SetTexture(d, 0, "c_framebuffer", kFullscreenTexture2D);
  AddFloat(d, "color", 4, 0);
  // Slot 0 is used twice without a clash, because integers are numbered in their own area, apart
  // from the floats.
  AddConstant(d, "mode", kFullscreenConstantInt, 1, 0);
  d.constants.floatSlotCount = 4;
  d.constants.intSlotCount = 1;
}

void DescribeFxaaPass(FullscreenDescription& d)
{
  StartPass(d);
  // Every read lies on a texel's centre (the pixel's own, or one texel across), where a
  // linear filter gives that texel: point sampling gives the same picture for a quarter of
  // the reads, which a software rasteriser feels.
  SetTexture(d, 0, "c_framebuffer", kFullscreenTexture2D, Point());
  AddFloat(d, "fxaaQualityRcpFrame", 2, 0);
  AddFloat(d, "fxaaQualitySubpix", 1, 2);
  AddFloat(d, "fxaaQualityEdgeThreshold", 1, 3);
  AddFloat(d, "fxaaQualityEdgeThresholdMin", 1, 4);
  d.constants.floatSlotCount = 5;
}

void DescribeDepthOfFieldPass(FullscreenDescription& d)
{
  StartPass(d);
  SetTexture(d, 0, "c_framebuffer", kFullscreenTexture2D);
  SetTexture(d, 1, "c_half_framebuffer", kFullscreenTexture2D);
  SetTexture(d, 2, "c_depth", kFullscreenTextureDepth, Point());
  AddFloat(d, "c_pixelSize", 2, 0);
  AddFloat(d, "c_near_far", 2, 2);
  AddFloat(d, "c_totalTime", 1, 4);
  AddFloat(d, "c_waterLevel", 1, 5);
  AddMatrix(d, "h_viewProjPerspInv", 6);
  AddMatrix(d, "h_viewProjPersp", 22);
  // Six single slots (2 + 2 + 1 + 1) and two matrices of 16 make 38. Adding or resizing a constant
  // means moving the slots after it and this total, or validation fails.
  d.constants.floatSlotCount = 38;
}

void DescribeBlurPass(FullscreenDescription& d)
{
  StartPass(d);
  SetTexture(d, 0, "c_renderbuffer", kFullscreenTexture2D);
  AddFloat(d, "c_direction", 2, 0);
  d.constants.floatSlotCount = 2;
}

void DescribeSsaoPass(FullscreenDescription& d)
{
  StartPass(d);
  SamplerParams repeat = Point();
  // Repeat lets coordinates past 1 wrap around in c_rand instead of sticking to its edge texel.
  // The depth texture cannot share this sampler, since validation requires it to be clamped.
  repeat.wrappingModeS = TextureWrap::Repeat;
  repeat.wrappingModeT = TextureWrap::Repeat;
  SetTexture(d, 0, "c_depth", kFullscreenTextureDepth, Point());
  SetTexture(d, 1, "c_rand", kFullscreenTexture2D, repeat);
  SetTexture(d, 2, "c_kernel", kFullscreenTexture2D, Point());
  AddMatrix(d, "h_vtw", 0);
  AddMatrix(d, "h_proj", 16);
  AddFloat(d, "c_rand_scale", 2, 32);
  AddFloat(d, "c_near_far", 2, 34);
  AddFloat(d, "radius", 1, 36);
  AddFloat(d, "intensity", 1, 37);
  d.constants.floatSlotCount = 38;
}

// Serves three kinds: 7 is plain, 8 adds fog, and 18 adds fog and the sky cube. The sky flag has
// no effect without fog.
void DescribeSsaoCompositePass(FullscreenDescription& d, bool fog, bool sky)
{
  StartPass(d);
  SetTexture(d, 0, "c_framebuffer", kFullscreenTexture2D);
  SetTexture(d, 1, "c_aoFBO", kFullscreenTexture2D);
  AddConstant(d, "apply_ssao", kFullscreenConstantBool, 1, 0);
  d.constants.intSlotCount = 1;
  // The plain variant ends with two textures and an empty float area, which validation accepts.
  if (!fog) return;
  SetTexture(d, 2, "c_depth", kFullscreenTextureDepth, Point());
  AddMatrix(d, "h_viewProjPerspInv", 0);
  AddFloat(d, "h_cameraPos", 3, 16);
  AddFloat(d, "h_fog_params", 3, 19);
  AddFloat(d, "h_fog_color", 4, 22);
  AddFloat(d, "h_totalTime", 1, 26);
  AddFloat(d, "h_ocean", 4, 27);
  AddMatrix(d, "h_viewProjPersp", 31);
  // Optional concerns the shader only: the matrix keeps slots 47 to 62 in the layout, so the area
  // is 63 slots whether or not the shader declares it.
  AddMatrix(d, "h_user", 47, 1);
  d.constants.floatSlotCount = 63;
  if (sky) SetTexture(d, 3, "c_skyCube", kFullscreenTextureCube);
}

void DescribeHyperDepthPass(FullscreenDescription& d)
{
  StartPass(d);
  SetTexture(d, 0, "c_depth", kFullscreenTextureDepth, Point());
}

void DescribeSsrPass(FullscreenDescription& d)
{
  StartPass(d);
  SetTexture(d, 0, "c_color", kFullscreenTexture2D);
  SetTexture(d, 1, "c_normal", kFullscreenTexture2D);
  SetTexture(d, 2, "c_depth", kFullscreenTextureDepth, Point());
  SetTexture(d, 3, "c_hyper_depth", kFullscreenTexture2D, Point());
  AddMatrix(d, "h_proj", 0);
  AddMatrix(d, "h_projInv", 16);
  AddMatrix(d, "h_view", 32);
  d.constants.floatSlotCount = 48;
}

void DescribeOutlineMaskPass(FullscreenDescription& d)
{
  StartPass(d);
  NoTextures(d);
  AddFloat(d, "color", 4, 0);
  d.constants.floatSlotCount = 4;
  d.stencil = 1;
  // With a compare mask of 1 and the Equal test set in BuildFullscreenPipelineDesc, only the
  // lowest bit counts: 255 & 1 is 1, so pixels with an odd stencil value pass.
  d.stencilReference = 255;
  d.stencilCompareMask = 1;
}

void DescribeOutlinePass(FullscreenDescription& d)
{
  StartPass(d);
  SetTexture(d, 0, "cStencilTexture", kFullscreenTexture2D);
  AddFloat(d, "outlineColor", 4, 0);
  AddFloat(d, "highlightColor", 4, 4);
  d.constants.floatSlotCount = 8;
  d.blend = 1;
}

void DescribeUiWindowPass(FullscreenDescription& d)
{
  StartPass(d);
  SetTexture(d, 0, "uiTexture", kFullscreenTexture2D);
  AddMatrix(d, "uiTransform", 0);
  AddFloat(d, "uiClipMeta", 4, 16);
  AddMatrix(d, "uiClip0", 20);
  AddMatrix(d, "uiClip1", 36);
  AddMatrix(d, "uiClip2", 52);
  AddMatrix(d, "uiClip3", 68);
  AddMatrix(d, "uiClipHole", 84);
  // One matrix, one vector and five more matrices: 16 + 4 + 80 = 100. Kinds 13 and 14 append their
  // constant at this slot, so a change here has to be carried over there.
  d.constants.floatSlotCount = 100;
  d.blend = 1;
  d.cull = 2;
}

void DescribeEnvironmentPass(FullscreenDescription& d, bool specular)
{
  StartPass(d);
  SetTexture(d, 0, "environmentMap", kFullscreenTextureCube);
  AddMatrix(d, "faceInverse", 0);
  d.constants.floatSlotCount = 16;
  if (specular) {
    AddFloat(d, "roughness", 1, 16);
    // Roughness follows the matrix directly, so the area grows by one; leaving it at 16 would put
    // slot 16 outside it.
    d.constants.floatSlotCount = 17;
  }
}

void DescribeBrdfPass(FullscreenDescription& d)
{
  StartPass(d);
  NoTextures(d);
}

void DescribeGodRaysPass(FullscreenDescription& d)
{
  StartPass(d);
  SetTexture(d, 0, "c_framebuffer", kFullscreenTexture2D);
  SetTexture(d, 1, "c_depth", kFullscreenTextureDepth, Point());
  SetTexture(d, 2, "c_skyCube", kFullscreenTextureCube);
  AddMatrix(d, "h_viewProjPerspInv", 0);
  AddMatrix(d, "h_viewProjPersp", 16);
  AddFloat(d, "h_cameraPos", 3, 32);
  AddFloat(d, "h_sun", 4, 35);
  AddFloat(d, "h_rays", 4, 39);
  d.constants.floatSlotCount = 43;
}

void DescribeGodRaysCompositePass(FullscreenDescription& d)
{
  StartPass(d);
  SetTexture(d, 0, "c_framebuffer", kFullscreenTexture2D);
  SetTexture(d, 1, "c_rays", kFullscreenTexture2D);
  AddFloat(d, "c_raysTint", 4, 0);
  AddFloat(d, "c_flare", 4, 4);
  d.constants.floatSlotCount = 8;
}

namespace {

SamplerDescription SampledSampler(const SamplerParams& p)
{
  SamplerDescription d;
  d.filter = p.filtering;
  d.wrapU = p.wrappingModeS;
  d.wrapV = p.wrappingModeT;
  d.wrapW = p.wrappingModeR;
  d.compare = p.compareOp;
  d.compareEnable = p.compareEnable ? 1 : 0;
  d.maxAnisotropy = p.maxAnisotropy;
  d.borderColor = p.borderColor;
  return d;
}

void SetSampler(SampledPipelineParams::Sampler& out, const Name& name, const SamplerParams& params, uint32_t type,
                uint32_t count)
{
  // Copies as many bytes as the target holds, so the target must not be larger than the 32-byte
  // source. The last byte is then forced to zero in case the target is shorter and cut the name.
  std::memcpy(out.name, name.data(), sizeof out.name);
  out.name[sizeof out.name - 1] = '\0';
  out.params = SampledSampler(params);
  out.type = type;
  out.arrayCount = count;
}

} // namespace

SampledPipelineParams& SetScreenColorPassUniforms(SampledPipelineParams& out, uint32_t effectKind)
{
  out = {};
  out.effectKind = effectKind;
  FullscreenDescription d;
  GetFullscreenDescription(d, effectKind);
  // By now `out` is cleared and carries only the effect kind, which is what a refused description
  // returns.
  if (!ValidateFullscreenDescription(d)) return out;
  // The clamp keeps the loop inside the output array; textures beyond it would be left out.
  const uint32_t textures = std::min<uint32_t>(d.textureCount, kMaxSampledSamplers);
  for (uint32_t i = 0; i < textures; ++i) {
    if (i == 0)
      SetSampler(out.samplers[0], d.constants.texture0Name, d.texture0Sampler, d.texture0Type, d.texture0Count);
    else {
      const FullscreenTexture& t = d.textures1to3[i - 1];
      SetSampler(out.samplers[i], t.name, t.sampler, t.type, t.count);
    }
  }
  out.samplerCount = textures;
  const uint32_t constants = std::min<uint32_t>(d.constants.constantCount, kMaxSampledUniforms);
  for (uint32_t i = 0; i < constants; ++i) {
    const FullscreenConstant& c = d.constants.entries[i];
    SampledPipelineParams::Uniform& u = out.uniforms[i];
    std::memcpy(u.name, c.name.data(), sizeof u.name);
    u.name[sizeof u.name - 1] = '\0';
    u.wordCount = c.componentCount;
    u.wordOffset = c.slot;
    u.kind = c.kind;
    u.optional = c.optional;
  }
  out.uniformCount = constants;
  // The area sizes are passed on in slots, the same unit as each uniform's offset and word count.
  out.mainWords = d.constants.floatSlotCount;
  out.smallWords = d.constants.intSlotCount;
  return out;
}

FullscreenDescription& GetFullscreenDescription(FullscreenDescription& out, uint32_t passKind)
{
  switch (passKind) {
  case 2: DescribeScreenColorPass(out); break;
  case 3: DescribeFxaaPass(out); break;
  case 4: DescribeDepthOfFieldPass(out); break;
  case 5: DescribeBlurPass(out); break;
  case 6: DescribeSsaoPass(out); break;
  case 7: DescribeSsaoCompositePass(out, false, false); break;
  case 8: DescribeSsaoCompositePass(out, true, false); break;
  case 9: DescribeHyperDepthPass(out); break;
  case 10: DescribeSsrPass(out); break;
  case 11: DescribeOutlineMaskPass(out); break;
  case 12: DescribeOutlinePass(out); break;
  case 13:
  case 14:
    // This call resets the description, so the changes below must come after it. The extra
    // constant takes slots 100 to 103, hence the total of 104; the two kinds differ only in the
    // filter of texture 0.
    DescribeUiWindowPass(out);
    out.vertexFormat = 6;
    AddFloat(out, "effectTime", 4, 100);
    out.constants.floatSlotCount = 104;
    out.texture0Sampler.filtering = passKind == 13 ? TextureFiltering::None : TextureFiltering::Linear;
    break;
  case 15: DescribeEnvironmentPass(out, false); break;
  case 16: DescribeEnvironmentPass(out, true); break;
  case 17: DescribeBrdfPass(out); break;
  case 18: DescribeSsaoCompositePass(out, true, true); break;
  case 19: DescribeGodRaysPass(out); break;
  case 20: DescribeGodRaysCompositePass(out); break;
  default: InitDefaultFullscreenDescription(out); break;
  }
  return out;
}

uint32_t GetFullscreenVertexAttributes(uint32_t vertexFormat,
                                       std::array<PipelineVertexAttribute, kFullscreenMaxVertexAttributes>& out)
{
  using C = GfxVertexComponent;
  using F = GfxVertexComponentFormat;
  uint32_t n = 0;
  // Appends without a bound check. Format 6 adds nine attributes and so fills `out` completely; a
  // longer format needs a larger kFullscreenMaxVertexAttributes.
  auto add = [&](C component, F format, uint32_t offset) { out[n++] = {component, format, offset, 1}; };
  switch (vertexFormat) {
  case 0: add(C::Position0, F::FloatVec2, 0); break;
  case 1:
    add(C::Position0, F::FloatVec3, 0);
    add(C::TexCoord0, F::FloatVec2, 12);
    break;
  case 2:
    add(C::Position0, F::FloatVec2, 0);
    add(C::TexCoord0, F::FloatVec2, 8);
    break;
  case 3:
    add(C::Position0, F::FloatVec3, 0);
    add(C::Color0, F::UInt8Vec4, 12);
    break;
  case 4:
    add(C::Position0, F::FloatVec3, 0);
    add(C::Normal0, F::FloatVec3, 12);
    add(C::TexCoord0, F::FloatVec2, 24);
    break;
  case 5:
    add(C::Position0, F::FloatVec2, 0);
    add(C::TexCoord0, F::FloatVec2, 8);
    add(C::Color0, F::UInt8Vec4, 16);
    break;
  case 6:
    add(C::Position0, F::FloatVec2, 0);
    add(C::TexCoord0, F::FloatVec2, 8);
    add(C::Color0, F::UInt8Vec4, 16);
    add(C::Color1, F::UInt8Vec4, 20);
    add(C::Data0, F::UInt8Vec4, 24);
    add(C::Data1, F::UInt8Vec4, 28);
    add(C::Data2, F::UInt8Vec4, 32);
    add(C::Data3, F::UInt8Vec4, 36);
    add(C::Data4, F::UInt8Vec4, 40);
    break;
  default: break;
  }
  return n;
}

uint32_t FullscreenVertexStride(uint32_t vertexFormat) noexcept
{
  // Each stride is the end of the format's last attribute, so it must change with the offsets
  // above: format 4 ends at 24 + 8 = 32, format 6 at 40 + 4 = 44.
  static constexpr uint32_t kStrides[7] = {8, 20, 16, 16, 32, 20, 44};
  return vertexFormat < 7 ? kStrides[vertexFormat] : 0;
}

// Stops at the first broken rule. `reasonOut` may be null and is left untouched when the
// description passes.
bool ValidateFullscreenDescription(const FullscreenDescription& d, const char** reasonOut)
{
  const char* reason = nullptr;
  auto fail = [&](const char* text) {
    if (reasonOut) *reasonOut = text;
    return false;
  };
  const FullscreenConstantLayout& c = d.constants;
  // These limits come first because the loops below use the counts to index fixed arrays.
  if (d.textureCount > kFullscreenMaxTextures) return fail("more than 4 textures");
  if (c.constantCount > kFullscreenMaxConstants) return fail("more than 12 constants");
  if (c.floatSlotCount > kFullscreenMaxFloatSlots || c.intSlotCount > kFullscreenMaxIntSlots)
    return fail("constant area too large");
  if (d.model == 1 && d.textureCount != 1) return fail("model 1 needs exactly one texture");

  // Texture names in use, slot order.
  std::array<const Name*, kFullscreenMaxTextures> names{};
  for (uint32_t i = 0; i < d.textureCount; ++i) {
    const bool first = i == 0;
    const FullscreenTexture* t = first ? nullptr : &d.textures1to3[i - 1];
    const Name& name = first ? c.texture0Name : t->name;
    if (!CheckTexture(name, first ? d.texture0Sampler : t->sampler, first ? d.texture0Type : t->type,
                      first ? d.texture0Count : t->count, reason))
      return fail(reason);
    // Comparing only with earlier textures covers each pair once, and names[j] is already filled
    // for them.
    for (uint32_t j = 0; j < i; ++j)
      if (SameName(*names[j], name)) return fail("two textures share a name");
    names[i] = &name;
  }

  std::array<uint8_t, kFullscreenMaxFloatSlots> floatUsed{};
  std::array<uint8_t, kFullscreenMaxIntSlots> intUsed{};
  for (uint32_t i = 0; i < c.constantCount; ++i) {
    const FullscreenConstant& e = c.entries[i];
    if (NameEmpty(e.name) || !NameTerminated(e.name)) return fail("constant without a terminated name");
    if (SameName(e.name, c.texture0Name)) return fail("constant named like texture 0");
    for (uint32_t t = 0; t < d.textureCount; ++t)
      if (SameName(*names[t], e.name)) return fail("constant named like a texture");
    for (uint32_t j = 0; j < i; ++j)
      if (SameName(c.entries[j].name, e.name)) return fail("two constants share a name");
    const bool floatArea = e.kind == kFullscreenConstantFloat || e.kind == kFullscreenConstantMatrix;
    switch (e.kind) {
    case kFullscreenConstantFloat:
    case kFullscreenConstantInt:
      if (e.componentCount < 1 || e.componentCount > 4) return fail("component count out of range");
      break;
    case kFullscreenConstantMatrix:
      if (e.componentCount != 16) return fail("a matrix has 16 components");
      break;
    case kFullscreenConstantBool:
      if (e.componentCount != 1) return fail("a boolean has one component");
      break;
    default: return fail("constant kind above 3");
    }
    const uint32_t areaSize = floatArea ? c.floatSlotCount : c.intSlotCount;
    // Subtracting instead of adding slot and count avoids wrapping on a huge slot. In an area of
    // 38, a matrix at slot 22 has exactly 16 slots left and fits; at 23 only 15 remain and it is
    // refused.
    if (e.slot > areaSize || e.componentCount > areaSize - e.slot) return fail("constant outside its area");
    uint8_t* used = floatArea ? floatUsed.data() : intUsed.data();
    for (uint32_t s = e.slot; s < e.slot + e.componentCount; ++s) {
      if (used[s]) return fail("a slot is used twice");
      used[s] = 1;
    }
  }
  // Together with the overlap check this means the constants' sizes add up to exactly the area
  // size.
  for (uint32_t s = 0; s < c.floatSlotCount; ++s)
    if (!floatUsed[s]) return fail("a gap in the float area");
  for (uint32_t s = 0; s < c.intSlotCount; ++s)
    if (!intUsed[s]) return fail("a gap in the integer area");
  return true;
}

void BuildFullscreenPipelineDesc(PipelineDesc& description, const FullscreenDescription& fullscreen)
{
  description.vertexStreams.clear();
  std::array<PipelineVertexAttribute, kFullscreenMaxVertexAttributes> attributes{};
  const uint32_t count = GetFullscreenVertexAttributes(fullscreen.vertexFormat, attributes);
  PipelineVertexStreamLayout stream;
  // An unknown vertex format has a count of 0, which gives a stream with no attributes and a
  // stride of 0.
  stream.attributes.assign(attributes.begin(), attributes.begin() + count);
  stream.stride = FullscreenVertexStride(fullscreen.vertexFormat);
  description.vertexStreams.push_back(std::move(stream));

  description.blend.blendEnable = fullscreen.blend == 1;
  DepthStencilParameters& ds = description.depthStencil;
  ds.stencilTestEnable = fullscreen.stencil == 1;
  description.rasterizer.cullMode =
      fullscreen.cull == 1 ? CullMode::Front : (fullscreen.cull == 2 ? CullMode::Back : CullMode::None);
  description.rasterizer.frontFace =
      fullscreen.winding == 1 ? GfxFrontFaceWinding::Clockwise : GfxFrontFaceWinding::CounterClockwise;

  ds.depthTestEnable = false;
  ds.depthWriteEnable = false;
  // The stencil state is filled in even when the test is off; stencilTestEnable alone decides
  // whether it applies.
  StencilParams& front = ds.frontBufferStencilParams;
  front.failOp = StencilOp::Keep;
  front.depthFailOp = StencilOp::Keep;
  front.compareOp = CompareFunc::Equal;
  // A zero write mask keeps the stencil values as they are, so the pass only tests them.
  front.writeMask = 0;
  front.compareMask = fullscreen.stencilCompareMask;
  front.reference = fullscreen.stencilReference;
  StencilParams& back = ds.backBufferStencilParams;
  // The back face repeats the front's comparison, so a pixel's stencil result does not depend on
  // the triangle's winding.
  back.compareOp = front.compareOp;
  back.compareMask = front.compareMask;
  back.reference = front.reference;
  back.failOp = front.failOp;
  back.passOp = front.passOp;
  back.depthFailOp = front.depthFailOp;

  // The depth-stencil attachment is included only for a stencil test, which among the kinds here
  // means the outline mask; the others draw into colour alone.
  description.attachmentMask = ds.stencilTestEnable
                                   ? uint64_t(RTAttachmentFlags::Color0) | uint64_t(RTAttachmentFlags::DepthAndStencil)
                                   : uint64_t(RTAttachmentFlags::Color0);
}

} // namespace ke::render
