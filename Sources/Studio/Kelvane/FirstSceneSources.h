// Diagnostics and helpers of the geometry sources the world binds: the cheap bounding
// box of a collection and the block counts of one layer.
#pragma once

#include "kmRendScene/Shared/KmRendShared.h"

#include <cstdint>
#include <string>
#include <vector>

class _KmVPlotterHead;

namespace ke::studio {

// The integer box of a collection's geometry (renderer units), measured at the finest
// level whose geometry block count stays at or under maxBtCount (0: the finest level),
// so that a large database is measured on a coarse level. Verbose writes the box in
// metres to the legacy log.
KmAabbI& GetCollectionAABBi(KmAabbI& out, _KmVPlotterHead& head, bool fast, uint64_t flag, int64_t maxBtCount,
                            bool verbose);

// The level GetCollectionAABBi measures from, given the head's geometry block counts.
int32_t ChooseAABBLevel(const _KmVPlotterHead& head, int64_t maxBtCount);

// "x,y,z..x,y,z" in metres with two decimals.
std::string FormatAABBiMetres(const KmAabbI& box);

// A voxel-file path given by a script or the server: a plain relative path (no "..",
// no absolute form) that, once resolved, lies inside one of the roots (the plexa's voxel
// folder, the app data folder). The first root that holds it gives the full path; false,
// with a log line, when none does.
bool ResolveScriptVoxelPath(const std::string& given, const std::vector<std::string>& roots, std::string& resolved);

} // namespace ke::studio
