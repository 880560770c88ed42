/*
 * Exercises the asset database on real files: tests put files below their own folder, add folders
 * as sources, then act through the database, a source or a single record and compare the results
 * with the disk. A file becomes known when its source is added or when an update call reports it,
 * so the order of writing, adding and reporting is part of what is tested. A ".qva" sidecar beside
 * an asset carries its id and script data, which lets the same id appear in several sources. The
 * database is one shared object, so source pointers taken in a test hold only until its sources
 * are removed.
 */
#include "AssetTestFixture.h"

#include "Core/AssetLink.h"
#include "Core/File/FileSystem.h"
#include "Core/File/Tests/FileSizeLimit.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <stdexcept>

namespace ke::test {
namespace {

using AssetsTest = AssetTest;

TEST_F(AssetsTest, SourcesKeepThePriorityOrder)
{
  Assets& db = Assets::Get();
  const char* names[] = {"Client Cache", "Zeta", "Plexa-Client", "Alpha", "Common Assets", "App Data"};
  for (const char* name : names) {
    std::filesystem::create_directories(mRoot + name);
    ASSERT_NE(db.AddSource(mRoot + name, name, false, false, false, false), nullptr) << name;
  }
  // Known names take fixed places however they were added; the rest follow in the order of adding,
  // not by alphabet, so "Zeta" stays before "Alpha".
  EXPECT_EQ(db.GetSourceNames(), (std::vector<std::string>{"Plexa-Client", "App Data", "Client Cache", "Common Assets",
                                                          "Zeta", "Alpha"}));
  // The same root, with or without its trailing '/', is refused.
  EXPECT_EQ(db.AddSource(mRoot + "Zeta/", "Other", false, false, false, false), nullptr);
  // A new name does not help: the root folder alone decides whether a source is a duplicate, and a
  // refused call leaves the count at six.
  EXPECT_EQ(db.AddSource(mRoot + "Zeta", "Other", false, false, false, false), nullptr);
  EXPECT_EQ(db.mSources.size(), 6u);

  std::filesystem::create_directories(mRoot + "Alpha/plexa");
  // This root lies inside that of "Alpha", so both contain "Alpha/plexa/a.png"; the inner one has
  // to win. Neither a.png exists on disk, as the lookup needs the path alone.
  db.AddSource(mRoot + "Alpha/plexa", "Inner", false, false, false, false);
  EXPECT_EQ(db.FindSourceContainingPath(mRoot + "Alpha/plexa/a.png")->mName, "Inner");
  EXPECT_EQ(db.FindSourceContainingPath(mRoot + "Alpha/a.png")->mName, "Alpha");
  EXPECT_EQ(db.FindSourceForPath(mRoot + "Alpha")->mName, "Alpha");
  // There is no "Plexa-Server" source here, so "App Data" stands in for the server side, while the
  // client side has a source of its own.
  EXPECT_EQ(db.GetServerPlexaSource()->mName, "App Data");
  EXPECT_EQ(db.GetClientPlexaSource()->mName, "Plexa-Client");
}

TEST_F(AssetsTest, LookupsByIdSkipDeletedRecordsByPathDoNot)
{
  Assets& db = Assets::Get();
  Write("client/a.lua", "-- client");
  // Adding the source scans the folder at once: the record can be fetched right away, and the
  // sidecar with its new id is already on disk to be copied below.
  AssetSource* client = db.AddSource(mRoot + "client", "Plexa-Client", false, true, false, true);
  const AssetPtr first = client->FindAssetByRelPath("a.lua");
  // The same id in a later source.
  Write("common/a.lua", "-- common");
  // The sidecar must be in place before "common" is added, because the scan then takes the id from
  // it instead of making a new one.
  std::filesystem::copy_file(mRoot + "client/a.lua.qva", mRoot + "common/a.lua.qva");
  AssetSource* common = db.AddSource(mRoot + "common", "Common Assets-Client", false, true, false, true);
  const AssetPtr second = common->FindAssetByRelPath("a.lua");
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->mId, second->mId);

