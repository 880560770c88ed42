// ke::GatheredSidecars: a world's gathered writes, the sidecar saves of its scripts and its
// settings store's file. A world's script that saved a script's metadata every frame
// rewrote that sidecar every frame (1 MiB a frame was 1.7 GiB in 30 s). Here each file
// holds only its latest text; the frame (WriteDue) hands a text to the writer when that
// file's last write is kInterval old, and only while the world's pace allows: all its
// gathered writes together take kPaceBytesPerMinute, never more than kPaceBurstBytes ahead
// (one sidecar at most may write at once). 300 files each given a new 1 MiB text every
// second were written whole every 5 s, 63 MiB/s synced on the frame thread; what waits
// now keeps its latest text. The writer's thread writes and syncs each text atomically,
// never when the file already holds it; a failed write waits the interval too.
// The pace is the site's (SetSite: the server the world's client joined, as the user typed
// it), kept for the process: a world's end (another id's Hello, a lost connection) leaves
// what waits to the writer at that pace. Written at once on the frame there, 400 waiting
// texts of 1 MB held it 1.16 s, and a server that switched ids every 8 s had 2.43 GB
// written in 64 s, each id's pace new. Only the process's end writes what still waits
// (WriteAll), within its bound.
// What a sidecar grows by is charged to the world's quota (in blocks, StoreCharge.h) when
// the save is offered, and given back when it shrinks. Until a text is written, reads of
// its path see it (AssetSidecar::ReadFile), and a direct write of the path drops it.
// Frame thread for Offer, WriteDue and WriteAll; Pending and Drop from any thread.
#pragma once

#include "Core/Asset/AssetSync.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ke {

class GatheredSidecars
{
public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kInterval{5};
  // The pace of one world's gathered writes together: far above an honest world's few
  // settings and metadata saves, far below what syncing them holds of the disk.
  static constexpr uint64_t kPaceBytesPerMinute = 32ull << 20;
  static constexpr uint64_t kPaceBurstBytes = 1ull << 20;
  // What the process's end gives the texts still waiting: the end writer's bound, so that
  // a disk that syncs slowly does not hold the exit.
  static constexpr std::chrono::seconds kEndWriteBound{3};

  static GatheredSidecars& Get();
  GatheredSidecars() = default;
  // Stops the writer after the text it is writing.
  ~GatheredSidecars();
  GatheredSidecars(const GatheredSidecars&) = delete;
  GatheredSidecars& operator=(const GatheredSidecars&) = delete;

  // The latest text of the file at path. quota (may be null: no quota) is charged with
  // what the file grows by over what it holds now; false, with nothing taken or kept,
  // when that does not fit. landed runs on the frame after a write that changed the file.
  bool Offer(const std::string& path, std::string text, AssetSync::UploadQuota* quota,
             std::function<void()> landed = {});
  // The text still to be written for path.
  bool Pending(const std::string& path, std::string& text) const;
  // Forgets the text still to be written for path (a direct write replaces it), once a
  // write of it under way has finished.
  void Drop(const std::string& path);
  // Forgets every text still to be written at path or below it (a world's folder or
  // settings file that goes: a text left waiting would be written into whatever world
  // gets the folder next, or tried for good), once a write of one under way has finished.
  void DropBelow(const std::string& path);
  // Runs the landed callbacks of finished writes, then hands the writer every pending text
  // whose file was last written kInterval ago or never, oldest first, while the pace
  // allows.
  void WriteDue(Clock::time_point now = Clock::now());
  // The process's end: writes every pending text now on the caller, unpaced, until the
  // deadline when one is given, and forgets every file. The texts left unwritten.
  size_t WriteAll(std::optional<Clock::time_point> deadline = std::nullopt);
  // The site whose pace the texts offered from now on keep (the client's, at each Hello).
  void SetSite(std::string site);
  // Until the writer has finished every text handed to it (tests and benchmarks).
  void WaitIdle();
  // The writes tried since the process began, and the bytes they wrote.
  uint64_t Writes() const;
  uint64_t BytesWritten() const;
  // The quota of the world whose folder the client's plexa folder is (the client's store
  // sets it when it counts a world's folder): what a world's script stores counts in it.
  void SetWorldQuota(std::weak_ptr<AssetSync::UploadQuota> quota);
  std::shared_ptr<AssetSync::UploadQuota> WorldQuota() const;

private:
  using Text = std::shared_ptr<const std::string>;
  struct Entry
  {
    Text text; // still to be written
    std::optional<Clock::time_point> lastWrite;
    uint64_t counted = 0; // the file's charge as the quota holds it
    std::function<void()> landed;
    bool writing = false; // the writer holds a text of it
    std::string site;     // whose pace its writes take
  };
  // One site's pace: what it may write now, refilled with the clock.
  struct Pace
  {
    double credit = static_cast<double>(kPaceBurstBytes);
    std::optional<Clock::time_point> time;
  };
  struct Job
  {
    std::string path;
    Text text;
    std::string site;
    bool wrote = false; // the file changed
    bool failed = false;
  };
  enum class Outcome { Unchanged, Wrote, Failed };
  // Under mLock: the writer's finished jobs settled, their landed callbacks added to done.
  void SettleLocked(std::vector<std::function<void()>>& done);
  // Writes text to path unless it holds it already; no lock needed.
  Outcome WriteText(const std::string& path, const std::string& text);
  void Run();

  mutable std::mutex mLock;
  std::condition_variable mWake;    // the writer: a job or the stop
  std::condition_variable mChanged; // a job finished
  std::unordered_map<std::string, Entry> mEntries;
  std::deque<Job> mQueue;
  std::vector<Job> mFinished;
  size_t mBusy = 0; // jobs queued or being written
  std::string mWritingPath; // the file the writer is writing
  std::unordered_map<std::string, Pace> mPaces; // by site, for the process
  std::string mSite;
  uint64_t mWrites = 0;
  uint64_t mBytesWritten = 0;
  bool mStop = false;
  std::thread mWriter;
  std::weak_ptr<AssetSync::UploadQuota> mWorldQuota;
};

// Asset::SaveScriptMetadata with the sidecar's new text handed to gather instead of
// written (a world's save): gather's non-empty answer is the refusal, and nothing changes.
using SidecarGather = std::function<std::string(const std::string& path, std::string text)>;
std::string SaveScriptMetadataGathered(Asset& asset, KEAny&& metadata, uint32_t expectedRevision,
                                       const SidecarGather& gather);

} // namespace ke
