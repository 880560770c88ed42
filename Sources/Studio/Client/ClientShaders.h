// The client's shaders, a part the client owns: the debounced reload (every request moves
// the deadline to now + delay, and the frame's step runs it once due) and the shader
// translator of the WebGPU check. Frame thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ke {
class AssetSync;
}
namespace ke::render {
class ShaderTranslationService;
}

namespace ke::studio {

class Client;

class Shaders {
public:
  explicit Shaders(Client& client);
  ~Shaders();

  // On the client's clock.
  void RequestReload(double delay);
  // The deadline; 0 while no reload is asked for.
  double GetReloadTime() const { return mReloadTime; }
  // The frame's step: true, with the deadline cleared, once the reload is due. While files
  // are on their way in it waits up to ten seconds longer.
  bool TakeDueReload(double now, bool downloading);

  // The process's shader translation service, shared with the renderer and used by the
  // translation check; without one from the shell the client makes its own (local when the
  // translator library loads and "shader-translation-remote" is not given). Tests install
  // their own.
  std::shared_ptr<render::ShaderTranslationService> Service();
  void SetService(std::shared_ptr<render::ShaderTranslationService> service);

  // The road to the server's translator for a service that does not translate by itself:
  // its waiting requests join the next asset sync message, the answers that come back are
  // handed to it, and after a reconnect what was never answered goes out again.
  void QueueTranslationRequests(AssetSync& sync);
  void ReceiveTranslationAnswer(uint64_t key, uint8_t status, const std::string& vertexWgsl,
                                const std::string& fragmentWgsl, const std::string& error);
  void RequeueTranslationsAfterReconnect();

private:
  Client& mClient;
  std::shared_ptr<render::ShaderTranslationService> mService;
  bool mServiceSet = false;
  double mReloadTime = 0.0;
};

} // namespace ke::studio
