// Test helpers: SPIR-V made by the compiler's command-line tool, checked by the validator,
// and a reader of names and decorations for assertions.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace ke::render::test {

// Both tools must be configured. With either missing, CompileGlsl gives no words or SpirvValidates
// gives false, so tests ask here first and skip.
inline bool HaveSpirvTools()
{
#if defined(KE_GLSLANG_VALIDATOR) && defined(KE_SPIRV_VAL)
  return true;
#else
  return false;
#endif
}

// A scratch folder removed with the object.
struct ScratchDir
{
  std::string path;
  ScratchDir()
  {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array,
    // not a pointer to a literal.
    char pattern[] = "/tmp/ke_spirv_XXXXXX";
    const char* made = mkdtemp(pattern);
    path = made ? made : "/tmp";
  }
  ~ScratchDir() { std::system(("rm -rf '" + path + "'").c_str()); }
};

inline void WriteFile(const std::string& path, const void* data, size_t size)
{
  // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
  // before a tool is started on the file. An existing file is replaced.
  std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

inline std::vector<uint32_t> ReadWords(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Trailing bytes that don't fill a word are dropped: 10 bytes give 2 words. A file that can't be
  // opened gives none.
  std::vector<uint32_t> words(bytes.size() / 4);
  for (size_t i = 0; i < words.size(); ++i) std::memcpy(&words[i], bytes.data() + 4 * i, 4);
  return words;
}

// `stage` is "vert" or "frag". Empty on failure.
inline std::vector<uint32_t> CompileGlsl(const ScratchDir& dir, const std::string& stage, const std::string& text)
{
#ifdef KE_GLSLANG_VALIDATOR
  // glslangValidator picks the shader stage from the file extension, hence the stage as suffix.
  const std::string source = dir.path + "/in." + stage, out = dir.path + "/out." + stage + ".spv";
  WriteFile(source, text.data(), text.size());
  const std::string command = std::string(KE_GLSLANG_VALIDATOR) + " -V --target-env vulkan1.1 -o '" + out + "' '" +
                              source + "' > /dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  return ReadWords(out);
#else
  (void)dir, (void)stage, (void)text;
  return {};
#endif
}

inline bool SpirvValidates(const ScratchDir& dir, const std::vector<uint32_t>& words)
{
#ifdef KE_SPIRV_VAL
  // The same file is overwritten on each call, so one folder serves checks before and after a
  // patch.
  const std::string path = dir.path + "/check.spv";
  WriteFile(path, words.data(), words.size() * 4);
  const std::string command =
      std::string(KE_SPIRV_VAL) + " --target-env vulkan1.1 '" + path + "' > /dev/null 2>&1";
  return std::system(command.c_str()) == 0;
#else
  (void)dir, (void)words;
  return false;
#endif
}

// id -> name from OpName, and (id, decoration) -> literal from OpDecorate.
struct SpirvFacts
{
  std::map<uint32_t, std::string> names;
  // Holds one literal per pair; a repeated decoration keeps the last one read.
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> decorations;

  explicit SpirvFacts(const std::vector<uint32_t>& words)
  {
    for (size_t at = 5; at < words.size();)
    {
      const uint32_t count = words[at] >> 16, opcode = words[at] & 0xFFFFu;
      // A zero length would loop forever and an overlong one would read past the end. Facts
      // gathered so far are kept.
      if (count == 0 || at + count > words.size()) break;
      // Opcode 5 is OpName. Its string is zero-terminated inside the words, so it can be read as a
      // C string.
      if (opcode == 5 && count >= 3)
        names[words[at + 1]] = reinterpret_cast<const char*>(&words[at + 2]);
      // Opcode 71 is OpDecorate. Only the four-word form carries a single literal; a decoration
      // without operands, such as Block, has three words and is skipped.
      if (opcode == 71 && count == 4) decorations[{words[at + 1], words[at + 2]}] = words[at + 3];
      at += count;
    }
  }

  // The decoration literal of the variable named `name`; -1 when absent.
  int64_t Of(const std::string& name, uint32_t decoration) const
  {
    // Several ids may share a name, so the search goes on past a match that lacks the decoration.
    for (const auto& [id, n] : names)
      if (n == name)
      {
        auto it = decorations.find({id, decoration});
        if (it != decorations.end()) return it->second;
      }
    return -1;
  }
};

} // namespace ke::render::test