  EXPECT_EQ(db.FindAssetById(first->mId), first);
  // The link starts out holding the first record. Once that is marked deleted, the link must look
  // its id up again and move on to the second.
  AssetLink link(first);
  first->MarkDeleted();
  EXPECT_EQ(db.FindAssetById(first->mId), second);
  EXPECT_EQ(link.GetAsset(), second.get());
  // Both sources were added with the same side flags, so once the first record is deleted one side
  // has nothing left and the other still has the second.
  EXPECT_FALSE(db.FindAssetByIdOnSide(first->mId, true));
  EXPECT_EQ(db.FindAssetByIdOnSide(first->mId, false), second);

  // By path the first holder answers, deleted or not; ReadText then reads the disk.
  EXPECT_EQ(db.FindAssetByPath(mRoot + "client/a.lua"), first.get());
  std::string text;
  ASSERT_TRUE(db.ReadText(mRoot + "client/a.lua", text));
  EXPECT_EQ(text, "-- client");
  EXPECT_EQ(db.FindAssetByRelPath("", "a.lua"), first.get());
  EXPECT_EQ(db.FindAssetByRelPath("Common Assets-Client", "a.lua"), second.get());
  // The first argument is a place, which need not exist. The source around it answers, although an
  // earlier source also has an "a.lua".
  EXPECT_EQ(db.FindAssetByFileName(mRoot + "common/x", "a.lua"), second.get());
  // Lists by type keep deleted records, hence two and not one.
  EXPECT_EQ(db.GetAssetsOfType(KETYPE_LuaFile).size(), 2u);
  EXPECT_EQ(db.GetAssetsUnderWithExtension(mRoot + "common", "lua").size(), 1u);

