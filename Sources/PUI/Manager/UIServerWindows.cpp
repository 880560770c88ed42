// The client side of server-driven windows: the two queues the client empties into each
// UI message, the client RPC function of a window object and the resend after the
// server lost its twins.
#include "UI.h"

#include "Core/Log/Log.h"

#include <utility>

namespace ke::ui {

void UIServerWindowQueues::QueueServerWindowOpen(ServerWindowRequest request) { mServerWindowOpenQueue.push_back(std::move(request)); }

void UIServerWindowQueues::QueueRpc(PuiRpcMessage message)
{
  // Nothing takes the queue while the client is not connected: a script calling every
  // frame must not grow it without end.
  if (mServerWindowMessages.size() >= PUIServerContext::kMaxOutgoing) {
    KE_LOG_WARN("UI::QueueRpc: queue full ({}), dropping RPC '{}'", mServerWindowMessages.size(), message.function);
    return;
  }
  mServerWindowMessages.push_back(std::move(message));
}

std::vector<ServerWindowRequest> UIServerWindowQueues::TakeServerWindowOpenRequests() { return std::exchange(mServerWindowOpenQueue, {}); }

std::vector<PuiRpcMessage> UIServerWindowQueues::TakeServerWindowMessages() { return std::exchange(mServerWindowMessages, {}); }

void UIWindowList::ResendServerWindows()
{
  // Sub-windows are not in the list: their twins are not asked for again.
  const std::vector<std::shared_ptr<Window>> windows = mWindows;
  for (const std::shared_ptr<Window>& w : windows)
    if (w && !w->mDestroyed) w->RequestServerOpen();
}

void UIWidgetHost::QueueServerWindowRequest(const ServerWindowRequest& request) { mUI.ServerWindowQueues().QueueServerWindowOpen(request); }

void UIWidgetHost::SetClientRpc(lua_State* L, int objIndex, const Guid& windowId)
{
  // The manager may go before a script's last reference to the object: the call is then
  // dropped.
  InstallRpcFunction(L, objIndex, windowId, [](PuiRpcMessage&& message) {
    if (g_UI) g_UI->ServerWindowQueues().QueueRpc(std::move(message));
  });
}

} // namespace ke::ui
