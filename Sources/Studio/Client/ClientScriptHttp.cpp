/*
 * Lets scripts fetch https URLs and download images, and later hands the answers to their Lua
 * callbacks. Each request method first runs its checks, which throw on refusal, and only then
 * passes the URL and callback to mRequests, with the tag of the current Lua state and whether a
 * world's script asked. Where the answer is known without the network (no token, or a file already
 * on disk), it is given to AnswerNow instead. DispatchHttpCompletions takes the finished requests
 * for the open state's tag and calls each callback in protected mode.
 */
#include "ClientScriptHttp.h"

#include "Client.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/Asset/WorldCaller.h"
#include "Core/Log/Log.h"
#include "Core/Script/LuaState.h"
#include "Network/Stream/Http.h"

#include <fmt/format.h>

#include <array>
#include <stdexcept>

namespace ke::studio {

namespace {

// Compared whole with a lower-cased host, so entries must be lower case and a subdomain needs an
// entry of its own.
constexpr std::array<std::string_view, 2> kHttpHosts = {"nimbic.com", "dev.nimbic.com"};

// Leaves the calling method by exception, so a refused request never reaches mRequests.
[[noreturn]] void Refuse(const std::string& text) { throw std::runtime_error(text); }

void CheckAvailable(const std::string& function)
{
  if (!network::http::IsSupported(1))
    Refuse(function + " is not available in this build (the web client has no HTTP support)");
}

void CheckUrl(const char* function, const std::string& url, bool world)
{
  // Checked first, so that no refusal below copies a world's long URL into its text.
  if (world && url.size() > HttpLua::kMaxWorldUrlBytes)
    Refuse(fmt::format("{} refused a URL of {} bytes (at most {} for a world's scripts)", function, url.size(),
                       HttpLua::kMaxWorldUrlBytes));
  size_t count = 0;
  const std::string_view* hosts = GetHttpHosts(count);
  std::string reason;
  if (!IsAllowedHttpsUrl(url, hosts, count, reason))
    Refuse(std::string(function) + " refused '" + url + "': " + reason);
}

} // namespace

// The array has static storage, so the pointer may be kept; the redirect rule in Download captures
// it.
const std::string_view* GetHttpHosts(size_t& count)
{
  count = kHttpHosts.size();
  return kHttpHosts.data();
}

bool IsAllowedHttpsUrl(const std::string& url, const std::string_view* hosts, size_t count, std::string& reason)
{
  constexpr std::string_view kScheme = "https://";
  if (url.compare(0, kScheme.size(), kScheme) != 0) {
    reason = "only https:// URLs are allowed";
    return false;
  }
  const std::string_view rest = std::string_view(url).substr(kScheme.size());
  std::string host(rest.substr(0, rest.find_first_of("/?#")));
  // Any colon refuses the URL, so even the default port may not be spelled out.
  if (host.empty() || host.find_first_of("@:") != std::string::npos) {
    reason = "user info or a port in the host is not allowed";
    return false;
  }
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (size_t i = 0; i < count; ++i) {
    if (hosts[i] == host) {
      reason.clear();
      return true;
    }
  }
  reason = "host '" + host + "' is not allowed";
  return false;
}

// Keeps the name inside the folder it is joined to: no separator passes, and the leading-dot test
// stops "..". "cover.PNG" passes, "a/b.png" fails at the slash, ".png" at its first character.
bool IsPlainImageFileName(std::string_view name)
{
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    if (!ok) return false;
  }
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  // Only the part after the last dot counts; "a." leaves an empty extension and is refused.
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "webp";
}

// Without a Lua state the call counts as the client's own.
bool ScriptHttp::WorldAsks() const
{
  LuaState* lua = mClient.GetLuaState();
  return lua && IsWorldCaller(lua->GetL());
}

// Only a world's scripts are held to the limit; the client's own calls pass at any count.
void ScriptHttp::CheckRoom(const std::string& function, const std::string& url)
{
  if (mRequests.GetPendingCount() < kMaxWorldPending) return;
  if (!WorldAsks()) return;
  Refuse(function + " refused '" + url + "': " + std::to_string(kMaxWorldPending) +
         " requests of the world's scripts are waiting for their answers already");
}

void ScriptHttp::Get(const std::string& url, lb::Object callback)
{
  CheckAvailable("Client:HttpGet");
  const bool world = WorldAsks();
  CheckUrl("Client:HttpGet", url, world);
  CheckRoom("Client:HttpGet", url);
  mRequests.Get(url, std::move(callback), mClient.GetLuaStateTag(), world);
}

