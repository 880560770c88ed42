// The UI stream's receive side of the client, a part the client owns: the received
// messages waiting for their turn (the delivery thread stores into the queue, the frame
// thread takes), the message ids, the Hello, the synced script and window files, and the
// sync bodies parked for scripts not opened yet with the script generations that decide
// it. Everything but the queue is the frame thread's.
#pragma once

#include "ClientInitialSync.h"
#include "ClientReceiveQueue.h"
#include "ClientWrittenScripts.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Asset/AssetSync.h"
#include "Core/File/FilePath.h"
#include "Core/File/FileSystem.h"
#include "Core/Guid.h"
#include "Core/XFile.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace ke::studio {

class Client;

class Receiver {
public:
  // Parked sync bodies are capped, as the received messages are (ReceiveQueue).
  static constexpr uint64_t kParkedBytesCap = 64ull << 20;
  // Decompressed catalogue and bundle sizes a server may state.
  static constexpr uint64_t kMaxDecompressedBytes = 256ull << 20;

  explicit Receiver(Client& client) : mClient(client) {}

  ReceiveQueue& GetQueue() { return mQueue; }
  // The frame's step: every message whose turn it is, in id order.
  void ReceiveUIandSyncMessages();
  // A new connection: ids start at 0 again and nothing waits.
  void Reset();

  // The chunks that change what the client runs.
  bool ApplyHello(ChunkFields& fields);
  void ApplyLuaScripts(ChunkFields& fields);
  void ApplyNewUIFiles(ChunkFields& fields);
  // Counts a remote UI call's bytes under its function name (a bounded set of names);
  // returns the name counted.
  std::string CountRpcBytes(const std::string& function, uint64_t bytes);

  // A sync body applies now when it belongs to the scripts the Lua state was opened
  // with, is parked when it belongs to newer ones, and is dropped when older.
  void ProcessSyncMessage(XFile& message);
  void ReplayParkedSyncMessages();
  // The Lua state opens with the scripts received last.
  void MarkScriptsApplied() { mAppliedGeneration = mScriptGeneration; }
  // A connection that ends: its scripts are no longer started, nor its bundle's problem said.
  void ForgetScriptsStarted()
  {
    mScriptsStarted = false;
    mBundleProblem.clear();
    mMessageProblem.clear();
  }

  uint32_t GetExpectedMessageId() const { return mExpectedMessageId; }
  // The UI stream's ping in seconds, from the last processed message; -1 until one is.
  double GetPing() const { return mPing; }
  const std::string& GetServerFrameId() const { return mServerFrameId; }
  uint32_t GetScriptGeneration() const { return mScriptGeneration; }
  void SetScriptGeneration(uint32_t generation) { mScriptGeneration = generation; }
  uint32_t GetAppliedGeneration() const { return mAppliedGeneration; }
  uint32_t GetParkedGeneration() const { return mParkedGeneration; }
  size_t GetParkedCount() const { return mParkedBodies.size(); }
  bool IsScriptsStarted() const { return mScriptsStarted; }
  // Why the last scripts bundle's scripts did not start (some of its files could not be
  // stored); empty while none stands. Said over the view and in the status.
  const std::string& GetBundleProblem() const { return mBundleProblem; }
  // A chunk of a server's message the client refused (short, malformed, a value that is
  // not data): the scripts message's refusal is the bundle's problem, any other one's is
  // said over the view and in the status until the next connection. Never silent.
  void NoteRefusedChunk(uint16_t chunk, const std::string& why);
  const std::string& GetMessageProblem() const { return mMessageProblem; }
  const std::map<std::string, uint64_t>& GetPuiRpcStats() const { return mPuiRpcStats; }

