// The UI stream's receive side of the client, a part the client owns: the received
// messages waiting for their turn (the delivery thread stores into the queue, the frame
// thread takes), the message ids, the Hello, the synced script and window files, and the
// sync bodies parked for scripts not opened yet with the script generations that decide
// it. Everything but the queue is the frame thread's.
#pragma once

#include "ClientReceiveQueue.h"

#include "Core/File/FilePath.h"
#include "Core/XFile.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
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
  void ForgetScriptsStarted() { mScriptsStarted = false; }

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
  const std::map<std::string, uint64_t>& GetPuiRpcStats() const { return mPuiRpcStats; }

private:
  bool WriteSyncedFile(const FilePath& full, const std::string& sidecarBytes, const std::string& text, bool isLua,
                       bool& sidecarChanged, bool& reloadNeeded);

  Client& mClient;
  ReceiveQueue mQueue;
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
  std::map<std::string, uint64_t> mPuiRpcStats;
  // The folders made while one message is applied.
  std::set<std::string> mMadeFolders;
};

} // namespace ke::studio
