// The connection-loss watch of the late update, a part the client owns: a failure after a
// healthy period is logged once with why the attempt ended, resets the connection and the
// scene, and reconnects only while the app is in the background or within 20 s after it
// came back; a player disconnect goes to the Connect screen instead. Frame thread only.
#pragma once

#include <cstdint>
#include <string>

namespace ke::network {
class ClientStream;
}

namespace ke::studio {

class Client;

class ConnectionLoss {
public:
  explicit ConnectionLoss(Client& client) : mClient(client) {}

  // A new attempt counts as healthy until it fails: one that fails before the next frame
  // looks is still said, once.
  void BeginAttempt()
  {
    mAttemptReachedServer = false;
    mStreamReached[0] = mStreamReached[1] = false;
    mAttemptErrorCode = -1;
    mClientEndedWhy.clear();
    mHealthy = true;
  }
  // The client itself ends the connection (a cap it keeps was reached): the loss is said
  // as the client's, with why, not as a server that went away. The first reason holds.
  void OnClientEnded(std::string why)
  {
    if (mClientEndedWhy.empty()) mClientEndedWhy = std::move(why);
  }
  // The code of the last error status the server sent in this attempt.
  void SetAttemptErrorCode(int32_t code) { mAttemptErrorCode = code; }
  void OnBackground() { mInBackground = true; }
  void OnForeground(double now)
  {
    mInBackground = false;
    mReconnectDeadline = now + 20.0;
  }
  // The player left: the next Update returns to the Connect screen without a reconnect.
  void OnPlayerDisconnect()
  {
    mReconnectPending = false;
    mPlayerDisconnect = true;
    mReconnectDeadline = 0.0;
    mLost = true;
  }
  void Update();

  bool IsReconnectPending() const { return mReconnectPending; }
  double GetReconnectDeadline() const { return mReconnectDeadline; }
  bool IsPlayerDisconnect() const { return mPlayerDisconnect; }
  bool IsLost() const { return mLost; }
  // Why the last attempt ended, as the user is told ("Cannot join: ..." or "Connection
  // lost: ..."); empty while connected, after a player disconnect and before any failure.
  const std::string& GetFailureText() const { return mFailureText; }

private:
  // Why the attempt that just failed ended, in words for the user: whether the stream that
  // failed ever reached a server decides between "went away" and "no server answers";
  // a connection the client ended itself says so first.
  std::string JoinFailureText() const;
  // The first stream of the attempt that failed (null: none) and whether it reached a server.
  const network::ClientStream* FailedStream(bool& reachedServer) const;

  Client& mClient;
  bool mLost = false;
  bool mReconnectPending = false;
  bool mPlayerDisconnect = false;
  double mReconnectDeadline = 0.0;
  bool mHealthy = false;
  bool mInBackground = false;
  // The attempt's streams were connected or ready at some point; the code of the last
  // error status the server sent (-1: none).
  bool mAttemptReachedServer = false;
  bool mStreamReached[2] = {false, false}; // the voxel stream, the scene stream
  int32_t mAttemptErrorCode = -1;
  std::string mClientEndedWhy;
  std::string mFailureText;
};

} // namespace ke::studio
