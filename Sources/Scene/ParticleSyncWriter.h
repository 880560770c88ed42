// The server side of the particle sync: builds the message that keeps every client's
// copies of the scene's particle systems in step. A change message carries what differs
// from the state the last sent change message left (settings by their saved bytes,
// transforms, removals, the emit commands of client-simulated systems, and the births,
// state changes and keyframes of server-simulated ones); a full message gives one client
// every system with its settings and, for server-simulated ones, a snapshot.
#pragma once

#include "Core/Guid.h"
#include "Core/XFile.h"

#include <cstdint>
#include <map>
#include <string>

namespace ke::scene {

class Scene;

class ParticleSyncWriter
{
public:
  // A full message stops adding snapshots at this size.
  static constexpr uint64_t kMaxFullMessageBytes = 64ull << 20;

  // False, with nothing written and the previous state kept, when nothing changed.
  bool BuildChanges(Scene& scene, XFile& out);
  // Snapshots start with the server-simulated system `start` (in registry order, wrapping
  // round). Returns how many of them were left out for the size cap (at least one is
  // written, so a repeat always moves on). A continuation carries only those snapshots,
  // as a change message for the one client, so that the systems the full message gave
  // it stay.
  size_t BuildFull(Scene& scene, XFile& out, size_t start = 0, bool continuation = false,
                   uint64_t maxBytes = kMaxFullMessageBytes);
  // A new scene: the next change message lists every system again.
  void Reset() { mPrevious.clear(); }

private:
  struct Shadow
  {
    std::string settings;
    Guid objectId;
    float transform[7] = {};
    bool active = false;
  };
  std::map<Guid, Shadow> mPrevious;
};

} // namespace ke::scene
