// The UI manager's queues for server-driven windows, a part of ke::ui::UI: the open,
// close and visibility requests and the RPCs of the windows' server parts, which the
// client takes once per UI message it builds (UIServerWindows.cpp). Window scripts fill
// them through UI::ServerWindowQueues() and the client empties them, both on the frame
// thread.
#pragma once

#include "PUI/PUIServerContext.h"
#include "PUI/Widget/UIHost.h"

#include <vector>

namespace ke::ui {

class UIServerWindowQueues
{
public:
  void QueueServerWindowOpen(ServerWindowRequest request);
  // Nothing takes the queue while the client is not connected: past
  // PUIServerContext::kMaxOutgoing waiting calls a new one is dropped with a warning.
  void QueueRpc(PuiRpcMessage message);
  std::vector<ServerWindowRequest> TakeServerWindowOpenRequests();
  std::vector<PuiRpcMessage> TakeServerWindowMessages();

  std::vector<ServerWindowRequest> mServerWindowOpenQueue;
  std::vector<PuiRpcMessage> mServerWindowMessages;
};

} // namespace ke::ui
