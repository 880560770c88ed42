// The client's watch on a joined server that went silent.
#include "ClientServerSilence.h"

#include "Client.h"

#include "Core/Log/Log.h"
#include "Network/Stream/NetworkStreams.h"
#include "Studio/Client/Common/ShellServices.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace ke::studio {

void ServerSilence::Update(double now)
{
  double longest = 0.0;
  bool watching = false;
  std::string silentStreams;
  for (auto* slot : {&GetVoxelStreamSlot(), &GetSceneStreamSlot()}) {
    const network::ClientStream* stream = slot->get();
    if (!stream || stream->GetState() != network::ClientConnectionState::Connected) continue;
    const double last = stream->GetLastReceiveTime();
    if (last <= 0.0) continue;
    watching = true;
    const double silent = now - last;
    if (silent < mSilentSeconds) continue;
    longest = std::max(longest, silent);
    silentStreams += (silentStreams.empty() ? "" : ", ") + stream->GetName();
  }
  std::string text;
  if (longest > 0.0)
    text = fmt::format("no whole message has come from the server for {} s", static_cast<int64_t>(std::floor(longest)));
  if (text == mText) return;
  if (mText.empty())
    KE_LOG_WARN("Client: no whole message has come from the server for {} s ({})", mSilentSeconds, silentStreams);
  // A connection that ended meanwhile is the loss watch's to say: the server did not send.
  else if (text.empty() && watching) KE_LOG_INFO("Client: the server sends again");
  mText = std::move(text);
  GetShellServices().SetServerSilence(mText);
}

} // namespace ke::studio
