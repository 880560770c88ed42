// The UI manager's queues for server-driven windows, a part of ke::ui::UI: the open,
// close and visibility requests and the RPCs of the windows' server parts, which the
// client takes once per UI message it builds (UIServerWindows.cpp). Window scripts fill
// them and the client empties them, both on the frame thread.
#pragma once

#include "PUI/PUIServerContext.h"
#include "PUI/Widget/UIHost.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ke::ui {

struct UIServerWindowQueues
{
  std::vector<ServerWindowRequest> mServerWindowOpenQueue;
  std::vector<PuiRpcMessage> mServerWindowMessages;
};

} // namespace ke::ui
