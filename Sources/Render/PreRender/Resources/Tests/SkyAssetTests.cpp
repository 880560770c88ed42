// The sky asset: defaults, the description's tree form in both directions, its asset ids,
// and the materials and environment cube it reaches through its links.
#include "MaterialFixture.h"

#include "Core/XFile.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/SkyAsset.h"
#include "Render/PreRender/Resources/Textures/SkyboxTexture.h"

#include <cmath>

namespace ke::render {
namespace {

using test::MarkLoading;

// Adds nothing of its own to the shared resource fixture. The first three tests work on plain
// SkyAsset values, XML text and registry calls. Only the last one uses the fixture's helpers to
// write asset files, scan them into the asset registry and look at the recorded operations.
class SkyAssetTest : public test::ResourceAssetTest
{};

// Wraps the given XML in a typed root, parses it and lets XSer fill a fresh SkyAsset, so a field
// missing from the text shows its constructor value. A failed parse is only noted as a test
// failure; without a root the caller gets plain defaults.
SkyAsset ReadSky(const std::string& fields)
{
  XNode document;
  EXPECT_TRUE(XNode::LoadXMLFileStr(document, "<kelvane type=\"SkyAsset\">" + fields + "</kelvane>", "s.keSkyAsset"));
  SkyAsset sky;
  if (XNode* root = document.FindTypedRoot("SkyAsset")) sky.XSer(*root);
  return sky;
}

TEST_F(SkyAssetTest, DescriptionsReadTheirFieldsAndKeepTheRest)
{
  // An empty root gives XSer nothing to take, so these values are the struct's own. Exact float
  // comparison works because both sides come from the same kind of literal.
  const SkyAsset defaults = ReadSky("");
  EXPECT_TRUE(defaults.useForLighting);
  EXPECT_FALSE(defaults.followSceneSun);
  EXPECT_EQ(defaults.bakeResolution, 512);
  EXPECT_EQ(defaults.shaderVariant, -1.0f);
  EXPECT_EQ(defaults.cloudScale, 0.15f);
  EXPECT_EQ(defaults.rayleighCoeff, Vec3f(5.5e-6f, 1.3e-5f, 2.24e-5f));
  EXPECT_EQ(defaults.tint, Vec4f(1, 1, 1, 1));

  // Most values here differ from the defaults checked above, so a field that was skipped would
  // show: shaderVariant goes from -1 to 0 and followSceneSun from false to true.
  const SkyAsset read = ReadSky(
      "<author>Ada</author><bakeResolution>4294967303</bakeResolution><shaderVariant>0</shaderVariant>"
      "<useForLighting>1</useForLighting><followSceneSun>true</followSceneSun><exposure>2.5</exposure>"
      "<tint><x>0.5</x><y>1</y><z>1</z><w>1</w></tint>");
  EXPECT_EQ(read.author, "Ada");
  EXPECT_EQ(read.bakeResolution, 7); // the low 32 bits of 2^32 + 7
  EXPECT_EQ(read.shaderVariant, 0.0f);
  // The default is true, so the text "1" does not leave the field alone: it is read and yields
  // false.
  EXPECT_FALSE(read.useForLighting); // a number is no bool
  EXPECT_TRUE(read.followSceneSun);
  EXPECT_EQ(read.exposure, 2.5f);
  EXPECT_EQ(read.tint, Vec4f(0.5f, 1, 1, 1));
  EXPECT_EQ(read.cloudSlope, 5.0f); // absent: kept
}

TEST_F(SkyAssetTest, WrittenDescriptionsReadBackTheSameFloatsAndLinks)
{
  SkyAsset sky;
  sky.material.mId = Guid::Generate();
  sky.environment.mId = Guid::Generate();
  sky.author = "Ada";
  // 0.1, 3.3e-5 and 12.7 have no exact binary form. They come back equal only if the text carries
  // enough digits to restore the same float.
  sky.cloudOffset = 0.1f;
  sky.mieCoeff = 3.3e-5f;
  sky.yRotationAngle = 12.7f;
  sky.followSceneSun = true;
  sky.useForLighting = false;
  XNode tree;
  // XSer serves both directions and this flag picks one. With it cleared, the call below adds
  // children to the tree instead of reading from it.
  tree.loading = false;
  sky.XSer(tree);
  const char* order[] = {"material",   "environment", "proceduralMaterial", "author",        "bakeResolution",
                         "cloudScale", "cloudOffset", "cloudSlope",         "sunAzimuth",    "sunAltitude",
                         "rayleighCoeff", "mieCoeff", "useForLighting",     "followSceneSun", "shaderVariant",
                         "yRotationAngle", "tint",    "exposure"};
  // Fatal on a mismatch, because the loop below indexes the children by position. Fields left at
  // their defaults and the empty procedural link are written too, so the count covers the whole
  // list, in this order.
  ASSERT_EQ(tree.children.size(), std::size(order));
  for (size_t i = 0; i < std::size(order); ++i) EXPECT_EQ(tree.children[i]->name, order[i]);

  // Through the XML text and the registry's record of 915.
  std::string xml;
  ASSERT_TRUE(XNode::BuildXMLText(tree, "SkyAsset", xml));
  XNode document;
  ASSERT_TRUE(XNode::LoadXMLFileStr(document, xml, "s.keSkyAsset"));
  // The value is made and filled by type id alone: the registry's XSer gets an untyped pointer, so
  // this also checks that the record is tied to the right struct.
  KEAny made;
  ASSERT_TRUE(made.CreateDefault(KETYPE_SkyAsset));
  XNode* root = document.FindTypedRoot("SkyAsset");
  ASSERT_NE(root, nullptr);
  KETypeGetInfo(KETYPE_SkyAsset)->XSer(*root, made.ValuePtr());
  const SkyAsset& back = *made.AsRef<SkyAsset>();
  EXPECT_EQ(back.material.mId, sky.material.mId);
  EXPECT_EQ(back.environment.mId, sky.environment.mId);
  EXPECT_EQ(back.proceduralMaterial.mId, Guid());
  EXPECT_EQ(back.author, "Ada");
  EXPECT_EQ(back.cloudOffset, sky.cloudOffset);
  EXPECT_EQ(back.cloudScale, 0.15f);
  EXPECT_EQ(back.mieCoeff, sky.mieCoeff);
  EXPECT_EQ(back.yRotationAngle, sky.yRotationAngle);
  EXPECT_EQ(back.rayleighCoeff, sky.rayleighCoeff);
  // A true value tests the writer's spelling of bools: had it written 1, the reader would have
  // returned false, as the first test shows.
  EXPECT_TRUE(back.followSceneSun);
  EXPECT_FALSE(back.useForLighting);

  // Binary form: nothing stored, a read gives the defaults.
  XFile file;
  // The saved value has a material id set, so the empty id found after loading proves that the
  // fields were not carried over, while the type was.
  made.XSave(file);
  XFile in(file.data.data(), file.data.size());
  KEAny loaded;
  loaded.XLoad(in, AssetValueTypes());
  ASSERT_EQ(loaded.GetType(), KETYPE_SkyAsset);
  EXPECT_EQ(loaded.AsRef<SkyAsset>()->material.mId, Guid());
  EXPECT_EQ(KETypeGetInfo(KETYPE_SkyAsset)->GetFootprint(made.ValuePtr()), sizeof(SkyAsset));
}

// A new set is used for each count, and generated ids differ from one another, so no entry can
// merge with or linger from another step.
TEST_F(SkyAssetTest, AssetIdsCountTheMaterialAlwaysAndTheOthersWhenSet)
{
  SkyAsset sky;
  KEAssetLinkSet none;
  sky.CollectAssetLinks(none);
  EXPECT_EQ(none.size(), 1u); // the material link, even empty
  sky.material.mId = Guid::Generate();
  KEAssetLinkSet one;
  sky.CollectAssetLinks(one);
  // Still one: filling the material link replaces the empty entry rather than adding to it.
  EXPECT_EQ(one.size(), 1u);
  sky.environment.mId = Guid::Generate();
  sky.proceduralMaterial.mId = Guid::Generate();
  KEAssetLinkSet three;
  sky.CollectAssetLinks(three);
  EXPECT_EQ(three.size(), 3u);
}

// Two links name a type that their target does not have: the procedural material points at an
// effect and the environment at binary data. Both must resolve to nothing instead of being cast to
// the type the link claims.
TEST_F(SkyAssetTest, LinksReachMaterialsAndTheEnvironmentCube)
{
  const Guid fx = Guid::Generate(), mat = Guid::Generate(), sky = Guid::Generate(), cube = Guid::Generate();
  Write("Fx.keEffect", "<kelvane type=\"Effect\"></kelvane>", fx, KETYPE_Effect);
  Write("Night.keMaterial",
        "<kelvane type=\"Material\"><effect>" + Link(fx, "Effect") + "</effect></kelvane>", mat, KETYPE_Material);
  Write("cube.dat", "x", cube, KETYPE_BinData);
  Write("Night.keSkyAsset",
        "<kelvane type=\"SkyAsset\"><material>" + Link(mat, "Material") + "</material><environment>" +
            Link(cube, "SkyboxTexture") + "</environment><proceduralMaterial>" + Link(fx, "Material") +
            "</proceduralMaterial><sunAltitude>10</sunAltitude></kelvane>",
        sky, KETYPE_SkyAsset);
  // The scan comes after all the writes, since the ids used below are looked up among the assets
  // it finds.
  AssetSource* source = Scan();
  ASSERT_NE(source, nullptr);
  AssetPtr asset = Assets::Get().FindAssetById(sky);
  ASSERT_TRUE(asset);
  ASSERT_TRUE(asset->Load());
  SkyAsset& s = *asset->mResource.AsRef<SkyAsset>();
  EXPECT_EQ(s.sunAltitude, 10.0f);
  std::shared_ptr<Material> m = s.GetMaterial();
  ASSERT_TRUE(m);
  // Compares the pointers, not the contents, so a second copy of the material would fail here.
  EXPECT_EQ(m, GetMaterialAsset(s.material.mId)); // the linked asset's own material
  EXPECT_FALSE(s.GetProceduralMaterial()); // an effect is no material
  EXPECT_EQ(s.GetEnvironmentTexture(), nullptr); // binary data is no sky-box texture

  AssetPtr cubeAsset = Assets::Get().FindAssetById(cube);
  auto skybox = std::make_shared<SkyboxTexture>();
  // Puts a real sky-box texture under the id that has just failed to resolve. The sky asset itself
  // is not touched, so the earlier null result must not have been remembered.
  cubeAsset->mResource.SetShared(skybox, KETYPE_SkyboxTexture);
  EXPECT_EQ(s.GetEnvironmentTexture(), skybox.get());
  EXPECT_TRUE(Ops().empty()); // a passive record: nothing created
}

} // namespace
} // namespace ke::render
