// Test helper: while alive, the process may not write files past `bytes` (write(2) then
// fails with EFBIG instead of raising SIGXFSZ), the way a full disk cuts a save short.
#pragma once

#include <csignal>
#include <sys/resource.h>

namespace ke::test {

class FileSizeLimit
{
public:
  explicit FileSizeLimit(rlim_t bytes)
  {
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &mSignal);
    ::getrlimit(RLIMIT_FSIZE, &mSaved);
    rlimit small = mSaved;
    small.rlim_cur = bytes;
    mActive = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  ~FileSizeLimit()
  {
    ::setrlimit(RLIMIT_FSIZE, &mSaved);
    ::sigaction(SIGXFSZ, &mSignal, nullptr);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  bool Active() const { return mActive; }

private:
  rlimit mSaved{};
  struct sigaction mSignal{};
  bool mActive = false;
};

} // namespace ke::test
