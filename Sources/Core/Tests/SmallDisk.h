// A real full disk for tests: a small file system of its own (tmpfs of a given size)
// mounted over a folder, whose writes past its size fail with ENOSPC as a full disk's do.
// Mounting needs root (CAP_SYS_ADMIN); where it cannot be had, Problem() says why, for the
// test to skip with. The mount is taken off (lazily, whatever still holds files open in it)
// when the object goes.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace ke::test {

class SmallDisk
{
public:
  SmallDisk(std::filesystem::path folder, uint64_t bytes) : mFolder(std::move(folder))
  {
    std::error_code ec;
    std::filesystem::create_directories(mFolder, ec);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", mFolder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      mProblem = "a small file system cannot be mounted at '" + mFolder.string() + "' (" + std::strerror(errno) +
                 "): this test needs root";
      return;
    }
    mMounted = true;
  }
  ~SmallDisk()
  {
    if (mMounted) ::umount2(mFolder.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool Mounted() const { return mMounted; }
  const std::string& Problem() const { return mProblem; }

  uint64_t Free() const
  {
    std::error_code ec;
    const std::filesystem::space_info space = std::filesystem::space(mFolder, ec);
    return ec ? 0 : space.available;
  }

  // Writes a file at path (in place of one there) that leaves the disk with at most left
  // bytes free (it may leave less: the file system counts in pages); false when it could
  // not be written.
  bool FillBut(const std::filesystem::path& path, uint64_t left) const
  {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    const uint64_t free = Free();
    if (free <= left) return true;
    std::ofstream out(path, std::ios::binary);
    const std::string block(64u << 10, 'f');
    for (uint64_t todo = free - left; todo > 0 && out;) {
      const uint64_t n = todo < block.size() ? todo : block.size();
      out.write(block.data(), static_cast<std::streamsize>(n));
      todo -= n;
    }
    out.close();
    return static_cast<bool>(out) && Free() <= left;
  }

private:
  std::filesystem::path mFolder;
  bool mMounted = false;
  std::string mProblem;
};

} // namespace ke::test
