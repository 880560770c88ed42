// Seeding plexa copies from stock and the legacy static voxel data upgrade, over
// temporary folders.
#include "Studio/Server/Server.h"
#include "Studio/Server/ServerSceneFiles.h"

#include "Core/Tests/LogCapture.h"
#include "Core/Text/CommandLine.h"
#include "Studio/Client/Common/ShellServices.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ke::studio {
namespace {

namespace fs = std::filesystem;

// Runs seeding, manifest parsing, scene rewriting and finally a whole server start against files
// that each test lays out in its own temporary folder, then checks three things: file contents,
// returned lists and captured log lines. Content alone cannot tell a skipped write from an
// identical one, so inode numbers and write times are compared as well. Failed writes are provoked
// by lowering the file size limit of the process for one scope. The seeding tests share one
// fixture and the scene upgrade tests another; the start-up test goes through Server::Init instead
// of calling the functions directly.
const std::string kDataFolder = std::string(KE_SOURCE_ROOT) + "/Data";

// A file that cannot be opened reads as an empty string, the same as an empty file. Tests that
// must tell the two apart ask the filesystem instead.
std::string ReadAll(const fs::path& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates missing parent folders, so a test can name a nested path at once. The stream is a
// temporary that closes at the end of its statement, so the text is in the file before the
// caller's next step.
void WriteAll(const fs::path& path, const std::string& text)
{
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Sets access and modification time alike. The ASSERT needs a void function, and on failure it
// leaves only this helper: the calling test runs on, already marked as failed.
void SetSeconds(const fs::path& path, time_t seconds)
{
  const utimbuf times{seconds, seconds};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// Returns 0 when the path cannot be read. A file written under another name and renamed over the
// old one has a different inode, because both exist at the same moment; a file rewritten in place
// keeps its number.
ino_t Inode(const fs::path& path)
{
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// While alive, no file of the process may grow past limit bytes: a write beyond it fails
// (EFBIG, its signal ignored), as on a full disk.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t limit)
  {
    ::getrlimit(RLIMIT_FSIZE, &mOld);
    // The signal must be ignored before the limit drops, since its default action ends the process
    // instead of letting the write return an error.
    mOldHandler = std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit keeps its old value, because an unprivileged
    // process could not raise it again in the destructor.
    const rlimit lower{limit, mOld.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  // Undoes the constructor in reverse: the limit goes back up first, so no write can meet the
  // lowered limit with the default signal action in place.
  ~FileSizeLimit()
  {
    ::setrlimit(RLIMIT_FSIZE, &mOld);
    std::signal(SIGXFSZ, mOldHandler);
  }

private:
  rlimit mOld{};
  void (*mOldHandler)(int) = nullptr;
};

// Owns a uniquely named folder and deletes it with all its content on destruction, also when an
// ASSERT leaves the test early.
class TempDir {
public:
  TempDir()
  {
    // mkdtemp overwrites the trailing X characters in place, so it needs a writable string. The
    // path member is set only on success and stays empty otherwise.
    std::string pattern = (fs::temp_directory_path() / "ke-scenefiles-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~TempDir()
  {
    // With the error_code overload a failed removal is reported through ec, not as a filesystem
    // exception leaving the destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// GoogleTest builds a new fixture for each test, so each one starts with an empty folder and its
// own log capture. Neither the stock nor the copy folder exists until something writes into it.
class SeedTest : public ::testing::Test {
protected:
  fs::path Stock() const { return dir.path / "stock"; }
  fs::path Copy() const { return dir.path / "plexa" / "Shaders"; }
  // Returns the paths of the asset files this run wrote. The fixed label is the wording that
  // reappears in the expected log lines, and an empty filter takes files of every extension.
  std::vector<std::string> Seed(const std::string& filter = "")
  {
    return SeedPlexaCopies(FilePath(Stock()), FilePath(Copy()), "shader overrides", filter);
  }
  // Keeps the order in which the lines were logged, so tests can compare whole vectors and index
  // the result.
  std::vector<std::string> Lines(spdlog::level::level_enum level) const
  {
    std::vector<std::string> out;
    for (const test::LogLine& l : log.Lines())
      if (l.level == level) out.push_back(l.text);
    return out;
  }
  TempDir dir;
  test::LogCapture log;
};

TEST_F(SeedTest, FirstSeedCopiesFilesWithSidecarsAndASecondRunWritesNothing)
{
  WriteAll(Stock() / "a.fx", "alpha");
  WriteAll(Stock() / "a.fx.qva", "<kelvane/>");
  WriteAll(Stock() / "sub" / "b.glsl", "beta");
  EXPECT_EQ(Seed().size(), 2u); // the asset files; their sidecars go with them
  EXPECT_EQ(ReadAll(Copy() / "a.fx"), "alpha");
  EXPECT_EQ(ReadAll(Copy() / "a.fx.qva"), "<kelvane/>");
  EXPECT_EQ(ReadAll(Copy() / "sub" / "b.glsl"), "beta");
  // The manifest has one line per asset file and none for a.fx.qva. Its keys are relative to the
  // stock folder, with a slash between folder and name.
  EXPECT_EQ(ReadAll(Copy() / ".seeded"),
            FormatSeedManifest({{"a.fx", SeedContentHash("alpha")}, {"sub/b.glsl", SeedContentHash("beta")}}));
  EXPECT_EQ(Lines(spdlog::level::info),
            std::vector<std::string>{"Seeded plexa shader overrides into '" + Copy().string() + "' (2 files)"});

  log.Reset();
  // Inode and time cover both ways of writing: a rename would change the inode, while a rewrite in
  // place would replace the old time of 1000 with the current one.
  const ino_t manifest = Inode(Copy() / ".seeded");
  SetSeconds(Copy() / ".seeded", 1000);
  EXPECT_TRUE(Seed().empty());
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(Inode(Copy() / ".seeded"), manifest);
  EXPECT_EQ(LastWriteSeconds(FilePath(Copy() / ".seeded")), 1000);
}

// One run over every row of the decision: copy absent, in sync with an old entry,
// unedited, edited, and differing without an entry.
TEST_F(SeedTest, EachCopyIsNewInSyncRefreshedOrKept)
{
  struct Row {
    const char* name;
    const char* stock;
    const char* copy;  // null: absent
    const char* entry; // content whose hash the manifest holds; null: no entry
    const char* after;
  };
  // A copy equal to stock is in sync whatever its entry says. Otherwise its hash is compared with
  // the entry: unedited.fx holds u1 and its entry is the hash of u1, so stock's u2 replaces it,
  // while edited.fx holds "maker" against the hash of e1 and is kept. Without an entry, as for
  // unlisted.fx, a differing copy counts as an edit.
  const std::vector<Row> rows = {
    {"new.fx", "n2", nullptr, nullptr, "n2"},
    {"sync.fx", "s2", "s2", "s1", "s2"},
    {"unedited.fx", "u2", "u1", "u1", "u2"},
    {"edited.fx", "e2", "maker", "e1", "maker"},
    {"unlisted.fx", "x2", "maker", nullptr, "maker"},
  };
  SeedManifest before;
  for (const Row& r : rows) {
    WriteAll(Stock() / r.name, r.stock);
    if (r.copy) WriteAll(Copy() / r.name, r.copy);
    if (r.entry) before[r.name] = SeedContentHash(r.entry);
  }
  WriteAll(Copy() / ".seeded", FormatSeedManifest(before));

  const std::vector<std::string> written = Seed();
  // sync.fx is not in the list: its content already matches, so only its manifest entry moves on.
  EXPECT_EQ(written, (std::vector<std::string>{(Copy() / "new.fx").string(), (Copy() / "unedited.fx").string()}));
  for (const Row& r : rows) EXPECT_EQ(ReadAll(Copy() / r.name), r.after) << r.name;
  const SeedManifest after = ParseSeedManifest(ReadAll(Copy() / ".seeded"));
  // edited.fx keeps the hash of e1. Storing the hash of the maker's text would make the copy look
  // unedited, and the next run would overwrite it. unlisted.fx gets no entry for the same reason,
  // and sync.fx moves from s1 to s2.
  EXPECT_EQ(after, (SeedManifest{{"edited.fx", SeedContentHash("e1")},
                                 {"new.fx", SeedContentHash("n2")},
                                 {"sync.fx", SeedContentHash("s2")},
                                 {"unedited.fx", SeedContentHash("u2")}}));
  EXPECT_EQ(Lines(spdlog::level::info),
            std::vector<std::string>{"Plexa shader overrides in '" + Copy().string() +
                                     "': 1 new, 1 unedited copies refreshed from stock, 1 in sync, 2 maker-edited kept"});
  const std::vector<std::string> warnings = Lines(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("kept as edits (2): edited.fx, unlisted.fx. Each replaces"), std::string::npos);

  // A later build changing the edited file's stock still keeps the edit.
  WriteAll(Stock() / "edited.fx", "e3");
  // The copy still says "maker" and the entry is still the hash of e1, so the two differ again
  // however stock has changed.
  Seed();
  EXPECT_EQ(ReadAll(Copy() / "edited.fx"), "maker");
}

TEST_F(SeedTest, AManifestlessFolderIsDecidedByTheSharedLastWriteSecond)
{
  struct Case {
    const char* name;
    // Only copy 0 can show the outcome, so its second is the one that matters. In the third case
    // 6000 and 5000 are each shared by two of four copies; the larger wins, copy 0 has it and is
    // refreshed. In the last case 5000 belongs to one copy of five while three share 6000, so copy
    // 0 is kept. One copy out of two is not enough either.
    std::vector<time_t> seconds; // one per copy; copy 0 differs from stock
    bool refreshed;
  };
  const std::vector<Case> cases = {
    {"ten copies of one second", std::vector<time_t>(10, 5000), true},
    {"two copies of different seconds", {5000, 6000}, false},
    {"the larger of two qualifying seconds", {6000, 6000, 5000, 5000}, true},
    {"a minority second", {5000, 6000, 6000, 6000, 7000}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left a manifest behind. With it in place the next case would be decided by
    // hashes and not by times, so the whole tree goes and WriteAll builds it anew.
    fs::remove_all(dir.path);
    for (size_t i = 0; i < c.seconds.size(); ++i) {
      const std::string name = "f" + std::to_string(i) + ".fx";
      WriteAll(Stock() / name, "stock");
      WriteAll(Copy() / name, i == 0 ? "old build" : "stock");
      // Must follow the write, which sets the time to now.
      SetSeconds(Copy() / name, c.seconds[i]);
    }
    Seed();
    EXPECT_EQ(ReadAll(Copy() / "f0.fx"), c.refreshed ? "stock" : "old build");
    // The manifest is written whether or not copy 0 was refreshed, so later runs no longer depend
    // on times.
    EXPECT_TRUE(fs::is_regular_file(Copy() / ".seeded"));
  }
}

TEST_F(SeedTest, ExtensionFilterIsCaseBlindAndSidecarsTravelWithTheirFile)
{
  WriteAll(Stock() / "Window.lua", "w");
  WriteAll(Stock() / "Window.lua.qva", "meta");
  WriteAll(Stock() / "Other.LUA", "o");
  WriteAll(Stock() / "notes.txt", "t");
  WriteAll(Stock() / "lua", "no extension");
  Seed("lua");
  EXPECT_TRUE(fs::is_regular_file(Copy() / "Window.lua"));
  EXPECT_EQ(ReadAll(Copy() / "Window.lua.qva"), "meta");
  EXPECT_TRUE(fs::is_regular_file(Copy() / "Other.LUA"));
  EXPECT_FALSE(fs::exists(Copy() / "notes.txt"));
  EXPECT_FALSE(fs::exists(Copy() / "lua"));
}

TEST_F(SeedTest, KeptEditsBeyondTwentyAreCounted)
{
  // An empty manifest still counts as one. Without it the 25 copies, probably written within one
  // second, could be taken for an untouched seed by their shared time and be refreshed.
  WriteAll(Copy() / ".seeded", "");
  for (int i = 0; i < 25; ++i) {
    char name[16];
    // Two digits make name order equal to number order, so the first twenty names are e00 to e19.
    std::snprintf(name, sizeof(name), "e%02d.fx", i);
    WriteAll(Stock() / name, "stock");
    WriteAll(Copy() / name, "maker");
  }
  Seed();
  const std::vector<std::string> warnings = Lines(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  // The total covers all 25 files, the list stops after e19.fx, and the remaining five, e20 to
  // e24, appear only as a number.
  EXPECT_NE(warnings[0].find("(25): e00.fx, "), std::string::npos);
  EXPECT_NE(warnings[0].find(", e19.fx and 5 more. Each"), std::string::npos);
  EXPECT_EQ(warnings[0].find("e20.fx"), std::string::npos);
}

TEST_F(SeedTest, CopiesReplaceTheFileAtomically)
{
  WriteAll(Stock() / "a.fx", "v2");
  WriteAll(Copy() / "a.fx", "v1");
  // The entry matches the copy's "v1", which makes it an unedited copy and so forces the refresh
  // whose rename is checked below.
  WriteAll(Copy() / ".seeded", FormatSeedManifest({{"a.fx", SeedContentHash("v1")}}));
  const ino_t before = Inode(Copy() / "a.fx");
  Seed();
  EXPECT_EQ(ReadAll(Copy() / "a.fx"), "v2");
  EXPECT_NE(Inode(Copy() / "a.fx"), before); // a new file renamed over the old one
  for (const auto& entry : fs::directory_iterator(Copy()))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(SeedTest, ARefreshThatCannotBeWrittenKeepsTheOldCopyAndItsEntry)
{
  WriteAll(Stock() / "a.fx", std::string(4096, 'n'));
  WriteAll(Copy() / "a.fx", "old");
  WriteAll(Copy() / ".seeded", FormatSeedManifest({{"a.fx", SeedContentHash("old")}}));
  {
    // The limit lies between the two writes: the 4096 bytes of a.fx do not fit, but a manifest of
    // one 22-byte line does. The run can therefore fail on the copy and still save its manifest.
    FileSizeLimit full(1024);
    EXPECT_TRUE(Seed().empty());
  }
  EXPECT_EQ(ReadAll(Copy() / "a.fx"), "old");
  // The entry must stay at the hash of "old". Had it moved to the new stock's hash, the old copy
  // would no longer match it, and later runs would keep it as an edit for good.
  EXPECT_EQ(ParseSeedManifest(ReadAll(Copy() / ".seeded")), (SeedManifest{{"a.fx", SeedContentHash("old")}}));
  // The writer's own line, then the copy's, then the kept edit.
  const std::vector<std::string> warnings = Lines(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_NE(warnings[0].find("File too large"), std::string::npos);
  EXPECT_EQ(warnings[1], "Plexa shader overrides: could not write '" + (Copy() / "a.fx").string() + "'");
  EXPECT_NE(warnings[2].find("kept as edits (1): a.fx."), std::string::npos);
  // The next run, with room again, still sees an unedited copy and refreshes it.
  Seed();
  EXPECT_EQ(ReadAll(Copy() / "a.fx"), std::string(4096, 'n'));
}

TEST(SeedManifestText, ReadingAcceptsMoreThanItWrites)
{
  struct Case {
    const char* text;
    SeedManifest expected;
  };
  // Name and number part at the first tab. A line without a tab or with an empty name is dropped,
  // and the last of two equal names wins. The number may have leading blanks, another tab, a 0x
  // prefix and either letter case, and it ends at the first character that is no hex digit: "12g4"
  // gives 0x12, "zz" gives 0, and a carriage return does no harm. The last line needs no newline.
  const std::vector<Case> cases = {
    {"", {}},
    {"a\t00000000000000ff\n", {{"a", 0xff}}},
    {"a\t1\na\t2\n", {{"a", 2}}},
    {"\tff\nnotab\nb\tff\r\n", {{"b", 0xff}}},
    {"c\t  0xAbC\n", {{"c", 0xabc}}},
    {"d\tzz\ne\t12g4", {{"d", 0}, {"e", 0x12}}},
    {"f\t\tff\n", {{"f", 0xff}}},
    {"sp ace/\xc3\xa9\t0\n", {{"sp ace/\xc3\xa9", 0}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseSeedManifest(c.text), c.expected) << c.text;
  // The two values are the extremes of the fixed width: the largest fills all sixteen digits and 1
  // is padded with zeros. The names are given out of order to show that the output is sorted.
  const SeedManifest m{{"b", 1}, {"a", UINT64_MAX}};
  EXPECT_EQ(FormatSeedManifest(m), "a\tffffffffffffffff\nb\t0000000000000001\n");
  EXPECT_EQ(ParseSeedManifest(FormatSeedManifest(m)), m);
  EXPECT_NE(SeedContentHash(""), 0xcbf29ce484222325ull); // not the standard basis
}


// --- Legacy static voxel data ---

const std::string kId = "0123456789abcdef0123456789abcdef";

// An empty argument leaves its element out altogether, which is how the cases for a missing File
// or active are made.
std::string Legacy(const std::string& file, const std::string& active)
{
  std::string r = "<v type=\"StaticVoxelData\">";
  if (!file.empty()) r += "<File>" + file + "</File>";
  if (!active.empty()) r += "<active>" + active + "</active>";
  return r + "</v>";
}

// The record the upgrade writes, its lines after the first indented by indent.
std::string Upgraded(const std::string& indent, const char* active, const std::string& id)
{
  const std::vector<std::string> lines = {
    "<v type=\"VoxelData\">", std::string("\t<active>") + active + "</active>", "\t<Data>", "\t\t<id>" + id + "</id>",
    "\t\t<type>VoxelFile</type>", "\t</Data>", "\t<Save>true</Save>", "\t<Params>", "\t\t<potScale>0</potScale>",
    "\t\t<paused>false</paused>", "\t\t<startAtMs>0</startAtMs>", "\t\t<startAtFrame>0</startAtFrame>",
    "\t\t<playbackSpeed>1</playbackSpeed>", "\t\t<ramCopy>false</ramCopy>",
    "\t\t<releaseResources>true</releaseResources>", "\t\t<unpackOnLoad>false</unpackOnLoad>",
    "\t\t<enforceReplaceRendSourceAndEntity>false</enforceReplaceRendSourceAndEntity>", "\t</Params>",
    "\t<Editable>true</Editable>", "\t<Outline>false</Outline>", "\t<Sync>true</Sync>", "\t<LodBias>0</LodBias>",
    "\t<Static>true</Static>", "</v>"};
  std::string out;
  // The first line gets no indent because the replaced record already stands behind its line's
  // indentation, which the rewrite keeps.
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" + indent : std::string()) + lines[i];
  return out;
}

TEST(LegacyRewrite, RecordsAreReplacedInPlaceAndTheRestIsKept)
{
  // Gives one name a well-formed id and one an id that is too short, and answers any other name
  // with an empty string, meaning no id.
  const LegacyVoxelResolver resolver = [](const std::string& name) {
    return name == "Terrain1" ? kId : name == "Short" ? std::string("abc") : std::string();
  };
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
    std::vector<std::string> upgraded;
    // File names of the records found but not rewritten, with an empty string where no name could
    // be read.
    std::vector<std::string> leftAlone;
  };
  const std::string head = "<kelvane>\n\t<Objects>\n<!-- kept -->\n";
  // Among these cases only the text "false" gives an inactive record; a missing active and "0"
  // both give true. A record ends at the first closing v tag, so the nested one cuts it short, its
  // text no longer parses and its name is reported as empty. Text that does not form a record at
  // all, such as the single-quoted or unterminated one, appears in neither list.
  const std::vector<Case> cases = {
    {"two tabs, inactive", head + "\t\t" + Legacy("Terrain1", "false") + "\n</kelvane>",
     head + "\t\t" + Upgraded("\t\t", "false", kId) + "\n</kelvane>", {"Terrain1"}, {}},
    {"active missing", "  " + Legacy("Terrain1", ""), "  " + Upgraded("  ", "true", kId), {"Terrain1"}, {}},
    {"active 0", Legacy("Terrain1", "0"), Upgraded("", "true", kId), {"Terrain1"}, {}},
    {"text before on the line is no indentation", "x " + Legacy("Terrain1", "false"),
     "x " + Upgraded("", "false", kId), {"Terrain1"}, {}},
    {"first resolvable, second not", Legacy("Terrain1", "") + "\n" + Legacy("Other", ""),
     Upgraded("", "true", kId) + "\n" + Legacy("Other", ""), {"Terrain1"}, {"Other"}},
    {"an id of the wrong form", Legacy("Short", ""), Legacy("Short", ""), {}, {"Short"}},
    {"no File", Legacy("", "true"), Legacy("", "true"), {}, {""}},
    {"a path, not a name", Legacy("../Terrain1", ""), Legacy("../Terrain1", ""), {}, {"../Terrain1"}},
    {"a subfolder name", Legacy("sub/Terrain1", ""), Legacy("sub/Terrain1", ""), {}, {"sub/Terrain1"}},
    {"a backslash", Legacy("a\\Terrain1", ""), Legacy("a\\Terrain1", ""), {}, {"a\\Terrain1"}},
    {"cut at a nested </v>",
     "<v type=\"StaticVoxelData\"><File>Terrain1</File><x><v>1</v></x></v>",
     "<v type=\"StaticVoxelData\"><File>Terrain1</File><x><v>1</v></x></v>", {}, {""}},
    {"only in a comment", "<!-- type=\"StaticVoxelData\" -->", "<!-- type=\"StaticVoxelData\" -->", {}, {}},
    {"single quotes are no record", "<v type='StaticVoxelData'><File>Terrain1</File></v>",
     "<v type='StaticVoxelData'><File>Terrain1</File></v>", {}, {}},
    {"unterminated", "<v type=\"StaticVoxelData\"><File>Terrain1</File>",
     "<v type=\"StaticVoxelData\"><File>Terrain1</File>", {}, {}},
    {"malformed inside", "<v type=\"StaticVoxelData\"><File>Terrain1</v>",
     "<v type=\"StaticVoxelData\"><File>Terrain1</v>", {}, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LegacyRewriteResult r = RewriteLegacyStaticVoxelData(c.text, resolver);
    EXPECT_EQ(r.text, c.expected);
    std::vector<std::string> upgraded;
    for (const auto& [name, id] : r.upgraded) {
      upgraded.push_back(name);
      EXPECT_EQ(id, kId);
    }
    EXPECT_EQ(upgraded, c.upgraded);
    EXPECT_EQ(r.leftAlone, c.leftAlone);
  }
}

TEST(LegacyRewrite, TheResolverTakesOnlyAnXmlSidecarIdOfThirtyTwoHexDigits)
{
  TempDir dir;
  const fs::path voxels = dir.path / "Voxels";
  struct Case {
    const char* name;
    const char* sidecar; // null: no file
    std::string id;
  };
  // Upper case digits are refused, as are 33 digits, and the id counts only below a kelvane root.
  // Unreadable, empty and absent sidecars all give an empty id, not an error.
  const std::vector<Case> cases = {
    {"Good", "<kelvane><id>0123456789abcdef0123456789abcdef</id></kelvane>", kId},
    {"Upper", "<kelvane><id>0123456789ABCDEF0123456789abcdef</id></kelvane>", ""},
    {"Long", "<kelvane><id>0123456789abcdef0123456789abcdef0</id></kelvane>", ""},
    {"Binary", "\x01\x02\x03", ""},
    {"Empty", "", ""},
    {"Missing", nullptr, ""},
    {"Elsewhere", "<other><id>0123456789abcdef0123456789abcdef</id></other>", ""},
  };
  for (const Case& c : cases) {
    if (c.sidecar) WriteAll(voxels / (std::string(c.name) + ".qva"), c.sidecar);
    EXPECT_EQ(ResolveLegacyVoxelId(FilePath(voxels), c.name), c.id) << c.name;
  }
}

class LegacyUpgradeTest : public ::testing::Test {
protected:
  // Terrain1 is the only voxel file with a sidecar, so a record naming anything else has no id to
  // resolve to.
  void SetUp() override
  {
    WriteAll(Voxels() / "Terrain1.qva", "<kelvane><id>" + kId + "</id></kelvane>");
  }
  fs::path Scenes() const { return dir.path / "Scenes"; }
  fs::path Voxels() const { return dir.path / "Voxels"; }
  std::vector<std::string> Lines(spdlog::level::level_enum level) const
  {
    std::vector<std::string> out;
    for (const test::LogLine& l : log.Lines())
      if (l.level == level) out.push_back(l.text);
    return out;
  }
  TempDir dir;
  test::LogCapture log;
};

TEST_F(LegacyUpgradeTest, SceneFilesAreUpgradedUpToEightLevelsDownAndOthersAreNotWritten)
{
  const std::string scene = "<kelvane>\n\t" + Legacy("Terrain1", "false") + "\n</kelvane>\n";
  const std::string deep = "a/b/c/d/e/f/g/h/Deep.keScene"; // 8 folder levels: listed
  // Nine folder levels, one more than is searched.
  const std::string tooDeep = "a/b/c/d/e/f/g/h/i/TooDeep.keScene";
  WriteAll(Scenes() / "InitScene.keScene", scene);
  WriteAll(Scenes() / deep, scene);
  WriteAll(Scenes() / tooDeep, scene);
  WriteAll(Scenes() / "Other.txt", scene);
  // This file does hold a legacy record, but its name resolves to nothing. The text would come out
  // unchanged, and the inode taken below shows that the file is not even rewritten.
  WriteAll(Scenes() / "Lost.keScene", "<kelvane>\n" + Legacy("Gone", "") + "\n</kelvane>\n");
  const ino_t lost = Inode(Scenes() / "Lost.keScene");

  // Takes the folder that holds both Scenes and Voxels, since scene records are resolved through
  // the sidecars.
  UpgradeLegacyStaticVoxelData(FilePath(dir.path));
  const std::string upgraded = "<kelvane>\n\t" + Upgraded("\t", "false", kId) + "\n</kelvane>\n";
  EXPECT_EQ(ReadAll(Scenes() / "InitScene.keScene"), upgraded);
  EXPECT_EQ(ReadAll(Scenes() / deep), upgraded);
  EXPECT_EQ(ReadAll(Scenes() / tooDeep), scene);
  EXPECT_EQ(ReadAll(Scenes() / "Other.txt"), scene);
  EXPECT_EQ(Inode(Scenes() / "Lost.keScene"), lost);
  EXPECT_EQ(Lines(spdlog::level::info),
            (std::vector<std::string>{
              "Scene 'InitScene.keScene': legacy StaticVoxelData 'Terrain1' upgraded to a static VoxelData (asset " +
                kId + ")",
              "Scene '" + deep + "': legacy StaticVoxelData 'Terrain1' upgraded to a static VoxelData (asset " + kId +
                ")"}));
  EXPECT_EQ(Lines(spdlog::level::warn),
            std::vector<std::string>{"Scene 'Lost.keScene': legacy StaticVoxelData record names 'Gone', which has no "
                                     "asset id here (Voxels/Gone.qva); left as it is, so the scene loads without "
                                     "that static terrain"});
}

TEST_F(LegacyUpgradeTest, AFailedWriteLeavesTheOldFileWhole)
{
  const std::string scene = "<kelvane>\n" + Legacy("Terrain1", "") + "\n</kelvane>\n";
  WriteAll(Scenes() / "InitScene.keScene", scene);
  {
    // The new text (about 700 bytes) cannot be written whole.
    FileSizeLimit full(256);
    UpgradeLegacyStaticVoxelData(FilePath(dir.path));
  }
  EXPECT_EQ(ReadAll(Scenes() / "InitScene.keScene"), scene);
  // Counts the entries of the folder: the scene itself must be the only one.
  EXPECT_EQ(std::distance(fs::directory_iterator(Scenes()), fs::directory_iterator()), 1); // no temporary left
  EXPECT_EQ(Lines(spdlog::level::err),
            std::vector<std::string>{"Scene 'InitScene.keScene': could not write the upgraded legacy "
                                     "StaticVoxelData record(s)"});
  // An upgrade is reported only once its file is written, so the failed run logs no success.
  EXPECT_TRUE(Lines(spdlog::level::info).empty());

  // The default writer replaces the file by a rename, never in place.
  const ino_t before = Inode(Scenes() / "InitScene.keScene");
  // The limit is lifted by now, and the untouched old file lets the same upgrade succeed on a
  // second run.
  UpgradeLegacyStaticVoxelData(FilePath(dir.path));
  EXPECT_NE(Inode(Scenes() / "InitScene.keScene"), before);
  EXPECT_EQ(ReadAll(Scenes() / "InitScene.keScene"), "<kelvane>\n" + Upgraded("", "true", kId) + "\n</kelvane>\n");
}


// Supplies the folders, command line and stream settings a Server asks its shell for. The test
// sets both folders before it registers the shell.
class PersistShell final : public ShellServices {
public:
  fs::path appData;
  fs::path persist;
  CommandLine commandLine{"", "KelvaneStudio"};
  FilePath GetAppDataFolder() const override { return FilePath(appData); }
  FilePath GetPersistFolder() const override { return FilePath(persist); }
  const CommandLine* GetCommandLine() const override { return &commandLine; }
  StreamSettings GetUIStreamSettings() const override
  {
    StreamSettings s(StreamSettings::NoOptions{});
    s.port = 0;
    s.noConnectionTicket = true;
    return s;
  }
  // Both streams get identical settings, port 0 and no connection ticket.
  StreamSettings GetVoxelStreamSettings() const override { return GetUIStreamSettings(); }
};

// The real start-up on an empty persist folder over a copy of the app's stock folders:
// "Shaders" is seeded whole with its manifest, "UI" with its Lua files only, and a legacy
// scene file is upgraded before any scene is loaded; the upgraded record reads as the
// static VoxelData linked to the terrain's asset.
TEST(ServerStartUp, AnEmptyPersistFolderIsSeededAndLegacySceneFilesUpgraded)
{
  TempDir dir;
  PersistShell shell;
  shell.appData = dir.path / "app";
  shell.persist = dir.path / "persist";
  // fs::copy creates the target folder itself but not its parents, so the app folder has to exist
  // first.
  fs::create_directories(shell.appData);
  fs::copy(kDataFolder + "/Shaders", shell.appData / "Shaders", fs::copy_options::recursive);
  fs::copy(kDataFolder + "/UI", shell.appData / "UI", fs::copy_options::recursive);
  // Working on a copy of the stock folders allows adding a file that the Lua filter must leave
  // out, without touching the source tree.
  WriteAll(shell.appData / "UI" / "Readme.txt", "not a window");
  fs::create_directories(shell.persist);
  const fs::path plexa = shell.persist / "Plexa";
  WriteAll(plexa / "Voxels" / "Terrain1.qva", "<kelvane><id>" + kId + "</id></kelvane>");
  const std::string before = "<kelvane>\n\t<x/>\n\t" + Legacy("Terrain1", "") + "\n\t<y/>\n</kelvane>\n";
  WriteAll(plexa / "Scenes" / "Level.keScene", before);

  // Registered by pointer to a local object, so it must be set before the server is built and
  // cleared only after the server is gone; the inner scope below ensures that order.
  SetShellServices(&shell);
  test::LogCapture log;
  {
    Server server;
    server.Init();
  }
  SetShellServices(nullptr);

  size_t stockShaders = 0;
  SeedManifest expected;
  for (const auto& entry : fs::recursive_directory_iterator(shell.appData / "Shaders")) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = fs::relative(entry.path(), shell.appData / "Shaders").string();
    const fs::path copy = plexa / "Shaders" / relative;
    EXPECT_EQ(ReadAll(copy), ReadAll(entry.path())) << relative;
    // A sidecar is compared like the other files, but it has no manifest entry and does not add to
    // the logged count.
    if (entry.path().extension() == ".qva") continue;
    ++stockShaders;
    expected[relative] = SeedContentHash(ReadAll(entry.path()));
  }
  // With an empty stock folder the loop above would check nothing and still pass.
  ASSERT_GT(stockShaders, 0u);
  EXPECT_EQ(ReadAll(plexa / "Shaders" / ".seeded"), FormatSeedManifest(expected));
  const std::string line = "Seeded plexa shader overrides into '" + (plexa / "Shaders").string() + "' (" +
                           std::to_string(stockShaders) + " files)";
  const std::vector<std::string> texts = log.Texts();
  // Start-up logs other lines too, so the seed line is searched for without regard to its
  // position.
  EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end());
  EXPECT_FALSE(fs::exists(plexa / "UI" / "Readme.txt"));
  for (const auto& entry : fs::recursive_directory_iterator(plexa / "UI"))
    if (entry.is_regular_file() && entry.path().filename() != ".seeded") {
      // The extension of "X.lua.qva" is just ".qva", so sidecars are recognised by the end of the
      // whole path.
      EXPECT_TRUE(entry.path().extension() == ".lua" || entry.path().string().ends_with(".lua.qva")) << entry.path();
    }

  EXPECT_EQ(ReadAll(plexa / "Scenes" / "Level.keScene"),
            "<kelvane>\n\t<x/>\n\t" + Upgraded("\t", "true", kId) + "\n\t<y/>\n</kelvane>\n");
}

} // namespace
} // namespace ke::studio