  // Change counter: sums the sources' revisions.
  const uint32_t before = db.GetChangeCounter();
  // The bytes on disk are unchanged; reporting the file as modified is enough to move the counter.
  db.UpdateAssetAtPath(mRoot + "common/a.lua", modified, "", Guid(), false);
  EXPECT_NE(db.GetChangeCounter(), before);
}

TEST_F(AssetsTest, EmptyRootFindsAbsolutePathsWithoutTheirSlash)
{
  // This source stands alone, outside the database, and no file is needed. Its record is stored as
  // "a/b.lua", so with an empty root the lookup has to drop the leading slash of "/a/b.lua" to
  // match.
  AssetSource source;
  source.Init("", "Loose", false, false);
  ASSERT_TRUE(source.AddAsset("a/b.lua", Guid(3, 3), "b"));
  EXPECT_NE(source.FindAssetByFilePath("/a/b.lua"), nullptr);
}

TEST_F(AssetsTest, LinksResolveSurviveRenamesAndReadTheirForms)
{
  Write("a.png", "x");
  AssetSource* source = Assets::Get().AddSource(mRoot, "Plexa-Server", false, true, true, false);
  AssetPtr a = source->FindAssetByRelPath("a.png");
  AssetLink link;
  // Only the id is set, with no record and no type, so the link has to find the record through the
  // database when asked.
  link.mId = a->mId;
  EXPECT_EQ(link.ToString(), "AssetLink(Unknown)");
  EXPECT_EQ(link.GetAsset(), a.get());
  EXPECT_EQ(link.GetName(), "a");

  // The disk is renamed first and the source told afterwards, with the old name passed along. That
  // keeps the same record under its new path instead of creating another.
  std::filesystem::rename(mRoot + "a.png", mRoot + "b.png");
  source->UpdateAssetByFile("b.png", renamed, "a.png", true, Guid(), false, false);
  EXPECT_EQ(link.GetAsset(), a.get());
  // The file itself stays on disk; the report alone breaks the link. Reporting it as added revives
  // the same record, so the pointer compared below is still the old one.
  source->UpdateAssetByFile("b.png", removed, "", true, Guid(), false, false);
  EXPECT_TRUE(link.IsBroken());
  EXPECT_EQ(link.GetAsset(), nullptr);
  source->UpdateAssetByFile("b.png", added, "", true, Guid(), false, false);
  EXPECT_FALSE(link.IsBroken());
  EXPECT_EQ(link.GetAsset(), a.get());
  // A link to nothing is empty, not broken: broken means that an id is set but no live record
  // answers to it.
  EXPECT_FALSE(AssetLink(std::shared_ptr<Asset>()).IsBroken());

  // Binary: version 1 with a trailing name loads, saves as version 2 without it.
  XFile old;
  old.SaveTypeVer(136, 1);
  a->mId.Save(old);
  old.WriteU16(KETYPE_Image);
  old.WriteString("legacy name");
  AssetLink loaded;
  loaded.Load(old);
  // The old name has to be consumed although it is dropped, or whatever follows the link in a
  // stream would be read from the wrong position.
  EXPECT_EQ(old.Remaining(), 0u);
  EXPECT_EQ(loaded.mId, a->mId);
  EXPECT_EQ(loaded.GetAsset(), a.get());
  XFile saved;
  loaded.Save(saved);
  // 16 bytes of id and 2 of type leave 4 for the type and version in front; a name would make it
  // longer.
  EXPECT_EQ(saved.data.size(), 22u);

  // Tree: child form written; a missing "type" keeps the expected type; attributes read.
  XNode node;
  AssetLink(a).XSer(node);
  ASSERT_EQ(node.children.size(), 2u);
  EXPECT_EQ(node.children[1]->value.text, "Image");
  XNode reading;
  // XSer works in both directions, and this flag turns it from writing the node to reading it.
  reading.loading = true;
  reading.AddChild("id").SetString(a->mId.ToString());
  AssetLink typed("Texture");
  typed.XSer(reading);
  EXPECT_EQ(typed.mType, KETYPE_Texture);
  EXPECT_EQ(typed.mId, a->mId);
  XNode attributes;
  attributes.loading = true;
  std::string braced = a->mId.ToString();
  // An id may come in braces; the loop further down passes it bare.
  braced.insert(braced.begin(), '{');
  braced.push_back('}');
  attributes.SetAttribute("id", braced);
  attributes.SetAttribute("type", "Image");
  AssetLink fromAttributes;
  fromAttributes.XSer(attributes);
  EXPECT_EQ(fromAttributes.mId, a->mId);
  EXPECT_EQ(fromAttributes.mType, KETYPE_Image);
  // The type goes by name in either form: a number is no type's name.
  for (const bool asAttribute : {false, true}) {
    SCOPED_TRACE(asAttribute);
    XNode numbered;
    numbered.loading = true;
    if (asAttribute) {
      numbered.SetAttribute("id", a->mId.ToString());
      numbered.SetAttribute("type", "130");
    } else {
      numbered.AddChild("id").SetString(a->mId.ToString());
      numbered.AddChild("type").SetString("130");
    }
    // Starting from "Texture" shows the difference from a missing type: a type that is present but
    // unknown replaces the expected one with 0.
    AssetLink link("Texture");
    link.XSer(numbered);
    EXPECT_EQ(link.mType, 0u);
  }
}

TEST_F(AssetsTest, CopyAssetToSourcePicksAFreeNameAndKeepsTheId)
{
  Assets& db = Assets::Get();
  for (const char* f : {"src/Death4.ogg", "src/a.b.c", "src/README"}) Write(f, "data");
  // "Death4.ogg" and "Death4 2.ogg" are both taken, so the copy has to count on to "Death4 3.ogg".
  Write("plexa/Sounds/Death4.ogg", "x");
  Write("plexa/Sounds/Death4 2.ogg", "x");
  AssetSource* from = db.AddSource(mRoot + "src", "Common Assets", false, true, true, false);
  AssetSource* plexa = db.AddSource(mRoot + "plexa", "Plexa-Server", false, true, true, false);
  AssetPtr death = from->FindAssetByRelPath("Death4.ogg");

  AssetPtr copy = db.CopyAssetToSource(death, plexa, "Sounds");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->mRelPath, "Sounds/Death4 3.ogg");
  EXPECT_EQ(copy->mId, death->mId);
  EXPECT_TRUE(Exists("plexa/Sounds/Death4 3.ogg.qva"));
  // Already there under its id: that record, nothing written.
  EXPECT_EQ(db.CopyAssetToSource(death, plexa, "Other"), copy);
  EXPECT_FALSE(Exists("plexa/Other"));
  // Copying into the source that already owns the asset gives null, not the existing record.
  EXPECT_FALSE(db.CopyAssetToSource(death, from, ""));

