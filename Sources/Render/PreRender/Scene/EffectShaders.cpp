// Shader source assembly and per-state compilation of effects: renderer-state define
// lines, the effect's own lines, command-line define entries and the graphics-options
// override, then the expanded source; variants are compiled through the pre-render and
// kept per effective renderer state.
#include "Render/PreRender/Scene/Effect.h"

#include "Core/Log/Log.h"
#include "Core/Text/CommandLine.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/RenderNames.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

namespace ke::render {

namespace {

constexpr uint64_t kDepthPass = static_cast<uint64_t>(RendererStateFlags::DepthPass);

// Each line carries its own newline, so the chosen lines can be joined without separators.
struct StateDefine
{
  uint64_t flag;
  const char* line;
};
// Output order of the renderer-state lines (not the order of the flag values).
constexpr StateDefine kStateDefines[] = {
    {4, "#define KE_USE_MULTI_VIEW\n"},     {1, "#define KE_ENABLE_SHADOWS\n"},
    {2, "#define KE_ENABLE_FOG\n"},         {8, "#define KE_ENABLE_LIGHTING\n"},
    {16, "#define KE_ENABLE_PBR\n"},        {32, "#define KE_ENABLE_IBL\n"},
    {kDepthPass, "#define KE_DEPTH_PASS\n"}, {256, "#define KE_ENABLE_POINT_SHADOWS\n"},
    {64, "#define KE_VR\n"},                {128, "#define RA_SIBLING_GROUPING 2\n"},
};

// Remembers the text of the last flag set only. The starting pair, flags 0 with empty text, is
// already the right answer for flags 0, so no separate valid mark is needed.
struct StateDefineMemo
{
  uint64_t flags = 0;
  std::string text;
};
StateDefineMemo gStateDefineMemo;

// Totals over all effects. Failed compilations count too, because CompileShaders adds to them
// before it checks the handle.
ShaderCompileStats gCompileStats;
// The last override text that passed the line check, stored as given. BuildShaderSource uses it
// only for effects whose name starts with "vpuzzle".
std::string gOverrideText;

struct CompiledCliDefine
{
  CliDefine entry;
  std::regex pattern;
};

// The define entries of the command line, built once on first use while a command line
// is set; SetShaderCommandLine starts them afresh.
struct CliDefineList
{
  std::mutex mutex;
  const CommandLine* commandLine = nullptr;
  // Tells "not read yet" from "read, but no entries found", so a command line without such options
  // is searched only once.
  bool built = false;
  std::vector<CliDefine> entries;
  std::vector<CompiledCliDefine> compiled;
};
CliDefineList& CliDefines()
{
  static CliDefineList list;
  return list;
}

// Reads options effect_defines0 to effect_defines99; gaps in the numbering are skipped. The value
// "sky.*;#define A 1;#define B 2" becomes the pattern "sky.*" with two lines to add.
void BuildCliDefines(CliDefineList& list)
{
  for (int i = 0; i < 100; ++i) {
    const std::string* value = list.commandLine->FindOption(fmt::format("effect_defines{}", i));
    if (!value || value->empty()) continue;
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
      const size_t semicolon = value->find(';', start);
      pieces.push_back(value->substr(start, semicolon == std::string::npos ? std::string::npos : semicolon - start));
      if (semicolon == std::string::npos) break;
      start = semicolon + 1;
    }
    // A value without a semicolon has a pattern but no lines. "sky;" still passes: its second
    // piece is empty and adds a blank line.
    if (pieces.size() < 2) {
      KE_LOG_ERROR("Invalid CLI define: {}", *value);
      continue;
    }
    CompiledCliDefine compiled;
    try {
      compiled.pattern = std::regex(pieces[0], std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
      // A bad pattern must not stop assembly: the entry is dropped.
      KE_LOG_ERROR("Invalid CLI define pattern: {} ({})", pieces[0], e.what());
      continue;
    }
    compiled.entry.pattern = pieces[0];
    compiled.entry.lines.assign(pieces.begin() + 1, pieces.end());
    // Both lists grow together, so the same index means the same entry in each.
    list.entries.push_back(compiled.entry);
    list.compiled.push_back(std::move(compiled));
  }
}

// The compiled entries, or null without a command line.
const std::vector<CompiledCliDefine>* CompiledCliDefines()
{
  CliDefineList& list = CliDefines();
  std::lock_guard lock(list.mutex);
  if (!list.commandLine) return nullptr;
  if (!list.built) {
    list.built = true;
    BuildCliDefines(list);
  }
  return &list.compiled;
}

// The casts to unsigned char matter: passing a negative char to isalpha or isalnum is undefined.
bool IsIdentifier(std::string_view word)
{
  if (word.empty() || !(std::isalpha(static_cast<unsigned char>(word[0])) || word[0] == '_')) return false;
  for (char c : word)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  return true;
}

// "#define NAME [value]" or "#undef NAME"; a value is printable text without a line
// continuation or an opening block comment (either would reach into the source).
bool IsSafeDefineLine(std::string_view line)
{
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  // The '#' must be the very first character; a line with leading blanks is refused.
  if (line.empty() || line[0] != '#') return false;
  for (char c : line)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || static_cast<unsigned char>(c) > 0x7E || c == '\\')
      return false;
  if (line.find("/*") != std::string_view::npos) return false;
  // Takes the next blank-separated word and moves the shared position to just behind it, so the
  // calls below must stay in line order. At the end of the line it gives an empty word, which
  // IsIdentifier refuses.
  auto word = [&](size_t& at) {
    while (at < line.size() && isBlank(line[at])) ++at;
    const size_t from = at;
    while (at < line.size() && !isBlank(line[at])) ++at;
    return line.substr(from, at - from);
  };
  size_t at = 0;
  const std::string_view directive = word(at);
  if (directive != "#define" && directive != "#undef") return false;
  if (at >= line.size() || !isBlank(line[at])) return false;
  // The word runs up to the next blank, so "#define F(x) x" yields "F(x)" and is refused: macros
  // with parameters are not accepted.
  if (!IsIdentifier(word(at))) return false;
  if (directive == "#undef") {
    while (at < line.size() && isBlank(line[at])) ++at;
    return at == line.size();
  }
  return at == line.size() || isBlank(line[at]);
}

} // namespace

