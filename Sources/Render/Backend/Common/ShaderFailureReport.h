// Where the backends report a shader that failed to compile or link. The shader failure
// list lives above the backends; it installs itself here as the reporter.
#pragma once

namespace ke::render {

// (resource or effect name, stage name, message); null texts count as empty.
using ShaderFailureReporter = void (*)(const char* name, const char* stage, const char* message);

// Installs the reporter (null: reports are dropped). Returns the one it replaces.
ShaderFailureReporter SetShaderFailureReporter(ShaderFailureReporter reporter) noexcept;
// Hands one failure to the installed reporter.
void ReportShaderFailure(const char* name, const char* stage, const char* message);

} // namespace ke::render
