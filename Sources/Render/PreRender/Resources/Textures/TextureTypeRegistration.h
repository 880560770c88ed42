// The type registry's records of the texture resources: Texture (901), LightProbeTexture
// (906), SkyboxTexture (907), HUNormalsTexture (908), TextureArray (909) and
// TextureArrayLayerImage (913); SkyTextureType (905) is an enum the registry registers
// itself. Start-up installs them before its registration, after the asset layer's (whose
// stand-in record of 901 this replaces, keeping its tree form):
//   KETypeInstallAssetRegistrars(); KETypeInstallTextureRegistrars(); KETypeRegisterAll();
// It also installs the script class "Texture" into the core block of script registration.
#pragma once

void KETypeInstallTextureRegistrars();
