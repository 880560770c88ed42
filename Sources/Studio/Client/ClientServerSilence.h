// The silence watch of the late update, a part the client owns: a joined server that has
// sent no whole message for a while on a connected stream (both streams are pinged, so a
// live server always answers; bytes that never complete a message count as none) is said
// in the status and over the view until a message comes again.
// Leaving and the connection-loss watch are not changed by it. Frame thread only.
#pragma once

#include <string>

namespace ke::studio {

class ServerSilence {
public:
  // Seconds without a whole message from the server before the silence is said.
  static constexpr double kSilentSeconds = 10.0;

  // now: app time, the clock the streams stamp their arrivals with.
  void Update(double now);
  void SetSilentSeconds(double seconds) { mSilentSeconds = seconds; }
  // "no whole message has come from the server for N s" while a connected stream is
  // silent (its bytes may still be arriving); empty else.
  const std::string& GetText() const { return mText; }

private:
  double mSilentSeconds = kSilentSeconds;
  std::string mText;
};

} // namespace ke::studio
