// A recording stand-in for every seam of the game core: each call is appended
// to one list, so tests see both which calls ran and in which order.
#pragma once

#include "KmGameCoreSeams.h"

#include <string>
#include <vector>

namespace gctest {

class SeamRecorder final : public ke::gamecore::IVolumeRenderer,
                           public ke::gamecore::IRaytraceRemote
{
public:
  SeamRecorder()
  {
    ke::gamecore::Seams& s = ke::gamecore::GetSeams();
    mOld = s;
    s = {this, this};
  }
  ~SeamRecorder() override { ke::gamecore::GetSeams() = mOld; }

  void ResetLegacyRenderScene() override { calls.push_back("ResetLegacyRenderScene"); }
  void ReleaseRenderSceneRecord() override { calls.push_back("ReleaseRenderSceneRecord"); }
  void ReleaseRemoteProcessing() override { calls.push_back("ReleaseRemoteProcessing"); }

  std::vector<std::string> calls;

private:
  ke::gamecore::Seams mOld;
};

} // namespace gctest
