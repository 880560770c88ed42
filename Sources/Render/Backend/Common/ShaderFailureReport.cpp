/*
 * Keeps one process-wide reporter in an atomic pointer: installing swaps it and returns the old
 * one, and reporting loads it once, so a concurrent swap cannot null it between test and call.
 */
#include "Render/Backend/Common/ShaderFailureReport.h"

#include <atomic>

namespace ke::render {

namespace {
std::atomic<ShaderFailureReporter> gReporter{nullptr};
} // namespace

ShaderFailureReporter SetShaderFailureReporter(ShaderFailureReporter reporter) noexcept
{
  return gReporter.exchange(reporter);
}

void ReportShaderFailure(const char* name, const char* stage, const char* message)
{
  if (const ShaderFailureReporter reporter = gReporter.load()) reporter(name ? name : "", stage ? stage : "",
                                                                        message ? message : "");
}

} // namespace ke::render
