// The error lines about client messages the server could not read, a part the Server
// owns: at most eight lines a second, the rest counted and summed up in one line once the
// second is over, so a peer that sends garbage cannot flood the log. Frame thread only.
#pragma once

#include <cstdint>

namespace ke::studio {

class BadMessageLog {
public:
  // A message from the client that ends in the chunk for the reason `text`; now: seconds.
  void Log(double now, uint64_t clientId, uint16_t chunk, const char* text);

private:
  double mWindowStart = 0.0;
  uint32_t mLines = 0;
  uint32_t mSuppressed = 0;
};

} // namespace ke::studio
