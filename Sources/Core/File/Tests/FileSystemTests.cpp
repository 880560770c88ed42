/*
 * Checks the file-system helpers against a real temporary folder: creating, removing, renaming and
 * copying, then listing and walking trees. Most failures come back as a return value, some with a
 * log line that the tests search for, but a walk over a missing folder throws.
 */
#include "Core/File/FileSystem.h"
#include "TestHelpers.h"

namespace ke {
namespace {

class FileSystemTest : public test::TempDirTest {};

TEST_F(FileSystemTest, CreateRemoveSizeRename)
{
  EXPECT_TRUE(FileSystem::CreateDir(FilePath(P("a/b/c"))));
  // Creating a folder that exists is a success; an empty path or a file in the way is not.
  EXPECT_TRUE(FileSystem::CreateDir(FilePath(P("a/b/c"))));
  EXPECT_FALSE(FileSystem::CreateDir(FilePath()));
  Write(P("a/f"), "12345");
  EXPECT_FALSE(FileSystem::CreateDir(FilePath(P("a/f"))));
  EXPECT_EQ(FileSystem::GetFileSize(FilePath(P("a/f"))), 5u);

  const std::string before = Logged();
  // Removing something that is not there succeeds and logs nothing.
  EXPECT_TRUE(FileSystem::Remove(FilePath(P("nothing/here"))));
  // Failure is the largest 64-bit value, because 0 is the proper size of an empty file.
  EXPECT_EQ(FileSystem::GetFileSize(FilePath(P("missing"))), UINT64_MAX);
  EXPECT_NE(Logged().find("getting size of file '"), std::string::npos);
  EXPECT_EQ(Logged().find("Remove()"), std::string::npos);

  Write(P("g"), "new");
  // The destination comes first: "g" moves onto "a/f" and replaces its five bytes. Copy takes its
  // arguments in the same order, and swapping them would overwrite the source.
  EXPECT_TRUE(FileSystem::Rename(FilePath(P("a/f")), FilePath(P("g"))));
  EXPECT_EQ(Read(P("a/f")), "new");
  EXPECT_FALSE(FileSystem::Rename(FilePath(P("a/f")), FilePath(P("gone"))));
  EXPECT_NE(Logged().find("FileSystem::Rename() '"), std::string::npos);

  EXPECT_TRUE(FileSystem::Copy(FilePath(P("copy")), FilePath(P("a")), FileSystem::Recursive));
  EXPECT_EQ(Read(P("copy/f")), "new");
  EXPECT_FALSE(FileSystem::Copy(FilePath(P("copy/f")), FilePath(P("a/f")), 0)); // exists, no overwrite flag
  EXPECT_TRUE(FileSystem::Remove(FilePath(P("a"))));
  EXPECT_FALSE(std::filesystem::exists(P("a")));
}

TEST_F(FileSystemTest, ListingAndWalks)
{
  FileSystem::CreateDir(FilePath(P("tree/sub/deep")));
  Write(P("tree/top.lua"), "");
  Write(P("tree/Main.LUA"), "");
  Write(P("tree/pic.png"), "");
  Write(P("tree/sub/inner.lua"), "");
  Write(P("tree/sub/deep/deeper.lua"), "");
  const FilePath tree(P("tree"));

  auto sorted = [](std::vector<FilePath> v) {
    std::vector<std::string> out;
    for (const FilePath& p : v) out.push_back(p.ToString());
    std::sort(out.begin(), out.end());
    return out;
  };
  // Extensions match by case, so "Main.LUA" is left out. Depth 0 stays in the top folder and -1
  // goes all the way down, with results relative to the root.
  EXPECT_EQ(sorted(FileSystem::ListDirectory(tree, {".lua"}, 0)), std::vector<std::string>{"top.lua"});
  EXPECT_EQ(sorted(FileSystem::ListDirectory(tree, {".lua"}, -1)),
            (std::vector<std::string>{"sub/deep/deeper.lua", "sub/inner.lua", "top.lua"}));
  // An empty extension list accepts all files, yet the folder "sub" is not listed.
  EXPECT_EQ(sorted(FileSystem::ListDirectory(tree, {}, 0)),
            (std::vector<std::string>{"Main.LUA", "pic.png", "top.lua"}));

  int calls = 0;
  // The comma expression counts the call and then returns false, which stops the walk at the first
  // of four entries and becomes its result.
  EXPECT_FALSE(FileSystem::ForEachEntry(tree, 0, [&](const FilePath&, uint32_t) { return ++calls, false; }));
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(FileSystem::ListDirectoryFiltered(FilePath(P("tree/top.lua")), [](const FilePath&, uint32_t) {
    ADD_FAILURE();
    return true;
  }));
  EXPECT_THROW(FileSystem::ForEachEntry(FilePath(P("none")), 0, [](const FilePath&, uint32_t) { return true; }),
               std::filesystem::filesystem_error);
}

TEST_F(FileSystemTest, LinkLoopDoesNotRecurseForever)
{
  FileSystem::CreateDir(FilePath(P("loop")));
  // The link leads back to its own folder, so loop/self/self and so on has no natural end.
  std::filesystem::create_directory_symlink(P("loop"), P("loop/self"));
  size_t entries = 0;
  // Reaching the depth limit is logged, but the walk still reports success.
  EXPECT_TRUE(FileSystem::ListDirectoryFiltered(FilePath(P("loop")), [&](const FilePath&, uint32_t) {
    ++entries;
    return true;
  }));
  EXPECT_GT(entries, 1u);
  EXPECT_NE(Logged().find("nested too deep"), std::string::npos);
}

TEST(FileSystem, FormatOpCounters)
{
  EXPECT_EQ(FileSystem::FormatOpCounters(3, 2, 1), "6 fs ops (3 stat, 2 open, 1 dir)");
}

} // namespace
} // namespace ke