  // These two are written after the source was scanned and are not reported, so the search for a
  // free name has to look at the disk, not just at the records. The number goes before the first
  // dot, or at the end of a name without one.
  Write("plexa/a.b.c", "x");
  Write("plexa/README", "x");
  EXPECT_EQ(db.CopyAssetToSource(from->FindAssetByRelPath("a.b.c"), plexa, "")->mRelPath, "a 2.b.c");
  EXPECT_EQ(db.CopyAssetToSource(from->FindAssetByRelPath("README"), plexa, "")->mRelPath, "README 2");

  // Into the plexa's "Assets" folder, below the asset's own folder.
  Write("src/Sounds/Basic/Hit.ogg", "x");
  AssetPtr hit = db.UpdateAssetAtPath(mRoot + "src/Sounds/Basic/Hit.ogg", added, "", Guid(), false);
  ASSERT_TRUE(hit);
  EXPECT_EQ(Assets::GetPlexaFolderForAsset(hit), "Assets/Sounds/Basic");
  EXPECT_EQ(db.CopyAssetToPlexa(hit)->mRelPath, "Assets/Sounds/Basic/Hit.ogg");

  // A file that is not there gives nothing.
  std::filesystem::remove(mRoot + "src/Sounds/Basic/Hit.ogg");
  // A fresh source is needed here: the plexa source already holds this id and would return its
  // record without touching the missing file.
  AssetSource* other = db.AddSource(mRoot + "other", "Client Cache", false, true, false, true);
  EXPECT_FALSE(db.CopyAssetToSource(hit, other, ""));
}

TEST_F(AssetsTest, FileOperationsRegisterAtOnce)
{
  Assets& db = Assets::Get();
  std::filesystem::create_directories(mRoot + "app");
  AssetSource* app = db.AddSource(mRoot + "app", "App Data", true, false, true, false);

  AssetPtr shot;
  ASSERT_TRUE(db.WriteAssetFile(mRoot + "app/Studio/shot.png", "png", &shot));
  ASSERT_TRUE(shot);
  EXPECT_TRUE(Exists("app/Studio/shot.png.qva")); // forced, though App Data writes none
  EXPECT_TRUE(db.WriteAssetTextFile(mRoot + "app/a.lua", "--"));
  const uint32_t revision = app->FindAssetByRelPath("a.lua")->mRevision;
  // False means that nothing was written, not that something failed; the revision stays put, so
  // users of the script see no change.
  EXPECT_FALSE(db.WriteAssetTextFileIfChanged(mRoot + "app/a.lua", "--"));
  EXPECT_EQ(app->FindAssetByRelPath("a.lua")->mRevision, revision);

  EXPECT_TRUE(db.CopyAssetFile(mRoot + "app/a.lua", mRoot + "app/a.lua", 0));
  EXPECT_TRUE(db.CopyAssetFile(mRoot + "app/a.lua", mRoot + "app/dir/b.lua", 0));
  EXPECT_TRUE(app->FindAssetByRelPath("dir/b.lua"));
  Write("app/dir/c.lua", "--");
  Write("copy/dir/b.lua", "old");
  // Without an overwrite flag the existing "b.lua" makes the result false, yet the copy carries
  // on: "c.lua" still arrives. A false result can therefore leave a partly filled target.
  EXPECT_FALSE(db.CopyDirectory(mRoot + "app/dir", mRoot + "copy/dir", FileSystem::Recursive));
  EXPECT_TRUE(Exists("copy/dir/c.lua"));
  EXPECT_EQ(Read("copy/dir/b.lua"), "old");

  // The record is fetched before the deletion, as the test needs it afterwards to see that
  // deleting a folder also marks the records below it.
  AssetPtr b = app->FindAssetByRelPath("dir/b.lua");
  EXPECT_TRUE(db.DeleteAssetPath(mRoot + "app/dir"));
  EXPECT_FALSE(Exists("app/dir"));
  EXPECT_TRUE(b->IsDeleted());
  EXPECT_FALSE(db.DeleteAssetPath(mRoot + "app/dir"));

  // Without a plexa source the copy goes below "Sdk/Plexa" of App Data.
  Write("common/x.png", "x");
  AssetSource* common = db.AddSource(mRoot + "common", "Common Assets", false, false, true, false);
  AssetPtr copy = db.CopyAssetToPlexa(common->FindAssetByRelPath("x.png"));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->mRelPath, "Sdk/Plexa/Assets/x.png");
}

