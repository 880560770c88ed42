// Sampler, stencil, blend and depth-stencil records: exact binary bytes, older versions,
// the XFile failures, tree forms; the name tables and the flag-set helpers.
#include "Render/PreRender/RenderNames.h"
#include "Render/PreRender/RenderParams.h"
#include "Render/PreRender/RenderTypeRegistration.h"
#include "Render/PreRender/Sampler.h"

#include "Core/Asset/AssetServices.h"
#include "Core/Image/ImageScript.h"
#include "Core/KEAny.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/Tests/LogCapture.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

namespace ke::render {
namespace {

// Checks the sampler, stencil, blend and depth-stencil records in their binary and tree forms,
// together with the name and flag helpers. The fixture registers the types before its tests run.
// Binary tests save a record, compare the size and chosen offsets, then load the bytes back,
// sometimes with an edited header. Tree tests write fields into an XNode, set its loading flag and
// read the same tree with the same XSer method.
class RegistryTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    static std::once_flag once;
    // Both test suites share this fixture and its setup runs for each of them, so the flag keeps
    // registration to one time per process.
    std::call_once(once, [] {
      KETypeInstallMathRegistrars();
      KETypeInstallAssetRegistrars();
      KETypeInstallImageRegistrars();
      KETypeInstallRenderRegistrars();
      KETypeRegisterAll();
    });
  }
};

