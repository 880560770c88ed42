// Every call of the program into a state goes through the one call scope (lb::WorldCall,
// lb::PCall, lb::ProtectedFunction): a raw call of the Lua API outside the binding layer
// would skip the state's spent budget, its call budget and clock, and the bound of a world's
// lines. The few raw calls that may stay are listed here, each by its file and its line's
// text, with the reason: a new raw call in a listed file fails as one anywhere else does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct Allowed
{
  const char* path; // below Sources/
  const char* line; // the site's code, without its comment and outer blanks
  const char* reason;
};

constexpr Allowed kAllowed[] = {
  {"PUI/Manager/Tools/UiPreview.cpp", "if (lua_pcall(L, 0, 0, 0) == LUA_OK) return true;",
   "the preview tool's own state calls the hooks of the file its user names"},
  {"PUI/Manager/Tools/UiPreview.cpp", "lua_pcall(L, 0, 1, 0) != LUA_OK) {",
   "the preview tool's own state runs the file its user names"},
  {"Scene/ScriptVars.cpp", "lua_call(L, 1, 3);",
   "CopyPairsFn calls a __pairs inside the protected call the program makes with lb::PCall"},
  {"Scene/ScriptVars.cpp", "lua_call(L, 2, 2);",
   "CopyPairsFn steps the __pairs iterator inside the same protected call"},
  {"Core/UI/InputLua.cpp", "lua_call(S, 1, 0);",
   "InjectKey's notice through the script's own print, inside the script's own call"},
};

// The Lua API's functions that call into a state: its calls, its resume, and the auxiliary
// library's that run a chunk or a metamethod.
constexpr const char* kCallNames[] = {"lua_pcall",    "lua_pcallk",   "lua_call",     "lua_callk",
                                      "lua_resume",   "luaL_dostring", "luaL_dofile", "luaL_callmeta"};

bool Ident(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Whether code calls one of the functions above (the name alone, then blanks and a
// parenthesis).
bool CallsRaw(const std::string& code)
{
  for (const char* name : kCallNames) {
    const std::string n(name);
    for (size_t at = code.find(n); at != std::string::npos; at = code.find(n, at + 1)) {
      if (at > 0 && Ident(code[at - 1])) continue;
      size_t end = at + n.size();
      if (end < code.size() && Ident(code[end])) continue;
      while (end < code.size() && (code[end] == ' ' || code[end] == '\t')) ++end;
      if (end < code.size() && code[end] == '(') return true;
    }
  }
  return false;
}

// A line's code: what stands before its comment, without the blanks around it.
std::string CodeOf(const std::string& line)
{
  std::string code = line.substr(0, line.find("//"));
  const size_t first = code.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return code.substr(first, code.find_last_not_of(" \t\r") - first + 1);
}

struct ScanResult
{
  size_t files = 0;
  std::vector<std::string> raw;    // "path:line: text" of each site no entry allows
  std::vector<std::string> unused; // the entries no site used
};

// Scans the .cpp and .h files below sources (the binding layer and tests left out). Each
// entry allows one site: a second line of the same text in its file is a raw call.
template <size_t N>
ScanResult Scan(const fs::path& sources, const Allowed (&allowed)[N])
{
  std::map<std::pair<std::string, std::string>, std::vector<const Allowed*>> open;
  for (const Allowed& a : allowed) open[{a.path, a.line}].push_back(&a);
  ScanResult result;
  for (const auto& entry : fs::recursive_directory_iterator(sources)) {
    if (!entry.is_regular_file()) continue;
    const std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".h") continue;
    const std::string rel = entry.path().lexically_relative(sources).generic_string();
    // The binding layer makes the scope; tests drive states of their own.
    if (rel.starts_with("Core/Script/") || rel.find("/Tests/") != std::string::npos) continue;
    ++result.files;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      const std::string code = CodeOf(line);
      if (!CallsRaw(code)) continue;
      const auto it = open.find({rel, code});
      if (it != open.end() && !it->second.empty()) it->second.pop_back();
      else result.raw.push_back(rel + ":" + std::to_string(n) + ": " + line);
    }
  }
  for (const auto& [site, left] : open)
    for (const Allowed* a : left) result.unused.push_back(site.first + ": " + site.second + " (" + a->reason + ")");
  return result;
}

