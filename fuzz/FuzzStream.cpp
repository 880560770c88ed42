// Stream messages as a peer sends them (ke::network::Protocol::ConsumeMessages and the
// phase handlers of both ends). The first byte picks the end and its phase: a fresh
// server waiting for the handshake, a fresh client waiting for the reply, or either end
// of a connected pair; the second gives the size of the reads the rest arrives in. No
// input may crash or throw out of the protocol; a read that stops for want of bytes
// leaves less than one whole message behind; a failed read is reported, and nothing is
// reported once the connection has failed.
#include "Network/Stream/Tests/StreamTestPeers.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

void Require(bool ok, const char* what)
{
  if (ok) return;
  std::fprintf(stderr, "fuzz: property broken: %s\n", what);
  std::abort();
}

bool HoldsWholeMessage(const std::vector<uint8_t>& inbox)
{
  ke::network::MessageHeader h;
  if (inbox.size() < ke::network::MessageHeader::kSize || !ke::network::MessageHeader::Parse(inbox.data(), h))
    return false;
  return inbox.size() >= ke::network::MessageHeader::kSize + h.payloadSize;
}

template <typename TEnd, typename TCount>
void Feed(TEnd& end, const TCount& reports, const uint8_t* data, size_t size, size_t chunk)
{
  for (size_t at = 0; at < size && !end.stopped; at += chunk) {
    const size_t n = std::min(chunk, size - at);
    end.inbox.insert(end.inbox.end(), data + at, data + at + n);
    const size_t before = reports();
    end.Consume();
    Require(end.lateReports == 0, "nothing is reported after the connection failed");
    if (end.stopped)
      Require(reports() > before, "a failed read is reported");
    else if (end.GetPhase() != ke::network::Protocol::Phase::Failed)
      Require(!HoldsWholeMessage(end.inbox), "a read that wants bytes leaves no whole message");
    end.outbox.clear();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 2) return 0;
  const uint8_t mode = data[0] % 4;
  const size_t chunk = size_t(data[1]) * 8 + 1;
  data += 2;
  size -= 2;
  streamtest::Link link(97, 97, "T", ke::Guid(1, 2), true, false, mode & 1 ? 0x0102030405060708ull : 0);
  if (mode >= 2) {
    link.Start();
    Require(link.client.GetPhase() == ke::network::Protocol::Phase::Connected, "the pair connects");
  } else {
    link.server.Start();
    link.client.Start();
    link.client.outbox.clear();
  }
  if (mode % 2 == 0)
    Feed(link.server, [&] { return link.server.errors.size(); }, data, size, chunk);
  else
    Feed(link.client, [&] { return link.client.statuses.size(); }, data, size, chunk);
  return 0;
}
