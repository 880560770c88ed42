// The instant-edit tool on the sample terrain: the slice it writes reads top row first
// (air above, ground below) and its outputs take the user's usual file mode.
#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kKm = std::string(KE_SOURCE_ROOT) + "/Data/Sdk/Plexa/Voxels/Terrain.km";

struct TempDir
{
  fs::path dir;
  TempDir()
  {
    char pattern[] = "/tmp/ke_instant_edit_test_XXXXXX";
    dir = ::mkdtemp(pattern);
  }
  ~TempDir()
  {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Runs the tool under the given umask; its exit code.
int RunTool(const std::vector<std::string>& args, mode_t mask, const fs::path& dir)
{
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::umask(mask);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    std::vector<std::string> all = args;
    all.insert(all.begin(), KE_INSTANT_EDIT);
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (!std::freopen("/dev/null", "w", stdout)) ::_exit(127);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

mode_t ModeOf(const fs::path& path)
{
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(InstantEditTool, TheSliceReadsTopRowFirstAndOutputsTakeTheUsersMode)
{
  TempDir t;
  const fs::path out = t.dir / "edited.km", png = t.dir / "slice.png";
  ASSERT_EQ(RunTool({kKm, out.string(), "--png", png.string()}, 022, t.dir), 0);
  EXPECT_EQ(ModeOf(out), mode_t(0644));
  EXPECT_EQ(ModeOf(png), mode_t(0644));

  // The file's first row is the top of the slice: the terrain's air lies above its ground,
  // so the top quarter holds far fewer set (not black) pixels than the bottom quarter, and
  // grass (green) lies on the ground, which is below it, with air or grass above.
  int w = 0, h = 0, n = 0;
  stbi_set_flip_vertically_on_load_thread(0);
  uint8_t* p = stbi_load(png.c_str(), &w, &h, &n, 4);
  ASSERT_NE(p, nullptr);
  ASSERT_GE(h, 8);
  auto at = [&](int x, int y) { return p + (size_t(y) * size_t(w) + size_t(x)) * 4; };
  auto set = [&](int x, int y) { return (at(x, y)[0] | at(x, y)[1] | at(x, y)[2]) != 0; };
  auto grass = [&](int x, int y) { return at(x, y)[1] > at(x, y)[0] + 40 && at(x, y)[1] > at(x, y)[2] + 40; };
  auto setIn = [&](int from, int to) {
    uint64_t count = 0;
    for (int y = from; y < to; ++y)
      for (int x = 0; x < w; ++x) count += set(x, y) ? 1 : 0;
    return count;
  };
  const uint64_t top = setIn(0, h / 4), bottom = setIn(h - h / 4, h);
  uint64_t grassCount = 0, groundBelow = 0;
  for (int y = 1; y + 1 < h; ++y)
    for (int x = 0; x < w; ++x)
      if (grass(x, y)) {
        ++grassCount;
        groundBelow += set(x, y + 1) && !grass(x, y + 1) && (!set(x, y - 1) || grass(x, y - 1)) ? 1 : 0;
      }
  stbi_image_free(p);
  EXPECT_GT(bottom, 0u);
  EXPECT_LT(top * 2, bottom) << "top " << top << ", bottom " << bottom;
  ASSERT_GT(grassCount, 0u);
  EXPECT_GE(groundBelow * 10, grassCount * 9) << groundBelow << " of " << grassCount << " grass pixels on the ground";

  // Another umask, another mode: the mode is the user's, not a fixed one.
  const fs::path out2 = t.dir / "edited2.km";
  ASSERT_EQ(RunTool({kKm, out2.string()}, 027, t.dir), 0);
  EXPECT_EQ(ModeOf(out2), mode_t(0640));
}

} // namespace
