// The run's folders and the user config file.
#include "Studio.h"

#include "Context.h"

#include "Core/ConfigMapBasic.h"
#include "Core/ProgramSettings.h"
#include "Core/File/FileSystem.h"
#include "Core/Log/Log.h"
#include "Core/Misc/CrashReporting.h"
#include "Core/Script/FrameTime.h"
#include "Core/Text/CommandLine.h"
#include "Scene/ConfigStore.h"

namespace ke::studio {

bool Studio::InitPaths(const FilePath& executableFolder)
{
  Context& context = GetContext();
  // The per-user preference folder ($XDG_DATA_HOME or ~/.local/share, then the
  // organisation and the application). Without one (no HOME either) "UserData" stands
  // alone and is made absolute below: the current folder's "UserData".
  const FilePath pref = FilePath::GetPrefPath("Kelvane", "Kelvane Studio");
  FilePath userData = pref.Join("UserData");
  userData.Normalize();
  userData.MakeAbsolute();
  context.mUserDataPath = userData;
  if (userData.Exists() && !userData.IsDirectory()) {
    KE_LOG_CRITICAL("'{}' exists, but is not a directory", userData.ToString());
    return false;
  }
  if (!userData.Exists() && !FileSystem::CreateDir(userData)) {
    KE_LOG_CRITICAL("Failed to initialize user data directory '{}'", userData.ToString());
    return false;
  }
  KE_LOG_INFO("UserData Path: '{}'", userData.ToString());

  const CommandLine& cmd = *mCommandLine;
  if (context.mStandalone && !context.mStandaloneVariant) {
    context.mPersistPath = userData.Join("Plexa-Server");
  } else {
    context.mPersistPath = cmd.GetPathOption("use-persist-folder", FilePath());
  }
  if (!context.mPersistPath.IsEmpty() && !context.mPersistPath.Exists()) FileSystem::CreateDir(context.mPersistPath);

  FilePath common = context.mStandalone ? executableFolder.Join("Data/Assets") : FilePath("/plexa-assets/common-assets");
  if (context.mStandalone || Context::IsServerApp()) common = cmd.GetPathOption("common-assets-path", common);
  context.mCommonAssetsPath = common;
  return true;
}

FilePath Studio::GetUserConfigPath() const
{
  const char* name = Context::IsClientApp() && Context::IsServerApp() ? "StudioCfg.keConfig"
                     : Context::IsServerApp()                         ? "ServerCfg.keConfig"
                                                                      : "UserCfg.keConfig";
  return GetContext().mUserDataPath.Join(name);
}

void Studio::RemovePortsFileAndSaveSettings()
{
  // The crash tests' hook: a fault inside the writer of an end that does not wait for the
  // frame thread (the parked end's, a crash's).
  if (mCommandLine && mCommandLine->HasOption("end-writer-fault-test") && !OnFrameThread())
    crashrpt::TriggerCrash();
  Context& context = GetContext();
  if (context.mUseServerPortsFile && Context::IsServerApp()) context.DeleteServerPortsFile();
  // A start-up that could not make the user data folder has no config file to write.
  if (context.mUserDataPath.IsDirectory())
    ProgramSettings::SaveUserSettings(GlobalConfig::Get(), GetUserConfigPath());
  // A joined world's own settings are written at most every few seconds: an end that
  // skips the close lost up to that much of what its scripts saved. The store locks its
  // file across the write, as the client's frame and its shut-down do.
  scene::ConfigMap::GetInstance()->SaveWorldStore();
}

void Studio::SaveUserConfig()
{
  mNextConfigSaveTime = Time::Get().mAppTime + kConfigSaveInterval;
  // With the user's own values of what a joined world's scripts changed this session.
  ProgramSettings::SaveUserSettings(GlobalConfig::Get(), GetUserConfigPath());
}

} // namespace ke::studio
