/*
 * Finds the WebGPU library beside the running executable, loads it once per process and turns its
 * exported functions into one shared, read-only table. DefaultWebGPUTable drives this: it asks
 * ExecutableFolder for the directory, checks that the file exists and hands the absolute path to
 * LoadWebGPULibrary. UseInstalledVulkanDriver is a separate, earlier step that points the Vulkan
 * loader at a driver manifest through the environment. The two halves share only the remembered
 * manifest path, so the driver has to be chosen before the first request for the table if the log
 * is to mention it.
 */
#include "Render/Backend/WebGPU/WgpuTable.h"

#include "Core/Log/Log.h"

#include <cstdlib>
#include <dlfcn.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace ke::render {

// Works in two stages: open the library, then look up the entry points by name into a fresh table.
// The table becomes visible to the caller only after the last lookup succeeds, so a non-null
// result has no null pointers in it. Each call builds a new table; sharing one across the process
// is the job of DefaultWebGPUTable.
std::shared_ptr<const WgpuTable> LoadWebGPULibrary(const std::string& path)
{
  // A relative path would let the working directory or the loader's search path decide
  // which code runs.
  if (path.empty() || path.front() != '/') {
    KE_LOG_ERROR("WebGPU: the library path '{}' is not absolute", path);
    return nullptr;
  }
  // RTLD_NOW binds the library's undefined symbols here, so a missing dependency shows up as a
  // load error instead of ending the process at some later call. RTLD_LOCAL keeps its symbols out
  // of the global scope; dlsym still finds them because it is given the handle.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    // dlerror clears its message when read, so the pointer is fetched once and kept; a second call
    // inside the log line would return null.
    const char* why = dlerror();
    KE_LOG_ERROR("WebGPU: cannot load {}: {}", path, why ? why : "unknown reason");
    return nullptr;
  }
  auto table = std::make_shared<WgpuTable>();
// The generated return leaves LoadWebGPULibrary itself, so the first missing symbol is the one
// logged and the partly filled table is freed with its shared_ptr. For the BufferUnmap row, dlsym
// is asked for "wgpuBufferUnmap" and the result is stored in table->BufferUnmap. The lookup
// matches by name alone: the cast takes the signature from the list, and nothing compares it with
// the library.
#define KE_WGPU_RESOLVE(member, symbol, result, params)                                  \
  table->member = reinterpret_cast<result(*) params>(dlsym(library, #symbol));           \
  if (!table->member) {                                                                  \
    KE_LOG_ERROR("WebGPU: {} lacks the entry point {}", path, #symbol);                  \
    return nullptr;                                                                      \
  }
  KE_WGPU_ENTRY_POINTS(KE_WGPU_RESOLVE)
#undef KE_WGPU_RESOLVE
  // Never unloaded: the library keeps threads and static state that outlive a dlclose.
  return table;
}

// Reads the link the kernel keeps for the running program, so the answer does not depend on the
// working directory or on argv. "/opt/app/bin/game" gives "/opt/app/bin".
std::string ExecutableFolder()
{
  char buffer[4096];
  // readlink writes no terminating zero, which is why the string below is built from the returned
  // length.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
  if (n <= 0) return {};
  std::string path(buffer, size_t(n));
  const size_t slash = path.rfind('/');
  // A slash at index 0 means the executable sits directly in the root directory; this also counts
  // as unknown, since the folder would be an empty string.
  if (slash == std::string::npos || slash == 0) return {};
  return path.substr(0, slash);
}

namespace {
// The manifest UseInstalledVulkanDriver chose, said in the log once the library loads.
std::string& ChosenDriver()
{
  // A function-local static is built on first use, so it is ready even if a caller runs during
  // static initialisation. Access is not locked: it is written by UseInstalledVulkanDriver and
  // read inside the call_once of DefaultWebGPUTable.
  static std::string manifest;
  return manifest;
}
} // namespace

// Every early return leaves both the environment and ChosenDriver untouched, so an empty result
// means nothing was changed.
std::string UseInstalledVulkanDriver()
{
  // The test is for presence, not content: a variable set to an empty string still counts as the
  // user's choice.
  for (const char* named : {"VK_ICD_FILENAMES", "VK_DRIVER_FILES", "VK_ADD_DRIVER_FILES"})
    if (std::getenv(named)) return {};
  std::string folder;
  // A relative KE_WEBGPU_DIR is passed over and HOME is tried instead. An absolute one is final:
  // if it holds no manifest, the function gives up without looking under HOME. With only
  // HOME=/home/u set, the manifest is expected at /home/u/.cache/kelvane/webgpu/lvp_icd.json.
  if (const char* dir = std::getenv("KE_WEBGPU_DIR"); dir && dir[0] == '/')
    folder = dir;
  else if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    folder = std::string(home) + "/.cache/kelvane/webgpu";
  else
    return {};
  const std::string manifest = folder + "/lvp_icd.json";
  struct stat info{};
  // stat follows symbolic links, so a link to a regular file is accepted while a directory of that
  // name is not.
  if (stat(manifest.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  // The last argument 0 tells setenv not to replace an existing value. setenv copies the string,
  // so the local manifest may go out of scope afterwards.
  if (setenv("VK_ICD_FILENAMES", manifest.c_str(), 0) != 0) return {};
  ChosenDriver() = manifest;
  return manifest;
}

// The outcome of the first call is final. A failure leaves the table null and later calls return
// that null without trying or logging again, so putting the library in place afterwards needs a
// restart of the process.
std::shared_ptr<const WgpuTable> DefaultWebGPUTable()
{
  // call_once makes concurrent first callers wait until the load has finished, so reading the
  // table after it needs no lock of its own.
  static std::once_flag once;
  static std::shared_ptr<const WgpuTable> table;
  std::call_once(once, [] {
    const std::string folder = ExecutableFolder();
    if (folder.empty()) {
      KE_LOG_ERROR("WebGPU: the executable's folder is unknown; {} is not loaded", kWebGPULibraryName);
      return;
    }
    const std::string path = folder + "/" + kWebGPULibraryName;
    struct stat info{};
    // Checking for the file first lets the log tell a library that was not found from one that is
    // there but fails to load, which LoadWebGPULibrary reports itself.
    if (stat(path.c_str(), &info) != 0) {
      KE_LOG_ERROR("WebGPU: {} is not beside the executable ({})", kWebGPULibraryName, path);
      return;
    }
    table = LoadWebGPULibrary(path);
    // The driver is mentioned only after a successful load, and this runs once, so a manifest
    // chosen after the first call never reaches the log.
    if (table && !ChosenDriver().empty())
      KE_LOG_INFO("WebGPU: Vulkan drivers from {} (no driver named in VK_ICD_FILENAMES)", ChosenDriver());
  });
  return table;
}

} // namespace ke::render
