// Constant queries over a bound material: typed properties before description values,
// description values converted by the uniform's type, texture values bound through their
// assets, and the messages of each failure.
#include "MaterialFixture.h"

#include "Core/Math/Vector.h"
#include "Render/Backend/Common/BackendEnums.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/Textures/SkyboxTexture.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Render/PreRender/Resources/Textures/TextureArray.h"

#include <cstring>
#include <functional>
#include <vector>

namespace ke::render {
namespace {

using T = GfxShaderResourceType;

// Smallest scene the provider can query: one view, no light matrices, and a fill that reports
// success.
class CapturedScene : public ShaderConstantScene
{
public:
  bool FillViewUniforms(RenderFrameInput& out) override
  {
    out.viewCount = 1;
    out.currentView = 0;
    out.lightMatrixCount = 0;
    return true;
  }
};

class MaterialConstantTest : public test::ResourceAssetTest
{
protected:
  void SetUp() override
  {
    test::ResourceAssetTest::SetUp();
    provider.SetScene(&scene);
    ASSERT_TRUE(provider.SetLocalToWorldMatrix(TMatrix4<float>()));
    // The provider is given the fixture's own material, so edits a test makes to it later are seen
    // by the next query without setting it again.
    provider.SetMaterial(&material);
  }

  // One query into 128 marker bytes; returns them.
  std::vector<uint8_t> Query(const std::string& name, T type, bool expectOk, uint32_t arraySize = 1,
                             size_t bytes = 128)
  {
    // The marker fill exposes untouched bytes, so comparing the whole buffer catches both a short
    // write and one that runs too far.
    std::vector<uint8_t> out(bytes, 0xAB);
    uint8_t flag = 0;
    EXPECT_EQ(provider.GetShaderConstant(name, uint32_t(type), arraySize, flag, out.data()), expectOk) << name;
    return out;
  }
  // Builds the buffer a query should leave behind: the data first, then markers. Twelve bytes of
  // data give 12 bytes plus 116 markers. The size must not exceed the total, as the copy is
  // unchecked.
  static std::vector<uint8_t> Marked(const void* data, size_t size, size_t total = 128)
  {
    std::vector<uint8_t> out(total, 0xAB);
    std::memcpy(out.data(), data, size);
    return out;
  }
  std::shared_ptr<Texture> MakeTexture() const
  {
    return std::make_shared<Texture>("t", TextureDefaultSamplerParams(), uint32_t(ResourceUsage::Static),
                                     Image(Vec2ui(4, 4), 1, false, PixelFormat::RGBA8888), true, false);
  }
  // An asset holding `resource` already, reached through a held link.
  KEAny LinkTo(KEAny resource)
  {
    auto asset = std::make_shared<Asset>("held", Src() + "held", Guid::Generate(), "held");
    asset->mResource = std::move(resource);
    // The fixture shares ownership so that the asset outlives this call, however the link refers
    // to it.
    mAssets.push_back(asset);
    KEAny value;
    value.Set(AssetLink(asset), KETYPE_AssetLink);
    return value;
  }

