// The client's server-window chunks in a UI message. Calls travel after the opens and
// before the closes: a call queued in the same frame as its window's close still finds
// the twin on the server.
#include "ClientServerWindows.h"


#include "Core/XFile.h"
#include "PUI/Manager/UI.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include <map>
#include <string>
#include <utility>

namespace ke::studio {

void ServerWindowQueue::WriteChunks(XFile& message, ui::UI* ui, std::vector<WindowMessage>& visibility)
{
  constexpr ChunkDirection kOut = ChunkDirection::ToServer;
  if (ui) {
    for (ui::ServerWindowRequest& r : ui->ServerWindowQueues().TakeServerWindowOpenRequests())
      mWindowMessages.push_back({static_cast<uint8_t>(r.kind), r.windowId, std::move(r.script), r.visible});
    for (ui::PuiRpcMessage& m : ui->ServerWindowQueues().TakeServerWindowMessages())
      mWindowCalls.push_back({m.windowId, std::move(m.function), std::string(m.bytes.begin(), m.bytes.end())});
  }
  std::vector<Guid> closes;
  constexpr uint8_t kOpen = static_cast<uint8_t>(ui::ServerWindowRequestKind::Open);
  // Closes are written after the opens: a close followed by a re-open of the same window
  // (a script reset) would erase the new twin, so the re-open alone goes.
  std::map<Guid, size_t> lastOpen;
  for (size_t i = 0; i < mWindowMessages.size(); ++i)
    if (mWindowMessages[i].kind == kOpen) lastOpen[mWindowMessages[i].window] = i;
  const auto reopenedLater = [&](size_t i) {
    const auto it = lastOpen.find(mWindowMessages[i].window);
    return it != lastOpen.end() && it->second > i;
  };
  for (size_t i = 0; i < mWindowMessages.size(); ++i) {
    WindowMessage& m = mWindowMessages[i];
    if (m.kind == kOpen) {
      XFile link;
      m.luaFile.Save(link);
      WriteChunk(message, kOut, UIBufferChunk::PUIWindowOpen, ChunkFields{m.window, ChunkRecord{std::move(link.data)}});
    } else if (m.kind == static_cast<uint8_t>(ui::ServerWindowRequestKind::Close)) {
      if (!reopenedLater(i)) closes.push_back(m.window);
    } else {
      visibility.push_back(std::move(m));
    }
  }
  mWindowMessages.clear();
  // The closes go after the calls: a call queued in the frame of its window's close would
  // otherwise reach a twin that is already gone, and be lost.
  for (WindowCall& call : mWindowCalls)
    WriteChunk(message, kOut, UIBufferChunk::PUIRpc,
               ChunkFields{call.window, std::move(call.function), ChunkBytes{std::move(call.arguments)}});
  mWindowCalls.clear();
  for (const Guid& id : closes) WriteChunk(message, kOut, UIBufferChunk::PUIWindowClose, ChunkFields{id});
}

void ServerWindowQueue::WriteVisibility(XFile& message, const std::vector<WindowMessage>& visibility)
{
  for (const WindowMessage& m : visibility)
    WriteChunk(message, ChunkDirection::ToServer, UIBufferChunk::PUIWindowVisible,
               ChunkFields{m.window, static_cast<uint8_t>(m.visible ? 1 : 0)});
}

} // namespace ke::studio