// --- settings

void SetShaderCommandLine(const CommandLine* commandLine)
{
  CliDefineList& list = CliDefines();
  std::lock_guard lock(list.mutex);
  // Only the pointer is kept, and the options are read at the first use after this call, so the
  // command line must still exist then.
  list.commandLine = commandLine;
  list.built = false;
  list.entries.clear();
  list.compiled.clear();
}

const std::vector<CliDefine>& GetCliDefines()
{
  // Called for its side effect of building the list. Without a command line the entries are simply
  // empty.
  CompiledCliDefines();
  return CliDefines().entries;
}

// All or nothing: one refused line leaves the previous override in force. Empty text is accepted
// and switches the override off.
bool SetGraphicsOptionsShaderDefines(std::string_view text)
{
  size_t start = 0;
  // With "<=" the piece behind a final newline is visited as well. For a two-character text ending
  // in a newline, start becomes 2, an empty line is checked, and start 3 ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // The carriage return is dropped for the check only, since it would fail as a control
    // character; the stored text keeps it.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool blank = line.find_first_not_of(" \t") == std::string_view::npos;
    if (!blank && !IsSafeDefineLine(line)) {
      KE_LOG_ERROR("SetGraphicsOptionsShaderDefines: refused line '{}' (only '#define NAME value' and "
                   "'#undef NAME' lines are accepted)",
                   line);
      return false;
    }
    start = end + 1;
  }
  gOverrideText.assign(text);
  return true;
}

const std::string& GetGraphicsOptionsShaderDefines()
{
  return gOverrideText;
}

ShaderCompileStats GetShaderCompileStats()
{
  return gCompileStats;
}

// --- assembly

const std::string& Effect::BuildRendererStateDefines(uint64_t flags)
{
  StateDefineMemo& memo = gStateDefineMemo;
  // The returned reference is to the shared memo, so its text changes with the next call for other
  // flags. Callers that need it longer must copy it, as BuildShaderSource does.
  if (flags == memo.flags) return memo.text;
  memo.text.clear();
  for (const StateDefine& d : kStateDefines)
    if ((flags & d.flag) != 0) memo.text += d.line;
  memo.flags = flags;
  return memo.text;
}

// Reduces the renderer's flags to those that select a variant, so states that differ only in
// dropped bits share compiled shaders. Of the low nine bits (0x1FF) a depth pass keeps 0x1DC: bits
// 1, 2 and 32 go, which are the shadow, fog and IBL lines of kStateDefines.
uint64_t Effect::EffectiveFlags(uint64_t rendererFlags) const
{
  const uint64_t flags = rendererFlags & mRendererFlagMask;
  return (flags & kDepthPass) != 0 ? flags & 0x201DCull : flags & 0x201FFull;
}

