// The two streams' own set-up, a part the client owns: the local server's ports they
// connect to (0: their defaults), whether each was given its ticket, and the failed
// state each last logged. Runs under the client's stream lock or on the frame thread.
#pragma once

#include <cstdint>
#include <string>

namespace ke::network {
class ClientStream;
}

namespace ke::studio {

class StreamSetup {
public:
  // The local server's ports when the shell uses them: the in-process server's, or those
  // a standalone server wrote to server.xml; the streams' ports are set to them.
  void ApplyServerPorts();
  void ClearServerPorts() { mLocalVoxelPort = mLocalUIPort = 0; }
  uint16_t GetVoxelPort() const { return mLocalVoxelPort; }
  uint16_t GetUIPort() const { return mLocalUIPort; }
  // Each stream keeps the ticket it was first given: the option's, or the development one.
  void GiveTickets(network::ClientStream* voxel, network::ClientStream* ui, const std::string& optionTicket);
  // Voxel stream first; the UI stream only when the voxel stream has not failed.
  bool IsConnectionFailed();

private:
  // The failed-stream check; logs once per change of the stream's failed state.
  static bool IsStreamFailed(network::ClientStream* stream, uint32_t& lastLogged);

  uint16_t mLocalVoxelPort = 0;
  uint16_t mLocalUIPort = 0;
  bool mVoxelHasTicket = false;
  bool mUIHasTicket = false;
  uint32_t mVoxelFailedLogged = 0;
  uint32_t mUIFailedLogged = 0;
};

} // namespace ke::studio
