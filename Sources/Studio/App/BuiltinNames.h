// The studio's built-in names and defaults: scene file names, the shared script error
// texts, asset source and folder names, the platform addresses read from the
// environment, the UI toolkit's widget and property name lists. One definition each;
// the environment texts are read once, on first use.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace ke::studio {

// Scene files and their folder.
inline constexpr std::string_view kAutoSaveSceneFile = "AutoSave.keScene";
inline constexpr std::string_view kInitSceneFile = "InitScene.keScene";
inline constexpr std::string_view kPlaySceneFile = "PlayScene.keScene";
inline constexpr std::string_view kScenesFolder = "Scenes";

// Script error texts of the scene objects' script API.
inline constexpr std::string_view kErrInvalidName = "Specified name is not valid. See naming restrictions in manual.";
inline constexpr std::string_view kErrObjectDestroyed = "Object is destroyed already.";
inline constexpr std::string_view kErrObjectBeingDestroyed = "Object is being destroyed.";
inline constexpr std::string_view kErrNilObject = "Nil Object passed.";

// Asset sources and folders.
inline constexpr std::string_view kClientPlexaSource = "Plexa-Client";
inline constexpr std::string_view kServerPlexaSource = "Plexa-Server";
inline constexpr std::string_view kAppDataSource = "App Data";
inline constexpr std::string_view kBuildDataSource = "Build Data";
inline constexpr std::string_view kCommonAssetsSource = "Common Assets";
inline constexpr std::string_view kClientCommonAssetsSource = "Common Assets-Client";
inline constexpr std::string_view kClientCacheSource = "Client Cache";
inline constexpr std::string_view kAssetsFolder = "Assets";
inline constexpr std::string_view kThumbnailFolder = ".ke-thumbnails";
// The texture asset untextured 'Stretched' particles are drawn with.
inline constexpr std::string_view kDefaultParticleTextureId = "099067ece1fe4329912e88b9704660cb";
// Asset thumbnails of the sources that ship with the studio, below the user's folders.
inline constexpr std::string_view kUserThumbnailsSource = "User Thumbnails";
// The reserved source names, in the order the asset database reads them.
inline constexpr std::array<std::string_view, 6> kReservedSourceNames = {
  kClientPlexaSource, kServerPlexaSource, kAppDataSource, kClientCommonAssetsSource, kClientCacheSource,
  kCommonAssetsSource};

inline constexpr std::string_view kPlexaUrlFile = "plexa_url.xml";

// Platform addresses and keys from the environment (empty when unset or empty). The
// defaults of the two service addresses are settings of this build.
struct PlatformEnvironment {
  std::string analyticsUrl;   // NB_PLATFORM_ANALYTICS_URL
  std::string heartbeatUrl;   // NB_PLATFORM_HEARTBEAT_URL
  std::string internalApiKey; // NB_PLATFORM_INTERNAL_API_KEY
  std::string managerUrl;     // PLEXA_MANAGER_URL, else kDefaultManagerUrl
};
inline constexpr std::string_view kDefaultManagerUrl = "http://relay.internal.kelvane:58080/";
inline constexpr std::string_view kDefaultPlatformApiUrl = "https://api.kelvane.net/";
// Reads the variables (each call reads them afresh).
PlatformEnvironment ReadPlatformEnvironment();
// The values read once for the process.
const PlatformEnvironment& GetPlatformEnvironment();

// UI toolkit name lists.
inline constexpr std::array<std::string_view, 15> kWidgetTypes = {
  "Window", "Button", "Panel", "Header", "Checkbox", "Inputbox", "Label", "Vectorbox", "Slider", "Selectbox",
  "Colorbox", "ButtonPanel", "Separator", "Graph", "InterpEdit"};
extern const std::array<std::string_view, 84> kPropertyNames;

} // namespace ke::studio
