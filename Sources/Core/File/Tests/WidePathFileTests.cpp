/*
 * Exercises wide-path opening on the real file system: which flag values select a mode, that a
 * name beyond ASCII arrives as UTF-8, and that a file opened for deletion loses its name but keeps
 * its data. The second test works in a folder named after the process id and removes it at the
 * end.
 */
#include "WidePathFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

std::filesystem::path TempDir()
{
  auto p = std::filesystem::temp_directory_path() / ("ke_widepath_" + std::to_string(::getpid()));
  std::filesystem::create_directories(p);
  return p;
}

} // namespace

TEST(WidePathFile, ModeTable)
{
  struct Case
  {
    uint32_t flags;
    const char* mode;
  };
  const Case cases[] = {{1, "r"},  {7, "r+b"}, {10, "w"},  {15, "w+b"}, {17, "rD"},  {22, "w+bD"},
                        {31, "w+bD"}, {0, nullptr}, {4, nullptr}, {16, nullptr}, {32, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    const char* m = ke::OpenModeString(c.flags);
    if (c.mode) EXPECT_STREQ(m, c.mode);
    else EXPECT_EQ(m, nullptr);
  }
  EXPECT_EQ(ke::OpenFileW(L"/nonexistent/dir/x", 6), nullptr);
  // Flags 4 select no mode, so null comes back before the path reaches the file system.
  EXPECT_EQ(ke::OpenFileW(L"/tmp/x", 4), nullptr);
  EXPECT_EQ(ke::ReopenFile(nullptr, 5), nullptr);
}

TEST(WidePathFile, WidePathsAndDeleteOnClose)
{
  const auto dir = TempDir();
  const std::wstring name = dir.wstring() + L"/caf\u00e9_\u6587.bin";
  FILE* f = ke::OpenFileW(name.c_str(), 15);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(std::filesystem::exists(dir / u8"caf\u00e9_\u6587.bin"));
  std::fputs("kelvane", f);
  std::fclose(f);

  // "D": the name is gone at once, the data lives while a handle does, and a
  // reopen through the stream still reaches it.
  const std::wstring temp = dir.wstring() + L"/swap.kedb";
  FILE* t = ke::OpenFileW(temp.c_str(), 31);
  ASSERT_NE(t, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir / "swap.kedb"));
  std::fputs("page", t);
  // The second stream reads through the kernel, so "page" must leave this stream's buffer first or
  // the read would find nothing.
  std::fflush(t);
  FILE* again = ke::ReopenFile(t, 5);
  ASSERT_NE(again, nullptr);
  // Zero-filled, so the four bytes read end in a terminator for the string comparison.
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, 4, again), 4u);
  EXPECT_STREQ(buf, "page");
  EXPECT_EQ(ke::ReopenFile(t, 99), nullptr);
  std::fclose(again);
  std::fclose(t);
  std::filesystem::remove_all(dir);
}