// Returns the message of a std::exception, or an empty string if nothing was thrown, so a missing
// failure shows up as a text mismatch.
std::string ThrownText(const std::function<void()>& f)
{
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

uint32_t U32At(const std::string& bytes, size_t offset)
{
  uint32_t v = 0;
  // Copied because fields are packed and may start at odd offsets such as 25. There is no bounds
  // check, so callers assert the size first.
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

using ParamsTest = RegistryTest;
using NamesTest = RegistryTest;

// The records are registered under their ids with their own forms: a value saved through
// the registry loads back equal, and a tree read through it fills the record.
TEST_F(ParamsTest, RecordsAreRegisteredWithTheirForms)
{
  const uint16_t ids[] = {Sampler::kType, SamplerParams::kType, BlendParameters::kType, DepthStencilParameters::kType,
                          kStencilParamsType};
  for (uint16_t id : ids) {
    SCOPED_TRACE(id);
    const KETypeInfo* info = KETypeGetInfo(id);
    ASSERT_NE(info, nullptr);
    // The loop calls through these pointers, so a missing one must end the test here.
    ASSERT_TRUE(info->Create && info->XSave && info->XLoad && info->XSer && info->Destroy);
    void* value = nullptr;
    info->Create(&value);
    XFile file;
    info->XSave(value, file);
    // The id is stored low byte first: 904 is 0x0388, so the file starts with 0x88, 0x03. Data too
    // short for a header compares as 0.
    EXPECT_EQ(file.data.size() >= 4 ? uint16_t(uint8_t(file.data[0]) | uint8_t(file.data[1]) << 8) : 0, id);
    void* loaded = nullptr;
    file.readPos = 0;
    // XLoad creates the object itself and returns it through the pointer, so this one needs its
    // own Destroy besides the one from Create.
    info->XLoad(&loaded, file);
    ASSERT_NE(loaded, nullptr);
    info->Destroy(loaded);
    info->Destroy(value);
  }
  // A blend record with a non-default field survives the registry's round trip.
  KEAny blend;
  ASSERT_TRUE(blend.CreateDefault(BlendParameters::kType));
  blend.AsRef<BlendParameters>()->blendEnable = true;
  XFile file;
  blend.XSave(file);
  file.readPos = 0;
  KEAny read;
  // The target starts without a type and takes it from the data; the list names the one type
  // allowed here.
  read.XLoad(file, KETypeAllowList{BlendParameters::kType});
  EXPECT_TRUE(read.AsRef<BlendParameters>()->blendEnable);
  SamplerParams params;
  params.filtering = TextureFiltering::Linear;
  KEAny value;
  value.Set(params, SamplerParams::kType);
  EXPECT_EQ(value.As<SamplerParams>(), params);
}

TEST_F(ParamsTest, SamplerParamsBinaryForm)
{
  SamplerParams p;
  p.wrappingModeT = TextureWrap::Repeat;
  p.filtering = TextureFiltering::Trilinear;
  p.maxAnisotropy = 8.0f;
  p.compareEnable = true;
  p.compareOp = CompareFunc::Lequal;
  p.borderColor = SamplerBorderColor::WhiteOpaqueInt;
  XFile f;
  p.Save(f);
  // 4 bytes of type and version, five 4-byte fields, a 1-byte bool and two more 4-byte fields make
  // 33. Nothing is padded, which puts compareOp at offset 25.
  ASSERT_EQ(f.data.size(), 33u);
  EXPECT_EQ(f.data[0], char(904 & 0xFF));
  EXPECT_EQ(f.data[1], char(904 >> 8));
  EXPECT_EQ(U32At(f.data, 8), 2u);
  EXPECT_EQ(f.data[24], 1);
  EXPECT_EQ(U32At(f.data, 25), 3u);
  EXPECT_EQ(U32At(f.data, 29), 5u);
  SamplerParams back;
  back.Load(f);
  EXPECT_EQ(back, p);

  // A stored byte of 2 is a true bool.
  std::string bytes = f.data;
  bytes[24] = 2;
  XFile odd(bytes.data(), bytes.size());
  // Still true from the load above, so it is reset; otherwise the check would pass even if the
  // byte were ignored.
  back.compareEnable = false;
  back.Load(odd);
  EXPECT_TRUE(back.compareEnable);

  // Replaces type and version but leaves the fields alone, so the header decides the outcome.
  auto withHeader = [&](uint16_t type, uint16_t version) {
    std::string b = f.data;
    std::memcpy(b.data(), &type, 2);
    std::memcpy(b.data() + 2, &version, 2);
    return XFile(b.data(), b.size());
  };
  // Version 1 is the newest one known: 2 is refused, while 0 below still loads with the same field
  // layout.
  XFile v2 = withHeader(904, 2);
  EXPECT_EQ(ThrownText([&] { SamplerParams().Load(v2); }), "XFile: LoadTypeVer: Serializable version mismatch.");
  XFile wrong = withHeader(903, 1);
  EXPECT_EQ(ThrownText([&] { SamplerParams().Load(wrong); }), "XFile: LoadTypeVer: Serializable type mismatch.");
  XFile v0 = withHeader(904, 0);
  back = {};
  back.Load(v0);
  EXPECT_EQ(back, p);
  // 20 bytes hold the header and four fields, so reading the fifth runs out of data.
  XFile shortData(f.data.data(), 20);
  EXPECT_EQ(ThrownText([&] { SamplerParams().Load(shortData); }), "XFile: File data load failed.");
}

TEST_F(ParamsTest, SamplerTreeKeepsAbsentAndUnknownFields)
{
  SamplerParams written;
  written.filtering = TextureFiltering::Anisotropic;
  written.borderColor = SamplerBorderColor::BlackOpaqueInt;
  XNode out;
  out.Clear(false);
  written.XSer(out);
  ASSERT_EQ(out.children.size(), 8u);
  // Enums go into the tree by name, not by number.
  EXPECT_EQ(XNode::EnsureParsed(out.FindChild("filtering")->value).text, "Anisotropic");
  // XSer works in both directions and this flag selects reading, so the tree just written becomes
  // the input.
  out.loading = true;
  SamplerParams read;
  read.XSer(out);
  EXPECT_EQ(read, written);

  XNode in;
  in.Clear(true);
  XNode::SetString(in.AddChild("filtering").value, "Trilinear");
  // Not a name the field knows, so the value set beforehand must survive. That value differs from
  // the default, so keeping it can be told apart from resetting it.
  XNode::SetString(in.AddChild("wrappingModeS").value, "Clamp");
  in.loading = true;
  SamplerParams p;
  p.wrappingModeS = TextureWrap::MirroredRepeat;
  p.XSer(in);
  SamplerParams expected;
  expected.filtering = TextureFiltering::Trilinear;
  expected.wrappingModeS = TextureWrap::MirroredRepeat;
  EXPECT_EQ(p, expected);
}

TEST_F(ParamsTest, StencilTreeAndBinary)
{
  XNode in;
  in.Clear(true);
  XNode::SetInt(in.AddChild("compareMask").value, 255);
  XNode::SetString(in.AddChild("failOp").value, "Invert");
  StencilParams s = DefaultStencilParams();
  XSerStencilParams(s, in);
  EXPECT_EQ(s.compareMask, 255u);
  EXPECT_EQ(s.failOp, StencilOp::Invert);
  // The tree has no such field, so the value from DefaultStencilParams stays.
  EXPECT_EQ(s.depthFailOp, StencilOp::Increment);

  XFile f;
  SaveStencilParams(s, f);
  // The 4-byte header and seven 4-byte fields: failOp comes first at offset 4, compareMask fifth
  // at offset 20.
  ASSERT_EQ(f.data.size(), 32u);
  EXPECT_EQ(U32At(f.data, 4), 7u);
  EXPECT_EQ(U32At(f.data, 20), 255u);
  StencilParams back;
  LoadStencilParams(back, f);
  EXPECT_EQ(back, s);
}

TEST_F(ParamsTest, BlendParametersBinaryAndTree)
{
  BlendParameters b;
  b.blendEnable = true;
  b.colorWriteMaskG = false;
  b.dstColorBlendFactor = BlendFactor::OneMinusSrc1Alpha;
  b.blendConstants = {0.5f, 1.0f, 0.0f, 2.0f};
  XFile f;
  b.Save(f);
  // 4 header bytes, 5 bools, six 4-byte values and 4 floats: 4 + 5 + 24 + 16 = 49.
  ASSERT_EQ(f.data.size(), 49u);
  // The length is given because the bytes contain a zero, the green mask, which would otherwise
  // end the string early.
  EXPECT_EQ(std::string(f.data.data() + 4, 5), std::string("\x01\x01\x00\x01\x01", 5));
  EXPECT_EQ(U32At(f.data, 13), 18u);
  BlendParameters back;
  back.Load(f);
  EXPECT_EQ(back, b);

  std::string bytes = f.data;
  bytes[2] = 2;
  XFile v2(bytes.data(), bytes.size());
  EXPECT_EQ(ThrownText([&] { BlendParameters().Load(v2); }), "XFile: LoadTypeVer: Serializable version mismatch.");

  XNode out;
  out.Clear(false);
  b.XSer(out);
  out.loading = true;
  // The fields sit in a nested element with a loading flag of its own, so setting it on the root
  // alone is not enough.
  for (auto& c : out.children) c->loading = true;
  BlendParameters read;
  read.XSer(out);
  EXPECT_EQ(read, b);

  // Two constants given: the other two stay.
  XNode in;
  in.Clear(true);
  XNode& element = in.AddChild("blendParams");
  XNode& constants = element.AddChild("blendConstants");
  XNode::SetDouble(constants.AddChild("x").value, 3.0);
  XNode::SetDouble(constants.AddChild("y").value, 4.0);
  element.loading = true;
  BlendParameters partial;
  // Filled with 9 so that untouched entries stand out: x and y become 3 and 4, z and w stay 9.
  partial.blendConstants = {9, 9, 9, 9};
  partial.XSer(in);
  EXPECT_EQ(partial.blendConstants, (std::array<float, 4>{3, 4, 9, 9}));
}

TEST_F(ParamsTest, DepthStencilParametersVersions)
{
  DepthStencilParameters d;
  d.stencilTestEnable = true;
  d.backBufferStencilParams.reference = 7;
  d.depthTestEnable = true;
  d.depthWriteEnable = false;
  d.depthCompareOp = CompareFunc::Gequal;
  XFile f;
  d.Save(f);
  // Both stencil records are embedded with their own headers: 4 + 1 + 2 * 32 + 1 + 1 + 4 = 75,
  // which leaves the compare function in the last four bytes.
  ASSERT_EQ(f.data.size(), 75u);
  EXPECT_EQ(U32At(f.data, 71), 6u);

  // Version 1: one byte more after depthWriteEnable, eight after the compare function.
  std::string v1 = f.data.substr(0, 71) + std::string(1, '\x5A') + f.data.substr(71, 4) + std::string(8, '\x11');
  v1[2] = 1;
  XFile old(v1.data(), v1.size());
  DepthStencilParameters back;
  back.Load(old);
  EXPECT_EQ(back, d);
  // The trailing bytes have to be consumed too, or whatever follows in the same file would be read
  // from the wrong place.
  EXPECT_EQ(old.Remaining(), 0u);

  XNode out;
  out.Clear(false);
  d.XSer(out);
  XNode* e = out.FindChild("depthStencilParams");
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->FindChild("frontBufferStencilParams"), nullptr);
  EXPECT_EQ(XNode::EnsureParsed(e->FindChild("depthCompareOp")->value).text, "Gequal");
  EXPECT_EQ(DefaultDepthStencilParameters().depthCompareOp, CompareFunc::Less);
  EXPECT_EQ(DefaultDepthStencilParameters().frontBufferStencilParams.depthFailOp, StencilOp::Increment);
}

TEST_F(NamesTest, LookupsAreBoundsChecked)
{
  EXPECT_EQ(VertexSemanticFromName("v_Position0"), GfxVertexComponent(0));
  EXPECT_EQ(VertexSemanticFromName("v_data4"), GfxVertexComponent(14));
  // A null name gives 0, which is also the value for v_Position0, so the result alone does not
  // reveal a failed lookup.
  EXPECT_EQ(VertexSemanticFromName(nullptr), GfxVertexComponent(0));
  EXPECT_STREQ(ShaderStageToString(ShaderType(0)), "MAX_ENUM");
  // Two bits together are not a single flag and get the fallback name; 64 is one bit and has a
  // name.
  EXPECT_STREQ(RTAttachmentFlagToString(8 | 16), "MAX_BIT");
  EXPECT_STREQ(RTAttachmentFlagToString(64), "Color3");
  EXPECT_STREQ(VertexComponentToString(GfxVertexComponent(15)), "");
  // 50 is the last format in the table: 128 over 4 components is 32 bits each. From 51 on the size
  // is 0.
  EXPECT_EQ(VertexFormatSize(GfxVertexComponentFormat(50)), 128u);
  EXPECT_EQ(VertexFormatComponentCount(GfxVertexComponentFormat(50)), 4u);
  EXPECT_EQ(VertexFormatSize(GfxVertexComponentFormat(51)), 0u);
  EXPECT_EQ(VertexFormatSize(GfxVertexComponentFormat(9999)), 0u);
  EXPECT_STREQ(ShaderResourceTypeToString(GfxShaderResourceType(42)), "AccelerationStructure");
  EXPECT_STREQ(ShaderResourceTypeToString(GfxShaderResourceType(43)), "");
  EXPECT_EQ(FormatStreamName("{} {}", "stream", nullptr), "stream (null)");
  // More placeholders than arguments gives an empty string, while a null argument is printed as
  // (null).
  EXPECT_EQ(FormatStreamName("{} {} {}", "stream", "x"), "");
  EXPECT_EQ(ShaderTypeName(2), "Fragment");
  EXPECT_EQ(ShaderTypeName(42), "");
}

TEST_F(NamesTest, FlagSetsToTextAndBack)
{
  // Names come out from the lowest bit to the highest, joined by the separator.
  EXPECT_EQ(KETypeCreateStringFromFlags<RendererStateFlags>(0x1 | 0x10 | 0x20000, '|'), "Shadows|PBR|DepthPass");
  EXPECT_EQ(KETypeCreateStringFromFlags<RendererStateFlags>(0, '|'), "");
  // Color0 is 8 and Depth is 2, which gives 10.
  EXPECT_EQ(KETypeGetFlagsFromEnumList<RTAttachmentFlags>({"Color0", "Depth"}), 10u);
  ke::test::LogCapture log;
  // An unknown name is logged and left out; the known ones still count, so the result remains 10.
  EXPECT_EQ(KETypeGetFlagsFromEnumList<RTAttachmentFlags>({"Color0", "Depth", "Colour9"}), 10u);
  const auto texts = log.Texts();
  // One failure logs three separate texts: the message, the rejected name and the enum type.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[0], "Not a valid enum const:");
  EXPECT_EQ(texts[1], "Colour9");
  EXPECT_EQ(texts[2], "RTAttachmentFlags");
}

} // namespace
} // namespace ke::render
