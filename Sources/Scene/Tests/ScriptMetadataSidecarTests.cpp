// A script's saved metadata in its sidecar: every type the save's check takes is read back
// as it was saved, from the XML file and from the binary record, at the top, inside tables
// and lists and at the deepest level the check allows; a later save of one value keeps
// the others; a file holding a value the reader cannot take is never written over.
#include "SceneTestUtil.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/AssetLink.h"
#include "Core/Tests/LogCapture.h"
#include "Core/XFile.h"
#include "Scene/ScriptVars.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace ke::scene::test {
namespace {

namespace fs = std::filesystem;

// One value of a type the save takes, with contents that are not the type's default.
struct Sample
{
  uint16_t type;
  std::function<void(void*)> fill;
};

template <typename T, size_t N>
std::function<void(void*)> Fill(const T (&values)[N])
{
  return [values](void* p) {
    for (size_t i = 0; i < N; ++i) static_cast<T*>(p)[i] = values[i];
  };
}

const std::vector<Sample>& Samples()
{
  static const float f1[] = {1.5f}, v2f[] = {-0.75f, 2.5f}, v3f[] = {1.25f, -8.5f, 1e-3f}, range[] = {0.5f, 4.0f};
  static const double d1[] = {2.25};
  static const int8_t i8[] = {-3};
  static const uint8_t u8[] = {200};
  static const int16_t i16[] = {-300};
  static const uint16_t u16[] = {60000};
  static const int32_t i32[] = {-70000}, v2i[] = {-4, 9}, v3i[] = {7, -1, 2147483647}, rangei[] = {-2, 12};
  static const uint32_t u32[] = {4000000000u};
  static const int64_t i64[] = {-5000000000123};
  static const uint64_t u64[] = {18000000000000000123ull};
  static const bool b1[] = {true};
  static const std::vector<Sample> samples = {
    {KETYPE_float, Fill(f1)},       {KETYPE_double, Fill(d1)},   {KETYPE_int8, Fill(i8)},
    {KETYPE_uint8, Fill(u8)},       {KETYPE_int16, Fill(i16)},   {KETYPE_uint16, Fill(u16)},
    {KETYPE_int32, Fill(i32)},      {KETYPE_uint32, Fill(u32)},  {KETYPE_int64, Fill(i64)},
    {KETYPE_uint64, Fill(u64)},     {KETYPE_bool, Fill(b1)},     {KETYPE_Vec2i, Fill(v2i)},
    {KETYPE_Vec3i, Fill(v3i)},      {KETYPE_Rangei, Fill(rangei)}, {KETYPE_Vec2f, Fill(v2f)},
    {KETYPE_Vec3f, Fill(v3f)},      {KETYPE_Range, Fill(range)},
    {KETYPE_string, [](void* p) { *static_cast<std::string*>(p) = "a <b> & \"c\" \xC3\xA9\n second line"; }},
    {KETYPE_AssetLink,
     [](void* p) {
       auto& link = *static_cast<AssetLink*>(p);
       link.mType = KETYPE_LuaFile;
       link.mId = Guid::Generate();
     }},
  };
  return samples;
}

VarPtr Make(const Sample& s)
{
  auto v = std::make_shared<AnyVar>();
  EXPECT_TRUE(v->CreateDefault(s.type)) << s.type;
  s.fill(v->ValuePtr());
  return v;
}

VarPtr Var(AnyVar value) { return std::make_shared<AnyVar>(std::move(value)); }

VarPtr Enum() { return Var(MakeVar(std::make_shared<VarEnum>(std::vector<std::string>{"low", "mid", "high"}, "mid"))); }

// Every sample at the top, inside a table, as a list of three and inside a table inside a
// list; an enum beside them and a list of enums; a chain of tables down to the deepest
// level the check allows.
std::shared_ptr<VarTable> Everything()
{
  auto top = std::make_shared<VarTable>();
  auto nested = std::make_shared<VarTable>();
  for (const Sample& s : Samples()) {
    const std::string name = std::string("v") + KETypeGetName(s.type);
    top->SetVar(name, Make(s));
    nested->SetVar(name, Make(s));
    auto list = std::make_shared<VarList>(*Make(s));
    for (int i = 0; i < 3; ++i) list->mItems.push_back(Make(s));
    top->SetVar("list " + name, Var(MakeVar(list)));
  }
  nested->SetVar("choice", Enum());
  top->SetVar("nested", Var(MakeVar(nested)));
  top->SetVar("choice", Enum());
  auto enums = std::make_shared<VarList>(*Enum());
  enums->mItems = {Enum(), Enum()};
  top->SetVar("enums", Var(MakeVar(enums)));
  auto rows = std::make_shared<VarList>(*Var(MakeVar(std::make_shared<VarTable>())));
  for (int i = 0; i < 2; ++i) {
    auto row = std::make_shared<VarTable>();
    row->SetVar("speed", Make(Samples()[1]));
    row->SetVar("target", Make(Samples().back()));
    rows->mItems.push_back(Var(MakeVar(row)));
  }
  top->SetVar("rows", Var(MakeVar(rows)));
  // The top table's values are at depth 1: 30 tables below "deep" put its leaf at 32.
  auto deep = std::make_shared<VarTable>();
  deep->SetVar("leaf", Make(Samples()[0]));
  for (int depth = 31; depth > 1; --depth) {
    auto outer = std::make_shared<VarTable>();
    outer->SetVar("down", Var(MakeVar(deep)));
    deep = outer;
  }
  top->SetVar("deep", Var(MakeVar(deep)));
  return top;
}

std::string Binary(const KEAny& value)
{
  XFile file;
  value.XSave(file);
  return file.data;
}

std::string ReadText(const fs::path& path)
{
  std::stringstream in;
  in << std::ifstream(path, std::ios::binary).rdbuf();
  return in.str();
}

size_t CountLines(const ke::test::LogCapture& log, const std::string& what)
{
  size_t n = 0;
  for (const std::string& line : log.Texts()) n += line.find(what) != std::string::npos ? 1 : 0;
  return n;
}

class ScriptMetadataSidecar : public ::testing::Test
{
protected:
  static void SetUpTestSuite() { EnsureSceneTypes(); }
  void SetUp() override
  {
    std::string dir = (fs::temp_directory_path() / "ke-metadata-XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    mDir = dir;
    std::ofstream(mDir / "Door.lua") << "return {}\n";
  }
  void TearDown() override
  {
    Assets::Get().RemoveAllSources();
    std::error_code ec;
    fs::remove_all(mDir, ec);
  }
  AssetPtr Door()
  {
    AssetSource* source = Assets::Get().AddSource(mDir.string(), "Plexa-Server", false, true, true, false);
    return source ? source->FindAssetByRelPath("Door.lua") : nullptr;
  }

  fs::path mDir;
};

TEST_F(ScriptMetadataSidecar, EveryTypeTheSaveTakesIsReadBackFromEitherForm)
{
  // The samples are the list: a type added to it needs a sample here.
  for (uint16_t id = 1; id < KETYPE_COUNT; ++id) {
    if (id == KETYPE_VarTable || id == KETYPE_VarList || id == KETYPE_VarEnum) continue;
    const bool sampled =
      std::any_of(Samples().begin(), Samples().end(), [id](const Sample& s) { return s.type == id; });
    EXPECT_EQ(sampled, ScriptMetadataTypes().Allows(id)) << KETypeGetName(id);
  }
  const std::shared_ptr<VarTable> everything = Everything();
  ASSERT_EQ(everything->ValidateMetadata(false), "");
  const AnyVar saved = MakeVar(everything);

  ke::test::LogCapture log;
  AssetSidecar sidecar;
  sidecar.mId = Guid::Generate();
  sidecar.mType = KETYPE_LuaFile;
  sidecar.mFile = "Door.lua";
  sidecar.mMetadata = saved;
  const std::string path = (mDir / "Door.lua.qva").string();
  ASSERT_TRUE(sidecar.WriteFile(path, false, false));
  AssetSidecar fromXml;
  ASSERT_TRUE(fromXml.ReadFile(path));
  EXPECT_FALSE(fromXml.mMetadataRefused);
  EXPECT_EQ(Binary(fromXml.mMetadata), Binary(saved));

  XFile record;
  sidecar.Save(record);
  AssetSidecar fromBinary;
  XFile in(record.data.data(), record.data.size());
  fromBinary.Load(in, ReceivedSidecarTypes());
  EXPECT_EQ(Binary(fromBinary.mMetadata), Binary(saved));
  EXPECT_EQ(CountLines(log, "is not accepted here"), 0u);
  EXPECT_EQ(CountLines(log, "nested deeper"), 0u);
}

// The user's save of one plain value goes through the table read back: the nested values
// stay in the file.
TEST_F(ScriptMetadataSidecar, ASaveOfOneValueKeepsEveryOtherKey)
{
  AssetPtr door = Door();
  ASSERT_NE(door, nullptr);
  ASSERT_EQ(door->SaveScriptMetadata(MakeVar(Everything()), door->mRevision), "");
  const std::string path = door->GetSidecarPath();

  // As at the next start: the file is read again.
  door.reset();
  Assets::Get().RemoveAllSources();
  AssetPtr again = Door();
  ASSERT_NE(again, nullptr);
  again->ReloadSidecar();
  const std::shared_ptr<VarTable> read = AsVarTable(again->mSidecar.mMetadata);
  ASSERT_NE(read, nullptr);
  const std::shared_ptr<VarTable> edited = AsVarTable(*CloneAnyVar(MakeVar(read)));
  ASSERT_NE(edited, nullptr);
  auto speed = std::make_shared<AnyVar>();
  speed->Set(90.0, KETYPE_double);
  edited->SetVar("speed", speed);
  ASSERT_EQ(again->SaveScriptMetadata(MakeVar(edited), again->mRevision), "");

  AssetSidecar onDisk;
  ASSERT_TRUE(onDisk.ReadFile(path));
  const std::shared_ptr<VarTable> stored = AsVarTable(onDisk.mMetadata);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(Binary(onDisk.mMetadata), Binary(MakeVar(edited)));
  for (const char* key : {"nested", "rows", "enums", "choice", "deep", "list vAssetLink"}) {
    SCOPED_TRACE(key);
    ASSERT_NE(stored->Find(key), nullptr);
    EXPECT_EQ(Binary(*stored->Find(key)), Binary(*read->Find(key)));
  }
  EXPECT_EQ(stored->Find("speed")->GetDouble(), 90.0);
}

// A sidecar another build wrote (a type this one does not take, or does not know) reads
// without those values: a save, a new name or a rescan would delete them from the file.
TEST_F(ScriptMetadataSidecar, AFileHoldingAValueTheReaderCannotTakeIsKeptAsItIs)
{
  struct Case {
    const char* what;
    std::string from, to; // a type name in the written text and what replaces it
  };
  const Case cases[] = {
    {"a matrix inside a table and a list", "", ""},
    {"a type this build does not know inside a list", std::string("type=\"") + KETypeGetName(KETYPE_Mat4) + "\"",
     "type=\"NoSuchType\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto inner = std::make_shared<VarTable>();
    auto matrix = std::make_shared<AnyVar>();
    ASSERT_TRUE(matrix->CreateDefault(KETYPE_Mat4));
    inner->SetVar("pose", matrix);
    auto list = std::make_shared<VarList>(*matrix);
    list->mItems.push_back(std::make_shared<AnyVar>(*matrix));
    auto top = std::make_shared<VarTable>();
    top->SetVar("inner", Var(MakeVar(inner)));
    top->SetVar("poses", Var(MakeVar(list)));
    top->SetVar("speed", Make(Samples()[1]));
    AssetSidecar written;
    written.mFile = "Door.lua";
    written.mType = KETYPE_LuaFile;
    written.mId = Guid::Generate();
    written.mMetadata = MakeVar(top);
    std::string text;
    ASSERT_TRUE(written.BuildXMLText(text));
    for (size_t at = 0; !c.from.empty() && (at = text.find(c.from, at)) != std::string::npos; at += c.to.size())
      text.replace(at, c.from.size(), c.to);
    const fs::path file = mDir / "Door.lua.qva";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;

    ke::test::LogCapture log;
    AssetPtr door = Door();
    ASSERT_NE(door, nullptr);
    EXPECT_EQ(door->mId, written.mId);
    EXPECT_TRUE(door->mSidecar.mMetadataRefused);
    const std::shared_ptr<VarTable> read = AsVarTable(door->mSidecar.mMetadata);
    ASSERT_NE(read, nullptr);
    EXPECT_NE(read->Find("speed"), nullptr);
    EXPECT_EQ(door->SaveScriptMetadata(MakeVar(read), door->mRevision),
              "The script's sidecar holds values that cannot be read here: it is kept as it is, and nothing was "
              "saved.");
    EXPECT_EQ(CountLines(log, "Asset::SaveScriptMetadata: the sidecar holds values that cannot be read here; it is "
                              "kept as it is (" + door->GetSidecarPath() + ")"),
              1u);
    door->SetName("Renamed");
    EXPECT_EQ(CountLines(log, "AssetSidecar::WriteFile: not written"), 1u);
    EXPECT_EQ(ReadText(file), text);
    Assets::Get().RemoveAllSources();
  }
}

} // namespace
} // namespace ke::scene::test
