#include "Context.h"

#include "BuildStamp.h"

#include "Core/File/FileStream.h"
#include "Core/File/FileSystem.h"
#include "Core/File/FileSystemWatcher.h"
#include "Core/Log/Log.h"
#include "Core/Thread/AsyncCallScheduler.h"
#include "Core/Thread/Dispatcher.h"
#include "Core/XNode.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <future>
#include <thread>
#include <unistd.h>

namespace ke::studio {

namespace {

bool ProcessIsAlive(int64_t pid)
{
  if (pid <= 0 || pid > INT32_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// The owner id recorded in the ports file, or -1 when it has none.
int64_t ReadPortsFileOwner(const FilePath& path)
{
  XNode doc;
  if (!XNode::LoadXMLFile(doc, path.ToString())) return -1;
  XNode* server = doc.GetRoot().FindChild("server");
  if (!server) return -1;
  XNode* owner = server->FindChild("owner_pid");
  return owner ? XNode::GetInt(owner->value) : -1;
}

} // namespace


struct Context::EndWriter {
  std::mutex mutex; // held while the writer runs
  std::function<void()> writer;
};

Context::Context() : mEndWriter(std::make_shared<EndWriter>()) {}

Context::~Context()
{
  mMCP.reset();
  mFrameDispatcher.reset();
  mLoadingResultsDispatcher.reset();
  if (mAppDataWatcher) mAppDataWatcher->Stop();
  mAppDataWatcher.reset();
}

void Context::SetBGColor(const Colorf& colour)
{
  auto byte = [](float v) -> uint8_t {
    if (!(v > 0.0f)) return 0; // also NaN
    if (v >= 1.0f) return 255;
    return static_cast<uint8_t>(v * 255.0f);
  };
  mSceneRendering.mBGColor[0] = byte(colour.r);
  mSceneRendering.mBGColor[1] = byte(colour.g);
  mSceneRendering.mBGColor[2] = byte(colour.b);
  mSceneRendering.mBGColor[3] = byte(colour.a);
}

Colorf Context::GetBGColor() const
{
  const uint8_t* bytes = mSceneRendering.mBGColor;
  return {bytes[0] / 255.0f, bytes[1] / 255.0f, bytes[2] / 255.0f, bytes[3] / 255.0f};
}

void Context::RequestExitApp(const std::string& reason)
{
  KE_LOG_INFO("App exit requested: {}", reason);
  std::string copy = reason;
  std::lock_guard lock(mExitMutex);
  if (mExitRequested.load(std::memory_order_relaxed)) return;
  mExitReason = std::move(copy);
  mExitRequested.store(true, std::memory_order_release);
}

std::string Context::GetExitReason() const
{
  std::lock_guard lock(mExitMutex);
  return mExitReason;
}

void Context::SetStatus(const std::string& text)
{
  std::lock_guard lock(mStatusMutex);
  if (&text != &mStatus) mStatus = text;
}

namespace {

std::string JoinScriptProblems(const std::string& client, const std::string& server)
{
  if (client.empty() || server.empty()) return client + server;
  // One file both sides load fails alike on both.
  return client == server ? client : client + "; " + server;
}

} // namespace

std::string Context::GetStatus() const
{
  std::lock_guard lock(mStatusMutex);
  std::string status = mStatus;
  // A side that started but whose scripts failed to load does not run what the user
  // wrote: the first failure takes the place of "running" until the script loads again.
  const std::string scripts = JoinScriptProblems(mClientScriptProblem, mServerScriptProblem);
  if (!scripts.empty() && status.rfind("Fully started", 0) == 0) status = "Fully started with a script error: " + scripts;
  // So are the world's files that could not be stored, after a script failure.
  if (!mWorldFilesProblem.empty() && status.rfind("Fully started", 0) == 0) {
    if (status.rfind("Fully started with", 0) == 0) status += "; world files error: " + mWorldFilesProblem;
    else status = "Fully started with a world files error: " + mWorldFilesProblem;
  } else if (!mWorldFilesProblem.empty() &&
             (status.rfind("Syncing plexa assets", 0) == 0 || status.rfind("Connected; ", 0) == 0)) {
    // A joined world not yet running (its assets syncing, or its scripts not started) is
    // said behind the step it is at: a file past the quota may be what it waits for.
    status += "; world files error: " + mWorldFilesProblem;
  }
  // Both sides of one process share this text, and the client's own steps come after the
  // server's: a scene file the server could not load stays said behind them.
  // A joined server that went silent is said behind whatever the status says.
  if (!mServerSilence.empty()) status += "; " + mServerSilence;
  if (mSceneLoadProblem.empty() || status.find(mSceneLoadProblem) != std::string::npos) return status;
  return status + "; the server runs an empty scene: " + mSceneLoadProblem;
}

void Context::SetServerSilence(const std::string& text)
{
  std::lock_guard lock(mStatusMutex);
  mServerSilence = text;
}

void Context::SetScriptLoadProblem(bool serverSide, const std::string& text)
{
  std::lock_guard lock(mStatusMutex);
  (serverSide ? mServerScriptProblem : mClientScriptProblem) = text;
}

void Context::SetWorldFilesProblem(const std::string& text)
{
  std::lock_guard lock(mStatusMutex);
  mWorldFilesProblem = text;
}

std::string Context::GetScriptLoadProblem() const
{
  std::lock_guard lock(mStatusMutex);
  return JoinScriptProblems(mClientScriptProblem, mServerScriptProblem);
}

void Context::SetSceneLoadProblem(const std::string& text)
{
  std::lock_guard lock(mStatusMutex);
  mSceneLoadProblem = text;
}

std::string Context::GetSceneLoadProblem() const
{
  std::lock_guard lock(mStatusMutex);
  return mSceneLoadProblem;
}

void Context::SetEndWriter(std::function<void()> writer)
{
  std::lock_guard lock(mEndWriter->mutex);
  mEndWriter->writer = std::move(writer);
}

bool Context::RunEndWriter(double seconds)
{
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread([state = mEndWriter, done] {
    {
      std::lock_guard lock(state->mutex);
      if (state->writer) state->writer();
    }
    done->set_value();
  }).detach();
  // What holds it (a store the stuck thread holds) must not hold the end.
  return finished.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
}

FilePath Context::GetServerPortsFilePath() const { return mUserDataPath.Join("server.xml"); }

bool Context::WriteServerPorts(uint16_t voxelPort, uint16_t uiPort)
{
  const FilePath path = GetServerPortsFilePath();
  // A second studio on the same user folder leaves the first one's file alone: the
  // standalone clients that read it are looking for the first.
  const int64_t owner = path.Exists() ? ReadPortsFileOwner(path) : -1;
  if (owner != -1 && owner != static_cast<int64_t>(::getpid()) && ProcessIsAlive(owner)) {
    KE_LOG_WARN("Another studio (process {}) holds the default ports and the ports file '{}'; this one listens on "
                "voxel={}, ui={} and leaves the file to it",
                owner, path.ToString(), voxelPort, uiPort);
    return true;
  }
  XNode server;
  server.name = "server";
  XNode::SetInt(server.AddChild("voxel_port").value, voxelPort);
  XNode::SetInt(server.AddChild("ui_port").value, uiPort);
  XNode::SetInt(server.AddChild("owner_pid").value, static_cast<int64_t>(::getpid()));
  std::string text;
  if (!XNode::BuildXMLText(server, "", text) || !FileStream::WriteBinaryFileAtomic(path, text)) {
    KE_LOG_WARN("Failed to write server ports file '{}'", path.ToString());
    return false;
  }
  KE_LOG_INFO("Wrote server ports (voxel={}, ui={}) to '{}'", voxelPort, uiPort, path.ToString());
  return true;
}

bool Context::ReadServerPorts(uint16_t& voxelPort, uint16_t& uiPort)
{
  const FilePath path = GetServerPortsFilePath();
  if (!path.Exists()) return false;
  XNode doc;
  if (!XNode::LoadXMLFile(doc, path.ToString())) {
    KE_LOG_WARN("Failed to read server ports file '{}'", path.ToString());
    return false;
  }
  XNode* server = doc.GetRoot().FindChild("server");
  if (!server) return false;
  XNode* voxel = server->FindChild("voxel_port");
  XNode* ui = server->FindChild("ui_port");
  const int64_t v = voxel ? XNode::GetInt(voxel->value) : 0;
  const int64_t u = ui ? XNode::GetInt(ui->value) : 0;
  if (v < 1 || v > 65535 || u < 1 || u > 65535) return false;
  voxelPort = static_cast<uint16_t>(v);
  uiPort = static_cast<uint16_t>(u);
  return true;
}

void Context::DeleteServerPortsFile()
{
  const FilePath path = GetServerPortsFilePath();
  if (!path.Exists()) return;
  const int64_t owner = ReadPortsFileOwner(path);
  // Another live server wrote it since: its clients still need it.
  if (owner != static_cast<int64_t>(::getpid()) && ProcessIsAlive(owner)) return;
  if (FileSystem::Remove(path)) KE_LOG_INFO("Deleted server ports file '{}'", path.ToString());
}

bool Context::InitMCP(bool serverSide)
{
  if (mMCP) return true;
  KE_LOG_INFO("{}", serverSide ? "Run MCP with KE server" : "Run MCP with KE client");
  MCPHost host;
  host.status = [this] { return GetStatus(); };
  host.appDataFolder = mAppDataPath.ToString();
  host.shaderErrorLines = [this] { return LogShaderErrors(); };
  host.version = std::to_string(kVersionMajor) + "." + std::to_string(kVersionMinor) + "." + std::to_string(kVersionBuild);
  mMCP = std::make_unique<MCP>(serverSide, std::move(host));
  mMCP->Start();
  return true;
}

Context& GetContext()
{
  static Context context;
  return context;
}

namespace {
// Built during static initialisation, before the process entry, as the shell expects.
[[maybe_unused]] Context& sContextAtStart = GetContext();
} // namespace

} // namespace ke::studio
