// The "Asset" and "AssetLink" script classes, as tables of chunks and expected errors.
#include "AssetTestFixture.h"

#include "Core/Asset/TextureDescription.h"
#include "Core/AssetLink.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaScriptSource.h"

namespace ke::test {
namespace {

// Runs Lua chunks in a state of its own for each test, with the Asset and AssetLink classes bound.
// Tests put assets into globals with SetGlobal, then compare the text from Run: an empty string
// means that every assert in the chunk held.
class AssetScriptTest : public AssetTest
{
protected:
  void SetUp() override
  {
    AssetTest::SetUp();
    InstallAssetServices();
    L = mState.L();
    lb::OpenLibraries(L, {lb::Lib::Base});
    // Both classes register between LuaDocBegin and LuaDocEnd, since the documentation test reads
    // the class list that this fills.
    LuaDocClass::LuaDocBegin();
    Asset::LuaReg(L);
    AssetLink::LuaReg(L);
    LuaDocClass::LuaDocEnd();
  }
  void TearDown() override
  {
    // The script source and the asset services are set outside mState and would outlast this test,
    // so they are cleared before the base fixture is torn down.
    SetDefaultLuaScriptSource(nullptr);
    Lua::SetAssetArgServices({});
    AssetTest::TearDown();
  }
  void SetGlobal(const char* name, const AssetPtr& asset)
  {
    lb::Push(L, asset);
    // This pops the value pushed above, so the stack is left as it was.
    lua_setglobal(L, name);
  }
  // Empty on success, else the error text.
  std::string Run(const std::string& code)
  {
    lb::ProtectedResult r = lb::RunText(L, code, "=test", {});
    return r.Valid() ? std::string() : r.ErrorMessage();
  }
  // The state owns what L points to; L is only valid as long as this member lives.
  lb::State mState;
  lua_State* L = nullptr;
};

TEST_F(AssetScriptTest, EveryBoundMemberIsDocumented)
{
  EXPECT_EQ(CheckBindingDocs(L), std::vector<std::string>{});
  // AssetLink's text form is bound with no documentation lines.
  for (const LuaDocClass& c : LuaDocClass::ClassList())
    if (c.name == "AssetLink") {
      // The streamed name is evaluated only when the check fails, so front() is not reached on an
      // empty list.
      EXPECT_TRUE(c.operators.empty()) << c.operators.front().name;
    }
}

TEST_F(AssetScriptTest, AssetPropertiesAndReferences)
{
  Write("plexa/art/rock.png", "png");
  Write("plexa/main.lua", "print(1)");
  AssetSource* source = Assets::Get().AddSource(mRoot + "plexa", "Plexa-Client", false, true, false, true);
  AssetPtr rock = source->FindAssetByRelPath("art/rock.png");
  AssetPtr wrapper = Assets::Get().CreateTextureForImage(rock);
  ASSERT_TRUE(wrapper);
  SetGlobal("rock", rock);
  SetGlobal("tex", wrapper);
  SetGlobal("script", source->FindAssetByRelPath("main.lua"));
  // Each chunk runs by itself, and only the globals rock, tex and script carry over. A fileSize of
  // 3 is the length of the text "png". With select('#', ...) a call that returns nothing (0)
  // differs from one that returns nil (1). In the pairs, the sampler's first value is nil, yet
  // ipairs does not stop there, because it walks the outer list, whose items are tables; n
  // therefore reaches 2.
  const std::string checks[] = {
    "assert(rock.name == 'rock')",
    "assert(rock.id == '" + rock->mId.ToString() + "')",
    "assert(rock.type == 130 and rock.typeStr == 'Image')",
    "assert(rock.relpath == 'art/rock.png' and rock.filepath == '" + rock->mFilePath + "')",
    "assert(rock.deleted == false and rock.cloud == false and rock.fileSize == 3)",
    "assert(rock:IsDownloaded() and rock:DownloadProgress() == 1 and not rock:IsDownloading() and not rock:DownloadFailed())",
    "assert(select('#', rock:Download()) == 0)",
    "assert(tex.canReferenceAssets and script.canReferenceAssets and not rock.canReferenceAssets)",
    // The sampler is not an asset here: one referenced asset, two pairs.
    "local r = tex:GetReferencedAssets(); assert(#r == 1 and r[1].id == rock.id)",
    "local p = tex:GetReferencedAssetsAndTypes(); assert(#p == 2)",
    "local n = 0; for _, q in ipairs(tex:GetReferencedAssetsAndTypes()) do"
    "  if q[2] == 'Sampler' then assert(q[1] == nil) n = n + 1 else assert(q[2] == 'Image' and q[1].id == rock.id) n = n + 1 end"
    " end; assert(n == 2)",
    "local r = rock:GetAssetsReferencingAsset(rock); assert(#r == 1 and r[1].id == tex.id)",
    "assert(#rock:GetAssetsReferencingAsset(AssetLink(rock)) == 1)",
  };
  for (const std::string& code : checks) EXPECT_EQ(Run(code), "") << code;
  // The message is searched for and not compared whole, as Lua puts the chunk's name and line in
  // front of it. The integer 5 is reported as int64.
  EXPECT_NE(Run("rock:GetAssetsReferencingAsset(5)").find("expected an Asset, got int64"), std::string::npos);
  EXPECT_NE(Run("rock.name = 'x'").find("sol: cannot write to a readonly property"), std::string::npos);
}

TEST_F(AssetScriptTest, AssetLinkClass)
{
  Write("plexa/art/rock.png", "png");
  AssetSource* source = Assets::Get().AddSource(mRoot + "plexa", "Plexa-Client", false, true, false, true);
  SetGlobal("rock", source->FindAssetByRelPath("art/rock.png"));
  struct Case
  {
    const char* code;
    const char* error; // substring, empty when the chunk passes
  };
  // A link made from an asset takes its type from it, while one made from a type name accepts only
  // assets of that type. Setting the asset to nil empties the link but keeps the type. The pcall
  // row shows that a refused assignment leaves the link as it was, still empty and still a Texture
  // link.
  const Case cases[] = {
    {"local l = AssetLink('Texture'); assert(l.assetType == 'Texture' and l.asset == nil and l.isMissing == false)", ""},
    {"assert(tostring(AssetLink()) == 'AssetLink(Unknown)')", ""},
    {"local l = AssetLink(rock); assert(l.asset.id == rock.id and l.assetType == 'Image' and l.assetName == 'rock')", ""},
    {"local l = AssetLink('Image'); l.asset = rock; assert(l.asset.id == rock.id); l.asset = nil;"
     " assert(l.asset == nil and l.assetType == 'Image')", ""},
    {"local l = AssetLink('Texture'); l.asset = rock", "expected a Texture Asset, got a Image Asset"},
    {"local l = AssetLink('Texture'); pcall(function() l.asset = rock end); assert(l.asset == nil and l.assetType == 'Texture')", ""},
    {"AssetLink(12)", "expected an Asset, got int64"},
    {"local l = AssetLink('Image'); l.asset = AssetLink('Image')", "expected a Image Asset, got an AssetLink that resolves to no asset"},
    {"local l = AssetLink(rock); l.assetType = 'x'", "sol: cannot write to a readonly property"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string err = Run(c.code);
    if (*c.error) EXPECT_NE(err.find(c.error), std::string::npos) << err;
    else EXPECT_EQ(err, "");
  }
}

TEST_F(AssetScriptTest, ListedAssetNotDownloaded)
{
  // No far.png is written below this root, so the script sees an asset that is only listed:
  // progress 0, and the 777 bytes given at registration as its size.
  AssetSource* source = Assets::Get().AddSource(mRoot, "Plexa-Client", false, true, false, true);
  AssetSidecar record;
  record.mId = Guid::Generate();
  record.mFile = "far.png";
  record.mType = KETYPE_Image;
  SetGlobal("far", source->RegisterRemoteAsset("far.png", record, 777, true));
  EXPECT_EQ(Run("assert(far:IsDownloaded() == false and far:DownloadProgress() == 0 and far.fileSize == 777)"), "");
}

} // namespace
} // namespace ke::test

namespace ke::test {
namespace {

// An asset held in a variant crosses to scripts as the Asset class, and back.
TEST_F(AssetScriptTest, AssetValuesCrossAsTheAssetClass)
{
  Write("plexa/a.lua", "x");
  AssetSource* source = Assets::Get().AddSource(mRoot + "plexa", "Plexa-Client", false, true, false, true);
  AssetPtr asset = source->FindAssetByRelPath("a.lua");
  KEAny value;
  value.SetShared(asset, KETYPE_Asset);
  lb::Object object = value.ToLuaObj(L);
  // The later steps push and convert this object, so the test ends here if the conversion gave
  // nothing.
  ASSERT_TRUE(object.Valid());
  object.Push(L);
  lua_setglobal(L, "v");
  EXPECT_EQ(Run("assert(v.typeStr == 'LuaFile' and v.id == '" + asset->mId.ToString() + "')"), "");
  KEAny back;
  ASSERT_TRUE(back.FromLuaObj(object));
  // Compared with the asset itself and not by id: the way through Lua and back must return the
  // same object, not a copy.
  EXPECT_EQ(back.AsRef<Asset>(), asset);
}

} // namespace
} // namespace ke::test