// A received asset overwrites the local copy; a write cut short keeps the old copy.
TEST_F(AssetsTest, FailedAssetWriteKeepsTheOldFile)
{
  Assets& db = Assets::Get();
  Write("app/shot.png", "old");
  db.AddSource(mRoot + "app", "App Data", true, false, true, false);
  bool ok = true;
  {
    // The inner block confines the limit to this one write, so the checks after it run without it.
    FileSizeLimit limit(1024);
    ASSERT_TRUE(limit.Active());
    // 65,536 bytes against a limit of 1,024: the write starts but cannot finish. The old file
    // survives only if it is not truncated before the new content is complete.
    ok = db.WriteAssetFile(mRoot + "app/shot.png", std::string(64 * 1024, 'p'), nullptr);
  }
  EXPECT_FALSE(ok);
  EXPECT_EQ(Read("app/shot.png"), "old");
}

TEST_F(AssetsTest, ScriptMetadataSaves)
{
  Assets& db = Assets::Get();
  Write("plexa/Door.lua", "--");
  Write("app/Tool.lua", "--");
  AssetSource* plexa = db.AddSource(mRoot + "plexa", "Plexa-Server", false, true, true, false);
  AssetSource* app = db.AddSource(mRoot + "app", "App Data", false, false, true, false);
  AssetPtr door = plexa->FindAssetByRelPath("Door.lua");
  AssetPtr tool = app->FindAssetByRelPath("Tool.lua");
  // The sidecar gets a window name on disk and is loaded back, so that the save below can show
  // that it replaces the metadata and keeps the other fields.
  door->mSidecar.mWindows = {"Main"};
  ASSERT_TRUE(door->mSidecar.WriteFile(mRoot + "plexa/Door.lua.qva", false, false));
  door->ReloadSidecar();

  auto table = [] {
    KEAny v;
    v.CreateDefault(KETYPE_VarTable);
    return v;
  };
  KEAny number;
  number.Set(1.0, KETYPE_double);
  // The value is wrong as well, but the read-only check comes first and decides the message. The
  // number is set again below because it was moved from.
  EXPECT_EQ(tool->SaveScriptMetadata(std::move(number), tool->mRevision), "This script's asset source is read-only.");
  number.Set(1.0, KETYPE_double);
  EXPECT_EQ(door->SaveScriptMetadata(std::move(number), door->mRevision), "Script metadata must be a VarTable.");

  // The first save raises the record's revision, so passing this same number again is stale and
  // gets refused. An empty string means success.
  const uint32_t revision = door->mRevision;
  EXPECT_EQ(door->SaveScriptMetadata(table(), revision), "");
  EXPECT_EQ(door->SaveScriptMetadata(table(), revision), "The script changed. Revert to reload it before saving.");
  AssetSidecar saved;
  ASSERT_TRUE(saved.ReadFile(mRoot + "plexa/Door.lua.qva"));
  EXPECT_EQ(saved.mMetadata.GetType(), KETYPE_VarTable);
  EXPECT_EQ(saved.mWindows, std::vector<std::string>{"Main"});
  EXPECT_NE(Read("plexa/Door.lua.qva").find("<ScriptMetadata type=\"VarTable\""), std::string::npos);
  // Saving what the sidecar already holds counts as saved.
  EXPECT_EQ(door->SaveScriptMetadata(table(), door->mRevision), "");

  // A deleted record is refused like a read-only one, even with the current revision and a source
  // that accepts saves.
  door->MarkDeleted();
  EXPECT_EQ(door->SaveScriptMetadata(table(), door->mRevision), "This script's asset source is read-only.");
}


