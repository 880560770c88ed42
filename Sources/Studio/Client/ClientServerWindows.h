// The server windows' messages of the client's next UI message, a part the client owns:
// window messages (0 open, 1 close, 2 visibility) and window calls for the server. The UI
// manager's own queues join these when a message is built. Frame thread only.
#pragma once

#include "Core/AssetLink.h"
#include "Core/Guid.h"
#include "Core/XFile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace ke::ui {
class UI;
}

namespace ke::studio {

class ServerWindowQueue {
public:
  struct WindowMessage {
    uint8_t kind = 0;
    Guid window;
    AssetLink luaFile;
    bool visible = false;
  };
  struct WindowCall {
    Guid window;
    std::string function;
    std::string arguments;
  };

  void QueueWindowMessage(WindowMessage message) { mWindowMessages.push_back(std::move(message)); }
  void QueueWindowCall(WindowCall call) { mWindowCalls.push_back(std::move(call)); }
  // The chunks of one message: the UI manager's queues (ui may be null) join these, then
  // open requests, calls and close requests are written, and visibility changes are held
  // back for the message's end.
  void WriteChunks(XFile& message, ui::UI* ui, std::vector<WindowMessage>& visibility);
  static void WriteVisibility(XFile& message, const std::vector<WindowMessage>& visibility);

private:
  std::vector<WindowMessage> mWindowMessages;
  std::vector<WindowCall> mWindowCalls;
};

} // namespace ke::studio
