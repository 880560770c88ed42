// The config map: exact file bytes, loading bad and newer files, saving only on change,
// typed reads, refusing a map inside itself, the tree form and the change signal.
#include "Core/ConfigMapBasic.h"
#include "Core/File/FilePath.h"
#include "Core/KETypeStubs.h"
#include "Core/ProgramSettings.h"
#include "Core/Math/Vector.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "LogCapture.h"
#include "TestRegistry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ke;
namespace fs = std::filesystem;

namespace {

// Exercises the config map through its files, its typed reads and its change signal. The file
// tests share this fixture, which gives each test an empty folder and helpers that read and write
// raw bytes, so a test can damage a file and see exactly what the map makes of it. Map-only tests
// use plain TEST and need no folder. Log lines are part of what is checked: a capture is opened
// just before the step that should report. The last test works on the process-wide store and has
// to remove its keys again.
class ConfigMapFiles : public ::testing::Test
{
protected:
  void SetUp() override
  {
    test::EnsureBuiltinTypes();
    // Process id and test name keep apart runs that go on at the same time. A folder left by an
    // earlier run under the same name is removed first.
    mDir = fs::temp_directory_path() /
           ("configmap-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(mDir);
    fs::create_directories(mDir);
  }
  void TearDown() override
  {
    std::error_code ec;
    // One test takes write permission off the folder; unless it is given back, the files inside
    // can't be deleted. The error code keeps a failed clean-up from throwing.
    fs::permissions(mDir, fs::perms::owner_all, ec);
    fs::remove_all(mDir, ec);
  }
  std::string Path(const char* name) const { return (mDir / name).string(); }
  static void Write(const std::string& path, const std::string& bytes)
  {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string Read(const std::string& path)
  {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  size_t CorruptCopies() const
  {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(mDir)) n += e.path().filename().string().find(".corrupt-") != std::string::npos;
    return n;
  }

  fs::path mDir;
};

// The four bytes in front of the record; the last is the format version that the tests vary.
const std::string kHeader("\xFF\xC7\xFF\x01", 4);

} // namespace

TEST_F(ConfigMapFiles, ExactBytesAndRoundTrip)
{
  ConfigMapBasic map;
  ASSERT_TRUE(map.SaveToFile(FilePath(Path("Empty.keConfig"))));
  // After the header come the record's type id (7F 00), its version (01 00) and a 32-bit entry
  // count of zero: 4 + 2 + 2 + 4 = 12 bytes.
  EXPECT_EQ(Read(Path("Empty.keConfig")), std::string("\xFF\xC7\xFF\x01\x7F\x00\x01\x00\x00\x00\x00\x00", 12));

  map.Set("a", 7);
  ASSERT_TRUE(map.SaveToFile(FilePath(Path("One.keConfig"))));
  // One entry adds eight bytes: the key's length and letter, the int32 type id 05 00, and 7 in
  // four bytes. The literal is split before the letter a because a is also a hex digit and would
  // be taken into the escape in front of it.
  EXPECT_EQ(Read(Path("One.keConfig")),
            std::string("\xFF\xC7\xFF\x01\x7F\x00\x01\x00\x01\x00\x00\x00\x01" "a" "\x05\x00\x07\x00\x00\x00", 20));

  map.Set("Windows/Main Window/SizeX", 1280);
  map.Set("StartUp/PlexalLink", std::string("plexa://demo"), KETYPE_string);
  map.Set("UI/UserUIScale", 1.25f, KETYPE_float);
  map.Set("Camera/Offset", Vec3f(1, 2, 3), KETYPE_Vec3f);
  ASSERT_TRUE(map.SaveToFile(FilePath(Path("User.keConfig"))));

  ConfigMapBasic back;
  ASSERT_TRUE(back.LoadFromFile(FilePath(Path("User.keConfig"))));
  EXPECT_EQ(back.Count(), 5u);
  EXPECT_EQ(back.Get("Windows/Main Window/SizeX", 0), 1280);
  EXPECT_EQ(back.Get("StartUp/PlexalLink", std::string()), "plexa://demo");
  EXPECT_EQ(back.Get("UI/UserUIScale", 0.0f), 1.25f);
  EXPECT_EQ(back.Get("Camera/Offset", Vec3f()).z, 3.0f);

  // A file with version byte 00 reads like 01; it is written back with 01.
  Write(Path("Old.keConfig"), std::string("\xFF\xC7\xFF\x00\x7F\x00\x00\x00\x00\x00\x00\x00", 12));
  EXPECT_TRUE(back.LoadFromFile(FilePath(Path("Old.keConfig"))));
  // The map held five entries before this load, so zero shows that a load replaces the entries and
  // doesn't merge into them.
  EXPECT_EQ(back.Count(), 0u);
  ASSERT_TRUE(back.SaveToFile(FilePath(Path("Old.keConfig"))));
  EXPECT_EQ(Read(Path("Old.keConfig"))[3], '\x01');
  EXPECT_FALSE(back.LoadFromFile(FilePath(Path("Missing.keConfig"))));
}

TEST_F(ConfigMapFiles, SerialMovesOnWithEveryChangeOfTheEntries)
{
  ConfigMapBasic map;
  uint64_t last = map.Serial();
  // Compares the serial with the last one seen and then remembers the new one, so each check
  // covers only the step since the check before it.
  auto moved = [&] {
    const uint64_t now = map.Serial();
    const bool changed = now != last;
    last = now;
    return changed;
  };
  map.Set("a", 7);
  EXPECT_TRUE(moved()) << "set";
  // The serial counts writes, not differences: whoever watches it may see it move although no
  // value changed.
  map.Set("a", 7);
  EXPECT_TRUE(moved()) << "set to the same value";
  map.Remove("missing");
  EXPECT_FALSE(moved()) << "remove of a missing key";
  ASSERT_TRUE(map.SaveToFile(FilePath(Path("Serial.keConfig"))));
  EXPECT_FALSE(moved()) << "save";
  map.Remove("a");
  EXPECT_TRUE(moved()) << "remove";
  ASSERT_TRUE(map.LoadFromFile(FilePath(Path("Serial.keConfig"))));
  EXPECT_TRUE(moved()) << "load";
  EXPECT_EQ(map.Get("a", 0), 7);
}

TEST_F(ConfigMapFiles, BadFilesAreMovedAsideAndTheEntriesStay)
{
  // An entry count of 1, then the key k holding int32 7. It is a valid body, so only the wrong
  // type id in front of it can make that case fail.
  const std::string entry = std::string("\x01\x00\x00\x00\x01" "k" "\x05\x00\x07\x00\x00\x00", 12);
  // Each case fails at a later stage: the file is too short, its header is not the expected one,
  // the record's type id is wrong, or the data ends inside an entry. The last one announces two
  // entries and stops after two of the first value's four bytes.
  const struct { const char* name; std::string bytes; std::string reason; } cases[] = {
      {"short", "\xFF\xC7\xFF\x01\x7F", "too short (5 bytes)"},
      {"xml", "<?xml version=\"1.0\"?><kelvane/>", "unreadable, or not an Kelvane file"},
      {"type", kHeader + std::string("\x66\x02\x01\x00", 4) + entry, "XFile: LoadTypeVer: Serializable type mismatch."},
      {"cut", kHeader + std::string("\x7F\x00\x01\x00\x02\x00\x00\x00\x01" "k" "\x05\x00\x07\x00", 14),
       "XFile: File data load failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigMapBasic map;
    // An entry from before the load, which must survive it: a failed load may not leave the map
    // empty or half filled.
    map.Set("kept", 1);
    const std::string path = Path(c.name);
    Write(path, c.bytes);
    test::LogCapture log;
    EXPECT_FALSE(map.LoadFromFile(FilePath(path)));
    EXPECT_EQ(map.Count(), 1u);
    EXPECT_EQ(map.Get("kept", 0), 1);
    EXPECT_FALSE(fs::exists(path));
    ASSERT_FALSE(log.Texts().empty());
    const std::string line = log.Texts().back();
    // Compares only the start of the line, since the stamp that ends the moved file's name differs
    // from run to run.
    EXPECT_EQ(line.rfind("Config file '" + path + "' (" + std::to_string(c.bytes.size()) + " bytes) could not be loaded: " +
                             c.reason + ". Using defaults; bad file moved to '" + path + ".corrupt-", 0),
              0u)
        << line;
  }
  // Only the two newest damaged copies of one file stay: a third damaged load drops the oldest.
  Write(Path("User.keConfig.corrupt-20200101-000000"), "old");
  // With the copy from 2020 above and the one the load below makes, there would be three. The 2020
  // copy has the oldest stamp and is the one that has to go.
  Write(Path("User.keConfig.corrupt-20210101-000000"), "older than now");
  Write(Path("User.keConfig"), "\xFF\xC7\xFF\x01\x7F");
  ConfigMapBasic map;
  EXPECT_FALSE(map.LoadFromFile(FilePath(Path("User.keConfig"))));
  EXPECT_FALSE(fs::exists(Path("User.keConfig.corrupt-20200101-000000")));
  EXPECT_TRUE(fs::exists(Path("User.keConfig.corrupt-20210101-000000")));
  size_t userCopies = 0;
  for (const auto& e : fs::directory_iterator(mDir)) userCopies += e.path().filename().string().rfind("User.keConfig.corrupt-", 0) == 0;
  EXPECT_EQ(userCopies, 2u);
}

// The move aside fails for a name whose quarantine copy ("<name>.corrupt-<stamp>") would
// pass the file system's 255-byte name limit: a failure root cannot override, unlike a
// folder without write permission. The bad file is removed instead, and the run's saves
// to the path are tried as any other.
TEST_F(ConfigMapFiles, BadFileThatCannotBeMovedAsideIsRemovedAndSavedOver)
{
  // The name has 240 + 9 = 249 characters, which the file system accepts. Adding .corrupt- brings
  // it to 258, past the limit of 255 even before the stamp.
  const std::string path = Path((std::string(240, 'c') + ".keConfig").c_str());
  const std::string bytes("\xFF\xC7\xFF\x01\x7F", 5);
  Write(path, bytes);
  ConfigMapBasic map;
  map.Set("kept", 1);
  test::LogCapture log;
  EXPECT_FALSE(map.LoadFromFile(FilePath(path)));
  EXPECT_EQ(map.Get("kept", 0), 1);
  EXPECT_FALSE(fs::exists(path));
  // No copy is left under any name: the file was removed, not moved.
  EXPECT_EQ(CorruptCopies(), 0u);
  // The store's own line alone: not also the quarantine's line that the file stays.
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"Config file '" + path +
                                                  "' (5 bytes) could not be loaded: too short (5 bytes). Using "
                                                  "defaults; bad file removed."});

