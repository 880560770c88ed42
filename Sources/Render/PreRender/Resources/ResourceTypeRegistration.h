// The type registry's records of the materials (902) and the sky asset (915), and the
// script class "Material" in the core block of script registration. Start-up installs
// them before its registration, with the texture records:
//   KETypeInstallTextureRegistrars(); KETypeInstallResourceRegistrars(); KETypeRegisterAll();
#pragma once

void KETypeInstallResourceRegistrars();