void ScriptHttp::GetAuthed(const std::string& url, lb::Object callback)
{
  CheckAvailable("Client:HttpGetAuthed");
  const bool world = WorldAsks();
  CheckUrl("Client:HttpGetAuthed", url, world);
  CheckRoom("Client:HttpGetAuthed", url);
  SignInSession& signIn = mClient.GetSignIn();
  const FilePath authFile = mClient.GetAuthFile();
  std::string token = signIn.ReadStoredAccessToken(authFile);
  // One refresh is tried, only when no token could be read, and its outcome is seen by reading the
  // file again.
  if (token.empty()) {
    signIn.RefreshAuthToken(authFile);
    token = signIn.ReadStoredAccessToken(authFile);
  }
  if (token.empty()) {
    // Being signed out is reported to the callback as a 401 answer, not thrown like a refusal.
    HttpAnswerLua answer;
    answer.message = "signed out";
    answer.status = 401;
    mRequests.AnswerNow(url, std::move(callback), mClient.GetLuaStateTag(), std::move(answer), world);
    return;
  }
  mRequests.GetAuthed(url, token, std::move(callback), mClient.GetLuaStateTag(), world);
}

void ScriptHttp::Download(const std::string& url, const std::string& fileName, lb::Object callback, bool toClientCache)
{
  const std::string function = toClientCache ? "Client:HttpDownloadToClientCache" : "Client:HttpDownload";
  CheckAvailable(function);
  const bool world = WorldAsks();
  CheckUrl(function.c_str(), url, world);
  if (!IsPlainImageFileName(fileName))
    Refuse(function + ": '" + fileName + "' must be a plain file name ending in .png, .jpg, .jpeg or .webp");
  CheckRoom(function, url);
  FilePath folder;
  std::string relative;
  if (toClientCache) {
    AssetSource* source = Assets::Get().FindSourceByName("Client Cache");
    if (!source) Refuse("Client:HttpDownloadToClientCache: Client Cache asset source is unavailable");
    folder = FilePath(source->mRootFolder);
    relative = "Http/WorldCovers/" + fileName;
  } else {
    folder = mClient.GetPlexaFolder();
    relative = "Cache/Http/" + fileName;
  }
  // The file-name rule leaves no backslash or other separator to convert.
  const FilePath target = folder.Join(relative);
  // The file name alone decides a hit: the URL is not compared, so two URLs saved under one name
  // share the first file.
  if (!target.IsFile()) {
    size_t count = 0;
    const std::string_view* hosts = GetHttpHosts(count);
    // A permitted first URL says nothing about where a server redirects, so each hop given to this
    // rule meets the same host test.
    mRequests.SetRedirectRule([hosts, count](const std::string& hop) {
      std::string reason;
      return IsAllowedHttpsUrl(hop, hosts, count, reason);
    });
    mRequests.Download(url, std::move(callback), mClient.GetLuaStateTag(), target, world);
    return;
  }
  // A cache hit: the image as the asset database knows it, registered when it is not.
  Assets& assets = Assets::Get();
  const std::string path = target.ToString();
  AssetPtr image = assets.GetAssetByPath(path);
  if (!image) image = assets.UpdateAssetAtPath(path, 1, std::string(), Guid(), false);
  if (image) {
    // For "cover.png" this is "cover.png.keTexture", registered only when it is on disk and not
    // yet known.
    const std::string wrapper = path + ".keTexture";
    if (!assets.GetAssetByPath(wrapper) && FilePath(wrapper).IsFile())
      assets.UpdateAssetAtPath(wrapper, 1, std::string(), Guid(), false);
  }
  HttpAnswerLua answer;
  answer.success = true;
  answer.message = "cached";
  answer.status = 200;
  answer.asset = std::move(image);
  mRequests.AnswerNow(url, std::move(callback), mClient.GetLuaStateTag(), std::move(answer), world);
}

void Client::DispatchHttpCompletions()
{
  // Returns before taking anything, so finished requests are not removed while no state is open.
  if (!mLua || !mLua->IsOpen()) return;
  for (HttpLua::PendingRequest& done : mHttp.GetRequests().GetFinishedRequests(GetLuaStateTag(), mLua->GetL())) {
    lua_State* L = mLua->GetL();
    // Restoring this height on every path drops the pushed non-function or the error text, so the
    // stack does not grow from one request to the next.
    const int top = lua_gettop(L);
    done.callback.Push(L);
    if (!lua_isfunction(L, -1)) {
      lua_settop(L, top);
      continue;
    }
    lua_pushboolean(L, done.success);
    // Pushed with its length, so an answer containing zero bytes arrives whole.
    lua_pushlstring(L, done.message.data(), done.message.size());
    lua_pushinteger(L, done.status);
    // A missing asset is pushed as nil, which keeps the argument count at the four PCall expects.
    if (done.asset) lb::Pusher<std::shared_ptr<Asset>>::Push(L, done.asset);
    else lua_pushnil(L);
    // In the state's call scope, the failure's line too: a world's callbacks raising 1 MiB
    // texts 100 a frame, called raw, logged some 22 GiB a minute past the world's bound.
    lb::WorldCall call(L, done.world);
    if (call.PCall(4, 0, 0) != LUA_OK) {
      // Null when the raised value is neither a string nor a number. The text belongs to the Lua
      // stack, so it is reported before lua_settop drops it.
      const char* text = lua_tostring(L, -1);
      mLua->ReportAndLog(std::string("HTTP callback failed: ") + (text ? text : "(no message)"));
    }
    lua_settop(L, top);
  }
}

} // namespace ke::studio
