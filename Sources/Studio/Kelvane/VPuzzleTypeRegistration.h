// The type registry's record of the voxel object's texture array, VPuzzleTextureArray
// (911): the texture array's tree form and asset links, its footprint plus what the class
// adds. Start-up installs it after the texture records, before its registration:
//   KETypeInstallTextureRegistrars(); KETypeInstallVPuzzleRegistrars(); KETypeRegisterAll();
#pragma once

void KETypeInstallVPuzzleRegistrars();
