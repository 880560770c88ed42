// Every call of the program into a state goes through the one call scope (lb::WorldCall,
// lb::PCall, lb::ProtectedFunction): a raw call of the Lua API outside the binding layer
// would skip the state's spent budget, its call budget and clock, and the bound of a world's
// lines. The few raw calls that may stay are listed here with the reason.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

struct Allowed
{
  const char* path; // below Sources/
  const char* reason;
};

constexpr Allowed kAllowed[] = {
  {"PUI/Manager/Tools/UiPreview.cpp", "the preview tool's own state, which runs the file its user names"},
  {"Scene/ScriptVars.cpp", "CopyPairsFn walks a __pairs inside the protected call the program makes with lb::PCall"},
  {"Core/UI/InputLua.cpp", "a binding's call of the script's print, inside the script's own call"},
};

// Whether code calls one of Lua's call functions (a name, then blanks and a parenthesis).
bool CallsRaw(const std::string& code)
{
  static const char* const kNames[] = {"lua_pcall", "lua_pcallk", "lua_call", "lua_callk", "lua_resume"};
  const auto ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  for (const char* name : kNames) {
    const std::string n(name);
    for (size_t at = code.find(n); at != std::string::npos; at = code.find(n, at + 1)) {
      if (at > 0 && ident(code[at - 1])) continue;
      size_t end = at + n.size();
      if (end < code.size() && ident(code[end])) continue;
      while (end < code.size() && (code[end] == ' ' || code[end] == '\t')) ++end;
      if (end < code.size() && code[end] == '(') return true;
    }
  }
  return false;
}

TEST(LuaWorldCallScan, TheProgramCallsIntoAStateOnlyThroughTheCallScope)
{
  const std::filesystem::path sources = std::filesystem::path(KE_SOURCE_ROOT) / "Sources";
  ASSERT_TRUE(std::filesystem::is_directory(sources)) << sources;
  std::set<std::string> allowedSeen;
  std::vector<std::string> raw;
  size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sources)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".h") continue;
    const std::string rel = entry.path().lexically_relative(sources).generic_string();
    // The binding layer makes the scope; tests drive states of their own.
    if (rel.starts_with("Core/Script/") || rel.find("/Tests/") != std::string::npos) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      const std::string code = line.substr(0, line.find("//"));
      if (!CallsRaw(code)) continue;
      bool allowed = false;
      for (const Allowed& a : kAllowed) allowed = allowed || rel == a.path;
      if (allowed) allowedSeen.insert(rel);
      else raw.push_back(rel + ":" + std::to_string(n) + ": " + line);
    }
  }
  EXPECT_GT(files, 100u) << "the scan found the source tree";
  for (const std::string& r : raw) ADD_FAILURE() << "a raw call into a state outside lb::WorldCall: " << r;
  // A listed file that no longer calls raw leaves the list.
  for (const Allowed& a : kAllowed) EXPECT_TRUE(allowedSeen.count(a.path)) << a.path << " (" << a.reason << ")";
}

} // namespace
