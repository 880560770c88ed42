// The type registry's entries of the audio classes: 500 AudioSource and 501 AudioMusic (a
// default object, no file form) and 503 Audio (made by Audio::Create, only passed around).
// Start-up installs them before its registration, in place of Core's stand-ins for a
// process without this library:
//   KETypeInstallAudioRegistrars(); KETypeRegisterAll();
#pragma once

void KETypeInstallAudioRegistrars();
