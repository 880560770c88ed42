// The rules the client's script services apply that need no client: which web addresses
// script HTTP and the browser may reach, which file names a download may take, the VR user
// scale and float settings, the player LOD bubbles, and file system operation counts.
#pragma once

#include "Core/File/FileSystem.h"
#include "Core/Math/Vector.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace ke::studio {

// The platform's web hosts that script HTTP may reach, lower case.
const std::string_view* GetHttpHosts(size_t& count);
bool IsAllowedHttpsUrl(const std::string& url, const std::string_view* hosts, size_t count, std::string& reason);
bool IsPlainImageFileName(std::string_view name);
// https only, no user info or port, host in the allow list; reason is set when refused.
bool CheckBrowserURL(const std::string& url, std::string& reason);

// The VR user scale setting "Camera/VR/UserScale"; the setter clamps and returns it.
constexpr double kVRUserScaleMin = 0.05;
constexpr double kVRUserScaleMax = 100.0;
double GetVRUserScale();
double SetVRUserScale(double scale);
// A float setting of the process's settings store: the stored number (any numeric type)
// or the default when the key is missing or holds something else. Never adds it.
float GetFloatSetting(std::string_view key, float defaultValue);
// A volume setting as GetFloatSetting reads it, held to 0..1; a value that is no finite
// number gives the default. The settings file is the user's, but it is only a file.
float GetVolumeSetting(std::string_view key, float defaultValue);

// Hands a capsule from A to B (world units) to the player bubble system in voxel units;
// equal points or non-finite values throw the script error.
void AddPlayerLODPriorityBubbleShape(const Vec3f& a, const Vec3f& b, float radius, const Vec3f& velocity, float size);

// The file system operations counted since the snapshot.
FileSystem::OpCounters FileSystemOpsSince(const FileSystem::OpCounters& snapshot);

} // namespace ke::studio
