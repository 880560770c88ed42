// What the build records about itself: the source-control branch and commit, the build
// configuration and the time of the configure run that first met this commit and
// configuration (UTC, to the minute). Defined in the generated BuildStamp.cpp.
#pragma once

namespace ke::studio {

extern const char kBuildGitBranch[];
extern const char kBuildGitHash[];
extern const char kBuildConfig[];
extern const char kBuildTime[];

// The product version (major.minor.build).
inline constexpr int kVersionMajor = 77;
inline constexpr int kVersionMinor = 0;
inline constexpr int kVersionBuild = 1641;

} // namespace ke::studio
