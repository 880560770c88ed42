// Shared pieces of the audio tests: sound assets from the test tones, and child runs of
// this binary under another OpenAL driver (the driver is fixed once per process).
#pragma once

#include "Audio/AudioTypeRegistration.h"
#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetResources.h"
#include "Core/Asset/AssetServices.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "SilentOgg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace ke::audio::test {

inline std::string ReadTone(const std::string& name)
{
  std::ifstream in(std::string(KE_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void EnsureAssetTypes()
{
  static const bool once = [] {
    KETypeInstallAssetRegistrars();
    KETypeInstallMathRegistrars();
    KETypeInstallAudioRegistrars();
    KETypeRegisterAll();
    return true;
  }();
  (void)once;
}

// An AudioFile asset whose resource already holds `bytes`.
inline void FillSoundAsset(Asset& asset, const std::string& relPath, std::string bytes)
{
  EnsureAssetTypes();
  asset.mType = AudioFileResource::kType;
  asset.mRelPath = relPath;
  auto resource = std::make_shared<AudioFileResource>();
  resource->mBytes = std::move(bytes);
  asset.mResource.SetShared(std::move(resource), AudioFileResource::kType);
}

inline std::shared_ptr<Asset> MakeSoundAsset(const std::string& relPath, std::string bytes)
{
  auto asset = std::make_shared<Asset>();
  FillSoundAsset(*asset, relPath, std::move(bytes));
  return asset;
}

// Ogg Vorbis silence of `seconds` made from the tone `model` (SilentOgg.h). With
// `statesLength` false every page says granule 0, so the file claims no length and only
// decoding finds out.
std::string SilentOgg(const std::string& model, double seconds, bool statesLength = true);

// The mode a child run was started in ("" in the parent run).
inline std::string ChildMode()
{
  const char* mode = std::getenv("KE_AUDIO_TEST_MODE");
  return mode ? mode : "";
}

// Runs the tests of `filter` in a fresh copy of this binary with `env` added (and
// ALSOFT_DRIVERS removed unless given); the child's exit status.
int RunChild(const std::string& filter, const std::vector<std::pair<std::string, std::string>>& env);

} // namespace ke::audio::test
