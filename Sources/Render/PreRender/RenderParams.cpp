/*
 * Stores and restores sampler, stencil, blend and depth-stencil state in two forms: a binary
 * record and a tree of named nodes. The binary form has no keys, so after the type and version
 * header a load has to read the fields in the order and width in which the save wrote them. The
 * tree form uses one function for both directions, chosen by the node's loading flag, and finds
 * fields by key. Absent keys leave fields as they are, so a partial document read into a default
 * object gives the defaults plus its own changes.
 */
#include "Render/PreRender/RenderParams.h"

#include "Render/PreRender/RenderNames.h"

#include "Core/KEAny.h"
#include "Core/Log/Log.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <cmath>
#include <type_traits>

namespace ke::render {

namespace {

// Bools travel as bytes; any non-zero byte reads as true.
// A stored flag byte other than 0 or 1 reads as true: a C++ bool cannot hold the byte itself
// (loading one that does is undefined), so 0/1 is also what a record written from it holds.
bool ReadBool(XFile& file)
{
  return file.ReadU8() != 0;
}

template <typename E>
void WriteEnum(XFile& file, E value)
{
  // The number is stored, not the name, so renumbering an enumerator changes what existing records
  // mean. The field is 32 bits wide: this form suits enums of that size, not the 64-bit flag
  // enums.
  file.WriteU32(static_cast<uint32_t>(value));
}

template <typename E>
void ReadEnum(XFile& file, E& value)
{
  // The cast goes through the underlying type so that signed enums get their sign back: -1 is
  // written as 0xFFFFFFFF and reads as -1 again.
  value = static_cast<E>(static_cast<std::underlying_type_t<E>>(file.ReadU32()));
}

// Returns the number instead of storing it, so that a caller can test it first, as
// BlendParameters::Load does.
float ReadFloat(XFile& file)
{
  float v = 0;
  file.ReadRaw4(v);
  return v;
}

// Tree fields: both directions by the node's mode; reading keeps absent keys.
void SerBool(XNode& node, const char* key, bool& v)
{
  if (node.loading) {
    if (XNode* c = node.FindChild(key)) v = XNode::GetBool(c->value);
  } else {
    XNode::SetBool(node.AddChild(key).value, v);
  }
}

void SerU32(XNode& node, const char* key, uint32_t& v)
{
  if (node.loading) {
    if (XNode* c = node.FindChild(key)) v = static_cast<uint32_t>(XNode::GetInt(c->value));
  } else {
    XNode::SetInt(node.AddChild(key).value, v);
  }
}

void SerFloat(XNode& node, const char* key, float& v)
{
  if (node.loading) {
    if (XNode* c = node.FindChild(key)) v = static_cast<float>(XNode::GetDouble(c->value));
  } else {
    XNode::SetDouble(node.AddChild(key).value, v);
  }
}

// Unlike WriteEnum, this goes through the registry and stores text: CompareFunc::Lequal is 3 in a
// binary record and "Lequal" in a tree. The enum therefore has to be registered before documents
// are written or read.
template <typename E>
void SerEnum(XNode& node, const char* key, E& v)
{
  if (node.loading) {
    if (XNode* c = node.FindChild(key)) XNode::StringToEnum(v, XNode::EnsureParsed(c->value).text.c_str());
  } else {
    XNode::SetString(node.AddChild(key).value, XNode::EnumToStringKEType(KETypeIdOf<E>(), int64_t(v)));
  }
}

// The element below `node`: added when writing, null when reading and it is absent.
XNode* Element(XNode& node, const char* name)
{
  // When reading, the result can be null, and callers skip the whole group then, which keeps the
  // current values of its fields.
  XNode* element = node.loading ? node.FindChild(name) : &node.AddChild(name);
  if (element) element->loading = node.loading; // nested records follow their parent's direction
  return element;
}

} // namespace

// --- SamplerParams

void SamplerParams::Save(XFile& file) const
{
  // The header comes first because Load checks in with the same type and version before it reads a
  // field. A change to the field list needs a new version and a branch for older records in Load,
  // as in DepthStencilParameters::Load.
  file.SaveTypeVer(kType, kVersion);
  WriteEnum(file, wrappingModeS);
  WriteEnum(file, wrappingModeT);
  WriteEnum(file, wrappingModeR);
  WriteEnum(file, filtering);
  file.WriteRaw4(maxAnisotropy);
  file.WriteU8(compareEnable ? 1 : 0);
  WriteEnum(file, compareOp);
  WriteEnum(file, borderColor);
}

void SamplerParams::Load(XFile& file)
{
  file.LoadTypeVer(kType, kVersion);
  ReadEnum(file, wrappingModeS);
  ReadEnum(file, wrappingModeT);
  ReadEnum(file, wrappingModeR);
  ReadEnum(file, filtering);
  maxAnisotropy = ReadFloat(file);
  compareEnable = ReadBool(file);
  ReadEnum(file, compareOp);
  ReadEnum(file, borderColor);
}

// The keys are the format here: the order of these calls sets the order of the written children
// but does not matter for reading.
void SamplerParams::XSer(XNode& node)
{
  SerEnum(node, "wrappingModeS", wrappingModeS);
  SerEnum(node, "wrappingModeT", wrappingModeT);
  SerEnum(node, "wrappingModeR", wrappingModeR);
  SerEnum(node, "filtering", filtering);
  SerFloat(node, "maxAnisotropy", maxAnisotropy);
  SerBool(node, "compareEnable", compareEnable);
  SerEnum(node, "compareOp", compareOp);
  SerEnum(node, "borderColor", borderColor);
}

SamplerParams DefaultSamplerParams() noexcept
{
  return SamplerParams{};
}

// Differs from TextureDefaultSamplerParams only in setting compareOp. Neither function touches
// compareEnable, which keeps its initial value.
SamplerParams FullscreenDefaultSamplerParams() noexcept
{
  SamplerParams p;
  p.filtering = TextureFiltering::Linear;
  p.compareOp = CompareFunc::Lequal;
  return p;
}

SamplerParams TextureDefaultSamplerParams() noexcept
{
  SamplerParams p;
  p.filtering = TextureFiltering::Linear;
  return p;
}

// --- StencilParams

StencilParams DefaultStencilParams() noexcept
{
  StencilParams p;
  p.failOp = StencilOp::Keep;
  p.passOp = StencilOp::Keep;
  // With a write mask of 0 no stencil bit can change, so this Increment has no effect until a
  // caller sets writeMask.
  p.depthFailOp = StencilOp::Increment;
  p.compareOp = CompareFunc::Always;
  p.compareMask = 0;
  p.writeMask = 0;
  p.reference = 0;
  return p;
}

void SaveStencilParams(const StencilParams& params, XFile& file)
{
  // The version is a literal here and in LoadStencilParams; the two have to be changed together. A
  // depth-stencil record holds two of these records, each with its own header.
  file.SaveTypeVer(kStencilParamsType, 1);
  WriteEnum(file, params.failOp);
  WriteEnum(file, params.passOp);
  WriteEnum(file, params.depthFailOp);
  WriteEnum(file, params.compareOp);
  file.WriteU32(params.compareMask);
  file.WriteU32(params.writeMask);
  file.WriteU32(params.reference);
}

void LoadStencilParams(StencilParams& params, XFile& file)
{
  file.LoadTypeVer(kStencilParamsType, 1);
  ReadEnum(file, params.failOp);
  ReadEnum(file, params.passOp);
  ReadEnum(file, params.depthFailOp);
  ReadEnum(file, params.compareOp);
  params.compareMask = file.ReadU32();
  params.writeMask = file.ReadU32();
  params.reference = file.ReadU32();
}

void XSerStencilParams(StencilParams& params, XNode& node)
{
  SerEnum(node, "failOp", params.failOp);
  SerEnum(node, "passOp", params.passOp);
  SerEnum(node, "depthFailOp", params.depthFailOp);
  SerEnum(node, "compareOp", params.compareOp);
  SerU32(node, "compareMask", params.compareMask);
  SerU32(node, "writeMask", params.writeMask);
  SerU32(node, "reference", params.reference);
}

// Compares the same seven fields that SaveStencilParams writes; a new field has to be added to
// both, or states that differ in it would count as equal.
bool operator==(const StencilParams& a, const StencilParams& b) noexcept
{
  return a.failOp == b.failOp && a.passOp == b.passOp && a.depthFailOp == b.depthFailOp &&
         a.compareOp == b.compareOp && a.compareMask == b.compareMask && a.writeMask == b.writeMask &&
         a.reference == b.reference;
}

// --- BlendParameters

void BlendParameters::Save(XFile& file) const
{
  file.SaveTypeVer(kType, kVersion);
  // One byte for each flag, in the order in which Load reads them. Together with six enums and
  // four floats, the fields take 5 + 24 + 16 = 45 bytes after the header.
  for (bool b : {blendEnable, colorWriteMaskR, colorWriteMaskG, colorWriteMaskB, colorWriteMaskA})
    file.WriteU8(b ? 1 : 0);
  WriteEnum(file, srcColorBlendFactor);
  WriteEnum(file, dstColorBlendFactor);
  WriteEnum(file, colorBlendOp);
  WriteEnum(file, srcAlphaBlendFactor);
  WriteEnum(file, dstAlphaBlendFactor);
  WriteEnum(file, alphaBlendOp);
  for (float c : blendConstants) file.WriteRaw4(c);
}

void BlendParameters::Load(XFile& file)
{
  file.LoadTypeVer(kType, kVersion);
  blendEnable = ReadBool(file);
  colorWriteMaskR = ReadBool(file);
  colorWriteMaskG = ReadBool(file);
  colorWriteMaskB = ReadBool(file);
  colorWriteMaskA = ReadBool(file);
  ReadEnum(file, srcColorBlendFactor);
  ReadEnum(file, dstColorBlendFactor);
  ReadEnum(file, colorBlendOp);
  ReadEnum(file, srcAlphaBlendFactor);
  ReadEnum(file, dstAlphaBlendFactor);
  ReadEnum(file, alphaBlendOp);
  for (float& c : blendConstants) {
    // The value is read before it is tested, so a refused constant still moves the file on and the
    // ones after it stay aligned. The refused one keeps the value the object had before.
    const float v = ReadFloat(file);
    // A NaN never equals itself: every pipeline key made from it would be new.
    if (std::isfinite(v)) c = v;
    else KE_LOG_ERROR("BlendParameters::Load: non-finite blend constant refused ({})", v);
  }
}

void BlendParameters::XSer(XNode& node)
{
  XNode* e = Element(node, "blendParams");
  if (!e) return;
  SerBool(*e, "blendEnable", blendEnable);
  // The four channels share a group of their own; without it all four masks stay unchanged on
  // reading.
  if (XNode* mask = Element(*e, "colorWriteMask")) {
    SerBool(*mask, "r", colorWriteMaskR);
    SerBool(*mask, "g", colorWriteMaskG);
    SerBool(*mask, "b", colorWriteMaskB);
    SerBool(*mask, "a", colorWriteMaskA);
  }
  SerEnum(*e, "srcColorBlendFactor", srcColorBlendFactor);
  SerEnum(*e, "dstColorBlendFactor", dstColorBlendFactor);
  SerEnum(*e, "colorBlendOp", colorBlendOp);
  SerEnum(*e, "srcAlphaBlendFactor", srcAlphaBlendFactor);
  SerEnum(*e, "dstAlphaBlendFactor", dstAlphaBlendFactor);
  SerEnum(*e, "alphaBlendOp", alphaBlendOp);
  // XSerFloatArray stores what it reads without a test, so it works on a copy. The copy starts
  // from the current values, which covers short lists: from {0, 0, 0, 1}, a list of 0.5 and NaN
  // gives {0.5, 0, 0, 1}.
  std::array<float, 4> constants = blendConstants;
  XSerFloatArray(*e, constants.data(), "blendConstants", 4);
  if (!e->loading) return;
  // Non-finite constants (NaN, or a number beyond float range) keep the current value.
  for (size_t i = 0; i < constants.size(); ++i) {
    if (std::isfinite(constants[i])) blendConstants[i] = constants[i];
    else KE_LOG_ERROR("BlendParameters::XSer: non-finite blend constant refused ({})", constants[i]);
  }
}

// --- DepthStencilParameters

void DepthStencilParameters::Save(XFile& file) const
{
  // This layout lacks the extra bytes that Load skips for versions below 2, so kVersion must not
  // fall below 2.
  file.SaveTypeVer(kType, kVersion);
  file.WriteU8(stencilTestEnable ? 1 : 0);
  SaveStencilParams(frontBufferStencilParams, file);
  SaveStencilParams(backBufferStencilParams, file);
  file.WriteU8(depthTestEnable ? 1 : 0);
  file.WriteU8(depthWriteEnable ? 1 : 0);
  WriteEnum(file, depthCompareOp);
}

void DepthStencilParameters::Load(XFile& file)
{
  // The version found in the record selects the layout. Below 2 there are nine more bytes, one
  // before the compare function and eight after it. If they were not consumed, the compare
  // function would be read one byte too early and whatever follows the record would be misread.
  const uint16_t version = file.LoadTypeVer(kType, kVersion);
  stencilTestEnable = ReadBool(file);
  LoadStencilParams(frontBufferStencilParams, file);
  LoadStencilParams(backBufferStencilParams, file);
  depthTestEnable = ReadBool(file);
  depthWriteEnable = ReadBool(file);
  if (version < 2) file.ReadU8(); // a byte older records carry here
  ReadEnum(file, depthCompareOp);
  if (version < 2) file.ReadU64(); // and eight after the compare function
}

void DepthStencilParameters::XSer(XNode& node)
{
  XNode* e = Element(node, "depthStencilParams");
  if (!e) return;
  SerBool(*e, "stencilTestEnable", stencilTestEnable);
  // Both faces use the same keys, such as failOp, so each needs an element of its own to keep them
  // apart.
  if (XNode* front = Element(*e, "frontBufferStencilParams")) XSerStencilParams(frontBufferStencilParams, *front);
  if (XNode* back = Element(*e, "backBufferStencilParams")) XSerStencilParams(backBufferStencilParams, *back);
  SerBool(*e, "depthTestEnable", depthTestEnable);
  SerBool(*e, "depthWriteEnable", depthWriteEnable);
  SerEnum(*e, "depthCompareOp", depthCompareOp);
}

// The stencil fields are compared even when the stencil test is off, so two states that would draw
// alike can be unequal.
bool operator==(const DepthStencilParameters& a, const DepthStencilParameters& b) noexcept
{
  return a.stencilTestEnable == b.stencilTestEnable && a.frontBufferStencilParams == b.frontBufferStencilParams &&
         a.backBufferStencilParams == b.backBufferStencilParams && a.depthTestEnable == b.depthTestEnable &&
         a.depthWriteEnable == b.depthWriteEnable && a.depthCompareOp == b.depthCompareOp;
}

const BlendParameters& DefaultBlendParameters() noexcept
{
  // A local static is built once, on the first call, and initialised thread-safely by the
  // language. The reference stays valid after the call; a caller that wants to change values has
  // to copy the object first.
  static const BlendParameters defaults;
  return defaults;
}

const DepthStencilParameters& DefaultDepthStencilParameters() noexcept
{
  static const DepthStencilParameters defaults;
  return defaults;
}

} // namespace ke::render
