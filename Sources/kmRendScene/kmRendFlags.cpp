// The render-flag pair of the render view ("rv") and of the renderer ("kevv_rend"):
// a value set before (normally from the command line) wins over the server's.
#include "kmRendKEVV.h"
#include "kmRendLog.h"
#include "kmRendVScene.h"

#include <string>

namespace KERendVolume {

namespace {

// Moves an unset field to incoming once; the value it holds afterwards, and whether
// it was set before.
template <typename TAtomic>
bool TakeIfUnset(TAtomic& field, uint32_t incoming, uint32_t& kept)
{
  using T = typename TAtomic::value_type;
  T expected = T(_KEVVRenderer::kFlagUnset);
  if (field.compare_exchange_strong(expected, T(incoming))) return false;
  kept = uint32_t(expected);
  return true;
}

struct FlagLog
{
  const char* prefix;
  bool toLogger;
  bool toLegacy;

  void Legacy(const std::string& text) const
  {
    if (!toLegacy) return;
    gLog.SetAttr(KM_ATTR_CYAN);
    gLog << prefix << text.c_str() << "\n";
    gLog.SetAttr(KM_ATTR_GREY);
  }
};

} // namespace

void _KEVVRenderer::SetRAGroupingMode(uint32_t mode)
{
  RenderFlagsRecord r;
  ApplyRenderMode(r, int32_t(mode));
  renderMode = int32_t(mode);
  chunkSizeA = r.chunkSizeA;
  chunkSizeB = r.chunkSizeB;
}

void _KEVVRenderer::UpdateRenderFlags(uint32_t pbr, uint32_t grouping, bool logToLogger, bool logToLegacyStream,
                                      const char* prefix)
{
  const FlagLog log{prefix ? prefix : "_KEVVRenderer::UpdateRenderFlags: ", logToLogger, logToLegacyStream};
  _KmRendVScene& rv = RenderContext();
  // Any incoming value fills an unset field: no reader indexes a table with either mode (a
  // PBR mode other than 1 reads as not PBR; grouping modes compare as at least 1 or 2, and
  // the sibling index of a mode past 2 is 0).
  uint32_t kept = 0;

  if (!TakeIfUnset(rv.pbrMode, pbr, kept)) {
    if (log.toLogger) KM_REND_LOG(Info, "{}Setting rv PBR mode to {}", log.prefix, pbr);
    log.Legacy("Setting rv PBR mode to " + std::to_string(pbr));
  } else {
    if (log.toLogger)
      KM_REND_LOG(Info, "{}PBR mode was already set in rv to {} (probably via CLI) - ignoring incoming value {}",
                  log.prefix, kept, pbr);
    log.Legacy("PBR mode was already set int rv to " + std::to_string(kept) +
               " (probably via CLI) - ignoring incoming value " + std::to_string(pbr));
  }
  if (!TakeIfUnset(rv.raGroupingMode, grouping, kept)) {
    if (log.toLogger)
      KM_REND_LOG(Info, "{}_KmStreaming::CreateClient: Setting RA grouping mode in rv to {}", log.prefix, grouping);
    log.Legacy("Setting RA grouping mode in rv to " + std::to_string(grouping));
  } else {
    if (log.toLogger)
      KM_REND_LOG(Info,
                  "{}RA grouping mode in rv was already set to {} (probably via CLI) - ignoring incoming value {}",
                  log.prefix, kept, grouping);
    log.Legacy("RA grouping mode in rv was already set to " + std::to_string(kept) +
               " (probably via CLI) - ignoring incoming value " + std::to_string(grouping));
  }
  if (!TakeIfUnset(pbrFlag, pbr, kept)) {
    if (log.toLogger) KM_REND_LOG(Info, "{}Setting kevv_rend PBR mode to {}", log.prefix, pbr);
    log.Legacy("Setting kevv_rend PBR mode to " + std::to_string(pbr));
  } else {
    if (log.toLogger)
      KM_REND_LOG(Info,
                  "{}PBR mode was already set in kevv_rend to {} (probably via CLI) - ignoring incoming value {}",
                  log.prefix, kept, pbr);
    log.Legacy("PBR mode was already set int kevv_rend to " + std::to_string(kept) +
               " (probably via CLI) - ignoring incoming value " + std::to_string(pbr));
  }
  const uint32_t current = uint32_t(renderMode.load());
  if (current == kFlagUnset) {
    SetRAGroupingMode(grouping);
    if (log.toLogger) KM_REND_LOG(Info, "{}Setting RA grouping mode in kevvv_rend to {}", log.prefix, grouping);
    log.Legacy("Setting RA grouping mode in kevv_rend to " + std::to_string(grouping));
  } else {
    if (log.toLogger)
      KM_REND_LOG(Info,
                  "{}RA grouping mode in kevv_rend was already set to {} (probably via CLI) - ignoring incoming "
                  "value {}",
                  log.prefix, current, grouping);
    log.Legacy("RA grouping mode in kevv_rend was already set to " + std::to_string(current) +
               " (probably via CLI) - ignoring incoming value " + std::to_string(grouping));
  }
}

} // namespace KERendVolume
