// The opening of a world's folder off the frame thread: a worker lists the folder and
// registers its files into a source of its own, which the frame thread adopts once it is
// done (AssetSource::AdoptListing). A folder of many files, which a world's server can
// make the client open again and again, then holds no frame. There is one opening at most:
// a newer one supersedes the one under way (stopped between its files, its outcome
// dropped), so openings never pile up behind each other.
#pragma once

#include "Core/Asset/AssetSource.h"
#include "Core/File/FilePath.h"
#include "Core/Guid.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ke::studio {

class WorldOpening {
public:
  // What the frame thread does once the folder is listed.
  struct Plan
  {
    FilePath folder;
    std::string world;       // the world's text, for its settings store
    std::string name;        // the folder's name in the user data folder
    bool otherWorld = false; // the last world's scripts stop at the end
    Guid id;                 // the plexa id the Hello named
  };

  WorldOpening() = default;
  WorldOpening(const WorldOpening&) = delete;
  WorldOpening& operator=(const WorldOpening&) = delete;
  // Stops what is under way and waits for the worker.
  ~WorldOpening();

  // Lists plan.folder into a source with like's name and options; one under way is
  // superseded.
  void Start(Plan plan, const AssetSource& like);
  // The opening under way is dropped (its folder is not opened); false when there was none.
  bool Cancel();
  // Started and not yet taken.
  bool IsOpening() const { return mPlan.has_value(); }
  const Plan* GetPlan() const { return mPlan ? &*mPlan : nullptr; }
  // The listed source of the opening under way once the worker is done with it, with its
  // plan; null while it is not.
  std::unique_ptr<AssetSource> TakeDone(Plan& plan);
  // Openings finished and openings superseded or cancelled, this run (tests, figures).
  uint64_t GetFinishedCount() const { return mFinished; }
  uint64_t GetDroppedCount() const { return mDropped; }

private:
  struct Job
  {
    uint64_t ticket = 0;
    std::string root, name;
    bool readList = false, writeSidecars = false, serverSide = false, clientSide = false;
    std::vector<std::string> reservedNames;
  };
  void Run();
  // Under mLock: hands a finished listing no longer wanted to the worker to free.
  void Discard();

  // Frame thread.
  std::optional<Plan> mPlan;
  uint64_t mTicket = 0;
  uint64_t mFinished = 0, mDropped = 0;

  // Shared with the worker, under mLock.
  std::mutex mLock;
  std::condition_variable mWake;
  std::optional<Job> mNext;                // the newest opening not started yet
  AssetSource* mRunning = nullptr;         // the source the worker lists into
  uint64_t mRunningTicket = 0;
  std::unique_ptr<AssetSource> mDone;      // the last finished listing
  std::vector<std::unique_ptr<AssetSource>> mDiscarded; // listings no longer wanted, to free
  uint64_t mDoneTicket = 0;
  bool mStop = false;
  std::thread mWorker;
};

} // namespace ke::studio
