// What the client's next UI stream message owes the server, a part the client owns: the
// pending answers (Hello, Lua errors, a relayed Lua run, a screenshot), the requests
// (scripts, a scene resync), the edited files waiting to go up and the held sync message.
// Each writer puts its chunk into the message being built and clears what it wrote.
// Only the frame thread touches it.
#pragma once

#include "Core/File/FilePath.h"
#include "Core/Guid.h"
#include "Core/XFile.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ke::studio {

class Outbox {
public:
  struct LuaRunAnswer {
    std::string code;
    uint64_t requestId = 0;
    uint64_t clientId = 0;
    std::vector<std::string> results, errors, printed;
  };

  // The Hello's answer lists the assets this client asks for.
  void SetWantedAssets(std::vector<Guid> ids) { mWantedAssets = std::move(ids); }
  void SetHelloAnswerPending() { mHelloAnswerPending = true; }
  bool IsHelloAnswerPending() const { return mHelloAnswerPending; }
  const std::vector<Guid>& GetWantedAssets() const { return mWantedAssets; }
  void RequestScripts() { mScriptsRequest = true; }
  // A connection that is reset asks nothing of the server it left.
  void CancelScriptsRequest() { mScriptsRequest = false; }
  bool IsScriptsRequested() const { return mScriptsRequest; }
  void RequestSceneResync() { mSceneResyncRequest = true; }
  void AddChangedScriptFile(const std::string& relativePath) { mChangedScriptFiles.insert(relativePath); }
  // A script's sidecar as a save of the user's left it, sent with the edited scripts (the
  // text at the save: a bundle may rewrite the file before the message goes).
  void AddSavedScriptSidecar(const std::string& relativePath, std::string text)
  {
    mSavedScriptSidecars[relativePath] = std::move(text);
  }
  void AddChangedUIFile(const std::string& relativePath) { mChangedUIFiles.insert(relativePath); }
  void AddChangedAgentLogFile(const std::string& relativePath) { mChangedAgentLogFiles.insert(relativePath); }
  void SetLuaErrorAnswer(std::vector<std::string> errors)
  {
    mLuaErrors = std::move(errors);
    mLuaErrorAnswerPending = true;
  }
  void SetLuaRunAnswer(LuaRunAnswer answer)
  {
    mLuaRunAnswer = std::move(answer);
    mLuaRunAnswerPending = true;
  }
  void SetScreenshotAnswer(std::string image, std::string failure)
  {
    mScreenshotImage = std::move(image);
    mScreenshotFailure = std::move(failure);
    mScreenshotAnswerPending = true;
  }
  void SetPendingSyncMessage(XFile message) { mPendingSyncMessage = std::move(message); }
  // The held sync message, taken (the caller sends it when it has a body).
  XFile TakePendingSyncMessage();

  // The writers, in the order the message carries them.
  void WriteHelloAnswer(XFile& message);
  void WriteScriptsRequest(XFile& message);
  // A viewer's edits never reach the server: they are dropped unsent.
  void DropEdits();
  // Scripts (and saved script sidecars) under the plexa folder, UI files under the app
  // data folder.
  void WriteChangedFiles(XFile& message, const FilePath& plexaFolder, const FilePath& appDataFolder);
  void WriteAnswers(XFile& message);
  void WriteAgentLogFiles(XFile& message, const FilePath& plexaFolder);
  void WriteSceneResyncRequest(XFile& message);

private:
  bool mHelloAnswerPending = false;
  std::vector<Guid> mWantedAssets;
  bool mScriptsRequest = false;
  bool mSceneResyncRequest = false;
  std::set<std::string> mChangedScriptFiles;
  std::map<std::string, std::string> mSavedScriptSidecars;
  std::set<std::string> mChangedUIFiles;
  std::set<std::string> mChangedAgentLogFiles;
  bool mLuaErrorAnswerPending = false;
  std::vector<std::string> mLuaErrors;
  bool mLuaRunAnswerPending = false;
  LuaRunAnswer mLuaRunAnswer;
  bool mScreenshotAnswerPending = false;
  std::string mScreenshotImage;
  std::string mScreenshotFailure;
  XFile mPendingSyncMessage;
};

} // namespace ke::studio
