// HTTP for client scripts, a part the client owns: every URL must be https on one of the
// platform's web hosts (also every redirect hop of a download), downloads go to two image
// caches by plain file name, and the answers that need no request ("signed out",
// "cached") travel the same way as finished requests, so callbacks always run on a later
// frame (Client::DispatchHttpCompletions). Frame thread only.
#pragma once

#include "Core/Script/LuaBind.h"
#include "Studio/Client/Common/HttpLua.h"

#include <string>

namespace ke::studio {

class Client;

class ScriptHttp {
public:
  explicit ScriptHttp(Client& client) : mClient(client) {}

  // Each refusal throws the script error; an accepted call ends in one callback call.
  void Get(const std::string& url, lb::Object callback);
  // With the stored sign-in token, renewed once when it has expired.
  void GetAuthed(const std::string& url, lb::Object callback);
  void Download(const std::string& url, const std::string& fileName, lb::Object callback, bool toClientCache);
  // The requests in flight and finished.
  HttpLua& GetRequests() { return mRequests; }
  static constexpr size_t kMaxWorldPending = HttpLua::kMaxWorldPending;

private:
  // Refuses a world's request past kMaxWorldPending (a world that asked without end held a
  // callback and a transfer for each, without bound). Every waiting request counts; only a
  // world's new one is refused.
  void CheckRoom(const std::string& function, const std::string& url);
  // Whether a world's script asks (a client joined to a world over the network).
  bool WorldAsks() const;

  Client& mClient;
  HttpLua mRequests;
};

} // namespace ke::studio