TEST(LuaWorldCallScan, TheProgramCallsIntoAStateOnlyThroughTheCallScope)
{
  const fs::path sources = fs::path(KE_SOURCE_ROOT) / "Sources";
  ASSERT_TRUE(fs::is_directory(sources)) << sources;
  const ScanResult scan = Scan(sources, kAllowed);
  EXPECT_GT(scan.files, 100u) << "the scan found the source tree";
  for (const std::string& r : scan.raw) ADD_FAILURE() << "a raw call into a state outside lb::WorldCall: " << r;
  // A listed site that no longer calls raw leaves the list.
  for (const std::string& u : scan.unused) ADD_FAILURE() << "a listed site the scan no longer finds: " << u;
}

TEST(LuaWorldCallScan, FindsEachCallingFunctionAndNothingElse)
{
  const struct {
    const char* code;
    bool raw;
  } cases[] = {
    {"lua_call(L, 1, 0);", true},
    {"if (lua_pcall (L, 0, 0, 0) != LUA_OK) return;", true},
    {"lua_pcallk(L, 0, 0, 0, 0, k);", true},
    {"lua_callk(L, 0, 0, 0, k);", true},
    {"lua_resume(co, L, 0, &n);", true},
    {"luaL_dostring(L, code.c_str());", true},
    {"luaL_dofile(L, path);", true},
    {"if (luaL_callmeta(L, 1, \"__tostring\")) return 1;", true},
    {"x = f(1) + lua_call\t(L, 0, 0);", true},
    {"my_lua_call(L, 1, 0);", false},
    {"lua_callback(L);", false},
    {"luaL_dostringx(L, s);", false},
    {"lb::PCall(L, 1, 0, 0);", false},
    {"auto* f = &lua_pcall;", false},
    {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CallsRaw(CodeOf(c.code)), c.raw) << c.code;
  EXPECT_FALSE(CallsRaw(CodeOf("  x = 1; // lua_call(L, 1, 0) once stood here"))) << "a comment is no call";
}

// A tree with the sites planted: the listed line passes once, a second raw call in the same
// file fails however it is spelled, and so does any call in another file.
TEST(LuaWorldCallScan, APlantedRawCallFailsInAListedFileAsAnywhereElse)
{
  const fs::path root = fs::temp_directory_path() / ("ke_call_scan_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "Scene");
  fs::create_directories(root / "Core/Script");
  fs::create_directories(root / "Scene/Tests");
  std::ofstream(root / "Scene/Listed.cpp") << "void A(lua_State* L)\n"
                                              "{\n"
                                              "  lua_call(L, 1, 0); // the listed site\n"
                                              "  // lua_call(L, 1, 0) in a comment\n"
                                              "}\n"
                                              "void B(lua_State* L)\n"
                                              "{\n"
                                              "  lua_call(L, 1, 0);\n"
                                              "}\n"
                                              "void C(lua_State* L) { luaL_dostring(L, \"x = 1\"); }\n";
  std::ofstream(root / "Scene/Other.h") << "inline void D(lua_State* L) { luaL_callmeta(L, 1, \"__len\"); }\n";
  std::ofstream(root / "Scene/Other.txt") << "lua_call(L, 1, 0);\n";
  std::ofstream(root / "Core/Script/Binding.cpp") << "void E(lua_State* L) { lua_pcall(L, 0, 0, 0); }\n";
  std::ofstream(root / "Scene/Tests/T.cpp") << "void F(lua_State* L) { lua_pcall(L, 0, 0, 0); }\n";
  constexpr Allowed planted[] = {
    {"Scene/Listed.cpp", "lua_call(L, 1, 0);", "planted"},
    {"Scene/Gone.cpp", "lua_call(L, 2, 0);", "a site that went"},
  };
  ScanResult scan = Scan(root, planted);
  std::sort(scan.raw.begin(), scan.raw.end()); // as text: line 10 before line 8
  EXPECT_EQ(scan.files, 2u);
  EXPECT_EQ(scan.raw, (std::vector<std::string>{
                        "Scene/Listed.cpp:10: void C(lua_State* L) { luaL_dostring(L, \"x = 1\"); }",
                        "Scene/Listed.cpp:8:   lua_call(L, 1, 0);",
                        "Scene/Other.h:1: inline void D(lua_State* L) { luaL_callmeta(L, 1, \"__len\"); }",
                      }));
  EXPECT_EQ(scan.unused, (std::vector<std::string>{"Scene/Gone.cpp: lua_call(L, 2, 0); (a site that went)"}));
  fs::remove_all(root);
}

} // namespace