  // While the files of a scripts bundle or of window files are on their way to disk, the
  // chunks after theirs and the later messages wait (the frames go on); a script reload
  // waits too.
  bool IsHoldingFiles() const { return mHeld != nullptr; }
  // Applies what waited for held files the writer has put in place (each frame's step
  // does, first); false while some are still on their way.
  bool FinishHeldFiles();
  // Called by the message's reader after the chunk that held files: the rest of the
  // message waits with them.
  void HoldRestOfMessage(XFile& message);
  // A connection that ends takes what waited with it.
  void DropHeldFiles();
  // An asset a transfer stored (the owner's callback).
  void NoteStoredAsset(const AssetPtr& asset);
  // A Hello opened folder: the scripts and shaders the client wrote there before are
  // removed off the frame, and the world's messages wait for that.
  void PurgeWrittenScripts(const FilePath& folder) { mWritten.Purge(folder); }
  WrittenScripts& GetWrittenScripts() { return mWritten; }

private:
  // What tells a scripts bundle sent again from another: its folder, count and bytes.
  struct BundleDigest
  {
    std::string folder;
    uint32_t count = 0;
    bool compressed = false;
    uint64_t size = 0;
    size_t hash = 0;
    // Not compared: what the one taken was and held, and the folder's source's revision
    // once it was in place (any change of the folder's records since changes it).
    bool wholeSet = false;
    uint32_t packed = 0, shaders = 0;
    uint64_t totalBytes = 0, shaderBytes = 0;
    std::optional<uint32_t> revision;
    bool operator==(const BundleDigest& o) const
    {
      return folder == o.folder && count == o.count && compressed == o.compressed && size == o.size && hash == o.hash;
    }
  };
  // A chunk's script or window files on their way to disk, and what to do once they are.
  struct HeldFiles
  {
    struct File
    {
      std::string fullPath;
      bool lua = false;
      bool written = false; // its content went to the writer
      bool packed = false;  // a packed small asset of the bundle (neither script nor shader)
      std::string refused;  // why the store refused it outright (past the quota); empty: it did not
      std::shared_ptr<AssetSync::StoreOutcome> outcome; // the writer's, when it went there
      bool Failed() const { return !refused.empty() || (outcome && outcome->Failed()); }
      bool Written() const { return written && !Failed(); }
    };
    std::vector<File> files;
    uint64_t mark = 0; // the writer's mark they wait for (AssetSync::StoresDone)
    std::function<void(HeldFiles&)> finish;
    XFile rest; // the message's chunks after theirs
    bool sidecarChanged = false, reloadNeeded = false;
    double start = 0.0;
    FileSystem::OpCounters ops{};
    uint32_t previous = 0, generation = 0, count = 0, shaders = 0, packed = 0;
    uint64_t totalBytes = 0, shaderBytes = 0;
    BundleDigest digest; // a scripts bundle's
  };

  bool StoreScriptFile(const std::string& path, const AssetSidecar& sidecar, std::string text, bool isLua,
                       HeldFiles& held);
  // A bundle's packed small asset, counted against the quota as a transferred file is.
  void StorePackedFile(const std::string& path, const AssetSidecar& sidecar, std::string text, HeldFiles& held);
  // The files of held that are not on disk as sent: their count, the scripts and shaders
  // among them, and the first one ("'<path>': <why>").
  uint32_t CountNotStored(const HeldFiles& held, uint32_t& scripts, std::string& first) const;
  // Their texts loaded and the Lua state told, once on disk.
  void SettleScriptFiles(HeldFiles& held);
  void HoldOrFinish(HeldFiles held, uint64_t markBefore);
  void FinishLuaScripts(HeldFiles& held);
  void RemoveUnnamedBundleFiles(const std::unordered_set<std::string>& named);
  // Applies the purges' outcomes once the worker is done with them; false while it is not.
  bool FinishPurge();
  void ApplyPurge(const WrittenScripts::Purged& purged);
  // The Hello's offers and catalogue, from field i on (once its folder is open).
  void ApplyHelloOffers(ChunkFields& fields, size_t i);
  // While a folder is listed: takes the waiting messages up to the next Hello, which
  // supersedes the opening (what waited before it is dropped); true when one came.
  bool LookAheadForHello();
  // More of the server's messages waited than the table holds: the connection ends.
  void EndOverflowedConnection();
  // The revision of the world's folder's records ("Plexa-Client"'s), 0 without the source.
  static uint32_t FolderRevision();
  // The bundle just taken holds the folder from here on: its revision is kept.
  void SealHeldBundle();

  Client& mClient;
  ReceiveQueue mQueue;
  WrittenScripts mWritten;
  uint32_t mExpectedMessageId = 0;
  double mPing = -1.0;
  std::string mServerFrameId;
  double mHelloTime = 0.0;
  uint32_t mScriptGeneration = 0;
  uint32_t mAppliedGeneration = 0;
  uint32_t mParkedGeneration = 0;
  std::vector<std::string> mParkedBodies;
  uint64_t mParkedBytes = 0;
  bool mScriptsStarted = false;
  std::string mBundleProblem;
  std::string mMessageProblem;
  std::map<std::string, uint64_t> mPuiRpcStats;
  std::unique_ptr<HeldFiles> mHeld;
  // The last scripts bundle taken whose files are all on disk as sent, while nothing else
  // changed them: the same one again is recognised without a file compared.
  std::optional<BundleDigest> mHeldBundle;
  // Messages taken from the queue while a folder was listed, in order, with their bytes.
  std::deque<ReceiveQueue::Message> mTakenAhead;
  uint64_t mTakenAheadBytes = 0;
  // The files the scripts chunks of the world in mBundleFolder wrote since its last whole
  // set (paths relative to the folder), less those a transfer stored since; the names of
  // the chunk under way; the ids the last Hello named.
  std::string mBundleFolder;
  std::unordered_set<std::string> mBundleFiles;
  std::unordered_set<std::string> mBundleNames;
  std::unordered_set<Guid, GuidKeyHash> mHelloIds;
  bool mWholeSetDue = false;
};

} // namespace ke::studio