// Typed asset files become resources only for the types the asset layer expects.
TEST_F(AssetsTest, ResourcesOnlyOfExpectedTypes)
{
  const std::string header(reinterpret_cast<const char*>(XFile::kHeader), 4);
  Write("a.bin", header + std::string(8, '\0'));
  Write("b.lua", "return 1");
  // Builds records outside any source and sets the type by hand, so that one file can be loaded as
  // different types and the type alone decides the outcome.
  auto make = [&](const std::string& rel, uint16_t type) {
    auto asset = std::make_shared<Asset>(rel, mRoot + rel, Guid::Generate(), "");
    asset->mType = type;
    return asset;
  };
  EXPECT_TRUE(make("a.bin", KETYPE_Sampler)->Load());
  EXPECT_FALSE(make("a.bin", KETYPE_Server)->Load()); // an application object: never from a file
  AssetPtr script = make("b.lua", KETYPE_LuaFile);
  // For a script, false does not mean that nothing was read: the text lands in mContent, but no
  // resource is made.
  EXPECT_FALSE(script->Load());
  EXPECT_EQ(script->mContent, "return 1");
  // The file still exists, so it is the deleted mark that stops both kinds of loading.
  AssetPtr gone = make("b.lua", KETYPE_Sampler);
  gone->MarkDeleted();
  EXPECT_FALSE(gone->Load());
  EXPECT_FALSE(gone->LoadTextContent());
  // A damaged file gives no resource and no exception.
  Write("c.bin", header + "\x01");
  EXPECT_FALSE(make("c.bin", KETYPE_Sampler)->Load());
}


TEST_F(AssetsTest, PreloadCountsEverySelectedRecord)
{
  Write("a.lua", "return 1");
  Write("b.png", "not decoded here");
  Assets& db = Assets::Get();
  AssetSource* source = db.AddSource(mRoot, "Plexa-Server", false, false, true, false);
  source->FindAssetByRelPath("b.png")->MarkDeleted();
  db.PreloadAssets({KETYPE_LuaFile});
  EXPECT_EQ(source->FindAssetByRelPath("a.lua")->mContent, "return 1");
  db.PreloadAssets({}); // every type, deleted records too (their load does nothing)
  EXPECT_TRUE(db.GetLoadedResourcesOfType("LuaFile").empty()); // scripts keep text, no resource

  AssetMemoryUsage usage;
  db.AccumulateMemoryUsage(usage);
  // The deleted image still counts among all assets, but only the script has cached text: "return
  // 1" is 8 characters, hence 8 bytes.
  EXPECT_EQ(usage.assetsAll, 2u);
  EXPECT_EQ(usage.assetsCached, 1u);
  EXPECT_EQ(usage.assetsCacheBytes, 8u);
  EXPECT_GT(usage.assetsSysBytes, 0u);

  // The statistics panel's share: loaded resources by type name, and the bookkeeping
  // estimate from the fixed record sizes.
  source->FindAssetByRelPath("a.lua")->mResource.Set(std::string("loaded"), KETYPE_string);
  AssetResourcesByType byType;
  AssetMemoryUsage totals;
  db.AddMemoryStats(byType, totals);
  // The table maps a type name to a pair, bytes first and number of resources second.
  ASSERT_EQ(byType.size(), 1u);
  EXPECT_EQ(byType.at("string").second, 1u);
  EXPECT_EQ(byType.at("string").first, totals.assetsResourcesBytes);
  EXPECT_TRUE(totals.bytes.empty()) << "types go to the by-type table only";
  EXPECT_EQ(totals.assetsAll, 2u);
  EXPECT_EQ(totals.assetsLoaded, 1u);
  EXPECT_EQ(totals.assetsCacheBytes, 8u);
  // Entries are counted from the source's own tables, so the sum below does not assume how many
  // there are.
  uint64_t typeEntries = 0;
  for (const auto& [type, list] : source->mAssetsByType) typeEntries += list.size();
  const uint64_t lists =
    source->mAssetsByPath.size() + source->mAssetsByFileName.size() + source->mAssetsByFullPath.size();
  // The part that does not depend on table entries is 816 + 2 * 408 + 272 = 1904 bytes. The
  // weights are literals, so a change to the sizes used in the estimate has to be made here too.
  EXPECT_EQ(totals.assetsSysBytes, 816u + 2u * 408u + lists * 48u + typeEntries * 26u + 272u);
}

} // namespace
} // namespace ke::test
