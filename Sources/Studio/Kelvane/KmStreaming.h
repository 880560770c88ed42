// The voxel world reaches the process's voxel streaming object through this
// header: the initial-server-info notification, whether this process streams
// to clients, and the buffer release of the world's destruction.
#pragma once

#include "game_core/kmStreaming.h"
