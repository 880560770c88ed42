// Materials: the description's tree and binary forms, the uniform value gate, loading from
// asset files with their effect against the Null backend, the property tables and the
// lookups by asset id.
#include "MaterialFixture.h"

#include "Core/Asset/AssetServices.h"
#include "Core/Math/Color.h"
#include "Core/Math/Vector.h"
#include "Core/XFile.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/Textures/Texture.h"

namespace ke::render {
namespace {

using test::MarkLoading;

const char* kVertex = "void main() { gl_Position = vec4(0.0); }\n";
const char* kFragment = "out vec4 c;\nvoid main() { c = vec4(1.0); }\n";

class MaterialTest : public test::ResourceAssetTest
{
protected:
  // A vertex and fragment shader file and an effect over them; returns the effect's id.
  Guid WriteEffect(const char* rel = "Fx.keEffect")
  {
    const Guid vs = Guid::Generate(), fs = Guid::Generate(), fx = Guid::Generate();
    Write("fx.vert", kVertex, vs);
    Write("fx.frag", kFragment, fs);
    Write(rel,
          "<kelvane type=\"Effect\"><shaderFiles><p><key>Vertex</key><val>" + Link(vs, "ShaderFile") +
              "</val></p><p><key>Fragment</key><val>" + Link(fs, "ShaderFile") + "</val></p></shaderFiles></kelvane>",
          fx, KETYPE_Effect);
    return fx;
  }
  static std::string MaterialText(const Guid& effectId, const std::string& uniforms)
  {
    return "<kelvane type=\"Material\"><effect>" + Link(effectId, "Effect") + "</effect><uniforms>" + uniforms +
           "</uniforms></kelvane>";
  }
};

const char* kUniforms =
    "<p><key>tint</key><val type=\"Vec3f\"><x>0.5</x><y>0.25</y><z>1</z></val></p>"
    "<p><key>gain</key><val type=\"float\">2</val></p>"
    "<entry><val type=\"Vec4f\"><x>1</x><y>2</y><z>3</z><w>4</w></val></entry>" // any child name, no key
    "<p><key>glow</key><val type=\"Color\"><r>1</r><g>0.5</g><b>0</b><a>1</a></val></p>" // any plain value
    "<p><key>label</key><val type=\"string\">x</val></p>"                                 // this too
    "<p><key>inner</key><val type=\"Material\"><uniforms/></val></p>" // a render object: kept empty
    "<p><key>odd</key></p>"                                             // no value at all: kept empty
    "<p><key>gain</key><val type=\"float\">3</val></p>";              // replaces the first

TEST_F(MaterialTest, DescriptionsKeepEveryEntryAndRoundTrip)
{
  const Guid effectId = Guid::Generate(), texId = Guid::Generate();
  XNode document;
  const std::string text = MaterialText(
      effectId, std::string(kUniforms) + "<p><key>albedo</key><val type=\"AssetLink\">" + Link(texId, "Texture") +
                    "</val></p>");
  ASSERT_TRUE(XNode::LoadXMLFileStr(document, text, "Red.keMaterial"));
  XNode* root = document.FindTypedRoot("Material");
  ASSERT_NE(root, nullptr);
  Material m;
  m.name = "Red";
  m.XSer(*root);

  EXPECT_EQ(m.effect.mId, effectId);
  // tint, gain, the unnamed entry, glow, label, inner, odd, albedo
  ASSERT_EQ(m.uniforms.size(), 8u);
  EXPECT_EQ(m.GetUniformVec3("tint"), Vec3f(0.5f, 0.25f, 1.0f));
  EXPECT_EQ(m.uniforms.at("gain").GetDouble(), 3.0);
  EXPECT_EQ(m.GetUniformVec4(""), Vec4f(1, 2, 3, 4));
  ASSERT_EQ(m.uniforms.at("glow").GetType(), KETYPE_Color);
  EXPECT_EQ(m.uniforms.at("glow").As<Colorf>().g, 0.5f);
  EXPECT_EQ(m.uniforms.at("label").GetType(), KETYPE_string);
  EXPECT_TRUE(m.HasProperty("odd"));
  EXPECT_FALSE(m.uniforms.at("odd").HasValue());
  EXPECT_FALSE(m.uniforms.at("inner").HasValue());
  EXPECT_EQ(Count("KEAny::XSer: type 'Material' is not accepted here"), 1u);
  EXPECT_THROW(m.GetUniformVec3("odd"), std::exception); // read as a vector: no value
  EXPECT_THROW(m.GetUniformVec4("glow"), std::exception);

  KEAssetLinkSet links;
  m.CollectAssetLinks(links);
  EXPECT_EQ(links.size(), 2u); // the effect and the uniform's texture link
  EXPECT_EQ(m.GetMemoryFootprint(),
            m.name.capacity() + sizeof(Material) + 8 * sizeof(std::unordered_map<std::string, KEAny>::value_type));

  // Tree form: written and read back through the registry's record.
  XNode tree;
  tree.loading = false;
  m.XSer(tree);
  ASSERT_NE(tree.FindChild("effect"), nullptr);
  MarkLoading(tree);
  KEAny made;
  ASSERT_TRUE(made.CreateDefault(KETYPE_Material));
  KETypeGetInfo(KETYPE_Material)->XSer(tree, made.ValuePtr());
  const Material& read = *made.AsRef<Material>();
  EXPECT_EQ(read.effect.mId, effectId);
  ASSERT_EQ(read.uniforms.size(), 8u);
  EXPECT_EQ(read.GetUniformVec3("tint"), Vec3f(0.5f, 0.25f, 1.0f));
  EXPECT_EQ(read.uniforms.at("albedo").As<AssetLink>().mId, texId);

  // A description without "uniforms" keeps them; one with an empty list empties them.
  XNode bare;
  ASSERT_TRUE(XNode::LoadXMLFileStr(bare, "<kelvane type=\"Material\"></kelvane>", "a.keMaterial"));
  made.AsRef<Material>()->XSer(*bare.FindTypedRoot("Material"));
  EXPECT_EQ(read.uniforms.size(), 8u);
  XNode empty;
  ASSERT_TRUE(XNode::LoadXMLFileStr(empty, MaterialText(effectId, ""), "b.keMaterial"));
  made.AsRef<Material>()->XSer(*empty.FindTypedRoot("Material"));
  EXPECT_TRUE(read.uniforms.empty());

  // Binary form: nothing stored, a read gives an empty material.
  XFile file;
  made.XSave(file);
  XFile in(file.data.data(), file.data.size());
  KEAny loaded;
  loaded.XLoad(in, AssetValueTypes());
  ASSERT_EQ(loaded.GetType(), KETYPE_Material);
  EXPECT_TRUE(loaded.AsRef<Material>()->uniforms.empty());
  EXPECT_EQ(loaded.AsRef<Material>()->effect.mId, Guid());
}

TEST_F(MaterialTest, AssetsLoadWithTheirEffectAndRecordNothing)
{
  const Guid fx = WriteEffect(), red = Guid::Generate(), image = Guid::Generate();
  Write("Red.keMaterial", MaterialText(fx, kUniforms), red, KETYPE_Material);
  Write("rock.png", "not really", image, KETYPE_Image);
  ASSERT_NE(Scan(), nullptr);

  std::shared_ptr<Material> m = GetMaterialAsset(red);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->name, ""); // only an effect takes its asset's name
  EXPECT_EQ(KETypeGetInfo(KETYPE_Material)->SetAssetName, nullptr);
  EXPECT_EQ(GetMaterialAsset(red), m); // the asset's own resource, shared
  Effect* effect = m->GetEffect();
  ASSERT_NE(effect, nullptr);
  EXPECT_TRUE(effect->IsInitialised());
  EXPECT_TRUE(effect->IsLoaded());

