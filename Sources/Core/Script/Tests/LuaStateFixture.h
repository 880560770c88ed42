// Test fixture of the Lua state: a fresh folder pair (plexa root, system-scripts root)
// with a small error handler script, an opened state, and an in-memory script file.
#pragma once

#include "Core/File/FilePath.h"
#include "Core/ProgramSettings.h"
#include "Core/Script/LuaScriptSource.h"
#include "Core/Script/LuaState.h"
#include "Core/Tests/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace ke::test {

// Keeps errors and prints per session; __callSafely records errors of the calls it
// makes under the current session and counts its calls.
inline constexpr const char* kErrorHandlerScript = R"lua(
errHandler = { sessions = {}, current = 0 }
callSafelyCount = 0
local function session(self, id)
  local s = self.sessions[id]
  if not s then s = { errors = {}, prints = {} }; self.sessions[id] = s end
  return s
end
function errHandler.setSessionId(self, id) self.current = id end
function errHandler.clearSession(self, id) self.sessions[id] = nil end
function errHandler.getErrorsBySessionId(self, id) return session(self, id).errors end
function errHandler.getPrintsBySessionId(self, id) return session(self, id).prints end
function generateError(msg)
  table.insert(session(errHandler, errHandler.current).errors, tostring(msg))
  return "handled: " .. tostring(msg)
end
function __callSafely(f, ...)
  callSafelyCount = callSafelyCount + 1
  local r = table.pack(xpcall(f, generateError, ...))
  if r[1] then return table.unpack(r, 2, r.n) end
end
print = function(...)
  local parts = {}
  for i = 1, select('#', ...) do parts[#parts + 1] = tostring((select(i, ...))) end
  table.insert(session(errHandler, errHandler.current).prints, table.concat(parts, "\t"))
end
)lua";

class TempDir
{
public:
  TempDir()
  {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ke-lua-XXXXXX").string();
    mPath = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir()
  {
    std::error_code ec;
    if (!mPath.empty()) std::filesystem::remove_all(mPath, ec);
  }
  const std::string& Path() const { return mPath; }
  void Write(const std::string& rel, const std::string& text) const
  {
    const std::filesystem::path p = std::filesystem::path(mPath) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

private:
  std::string mPath;
};

// A script file whose text the test changes at will.
class MemScriptFile : public LuaScriptFile
{
public:
  MemScriptFile(std::string full, std::string rel, std::string text)
    : text(std::move(text)), mFull(std::move(full)), mRel(std::move(rel))
  {}
  std::string GetName() const override { return std::filesystem::path(mRel).stem().string(); }
  std::string GetRelativePath() const override { return mRel; }
  std::string GetFullPath() const override { return mFull; }
  bool IsDeleted() const override { return deleted; }
  bool LoadTextContent() override
  {
    mLoaded = readable && !deleted ? text : std::string();
    return readable && !deleted;
  }
  const std::string& GetTextContent() const override { return mLoaded; }

  std::string text;
  bool readable = true;
  bool deleted = false;

private:
  std::string mFull;
  std::string mRel;
  std::string mLoaded;
};

class LuaStateTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    ASSERT_FALSE(dir.Path().empty());
    dir.Write("ScriptSys/errorHandler.lua", kErrorHandlerScript);
    std::filesystem::create_directories(PlexaRoot());
    ASSERT_TRUE(state.OpenLua(FilePath(PlexaRoot()), FilePath(SystemRoot())));
  }
  void TearDown() override { ProgramSettings::SetScriptsAreAWorlds(false); }

  // Makes s a world's state: every script held to the outside budget (no limits of its own)
  // in a process joined to a world over the network, until the test ends.
  static bool ArmAsWorld(LuaState& s)
  {
    s.LimitAllCodeAsOutside(0, 0);
    ProgramSettings::SetScriptsAreAWorlds(true);
    return s.GetOutsideLimits() != nullptr;
  }

  std::string PlexaRoot() const { return dir.Path() + "/Plexa"; }
  std::string SystemRoot() const { return dir.Path() + "/ScriptSys"; }
  lua_State* L() const { return state.GetL(); }

  // Runs code that must succeed; returns its first result as text (luaL_tolstring).
  std::string Eval(const std::string& code)
  {
    std::string err;
    LuaState::RunResult r = state.DoScript(code, err);
    EXPECT_EQ(err, "") << code;
    if (r.Count() == 0) return "<none>";
    std::size_t n = 0;
    const char* s = luaL_tolstring(L(), r.Index(), &n);
    std::string out(s, n);
    lua_pop(L(), 1);
    return out;
  }

  std::string StringAt(int idx) const
  {
    std::size_t n = 0;
    const char* s = lua_tolstring(L(), idx, &n);
    return s ? std::string(s, n) : std::string("<not a string>");
  }

  bool Logged(const std::string& text) const
  {
    const auto t = log.Texts();
    return std::find(t.begin(), t.end(), text) != t.end();
  }
  bool LoggedContaining(const std::string& part) const
  {
    for (const std::string& t : log.Texts())
      if (t.find(part) != std::string::npos) return true;
    return false;
  }

  LogCapture log;
  TempDir dir;
  LuaState state{false, nullptr};
};

} // namespace ke::test
