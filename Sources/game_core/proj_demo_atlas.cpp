/*
 * Renders a geometry input spec as readable text for diagnostics. LegacyText builds one multi-line
 * string, and DebugPrint first sends a shorter structured record to ke::Log and then streams that
 * full string to gLog, so one call reports the spec twice.
 */
#include "KmAtlasInputSpec.h"

#include "Core/Log/Log.h"
#include "km_t/TLogStream.h"
#include "km_t/TmpStr.h"

std::string _DemoDynAtlasAgent::InputGeometrySpec::LegacyText() const
{
  auto yesNo = [](bool b) { return b ? "yes" : "no"; };
  std::string t = "LoadKEVVFromDisk:\n  pathname=" + pathname + "\n  geom TM [m]= \n";
  // The heading already ends its line, so row 0 needs only the indent. Later rows bring their own
  // newline, and the field after the matrix opens with one.
  for (int r = 0; r < 4; ++r) {
    t += r == 0 ? "    " : "\n    ";
    const TVector4<float>& row = geometryTM.row[r];
    t += std::string("(") + TmpStrFloatPrec(row.x, 2, false) + "," + TmpStrFloatPrec(row.y, 2, false) + "," +
         TmpStrFloatPrec(row.z, 2, false) + "," + TmpStrFloatPrec(row.w, 2, false) + ")";
  }
  t += std::string("\n  file geometry PoT scale=") + TmpStrInt(fileGeometryPoTScale, 0, 0, 0);
  t += std::string("\n  playback speed coef=") + TmpStrFloatPrec(playbackSpeedCoef, 3, false) + "\n";
  // A nonzero frame takes precedence: with startingFrame 12.5 the text shows the frame and omits
  // startingTimeMs.
  if (startingFrame != 0.0)
    t += std::string("  starting at frame=") + TmpStrDoublePrec(startingFrame, 4, false);
  else
    t += std::string("  starting at Ms=") + TmpStrInt64(startingTimeMs, 0, 0, ',');
  t += std::string("\n  playback paused=") + yesNo(playbackPaused);
  t += std::string("\n  make file RAM copy=") + yesNo(makeFileRamCopy);
  t += std::string("\n  enable stream resources release=") + yesNo(enableStreamResourcesRelease);
  t += std::string("\n  unpack on load=") + yesNo(unpackOnLoad);
  t += "\n";
  return t;
}

void _DemoDynAtlasAgent::InputGeometrySpec::DebugPrint() const
{
  ke::Log("proj_demo_atlas", 663, "_DemoDynAtlasAgent::InputGeometrySpec::DebugPrint",
          uint32_t(ke::CoreMessageLevel::Debug),
          "LoadKEVVFromDisk: pathname={}\n  geom TM [m]= {}\n  enable stream resources release={}\n  unpack on "
          "load={}\n",
          pathname, geometryTM, enableStreamResourcesRelease, unpackOnLoad);
  gLog << LegacyText().c_str();
}