  // The draw binds the effect's variant: the Null backend creates the shaders directly,
  // so the frame holds no operation.
  EXPECT_TRUE(effect->GetShaderAsset(ShaderType::Vertex).IsValid());
  EXPECT_TRUE(effect->GetShaderAsset(ShaderType::Fragment).IsValid());
  EXPECT_TRUE(Ops().empty());

  // An emptied holder is loaded again.
  AssetPtr redAsset = Assets::Get().FindAssetById(red);
  redAsset->mResource.SetShared(std::shared_ptr<Material>(), KETYPE_Material);
  std::shared_ptr<Material> again = GetMaterialAsset(red);
  ASSERT_TRUE(again);
  EXPECT_NE(again, m);
  EXPECT_EQ(again->uniforms.size(), m->uniforms.size());

  // A uniform answers HasProperty but is no property.
  EXPECT_TRUE(m->HasProperty("tint"));
  EXPECT_EQ(m->FindProperty("tint"), nullptr);
  EXPECT_FALSE(m->HasProperty("nothing"));

  // Unknown ids are reported with the id; an asset holding something else is not.
  const Guid unknown = Guid::Generate();
  EXPECT_FALSE(GetMaterialAsset(unknown));
  EXPECT_EQ(Count("AssetsReworkError: GetMaterialAsset: no asset with built-in material id " + unknown.ToString()), 1u);
  EXPECT_FALSE(GetMaterialAsset(image));
  EXPECT_FALSE(GetMaterialAsset(fx));
  EXPECT_EQ(Count("AssetsReworkError: GetMaterialAsset: no asset with built-in material id " + image.ToString()), 0u);
  EXPECT_EQ(Count("AssetsReworkError: GetMaterialAsset: no asset with built-in material id " + fx.ToString()), 0u);
}

TEST_F(MaterialTest, ABrokenEffectLinkIsReportedOnEveryLookupThatNeedsIt)
{
  const Guid red = Guid::Generate(), missing = Guid::Generate();
  const Guid image = Guid::Generate();
  Write("rock.png", "x", image, KETYPE_Image);
  Write("Red.keMaterial", MaterialText(missing, ""), red, KETYPE_Material);
  ASSERT_NE(Scan(), nullptr);
  std::shared_ptr<Material> m = GetMaterialAsset(red);
  ASSERT_TRUE(m);
  // The material's name stays empty: only an effect takes its asset's name.
  const std::string report = "AssetsReworkError: material has invalid effect asset link";

  EXPECT_EQ(m->GetEffect(), nullptr);
  EXPECT_EQ(m->GetEffect(), nullptr);
  EXPECT_EQ(Count(report), 2u);
  m->SetPropertyVec3("tint", 1, 2, 3);
  EXPECT_NE(m->FindProperty("tint"), nullptr); // found in its own table: no lookup of the effect
  EXPECT_TRUE(m->HasProperty("tint"));
  EXPECT_EQ(Count(report), 2u);
  EXPECT_EQ(m->FindProperty("other"), nullptr);
  EXPECT_FALSE(m->HasProperty("other"));
  EXPECT_EQ(Count(report), 4u);

  // A link to an asset that is no effect is as bad.
  m->effect.mId = image;
  m->effect.mAsset.reset();
  EXPECT_EQ(m->GetEffect(), nullptr);
  EXPECT_EQ(Count(report), 5u);
}

TEST_F(MaterialTest, PropertiesStoreByTagAndFallBackToTheEffectDefaults)
{
  const Guid fx = WriteEffect(), red = Guid::Generate();
  Write("Red.keMaterial", MaterialText(fx, ""), red, KETYPE_Material);
  ASSERT_NE(Scan(), nullptr);
  std::shared_ptr<Material> m = GetMaterialAsset(red);
  ASSERT_TRUE(m);
  Effect* effect = m->GetEffect();
  ASSERT_NE(effect, nullptr);
  auto glow = std::make_shared<MaterialProperty>(MaterialProperty::FromFloats(MaterialProperty::Float, nullptr, 0));
  glow->bytes[0] = 7;
  effect->mDefaultProperties["glow"] = glow;

  EXPECT_EQ(m->FindProperty("glow"), glow.get());
  EXPECT_TRUE(m->HasProperty("glow"));

  m->SetPropertyVec3("tint", 1, 2, 3);
  const MaterialProperty* p = m->FindProperty("tint");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->tag, MaterialProperty::Float3);
  float v[4] = {};
  p->GetFloats(v, 3);
  EXPECT_EQ(Vec3f(v[0], v[1], v[2]), Vec3f(1, 2, 3));
  m->SetPropertyVec4("tint", 4, 5, 6, 7);
  EXPECT_EQ(m->properties.size(), 1u);
  EXPECT_EQ(m->FindProperty("tint")->tag, MaterialProperty::Float4);
  // The getters read uniforms only: a set property is not read back.
  EXPECT_EQ(m->GetUniformVec4("tint"), Vec4f(0, 0, 0, 0));

