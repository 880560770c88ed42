#include "AssetTestFixture.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetFuzz.h"
#include "Core/Asset/SidecarGathering.h"
#include "Core/Tests/LogCapture.h"
#include "Core/XFile.h"

#include <cstdlib>
#include <functional>
#include <random>

#include <stdexcept>

namespace ke::test {
namespace {

const Guid kId(0x0123456789abcdefull, 0xfedcba9876543210ull);

std::string Hex(std::string_view bytes)
{
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

AssetSidecar ScriptSidecar()
{
  AssetSidecar s;
  s.mFile = "Door.lua";
  s.mName = "Door";
  s.mId = kId;
  s.mType = KETYPE_LuaFile;
  return s;
}

using SidecarTest = AssetTest;

TEST_F(SidecarTest, XmlFormOfAScriptWithoutMetadataHoldsFourElements)
{
  std::string text;
  ASSERT_TRUE(ScriptSidecar().BuildXMLText(text));
  EXPECT_EQ(text, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                  "<kelvane>\n"
                  "\t<file>Door.lua</file>\n"
                  "\t<name>Door</name>\n"
                  "\t<id>0123456789abcdeffedcba9876543210</id>\n"
                  "\t<type>LuaFile</type>\n"
                  "</kelvane>\n");

  AssetSidecar withWindows = ScriptSidecar();
  withWindows.mWindows = {"Main", "Inventory"};
  ASSERT_TRUE(withWindows.BuildXMLText(text));
  EXPECT_NE(text.find("\t<UIWindows>\n\t\t<Window>Main</Window>\n\t\t<Window>Inventory</Window>\n\t</UIWindows>\n"),
            std::string::npos)
    << text;

  // Written, read back: the same record.
  ASSERT_TRUE(withWindows.WriteFile(mRoot + "Door.lua.qva", false, false));
  AssetSidecar back;
  ASSERT_TRUE(back.ReadFile(mRoot + "Door.lua.qva"));
  EXPECT_EQ(back.mFile, "Door.lua");
  EXPECT_EQ(back.mName, "Door");
  EXPECT_EQ(back.mId, kId);
  EXPECT_EQ(back.mType, KETYPE_LuaFile);
  EXPECT_EQ(back.mWindows, withWindows.mWindows);
  EXPECT_FALSE(back.mMetadata.HasValue());
}

TEST_F(SidecarTest, BinaryRecordBytesAndVersions)
{
  XFile file;
  ScriptSidecar().Save(file);
  // 914, version 3, "Door.lua", "Door", the id (second word first), 152, no metadata, no windows.
  EXPECT_EQ(Hex(file.data), "92030300" "08446f6f722e6c7561" "04446f6f72" "1032547698badcfe" "efcdab8967452301"
                            "9800" "0000" "00000000");

  AssetSidecar back;
  file.readPos = 0;
  back.Load(file);
  EXPECT_EQ(back.mId, kId);
  EXPECT_EQ(back.mName, "Door");

  // Version 1 ends after the type; version 4 is refused.
  const struct { const char* hex; const char* error; } cases[] = {
      {"92030100" "08446f6f722e6c7561" "04446f6f72" "1032547698badcfe" "efcdab8967452301" "9800", nullptr},
      {"92030400" "00" "00" "00000000000000000000000000000000" "0000", "XFile: LoadTypeVer: Serializable version mismatch."},
      {"93030300", "XFile: LoadTypeVer: Serializable type mismatch."},
      {"92030300" "08446f6f72", "XFile: File data load failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    std::string bytes;
    for (size_t i = 0; c.hex[i]; i += 2) bytes.push_back(static_cast<char>(std::stoi(std::string(c.hex + i, 2), nullptr, 16)));
    XFile in(bytes.data(), bytes.size());
    AssetSidecar record;
    record.mWindows = {"stale"};
    if (!c.error) {
      record.Load(in);
      EXPECT_EQ(record.mFile, "Door.lua");
      EXPECT_TRUE(record.mWindows.empty());
      EXPECT_FALSE(record.mMetadata.HasValue());
    } else {
      try {
        record.Load(in);
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
      // The file readers report the same data as unreadable.
      std::string data = std::string(reinterpret_cast<const char*>(XFile::kHeader), 4) + bytes;
      EXPECT_FALSE(AssetSidecar().ReadData(std::move(data)));
    }
  }
}

TEST_F(SidecarTest, ReadFileAcceptsBothFormsAndRefusesJunk)
{
  XFile body;
  ScriptSidecar().Save(body);
  Write("bin.qva", std::string(reinterpret_cast<const char*>(XFile::kHeader), 4) + body.data);
  Write("short.qva", std::string("\xFF\xC7\xFF\x01\x00\x00\x00", 7)); // 7 bytes: taken as text, not XML
  Write("junk.qva", "not xml at all <<<");
  Write("empty.qva", "");

  AssetSidecar s;
  EXPECT_TRUE(s.ReadFile(mRoot + "bin.qva"));
  EXPECT_EQ(s.mId, kId);
  for (const char* name : {"short.qva", "junk.qva", "empty.qva", "missing.qva"}) {
    AssetSidecar r;
    EXPECT_FALSE(r.ReadFile(mRoot + name)) << name;
  }
  std::string data = "x";
  EXPECT_FALSE(s.ReadData(std::move(data)));
  EXPECT_TRUE(data.empty());
}

// A binary record whose file, name or window texts hold a control character is refused as
// it is read, with a line saying why: written as XML it could not be read back (a zero
// byte) and the asset would lose its id at the next scan.
TEST_F(SidecarTest, BinaryRecordsWithControlCharactersAreRefused)
{
  const struct
  {
    const char* name;
    std::function<void(AssetSidecar&)> edit;
    const char* log;
  } cases[] = {
      {"NUL in the name", [](AssetSidecar& s) { s.mName = std::string("Do\0or", 5); },
       "AssetSidecar::ReadData: sidecar refused (the name holds the control character 0x00)"},
      {"NUL in the file name", [](AssetSidecar& s) { s.mFile = std::string("\0", 1); },
       "AssetSidecar::ReadData: sidecar refused (the file name holds the control character 0x00)"},
      {"line feed in a window", [](AssetSidecar& s) { s.mWindows = {"Main", "Bad\nWindow"}; },
       "AssetSidecar::ReadData: sidecar refused (the window name holds the control character 0x0a)"},
      {"DEL in the name", [](AssetSidecar& s) { s.mName = "\x7f"; },
       "AssetSidecar::ReadData: sidecar refused (the name holds the control character 0x7f)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AssetSidecar record = ScriptSidecar();
    c.edit(record);
    XFile body;
    record.Save(body);
    LogCapture log;
    AssetSidecar read = ScriptSidecar();
    read.mName = "kept";
    EXPECT_FALSE(read.ReadData(std::string(reinterpret_cast<const char*>(XFile::kHeader), 4) + body.data));
    EXPECT_EQ(read.mName, "kept");
    EXPECT_EQ(log.Texts(), std::vector<std::string>{c.log});
  }
  // Text beyond ASCII is no control character.
  AssetSidecar record = ScriptSidecar();
  record.mName = "T\xC3\xBCr \xE2\x80\x94 1";
  XFile body;
  record.Save(body);
  AssetSidecar read;
  EXPECT_TRUE(read.ReadData(std::string(reinterpret_cast<const char*>(XFile::kHeader), 4) + body.data));
  EXPECT_EQ(read.mName, record.mName);
}

// Metadata XML cannot carry is refused by the binary reader too, so that every sidecar it
// takes can be saved as XML; a subnormal double survives the XML form.
TEST_F(SidecarTest, BinaryMetadataMustBeWritableAsXml)
{
  const auto binary = [](const AssetSidecar& s) {
    XFile body;
    s.Save(body);
    return std::string(reinterpret_cast<const char*>(XFile::kHeader), 4) + body.data;
  };
  AssetSidecar nul = ScriptSidecar();
  nul.mMetadata.Set(std::string("a\0b", 3), KETYPE_string);
  {
    LogCapture log;
    AssetSidecar read = ScriptSidecar();
    read.mName = "kept";
    EXPECT_FALSE(read.ReadData(binary(nul)));
    EXPECT_EQ(read.mName, "kept");
    const std::vector<std::string> lines = log.Texts();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "AssetSidecar::ReadData: sidecar refused (the sidecar record cannot be stored as XML)");
  }
  for (const double value : {4.9406564584124654e-324, -2.5e-310, 0.1}) {
    SCOPED_TRACE(value);
    AssetSidecar record = ScriptSidecar();
    record.mMetadata.Set(value, KETYPE_double);
    AssetSidecar read;
    ASSERT_TRUE(read.ReadData(binary(record)));
    std::string xml;
    ASSERT_TRUE(read.BuildXMLText(xml));
    AssetSidecar back;
    ASSERT_TRUE(back.ReadData(std::move(xml)));
    ASSERT_EQ(back.mMetadata.GetType(), KETYPE_double);
    EXPECT_EQ(back.mMetadata.As<double>(), value);
  }
}

// A type id without a name of its own goes into the XML form as its number and comes
// back; a named type goes by its name.
TEST_F(SidecarTest, TypesWithoutANameAreWrittenAsNumbers)
{
  const struct
  {
    uint16_t type;
    const char* text;
  } cases[] = {
      {KETYPE_LuaFile, "<type>LuaFile</type>"},
      {408, "<type>408</type>"},   // registered, no name
      {5000, "<type>5000</type>"}, // not registered
      {0, "<type>Unknown</type>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    AssetSidecar record = ScriptSidecar();
    record.mType = c.type;
    std::string xml;
    ASSERT_TRUE(record.BuildXMLText(xml));
    EXPECT_NE(xml.find(c.text), std::string::npos) << xml;
    AssetSidecar read;
    ASSERT_TRUE(read.ReadData(std::move(xml)));
    EXPECT_EQ(read.mType, c.type);
  }
  for (const char* text : {"65536", "-1", "12x", "0x10", "99999999999999999999"}) {
    AssetSidecar read;
    ASSERT_TRUE(read.ReadData("<kelvane><type>" + std::string(text) + "</type></kelvane>"));
    EXPECT_EQ(read.mType, 0) << text;
  }
}

// Keeps the sidecar round trip's fuzz entry running over the records of these tests and
// their mutations; with KE_WRITE_SIDECAR_SEEDS=<folder> it writes them as seeds.
TEST_F(SidecarTest, RoundTripSeeds)
{
  auto binary = [](const AssetSidecar& s) {
    XFile body;
    s.Save(body);
    return std::string(reinterpret_cast<const char*>(XFile::kHeader), 4) + body.data;
  };
  auto xml = [](const AssetSidecar& s) {
    std::string text;
    EXPECT_TRUE(s.BuildXMLText(text));
    return text;
  };
  AssetSidecar windows = ScriptSidecar();
  windows.mWindows = {"Main", "Inventory"};
  AssetSidecar metadata = ScriptSidecar();
  metadata.mMetadata.Set(0.1, KETYPE_double);
  AssetSidecar unnamed = ScriptSidecar();
  unnamed.mType = 408;
  AssetSidecar spaces = ScriptSidecar();
  spaces.mName = " ";
  const std::vector<std::pair<std::string, std::string>> seeds = {
      {"script.bin", binary(ScriptSidecar())},
      {"windows.xml", xml(windows)},
      {"metadata.bin", binary(metadata)},
      {"metadata.xml", xml(metadata)},
      {"unnamed-type.xml", xml(unnamed)},
      {"space-name.xml", xml(spaces)},
      {"control-name.xml", "<kelvane><file>a&#1;b</file><name>&#9;</name><type>408</type></kelvane>"},
  };
  std::mt19937 random(7);
  for (const auto& [name, bytes] : seeds) {
    SCOPED_TRACE(name);
    const char* broken = FuzzSidecarRoundTrip(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    EXPECT_EQ(broken ? broken : "", std::string());
    for (int round = 0; round < 200; ++round) {
      std::string mutated = bytes;
      for (int e = 0; e < 3 && !mutated.empty(); ++e) mutated[random() % mutated.size()] = static_cast<char>(random());
      broken = FuzzSidecarRoundTrip(reinterpret_cast<const uint8_t*>(mutated.data()), mutated.size());
      EXPECT_EQ(broken ? broken : "", std::string()) << Hex(mutated);
    }
  }
  if (const char* folder = std::getenv("KE_WRITE_SIDECAR_SEEDS")) {
    std::filesystem::create_directories(folder);
    for (const auto& [name, bytes] : seeds)
      ASSERT_TRUE(FileStream::WriteFile(FilePath(std::string(folder) + "/" + name), bytes));
  }
}

TEST_F(SidecarTest, IdTextForms)
{
  const struct { const char* text; Guid id; } cases[] = {
      {"0123456789abcdeffedcba9876543210", kId},
      {"{0123456789ABCDEF-FEDCBA9876543210}", kId},
      {"0123456789abcdef-fedcba9876543210", kId},
      {"0123456789abcdeffedcba987654321", Guid()}, // 31 digits
      {"0123456789abcdeffedcba98765432x0", Guid()},
      {"", Guid()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Write("a.qva", std::string("<?xml version=\"1.0\"?><kelvane><file>a</file><id>") + c.text +
                     "</id><type>LuaFile</type></kelvane>");
    AssetSidecar s;
    ASSERT_TRUE(s.ReadFile(mRoot + "a.qva"));
    EXPECT_EQ(s.mId, c.id);
  }
}

TEST_F(SidecarTest, OnlyIfChangedLeavesAnEqualFileAlone)
{
  const std::string path = mRoot + "Door.lua.qva";
  AssetSidecar s = ScriptSidecar();
  ASSERT_TRUE(s.WriteFile(path, false, true));
  const auto written = std::filesystem::last_write_time(path);
  EXPECT_FALSE(s.WriteFile(path, false, true));
  EXPECT_EQ(std::filesystem::last_write_time(path), written);
  s.mName = "Gate";
  EXPECT_TRUE(s.WriteFile(path, false, true));
  // No temporary of the atomic replace is left beside it.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(mRoot)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST_F(SidecarTest, ReloadSidecarChangesOnlyOnRealChange)
{
  Write("Door.lua", "-- door");
  AssetSource* source = Assets::Get().AddSource(mRoot, "Plexa-Server", false, true, true, false);
  ASSERT_NE(source, nullptr);
  AssetPtr door = source->FindAssetByRelPath("Door.lua");
  ASSERT_TRUE(door);
  const uint32_t revision = door->mRevision;

  // Same content in another layout: no change.
  Write("Door.lua.qva", "<kelvane><type>LuaFile</type><id>" + door->mId.ToString() +
                          "</id><name>Door</name><file>Door.lua</file></kelvane>");
  EXPECT_FALSE(door->ReloadSidecar());
  EXPECT_EQ(door->mRevision, revision);

  // A new name: taken, revision moves.
  Write("Door.lua.qva", "<kelvane><file>Door.lua</file><name>Front door</name><id>" + door->mId.ToString() +
                          "</id><type>LuaFile</type></kelvane>");
  EXPECT_TRUE(door->ReloadSidecar());
  EXPECT_EQ(door->mName, "Front door");
  EXPECT_EQ(door->mRevision, revision + 1);

  // A 31-digit id or another type: nothing changes.
  Write("Door.lua.qva", "<kelvane><file>Door.lua</file><name>X</name><id>" + door->mId.ToString().substr(1) +
                          "</id><type>LuaFile</type></kelvane>");
  EXPECT_FALSE(door->ReloadSidecar());
  Write("Door.lua.qva", "<kelvane><file>Door.lua</file><name>X</name><id>" + door->mId.ToString() +
                          "</id><type>Image</type></kelvane>");
  EXPECT_FALSE(door->ReloadSidecar());
  EXPECT_EQ(door->mName, "Front door");

  // Another id with the same file name re-identifies the record.
  const Guid fresh = Guid::Generate();
  Write("Door.lua.qva", "<kelvane><file>Door.lua</file><name>Front door</name><id>" + fresh.ToString() +
                          "</id><type>LuaFile</type></kelvane>");
  const Guid old = door->mId;
  EXPECT_TRUE(door->ReloadSidecar());
  EXPECT_EQ(door->mId, fresh);
  EXPECT_EQ(source->FindAssetById(fresh), door);
  EXPECT_FALSE(source->FindAssetById(old));
}

TEST_F(SidecarTest, SetNameWritesOnlyForTypedAssetsOfWritingSources)
{
  Write("Door.lua", "--");
  Write("notes.xyz", "?");
  AssetSource* source = Assets::Get().AddSource(mRoot, "Plexa-Server", false, true, true, false);
  AssetPtr door = source->FindAssetByRelPath("Door.lua");
  AssetPtr notes = source->FindAssetByRelPath("notes.xyz");
  ASSERT_TRUE(door && notes);
  EXPECT_FALSE(Exists("notes.xyz.qva")); // type 0: no sidecar
  const std::string before = Read("Door.lua.qva");
  door->SetName("Door");
  EXPECT_EQ(Read("Door.lua.qva"), before);
  door->SetName("Gate");
  AssetSidecar s;
  ASSERT_TRUE(s.ReadFile(mRoot + "Door.lua.qva"));
  EXPECT_EQ(s.mName, "Gate");
  notes->SetName("Notes");
  EXPECT_EQ(notes->mName, "Notes");
  EXPECT_FALSE(Exists("notes.xyz.qva"));
}

// A world's gathered writes together keep one pace in bytes: 40 files each given a new
// 256 KiB text every second for a minute were each written whole every 5 s (120 MiB);
// now the minute writes at most its pace and one burst, every file gets its turn, and
// the world's end leaves each with its latest text.
TEST_F(SidecarTest, AWorldsGatheredWritesKeepOnePaceTogether)
{
  GatheredSidecars writes;
  constexpr int kFiles = 40;
  constexpr size_t kBytes = 256 * 1024;
  const auto text = [&](int file, int second) {
    std::string t = std::to_string(file) + ":" + std::to_string(second) + ":";
    t.resize(kBytes, 'x');
    return t;
  };
  const auto path = [&](int file) { return mRoot + "s" + std::to_string(file) + ".lua.qva"; };
  const GatheredSidecars::Clock::time_point t0 = GatheredSidecars::Clock::now();
  constexpr int kSeconds = 60;
  for (int second = 0; second < kSeconds; ++second) {
    for (int file = 0; file < kFiles; ++file) ASSERT_TRUE(writes.Offer(path(file), text(file, second), nullptr));
    for (int frame = 0; frame < 10; ++frame)
      writes.WriteDue(t0 + std::chrono::seconds(second) + std::chrono::milliseconds(100 * frame));
  }
  writes.WaitIdle();
  const uint64_t paced = writes.BytesWritten();
  EXPECT_LE(paced, GatheredSidecars::kPaceBytesPerMinute + GatheredSidecars::kPaceBurstBytes + kBytes);
  EXPECT_GE(paced, GatheredSidecars::kPaceBytesPerMinute / 2);
  // Every file had its turn, the oldest first; what waits is read as its latest text.
  for (int file = 0; file < kFiles; ++file) {
    EXPECT_EQ(Read("s" + std::to_string(file) + ".lua.qva").size(), kBytes) << file;
    std::string latest;
    if (!writes.Pending(path(file), latest)) latest = Read("s" + std::to_string(file) + ".lua.qva");
    EXPECT_EQ(latest, text(file, kSeconds - 1));
  }
  writes.WriteAll();
  for (int file = 0; file < kFiles; ++file)
    EXPECT_EQ(Read("s" + std::to_string(file) + ".lua.qva"), text(file, kSeconds - 1));
}

// Each site's gathered writes keep a pace of their own, so one site's backlog holds no
// other site's saves back; the process's end writes what waits only until its deadline,
// and says how many it left.
TEST_F(SidecarTest, EachSitesGatheredWritesKeepTheirOwnPaceAndTheEndItsDeadline)
{
  GatheredSidecars writes;
  constexpr size_t kBytes = 512 * 1024;
  const auto path = [&](const std::string& name) { return mRoot + name + ".lua.qva"; };
  const GatheredSidecars::Clock::time_point t0 = GatheredSidecars::Clock::now();
  writes.SetSite("busy.example");
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(writes.Offer(path("a" + std::to_string(i)), std::string(kBytes, 'a'), nullptr));
  writes.WriteDue(t0);
  writes.WaitIdle();
  // One burst: two of the eight.
  EXPECT_EQ(writes.BytesWritten(), 2 * kBytes);
  writes.SetSite("honest.example");
  ASSERT_TRUE(writes.Offer(path("b"), "b's", nullptr));
  writes.WriteDue(t0);
  writes.WaitIdle();
  EXPECT_EQ(Read("b.lua.qva"), "b's");
  EXPECT_EQ(writes.BytesWritten(), 2 * kBytes + 3);
  EXPECT_EQ(writes.WriteAll(t0), 6u);
  int written = 0;
  for (int i = 0; i < 8; ++i) written += Exists("a" + std::to_string(i) + ".lua.qva");
  EXPECT_EQ(written, 2);
  std::string held;
  EXPECT_FALSE(writes.Pending(path("a7"), held)) << "the end forgets what it did not write";
}

} // namespace
} // namespace ke::test
