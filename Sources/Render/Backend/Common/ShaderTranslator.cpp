// POSIX stand-in for the Windows library loader: dlopen/dlsym on the file beside the
// executable (found through /proc/self/exe).
#include "Render/Backend/Common/ShaderTranslator.h"

#include <glslang/build_info.h>

#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <climits>

namespace ke::render {

namespace {

std::string ExecutableFolder()
{
  char buffer[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return ".";
  const std::string path(buffer, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

} // namespace

ShaderTranslator LoadShaderTranslator(const std::string& path, const char* fileName)
{
  ShaderTranslator record;
  // The library stays loaded for the life of the process: its entry points are kept.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library)
  {
    record.status = fmt::format("{} not found next to the executable", fileName);
    return record;
  }
  auto spirvToWgsl = reinterpret_cast<KetintSpirvToWgslFn>(dlsym(library, "ketint_spirv_to_wgsl"));
  record.free = reinterpret_cast<KetintFreeFn>(dlsym(library, "ketint_free"));
  record.version = reinterpret_cast<KetintVersionFn>(dlsym(library, "ketint_version"));
  if (!spirvToWgsl || !record.free || !record.version)
  {
    record.status = fmt::format("{} lacks the ketint entry points", fileName);
    return record;
  }
  const char* version = record.version();
  record.status = fmt::format("glslang {}.{}.{} + Tint ({})", GLSLANG_VERSION_MAJOR, GLSLANG_VERSION_MINOR,
                              GLSLANG_VERSION_PATCH, version ? version : "(null)");
  record.spirvToWgsl = spirvToWgsl;
  return record;
}

const ShaderTranslator& GetShaderTranslator()
{
  // A throwing initialiser leaves the static uninitialised, so the next call retries.
  static const ShaderTranslator translator =
      LoadShaderTranslator(ExecutableFolder() + "/" + kShaderTranslatorFileName, kShaderTranslatorFileName);
  return translator;
}

bool IsLocalShaderTranslationAvailable() { return GetShaderTranslator().spirvToWgsl != nullptr; }

const char* GetShaderTranslatorStatus() { return GetShaderTranslator().status.c_str(); }

} // namespace ke::render