  // A save to the path is attempted again (this name leaves no room for the atomic
  // write's temporary name, so it fails as a write, not as a refusal).
  EXPECT_FALSE(map.SaveToFile(FilePath(path)));
  EXPECT_EQ(log.Texts().back(), "Config file '" + path + "' could not be saved; the previous copy is kept");
}

TEST_F(ConfigMapFiles, NewerFilesAreMovedAsideLikeBadOnes)
{
  // The first file has a record version of 2 where this code writes 1; the second has 02 as the
  // header's version byte. They fail with different reasons but are handled alike.
  const struct { const char* name; std::string bytes; std::string reason; } cases[] = {
      {"newer-record", kHeader + std::string("\x7F\x00\x02\x00\x00\x00\x00\x00", 8),
       "XFile: LoadTypeVer: Serializable version mismatch."},
      {"newer-format", std::string("\xFF\xC7\xFF\x02\x7F\x00\x01\x00\x00\x00\x00\x00", 12),
       "unreadable, or not an Kelvane file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.name);
    Write(path, c.bytes);
    ConfigMapBasic map;
    map.Set("Renderer/VSyncMode", 1);
    test::LogCapture log;
    EXPECT_FALSE(map.LoadFromFile(FilePath(path)));
    // The setting made before the load is still there, so the program keeps running on its own
    // values.
    EXPECT_EQ(map.Get("Renderer/VSyncMode", 0), 1);
    EXPECT_FALSE(fs::exists(path));
    ASSERT_FALSE(log.Texts().empty());
    EXPECT_NE(log.Texts().back().find("could not be loaded: " + c.reason + ". Using defaults; bad file moved to '"),
              std::string::npos)
        << log.Texts().back();
    // The moved copy keeps the newer file's bytes; the next save writes this version's.
    EXPECT_TRUE(map.SaveToFile(FilePath(path)));
    EXPECT_NE(Read(path), c.bytes);
  }
  // One moved copy for each case; the saves in between have not removed them.
  EXPECT_EQ(CorruptCopies(), 2u);
}

TEST_F(ConfigMapFiles, SavesOnlyWhenSomethingChanged)
{
  ConfigMapBasic map;
  map.Set("UI/LuaIDE", std::string("VS Code"), KETYPE_string);
  const std::string path = Path("User.keConfig");
  ASSERT_TRUE(map.SaveToFile(FilePath(path)));
  const std::string saved = Read(path);
  // Foreign bytes serve as a marker: if they are still there after the next save, that save didn't
  // write. The map thus goes by what it last saved and not by what the file now holds.
  Write(path, "changed from outside");
  EXPECT_TRUE(map.SaveToFile(FilePath(path))); // same bytes to the same path: not written
  EXPECT_EQ(Read(path), "changed from outside");
  fs::remove(path);
  EXPECT_TRUE(map.SaveToFile(FilePath(path))); // deleted from outside: written again
  EXPECT_EQ(Read(path), saved);
  map.Set("UI/LuaIDE", std::string("vim"), KETYPE_string);
  EXPECT_TRUE(map.SaveToFile(FilePath(path)));
  EXPECT_NE(Read(path), saved);

  // A failed write keeps the previous file and the next save tries again.
  fs::permissions(mDir, fs::perms::owner_read | fs::perms::owner_exec);
  const std::string before = Read(path);
  map.Set("UI/LuaIDE", std::string("emacs"), KETYPE_string);
  test::LogCapture log;
  // Root may write to the folder whatever its permissions say, so the failing save can only be
  // checked for other users.
  if (::geteuid() != 0) {
    EXPECT_FALSE(map.SaveToFile(FilePath(path)));
    EXPECT_EQ(Read(path), before);
    ASSERT_FALSE(log.Texts().empty());
    EXPECT_EQ(log.Texts().back(), "Config file '" + path + "' could not be saved; the previous copy is kept");
  }
  fs::permissions(mDir, fs::perms::owner_all);
  // The value hasn't changed since the failed save. It is still written, so a failed save must not
  // be remembered as done.
  EXPECT_TRUE(map.SaveToFile(FilePath(path)));
  EXPECT_NE(Read(path), before);
}

TEST(ConfigMap, TypedReadsFallBackToTheirDefault)
{
  test::EnsureBuiltinTypes();
  ConfigMapBasic map;
  map.Set("u16", uint16_t(65535), KETYPE_uint16);
  map.Set("i64", int64_t(0x100000005), KETYPE_int64);
  map.Set("text", std::string("abc"), KETYPE_string);
  map.Set("d", 2.5, KETYPE_double);
  // A narrower integer type is widened on reading; 65535 stays positive because the stored type is
  // unsigned.
  EXPECT_EQ(map.Get("u16", 0), 65535);
  EXPECT_EQ(map.Get("i64", 0), 5); // the low 32 bits
  EXPECT_EQ(map.Get("missing", 9), 9);
  EXPECT_EQ(map.Get("d", 0.0f), 2.5f);
  // Opened only now, so the two lines counted below come from the two reads of a wrong type.
  test::LogCapture log;
  EXPECT_EQ(map.Get("text", 3), 3); // a stale setting of another type never stops start-up
  EXPECT_EQ(map.Get("u16", std::string("default")), "default");
  ASSERT_EQ(log.Texts().size(), 2u);
  EXPECT_EQ(log.Texts()[0], "ConfigMapBasic::Get: 'text' holds string, not an integer; using the default");

  // Removing a key that isn't there does nothing and leaves the other entries alone.
  map.Remove("missing");
  EXPECT_TRUE(map.Exists("text"));
  map.Remove("text");
  EXPECT_FALSE(map.Exists("text"));
  EXPECT_GT(map.GetMemoryFootprint(), sizeof(ConfigMapBasic));
}

TEST(ConfigMap, AMapIsNeverStoredInsideItself)
{
  test::EnsureBuiltinTypes();
  KEAny outer;
  outer.CreateDefault(KETYPE_ConfigMapBasic);
  KEAny inner;
  inner.CreateDefault(KETYPE_ConfigMapBasic);
  // Plain references into the objects that outer and inner hold; the variants must stay alive as
  // long as a and b are used.
  ConfigMapBasic& a = *outer.AsRef<ConfigMapBasic>();
  ConfigMapBasic& b = *inner.AsRef<ConfigMapBasic>();
  test::LogCapture log;
  EXPECT_FALSE(a.SetValue("self", outer));
  EXPECT_TRUE(a.SetValue("child", inner));
  // a already holds b, so storing a in b would close the loop a, b, a. The check has to look
  // through the stored maps and not only compare the value with the map itself.
  EXPECT_FALSE(b.SetValue("parent", outer)); // a cycle through a child
  KEAny scriptMap;
  scriptMap.CreateDefault(KETYPE_ConfigMap);
  // The script map is a different object that refers to the same a. Storing it in b would close
  // the same loop one step further away, so the check must follow this reference too.
  scriptMap.AsRef<typestub::ConfigMap>()->values = outer.AsRef<ConfigMapBasic>();
  EXPECT_FALSE(b.SetValue("script", scriptMap));
  // One line for each of the three refusals; the accepted child logs nothing.
  EXPECT_EQ(log.Texts().size(), 3u);
  EXPECT_EQ(log.Texts()[0], "ConfigMapBasic::SetValue: 'self' would hold the map itself, not stored");
  XFile file;
  a.XSave(file); // terminates: no cycle was stored
  EXPECT_FALSE(b.Exists("parent"));
}

TEST(ConfigMap, TheTreeFormIsNotImplemented)
{
  test::EnsureBuiltinTypes();
  ConfigMapBasic map;
  map.Set("Dev/Fog/Density", 0.5f, KETYPE_float);
  test::LogCapture log;
  XNode node;
  node.name = "Config";
  map.XSer(node);
  // The call returns without an exception and writes no node, although the map has an entry.
  EXPECT_TRUE(node.children.empty());
  // Read back from a tree that names an entry: nothing changes either way.
  XNode doc;
  doc.Clear(true);
  XNode& item = doc.AddArrayItem();
  item.AddChild("key").SetString("x");
  item.AddChild("type").SetString("int32");
  item.AddChild("value").SetString("7");
  map.XSer(doc);
  // The entry x from the tree wasn't added, and the existing one is neither replaced nor removed.
  EXPECT_EQ(map.Count(), 1u);
  EXPECT_EQ(map.Get("Dev/Fog/Density", 0.0f), 0.5f);
  // One line for the write and one for the read.
  EXPECT_EQ(log.Texts(), (std::vector<std::string>(2, "ConfigMapBasic::XSer: Not implemented yet.")));
}

TEST(ConfigMap, ReceiversMayDisconnectThemselvesDuringNotify)
{
  ConfigMapBasic map;
  int first = 0, second = 0;
  // Declared before the call because the receiver uses its own connection id, which is known only
  // once Connect has returned. The lambda captures the variable by reference and so sees the final
  // value.
  TSignal<>::Connection self = 0;
  self = map.changed.Connect([&] {
    ++first;
    // The slot is only emptied while the signal is being emitted and is erased when the emit ends.
    // The second receiver is therefore still reached in the same round.
    map.changed.Disconnect(self);
  });
  map.changed.Connect([&] { ++second; });
  map.NotifyChanged();
  map.NotifyChanged();
  // The first round calls both receivers, the second round only the one that stayed: 1 and 2
  // calls.
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(map.changed.Count(), 1u);
}

TEST(ConfigMap, GlobalStoreIsOneInstance)
{
  EXPECT_EQ(&GlobalConfig::Get(), &GlobalConfig::Get());
}

TEST_F(ConfigMapFiles, ReadersWritersAndSavesOnSeveralThreads)
{
  ConfigMapBasic map;
  const std::string path = Path("User.keConfig");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, as the loop goes on changing t while the threads
    // run.
    threads.emplace_back([&map, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string key = "Thread" + std::to_string(t) + "/Value" + std::to_string(i % 10);
        map.Set(key, i);
        // Each thread uses keys of its own, and its remove comes after this read. The value just
        // set must be found, and the default of -1 would mean that another thread's work disturbed
        // it.
        EXPECT_GE(map.Get(key, -1), 0);
        // True for i = 0, 50, 100 and 150, all of them the key Value0. It is set again afterwards,
        // at 160 at the latest, so each thread ends with ten keys.
        if (i % 50 == 0) map.Remove(key);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(map.SaveToFile(FilePath(path)));
  });
  for (auto& thread : threads) thread.join();
  // The saves made during the run may have caught any state in between. This one comes after all
  // threads have ended, so the file and the map can be compared.
  ASSERT_TRUE(map.SaveToFile(FilePath(path)));
  ConfigMapBasic back;
  ASSERT_TRUE(back.LoadFromFile(FilePath(path)));
  EXPECT_EQ(back.Count(), map.Count());
}

// A joined world's script changes the user's settings (its UI scale, a window request):
// the store follows for the session, the settings file keeps the user's values, also for
// the writes the change brings afterwards; the user's own scripts save as any change.
TEST_F(ConfigMapFiles, AJoinedWorldsScriptChangesHoldForTheSessionOnly)
{
  ConfigMapBasic& store = GlobalConfig::Get();
  const FilePath file((mDir / "user.keConfig").string());
  // Written before scripts count as a world's, so 0.9 is the user's own value and the one the file
  // must keep.
  store.Set("Test/Held/Scale", 0.9f, KETYPE_float);
  ProgramSettings::SetScriptsAreAWorlds(true);
  {
    // The object marks the writes in its scope as made by a script. It needs a name: an unnamed
    // one would be destroyed at the end of its own line, before the writes.
    const ProgramSettings::ScriptCall call;
    store.Set("Test/Held/Scale", 10.0f, KETYPE_float);
    store.Set("Test/Held/New", 1);
    // Holds a key that has no value yet, as for a setting that changes later as a result of the
    // script's request.
    ProgramSettings::HoldForSession(store, "Test/Held/Placement");
  }
  // The running program sees the script's value at once; only the file differs.
  EXPECT_FLOAT_EQ(store.Get<float>("Test/Held/Scale", 0.0f), 10.0f);
  // Afterwards: a held key stays held whoever writes it; another key saves.
  store.Set("Test/Held/Placement", 100);
  store.Set("Test/Held/Other", 2);
  // Held keys are saved with the value they had before the script's change: 0.9 for Scale and no
  // entry for New or Placement.
  ASSERT_TRUE(ProgramSettings::SaveUserSettings(store, file));
  ConfigMapBasic saved;
  ASSERT_TRUE(saved.LoadFromFile(file));
  EXPECT_FLOAT_EQ(saved.Get<float>("Test/Held/Scale", 0.0f), 0.9f);
  EXPECT_FALSE(saved.Exists("Test/Held/New"));
  EXPECT_FALSE(saved.Exists("Test/Held/Placement"));
  // Written outside the script call and never held, so it is saved as usual although the world's
  // flag is still on.
  EXPECT_EQ(saved.Get<int>("Test/Held/Other", 0), 2);
  // The user's own scripts.
  ProgramSettings::SetScriptsAreAWorlds(false);
  {
    const ProgramSettings::ScriptCall call;
    store.Set("Test/Held/Scale", 1.5f, KETYPE_float);
  }
  // With the flag off, the same kind of script write reaches the file.
  ASSERT_TRUE(ProgramSettings::SaveUserSettings(store, file));
  ASSERT_TRUE(saved.LoadFromFile(file));
  EXPECT_FLOAT_EQ(saved.Get<float>("Test/Held/Scale", 0.0f), 1.5f);
  // Nobody wrote this key again. Its current value of 100 is saved now because the hold no longer
  // applies.
  EXPECT_EQ(saved.Get<int>("Test/Held/Placement", 0), 100);
  // The store is shared by the whole process, so the keys are removed for the sake of later tests.
  for (const char* key : {"Test/Held/Scale", "Test/Held/New", "Test/Held/Placement", "Test/Held/Other"})
    store.Remove(key);
}