// Replaces the output rather than appending to it. The order matters to the preprocessor: state
// lines, the effect's own lines, command-line lines, the override and last the source, so a later
// #define or #undef acts on what came before.
void Effect::BuildShaderSource(std::string& output, uint64_t flags, std::string_view source) const
{
  output = BuildRendererStateDefines(flags);
  for (const std::string& line : mDefines) {
    output += line;
    output += '\n';
  }
  if (const std::vector<CompiledCliDefine>* cli = CompiledCliDefines()) {
    for (const CompiledCliDefine& d : *cli) {
      // regex_match must cover the whole name: the pattern "sky" leaves an effect called "skybox"
      // alone, while "sky.*" takes it.
      if (!std::regex_match(mName, d.pattern)) continue;
      for (const std::string& line : d.entry.lines) {
        output += line;
        output += '\n';
      }
    }
  }
  if (mName.size() >= 7 && mName.compare(0, 7, "vpuzzle") == 0 && !gOverrideText.empty()) {
    output += gOverrideText;
    // Names the override removes. An #undef placed ahead of the source could not stop a #define
    // further down in it, so those source lines are taken out below.
    std::set<std::string> undefined;
    {
      std::istringstream lines(gOverrideText);
      std::string line;
      while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string first, second;
        if (words >> first >> second && first == "#undef") undefined.insert(second);
      }
    }
    std::istringstream lines{std::string(source)};
    std::string line;
    while (std::getline(lines, line)) {
      size_t at = 0;
      while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
      bool replaced = false;
      if (at < line.size() && line[at] == '#') {
        std::istringstream words(line.substr(at + 1));
        std::string first, second;
        // With "#undef FOO" in the override, the source line "  # define FOO 1" is replaced.
        // "#define FOO(x) x" stays, because its second word is "FOO(x)". Replacing the line
        // instead of deleting it keeps the source's line count.
        replaced = words >> first >> second && first == "define" && undefined.count(second) != 0;
      }
      output += replaced ? std::string_view("// Graphics Options override") : std::string_view(line);
      output += '\n';
    }
    // The source has already been written line by line; going on would append it a second time.
    return;
  }
  output += source;
}

// --- compilation

bool Effect::CompileShaders(uint64_t flags)
{
  // Indexing creates the variant's entry before any stage is compiled. An effect without sources
  // thus keeps an empty entry and counts as compiled.
  StageMap& entry = mCompiledShaders[flags];
  if (!entry.empty()) KE_LOG_WARN("expected empty shader list");
  std::string text;
  for (const auto& [stage, source] : mSources) {
    auto held = entry.find(stage);
    if (held != entry.end() && held->second.IsValid()) {
      KE_LOG_WARN("shader of type {} already exists in material {}, ignoring", ShaderStageToString(stage), mName);
      continue;
    }
    BuildShaderSource(text, flags, source);
    // Times the CreateShader call alone; assembling the text is left out.
    const auto started = std::chrono::steady_clock::now();
    ResourceHandle handle = PreRender::Get().CreateShader(static_cast<uint32_t>(stage), text.data(), text.size(),
                                                          mName.c_str());
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    ++gCompileStats.count;
    gCompileStats.seconds += elapsed.count();
    if (!handle.IsValid()) {
      KE_LOG_ERROR("error compiling shader of type {} in material {}", ShaderStageToString(stage), mName);
      // Drops the whole variant, including stages that did compile, so a half-built one is never
      // found and the next request starts over. The entry reference is dead from here on.
      mCompiledShaders.erase(flags);
      return false;
    }
    entry[stage] = std::move(handle);
  }
  return true;
}

namespace {
// Lookups here return references, so "nothing found" needs a handle that outlives the call.
const ResourceHandle kNoShader;

const ResourceHandle& StageOf(const Effect::StageMap* variant, ShaderType stage)
{
  if (!variant) return kNoShader;
  const auto handle = variant->find(stage);
  return handle == variant->end() ? kNoShader : handle->second;
}
} // namespace

// May compile the whole variant on the way. The reference points into mCompiledShaders and ends
// when that variant is erased or the map is cleared.
const ResourceHandle& Effect::GetShaderAsset(ShaderType stage) { return StageOf(CurrentVariant(stage), stage); }

namespace {
// The flag bits that tell passes apart within one frame, not the frame's state over time.
constexpr uint64_t kPassKindFlags = kDepthPass | uint64_t(RendererStateFlags::MultiView) |
                                    uint64_t(RendererStateFlags::VR);
} // namespace

