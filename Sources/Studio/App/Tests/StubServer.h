// A server side that does nothing: no clients, no listeners, no changed files. Tests derive
// from it and override only the calls they watch or answer otherwise.
#pragma once

#include "Studio/Server/ServerSide.h"

namespace ke::studio {

class StubServer : public ServerSide {
public:
  bool Init() override { return true; }
  void OnClose() override {}
  void EarlyUpdate() override {}
  void FixedUpdate() override {}
  void Update() override {}
  void LateUpdate() override {}
  void CreateScene(FirstScene&) override {}
  void ScheduleLoadPlexa() override {}
  uint64_t GetClientCount() const override { return 0; }
  void StartVoxelServerBenchmark() override {}
  ChangedFileList GetChangedFiles() override { return {}; }
  void HandleChangedFiles(const ChangedFileList&) override {}
  bool IsUIStreamListening() const override { return false; }
  bool IsVoxelStreamListening() const override { return false; }
  uint16_t GetUIStreamPort() const override { return 0; }
  uint16_t GetVoxelStreamPort() const override { return 0; }
  void DisconnectAllClients(const std::string&) override {}
  void SetCaptureView(bool, const Vec3f&, const Vec3f&) override {}
};

} // namespace ke::studio