  // A property of the material's own shadows the effect's default.
  m->SetProperty("glow", MaterialProperty::FromFloats(MaterialProperty::Float, v, 1));
  EXPECT_NE(m->FindProperty("glow"), glow.get());

  // Arrays of the same tag replace their elements.
  const int32_t a[3] = {1, 2, 3}, b[1] = {9};
  m->SetProperty("list", MaterialProperty::FromArray(MaterialProperty::IntArray, a, 3));
  m->SetProperty("list", MaterialProperty::FromArray(MaterialProperty::IntArray, b, 1));
  EXPECT_EQ(m->FindProperty("list")->elements.size(), 4u);

  // Texture and sampler pairs: the same pair again changes nothing.
  auto texture = std::make_shared<Texture>("t", TextureDefaultSamplerParams(), uint32_t(ResourceUsage::Static),
                                           Image(Vec2ui(4, 4), 1, false, PixelFormat::RGBA8888), true, false);
  ResourceRef texRef(texture->GetResourceHandle(), nullptr);
  ASSERT_TRUE(texRef.IsValid());
  m->SetTexture("albedo", texRef, ResourceRef());
  const MaterialProperty* pair = m->FindProperty("albedo");
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(pair->tag, MaterialProperty::TextureSampler);
  m->SetTexture("albedo", texRef, ResourceRef());
  EXPECT_EQ(m->FindProperty("albedo"), pair);
  EXPECT_TRUE(m->FindProperty("albedo")->textureRef.Handle().SameResource(texRef.Handle()));
  // The texture was created with its pixels straight on the Null backend: nothing recorded.
  EXPECT_TRUE(Ops().empty());
}

TEST_F(MaterialTest, UniformVectorReadsThrowTheValueTexts)
{
  Material m;
  m.uniforms["v3"].Set(Vec3f(1, 2, 3), KETYPE_Vec3f);
  m.uniforms["empty"];
  m.uniforms["link"].CreateDefault(KETYPE_AssetLink);
  EXPECT_EQ(m.GetUniformVec3("absent"), Vec3f(0, 0, 0));
  EXPECT_EQ(m.GetUniformVec4("absent"), Vec4f(0, 0, 0, 0));
  const struct
  {
    const char* name;
    bool vec4;
    const char* text;
  } cases[] = {
      {"v3", true, "Type mismatch"},
      {"empty", false, "Type mismatch - no value"},
      {"link", false, "Type mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      if (c.vec4) m.GetUniformVec4(c.name);
      else m.GetUniformVec3(c.name);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

} // namespace
} // namespace ke::render
