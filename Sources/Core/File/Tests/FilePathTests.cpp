/*
 * Checks path handling in two layers. The plain tests treat a path as text: they split it, join
 * it, compare it and count its name up without any file needing to exist. The fixture tests work
 * in a temporary folder from the shared test helpers and look at real files, including how many
 * file-system queries a call costs. Bad input shows up as an empty path throughout, so callers
 * test for emptiness rather than catch an error.
 */
#include "Core/File/FilePath.h"
#include "Core/File/FileSystem.h"
#include "TestHelpers.h"

#include <sys/stat.h>

namespace ke {
namespace {

TEST(FilePath, LexicalForms)
{
  struct Case {
    const char* path;
    const char* text;
    const char* parent;
    const char* filename;
    const char* stem;
    const char* extLower;
    const char* directory;
  };
  // Backslashes become slashes one for one and doubled slashes stay, so "a//b\\c" reads "a//b/c".
  // The directory is the text up to and including the last slash, and the filename is what follows
  // it. A leading dot starts a name, not an extension, which leaves ".gitignore" whole as its own
  // stem.
  const Case cases[] = {
    {"C:\\Data\\x.txt", "C:/Data/x.txt", "C:/Data", "x.txt", "x", "txt", "C:/Data/"},
    {"a//b\\c", "a//b/c", "a//b", "c", "c", "", "a//b/"},
    {"a/.gitignore", "a/.gitignore", "a", ".gitignore", ".gitignore", "", "a/"},
    {"a/b.tar.GZ", "a/b.tar.GZ", "a", "b.tar.GZ", "b.tar", "gz", "a/"},
    {"a/b.", "a/b.", "a", "b.", "b", "", "a/"},
    {"a/b/", "a/b/", "a/b", "", "", "", "a/b/"},
    {"Scene.KeScene", "Scene.KeScene", "", "Scene.KeScene", "Scene", "kescene", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const FilePath p(c.path);
    EXPECT_EQ(p.ToString(), c.text);
    EXPECT_EQ(p.GetParent().ToString(), c.parent);
    EXPECT_EQ(p.GetFilename().ToString(), c.filename);
    EXPECT_EQ(p.GetStem().ToString(), c.stem);
    EXPECT_EQ(p.GetExtensionLower(), c.extLower);
    EXPECT_EQ(p.GetDirectory().ToString(), c.directory);
  }
}

TEST(FilePath, JoinRelativeAndInside)
{
  EXPECT_EQ(FilePath("a").Join("b\\c").ToString(), "a/b/c");
  EXPECT_EQ(FilePath("a/").Join("b").ToString(), "a/b");
  // An absolute part replaces the base instead of being appended to it.
  EXPECT_EQ(FilePath("a").Join("/abs").ToString(), "/abs");
  EXPECT_EQ(FilePath("").Join("b").ToString(), "b");

  const FilePath asset("/p/Assets/x.png");
  EXPECT_EQ(asset.GetRelativePath(FilePath("/p")).ToString(), "Assets/x.png");
  EXPECT_EQ(asset.GetRelativePath(FilePath("/p/")).ToString(), "Assets/x.png");
  EXPECT_EQ(asset.GetRelativePath(FilePath()).ToString(), "/p/Assets/x.png");
  EXPECT_EQ(FilePath("/p/a/x").GetRelativePath(FilePath("/p/b")).ToString(), "../a/x");

  EXPECT_FALSE(FilePath("/p").IsInside(FilePath("/p")));
  EXPECT_TRUE(FilePath("/p/x").IsInside(FilePath("/p")));
  // Containment goes by whole folder names: "/a/bc" begins with the text "/a/b" but is a sibling
  // of it.
  EXPECT_FALSE(FilePath("/a/bc").IsInside(FilePath("/a/b")));
  EXPECT_TRUE(FilePath("anything").IsInside(FilePath()));
}

TEST(FilePath, NextUniqueName)
{
  // A trailing number goes up by one and is set off by one space; a name without a number gets 2.
  // "Box007" is read as 7 and becomes "Box 8", losing its zeros, while "12" has no text in front
  // and so gains no space.
  const std::pair<const char*, const char*> cases[] = {
    {"Prefabs/Tree.prefab", "Prefabs/Tree 2.prefab"},
    {"Prefabs/Tree 2.prefab", "Prefabs/Tree 3.prefab"},
    {"Box7.x", "Box 8.x"},
    {"Box007.x", "Box 8.x"},
    {"12.x", "13.x"},
    {" 5.x", " 6.x"},
    {"Big99999999999999999999.x", "Big 2147483648.x"}, // saturates instead of overflowing
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(FilePath(in).NextUniqueName().ToString(), out);
  }
}

TEST(FilePath, MalformedUtf8GivesEmptyPath)
{
  // The first literal is split because "\xffb" would be read as one hex escape that swallows the
  // b.
  const std::string bad[] = {"a\xff" "b", "\xc3", "\xed\xa0\x80", "\xc0\xaf"};
  for (const std::string& text : bad) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_TRUE(FilePath(text).IsEmpty());
    // A bad part must not leave the base folder as the result.
    EXPECT_TRUE(FilePath("/tmp/base").Join(text).IsEmpty());
  }
  // The explicit length 5 keeps the zero byte inside the string; without it the string itself
  // would already end at "ab".
  EXPECT_EQ(FilePath(std::string("ab\0cd", 5)).ToString(), "ab"); // read up to the first zero byte
  EXPECT_EQ(FilePath("caf\xc3\xa9").ToString(), "caf\xc3\xa9");
}

class FilePathFs : public test::TempDirTest {};

TEST_F(FilePathFs, QueriesAndCounters)
{
  Write(P("f.txt"), "x");
  const FilePath dir(mDir.string());
  const FilePath file(P("f.txt"));
  EXPECT_TRUE(file.Exists());
  EXPECT_TRUE(file.IsFile());
  EXPECT_FALSE(file.IsDirectory());
  EXPECT_TRUE(dir.IsDirectory());
  EXPECT_FALSE(FilePath(P("missing")).Exists());
  EXPECT_TRUE(file.IsEquivalent(dir.Join("./f.txt")));
  EXPECT_FALSE(file.IsEquivalent(FilePath(P("missing"))));

  const uint64_t before = FileSystem::GetOpCounters().stat;
  const FilePath fresh(P("fresh.prefab"));
  EXPECT_EQ(fresh.MakeUnique(), fresh);
  // A free name costs exactly one stat, so no other query may be placed between reading the
  // counter and this check.
  EXPECT_EQ(FileSystem::GetOpCounters().stat, before + 1);

  Write(P("Tree.prefab"), "");
  Write(P("Tree 2.prefab"), "");
  EXPECT_EQ(FilePath(P("Tree.prefab")).MakeUnique().ToString(), P("Tree 3.prefab"));
}

TEST_F(FilePathFs, MakeTempPathCreatesThePrivateFile)
{
  const FilePath a = FilePath::MakeTempPath("kelvane_", FilePath(mDir.string()));
  const FilePath b = FilePath::MakeTempPath("kelvane_", FilePath(mDir.string()));
  ASSERT_FALSE(a.IsEmpty());
  EXPECT_NE(a, b);
  const std::string name = a.GetFilename().ToString();
  // Eight characters of prefix, then fifteen generated capital letters.
  ASSERT_EQ(name.size(), 8u + 15u);
  EXPECT_EQ(name.substr(0, 8), "kelvane_");
  for (char c : name.substr(8)) EXPECT_TRUE(c >= 'A' && c <= 'Z');
  struct stat st{};
  ASSERT_EQ(::stat(a.ToString().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The mask drops the file-type bits, leaving the permissions: read and write for the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(FilePath::MakeTempPath("x", FilePath(P("no/such/folder"))).IsEmpty());
}

TEST(FilePath, PrefPathFollowsXdg)
{
  // mkdtemp overwrites the X characters in place, so the template has to live in a writable
  // string.
  std::string base = (std::filesystem::temp_directory_path() / "ke_pref_XXXXXX").string();
  ASSERT_NE(::mkdtemp(base.data()), nullptr);
  const char* old = std::getenv("XDG_DATA_HOME");
  // The value is copied because setenv may invalidate the pointer from getenv; afterwards the
  // pointer serves just to tell whether the variable was set.
  const std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", base.c_str(), 1);
  const FilePath pref = FilePath::GetPrefPath("Kelvane", "Kelvane Studio");
  EXPECT_EQ(pref.ToString(), base + "/Kelvane/Kelvane Studio/");
  EXPECT_TRUE(pref.IsDirectory());
  if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
  std::filesystem::remove_all(base);
}

} // namespace
} // namespace ke