  CapturedScene scene;
  ShaderConstantProvider provider;
  Material material;
  std::vector<std::shared_ptr<Asset>> mAssets;
};

// Each case stores one description value under the same name, queries it as the given type and
// compares the full buffer, so both the conversion and the number of bytes written are checked.
TEST_F(MaterialConstantTest, DescriptionValuesConvertByTheUniformType)
{
  struct Case
  {
    const char* what;
    T type;
    std::function<void(KEAny&)> set;
    std::vector<uint8_t> bytes; // empty: the query fails
  };
  // The first `n` bytes of a value (all of it by default).
  auto bytesOf = [](const auto& v, size_t n = 0) {
    // A size of 0 means the whole value. The explicit 12 for three-component vectors keeps any
    // padding in those types out of the expected bytes.
    std::vector<uint8_t> b(n ? n : sizeof(v));
    std::memcpy(b.data(), &v, b.size());
    return b;
  };
  const Vec3f v3(1, 2, 3);
  const Vec4f v4(1, 2, 3, 4);
  const Vec3i i3(-1, 2, -3);
  const double d = 2.5;
  const int32_t i = -7;
  TMatrix4<float> m4;
  // Four distinct values in one row would show up if the copy changed the order of the elements.
  m4.row[3] = {4, 5, 6, 1};
  const std::vector<Case> cases = {
      {"bool", T::Bool, [](KEAny& a) { a.Set(true, KETYPE_bool); }, {1}},
      {"int", T::Int, [&](KEAny& a) { a.Set(i, KETYPE_int32); }, bytesOf(i)},
      {"double", T::Double, [&](KEAny& a) { a.Set(d, KETYPE_double); }, bytesOf(d)},
      {"vec3", T::FloatVec3, [&](KEAny& a) { a.Set(v3, KETYPE_Vec3f); }, bytesOf(v3, 12)},
      {"vec4", T::FloatVec4, [&](KEAny& a) { a.Set(v4, KETYPE_Vec4f); }, bytesOf(v4, 16)},
      {"ivec3", T::IntVec3, [&](KEAny& a) { a.Set(i3, KETYPE_Vec3i); }, bytesOf(i3, 12)},
      {"mat4", T::FloatMat4x4, [&](KEAny& a) { a.Set(m4, KETYPE_Mat4); }, bytesOf(m4, 64)},
      // A mismatching KEType fails without a message, even one of the same size class.
      {"vec4 for vec3", T::FloatVec3, [&](KEAny& a) { a.Set(v4, KETYPE_Vec4f); }, {}},
      {"float for int", T::Int, [](KEAny& a) { a.Set(1.0f, KETYPE_float); }, {}},
      {"empty", T::Float, [](KEAny&) {}, {}},
  };
  for (const Case& c : cases) {
    material.uniforms.clear();
    KEAny value;
    c.set(value);
    // The name is stored even when the setter did nothing, so the "empty" case tests a found
    // property without a value, not a missing one.
    material.uniforms["u"] = value;
    mLog.Reset();
    // An empty byte list doubles as the expected failure, so a case cannot state a success that
    // writes nothing.
    const auto out = Query("u", c.type, !c.bytes.empty());
    if (c.bytes.empty()) {
      EXPECT_EQ(out, std::vector<uint8_t>(128, 0xAB)) << c.what;
    } else {
      EXPECT_EQ(out, Marked(c.bytes.data(), c.bytes.size())) << c.what;
    }
    // This message belongs to uniform types that cannot be converted at all. The types here can
    // be, so it must stay absent even when the value's own type does not match.
    EXPECT_EQ(Count("KEAny material property 'u' has unsupported shader uniform type"), 0u) << c.what;
  }
}

TEST_F(MaterialConstantTest, UnsupportedTypesAndMissingNamesAreLogged)
{
  // The value itself is a valid float, so the failures below come from the requested type alone.
  material.uniforms["u"].Set(1.0f, KETYPE_float);
  for (T type : {T::Unknown, T::FloatMat2x2, T::FloatMat4x3, T::DoubleMat2x2, T::Image, T::Buffer,
                 T::AccelerationStructure, T(77)}) {
    // Reset per type, so that a count of exactly 1 belongs to this query and not to an earlier
    // one.
    mLog.Reset();
    EXPECT_EQ(Query("u", type, false), std::vector<uint8_t>(128, 0xAB)) << int(type);
    EXPECT_EQ(Count("KEAny material property 'u' has unsupported shader uniform type"), 1u) << int(type);
  }
  mLog.Reset();
  Query("nothing", T::Float, false);
  EXPECT_EQ(Count("Material property name 'nothing' was not found"), 1u);

  // Without a material the same missing name is reported by the provider's general message. The
  // zero count below shows that the material's own message is not logged as well.
  provider.SetMaterial(nullptr);
  mLog.Reset();
  Query("nothing", T::Float, false);
  EXPECT_EQ(Count("Missing uniform 'nothing' handler, see ShaderConstantProvider::GetShaderConstant"), 1u);
  EXPECT_EQ(Count("Material property name 'nothing' was not found"), 0u);
}

TEST_F(MaterialConstantTest, TypedPropertiesWinAndCopyWithinTheDestination)
{
  const float f3[3] = {7, 8, 9};
  material.uniforms["tint"].Set(Vec3f(1, 2, 3), KETYPE_Vec3f);
  // The same name now exists in both places with different numbers; reading back 7, 8, 9 rather
  // than 1, 2, 3 shows which one is used.
  material.SetProperty("tint", MaterialProperty::FromFloats(MaterialProperty::Float3, f3, 3));
  EXPECT_EQ(Query("tint", T::FloatVec3, true), Marked(f3, 12));

  // Arrays stop at the destination's element count.
  const int32_t list[4] = {1, 2, 3, 4};
  material.SetProperty("list", MaterialProperty::FromArray(MaterialProperty::IntArray, list, 4));
  // Two elements requested from four stored: 2 * 4 = 8 bytes are written.
  EXPECT_EQ(Query("list", T::Int, true, 2), Marked(list, 8));
  // Six requested but four stored: 16 bytes are written, and the two elements beyond them keep
  // their markers.
  EXPECT_EQ(Query("list", T::Int, true, 6), Marked(list, 16));

  // Values that would not fit, and textures in value uniforms, fail without writing.
  EXPECT_EQ(Query("tint", T::Float, false), std::vector<uint8_t>(128, 0xAB));
  auto texture = MakeTexture();
  // The second reference is the sampler, left empty on purpose so that its half of the pair can be
  // checked below.
  material.SetTexture("albedo", ResourceRef(texture->GetResourceHandle(), nullptr), ResourceRef());
  EXPECT_EQ(Query("albedo", T::FloatVec4, false), std::vector<uint8_t>(128, 0xAB));
  // A value property asked for as a texture also fails, but this path does write: the 32 bytes of
  // the pair become zero instead of keeping their markers.
  EXPECT_EQ(Query("tint", T::Texture, false), Marked(std::vector<uint8_t>(32, 0).data(), 32));

  // A texture and sampler pair: the live texture's words, the empty sampler's zeros.
  const ResourceHandle& h = texture->GetResourceHandle();
  // A bound pair is four 64-bit words, 32 bytes in all: texture id, texture serial, sampler id,
  // sampler serial.
  const uint64_t pair[4] = {h.GetId(), h.GetSerial(), 0, 0};
  EXPECT_EQ(Query("albedo", T::Texture, true), Marked(pair, 32));
}

TEST_F(MaterialConstantTest, TextureValuesBindThroughTheirAssets)
{
  auto texture = MakeTexture();
  const ResourceHandle& h = texture->GetResourceHandle();
  // With an invalid handle the expected words might not differ from the zeros of a failed binding,
  // so the test stops here.
  ASSERT_TRUE(h.IsValid());
  const auto sampler = texture->GetSamplerHandle();
  const uint64_t bound[4] = {h.GetId(), h.GetSerial(), sampler.first, sampler.second};
  const std::vector<uint8_t> zeros(32, 0);

  KEAny shared;
  shared.SetShared(texture, Texture::kType);
  KEAny textureResource = shared;
  KEAny emptyTexture;
  // Carries the texture type but a null pointer, so the type check passes and there is still
  // nothing to bind.
  emptyTexture.SetShared(std::shared_ptr<Texture>(), Texture::kType);
  KEAny emptyArray;
  emptyArray.SetShared(std::shared_ptr<TextureArray>(), TextureArray::kType);
  KEAny image;
  image.SetShared(std::make_shared<Image>(Vec2ui(2, 2), 1, false, PixelFormat::RGBA8888), KETYPE_Image);
  KEAny unlinked;
  unlinked.Set(AssetLink(), KETYPE_AssetLink);
  KEAny number;
  number.Set(1.0f, KETYPE_float);

  struct Case
  {
    const char* what;
    KEAny value;
    const char* message; // or null
    bool ok;
  };
  // Shared by two cases: an asset holding a null texture is reported just like one holding an
  // image.
  const char* noTextureType = "KEAny material property 'tex': AssetLink asset has no supported texture type";
  const std::vector<Case> cases = {
      {"shared texture", shared, nullptr, true},
      {"asset of a texture", LinkTo(textureResource), nullptr, true},
      {"empty texture reference", emptyTexture, nullptr, false},
      {"empty texture array reference", emptyArray, nullptr, false},
      {"asset of an empty texture", LinkTo(emptyTexture), noTextureType, false},
      {"asset of an image", LinkTo(image), noTextureType, false},
      {"link without asset", unlinked, "KEAny material property 'tex': AssetLink has no asset", false},
      {"a number", number, "KEAny material property 'tex' has unsupported texture KEType 1", false},
  };
  for (const Case& c : cases) {
    // No typed property has this name, so the lookup reaches the description value.
    material.uniforms["tex"] = c.value;
    mLog.Reset();
    const auto out = Query("tex", T::Texture, c.ok);
    // Failures here clear the pair to null handles, while the bytes after the first 32 keep their
    // markers in both outcomes.
    EXPECT_EQ(out, c.ok ? Marked(bound, 32) : Marked(zeros.data(), 32)) << c.what;
    // A null message means the log is not checked for that case, not that it must be empty.
    if (c.message) {
      EXPECT_EQ(Count(c.message), 1u) << c.what;
    }
  }

  // A texture array is initialised on first use; a sky-box asset is loaded from its link
  // first. Neither links a sampler here: its half is zero.
  auto array = std::make_shared<TextureArray>();
  // Only the description is filled in; the test never initialises the array itself, so the flag
  // checked at the end must have been set by a query.
  array->width = 4;
  array->height = 4;
  array->layers = 2;
  array->pixelFormat = PixelFormat::RGBA8888;
  KEAny arrayValue;
  arrayValue.SetShared(array, TextureArray::kType);
  auto sky = std::make_shared<SkyboxTexture>();
  KEAny skyValue;
  skyValue.SetShared(sky, SkyboxTexture::kType);
  // Pointers to the handles rather than copies, because the handles are created during the query
  // and a copy taken here would be stale.
  const std::vector<std::pair<KEAny, const ResourceHandle*>> made = {
      {arrayValue, &array->texture}, {LinkTo(arrayValue), &array->texture}, {LinkTo(skyValue), &sky->texture}};
  for (const auto& [value, handle] : made) {
    material.uniforms["tex"] = value;
    const auto out = Query("tex", T::Texture, true);
    // Built after the query for the same reason. An invalid handle is expected as id 0, so the
    // query may succeed before a texture exists.
    const uint64_t expected[4] = {handle->IsValid() ? handle->GetId() : 0, handle->GetSerial(), 0, 0};
    EXPECT_EQ(out, Marked(expected, 32));
  }
  EXPECT_TRUE(array->initialised);
  EXPECT_TRUE(array->texture.IsValid());
  // Only the load request is required of the sky box; whether its texture is valid yet is left
  // open.
  EXPECT_TRUE(sky->loadRequested);

  // A texture uniform declared as an array fails without writing.
  material.uniforms["tex"] = shared;
  // The same value binds with an array size of 1, so the size of 2 is what fails, and it does so
  // before the pair is cleared.
  EXPECT_EQ(Query("tex", T::Texture, false, 2), std::vector<uint8_t>(128, 0xAB));
}

} // namespace
} // namespace ke::render
