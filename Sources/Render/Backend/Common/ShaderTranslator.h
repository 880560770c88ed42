// The SPIR-V to WGSL translator library: loaded at run time from the executable's folder
// the first time anyone asks, kept for the life of the process. Without it the program
// does not translate shaders itself (it asks a server, or a server refuses). Here the
// library is "libketint.so", opened with dlopen in place of the Windows DLL loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ke::render {

// One per combined image sampler of a stage, as the library reads it (16 bytes).
struct SamplerBindingPair
{
  uint32_t textureGroup = 0;
  uint32_t textureBinding = 0;
  uint32_t samplerGroup = 0;
  uint32_t samplerBinding = 0;
};
static_assert(sizeof(SamplerBindingPair) == 16);

// The library's entry points (C calling convention).
using KetintSpirvToWgslFn = int (*)(const uint32_t* words, size_t wordCount, const SamplerBindingPair* pairs,
                                    size_t pairCount, int option, char** wgsl, char** error);
using KetintFreeFn = void (*)(char* text);
using KetintVersionFn = const char* (*)();

inline constexpr const char* kShaderTranslatorFileName = "libketint.so";

struct ShaderTranslator
{
  KetintSpirvToWgslFn spirvToWgsl = nullptr; // null: not available
  KetintFreeFn free = nullptr;
  KetintVersionFn version = nullptr;
  std::string status; // the versions in use, or why the library is unavailable
};

// The process-wide record, loading the library on the first call (thread-safe).
const ShaderTranslator& GetShaderTranslator();
bool IsLocalShaderTranslationAvailable();
// Valid for the life of the process.
const char* GetShaderTranslatorStatus();

// Loads the library at `path` into a fresh record; `fileName` names it in the status
// texts. GetShaderTranslator runs this once for the executable's folder.
ShaderTranslator LoadShaderTranslator(const std::string& path, const char* fileName);

} // namespace ke::render
