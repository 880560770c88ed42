// Log-once filter for messages that could repeat every frame: a key built from the
// message's texts is remembered and the message logged only the first time. A filter
// remembers at most 256 keys and logs nothing new once it is full.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace ke::render {

class LogOnceFilter
{
public:
  static constexpr size_t kCapacity = 256;
  // True exactly once per key while the filter has room.
  bool FirstTime(const std::string& key);
  void Forget();

private:
  std::mutex mMutex;
  std::vector<std::string> mKeys;
};

// Empties the recorder's log-once filters, so that a test sees its own first messages.
void ResetRecordingLogFiltersForTesting();

} // namespace ke::render