// Offers the variant last noted for the same kind of pass when it differs from the one asked for.
// It only looks things up and never compiles; on false the two pointers are left untouched.
bool Effect::GetDrawnVariantShaderAssets(uint64_t flags, const ResourceHandle*& vertex,
                                         const ResourceHandle*& fragment) const
{
  const auto drawn = mDrawnVariants.find(flags & kPassKindFlags);
  if (drawn == mDrawnVariants.end() || drawn->second == flags) return false;
  // The noted flags can outlast their shaders: CurrentVariant clears mCompiledShaders after a
  // device change but leaves mDrawnVariants as it is.
  const auto variant = mCompiledShaders.find(drawn->second);
  if (variant == mCompiledShaders.end()) return false;
  const ResourceHandle& v = StageOf(&variant->second, ShaderType::Vertex);
  const ResourceHandle& f = StageOf(&variant->second, ShaderType::Fragment);
  if (!v.IsValid() || !f.IsValid() || !v.IsOwnerAlive() || !f.IsOwnerAlive()) return false;
  vertex = &v;
  fragment = &f;
  return true;
}

// Flag sets that agree in the pass-kind bits share one slot, and the latest replaces the earlier.
// A depth pass therefore never takes the slot of a colour pass.
void Effect::NoteVariantDrawn(uint64_t flags) { mDrawnVariants[flags & kPassKindFlags] = flags; }

void Effect::GetVertexAndFragmentShaderAssets(const ResourceHandle*& vertex, const ResourceHandle*& fragment)
{
  const StageMap* variant = CurrentVariant(ShaderType::Vertex);
  vertex = &StageOf(variant, ShaderType::Vertex);
  // A variant that did not compile is tried again for the fragment stage, as two calls would.
  fragment = variant ? &StageOf(variant, ShaderType::Fragment) : &GetShaderAsset(ShaderType::Fragment);
}

// Finds the variant for the renderer's present state, compiling it on first need. The stage serves
// only the error message, since all stages are compiled together. A failure is not remembered, so
// each later call tries again.
const Effect::StageMap* Effect::CurrentVariant(ShaderType stage)
{
  if (!mLoaded) return nullptr;
  const uint64_t flags = EffectiveFlags(PreRender::Get().GetStateFlags());
  auto variant = mCompiledShaders.find(flags);
  // The variants outlive the render device they were compiled on (an effect asset stays
  // loaded when the studio starts a new device): their handles are dead then, and every
  // variant is compiled again on the current device.
  if (variant != mCompiledShaders.end() &&
      std::any_of(variant->second.begin(), variant->second.end(),
                  [](const auto& compiled) { return !compiled.second.IsOwnerAlive(); })) {
    mCompiledShaders.clear();
    // Clearing the map invalidated the iterator; end() sends the code into the compile branch
    // below.
    variant = mCompiledShaders.end();
  }
  if (variant == mCompiledShaders.end()) {
    if (!CompileShaders(flags)) {
      KE_LOG_ERROR("Failed to compile shader of type {} for effect {} for renderer state {}",
                   ShaderTypeName(static_cast<int32_t>(stage)), mName,
                   KETypeCreateStringFromFlags<RendererStateFlags>(flags, '|'));
      return nullptr;
    }
    variant = mCompiledShaders.find(flags);
  }
  return variant == mCompiledShaders.end() ? nullptr : &variant->second;
}

// Gives the assembled texts without compiling them. The views point into the effect's cached
// strings and hold until these are rebuilt, for instance by a call under other flags. On false
// both are empty.
bool Effect::GetVertexAndFragmentSource(std::string_view& vertex, std::string_view& fragment)
{
  vertex = {};
  fragment = {};
  if (!mLoaded) return false;
  const auto v = mSources.find(ShaderType::Vertex);
  const auto f = mSources.find(ShaderType::Fragment);
  if (v == mSources.end() || f == mSources.end()) return false;
  const uint64_t flags = EffectiveFlags(PreRender::Get().GetStateFlags());
  // Only the flags are compared, so a change to any other input of BuildShaderSource shows up here
  // once mCacheValid is cleared.
  if (!mCacheValid || mCachedFlags != flags) {
    BuildShaderSource(mCachedVertexText, flags, v->second);
    BuildShaderSource(mCachedFragmentText, flags, f->second);
    mCachedFlags = flags;
    mCacheValid = true;
  }
  vertex = mCachedVertexText;
  fragment = mCachedFragmentText;
  return true;
}

} // namespace ke::render
