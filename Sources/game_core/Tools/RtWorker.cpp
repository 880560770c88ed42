// ke_rt_worker: a raytracer worker process. Loads the ".km" collection and
// the sky picture the submitter traces, opens the job block in the folder and
// traces the image tiles posted there until a term command arrives. A worker
// ends with its submitter (the pid in the folder's owner record). It traces the
// file's own levels unless told to build the coarser ones, as the still-frame
// tool does by default.
//
//   ke_rt_worker <folder> <block> <scene.km> <sky picture | -> [power-of-two scale [file-lods | coarser-lods]]
#include "game_core/Raytrace/KERaytrace.h"
#include "KmProjCore.h"
#include "RtScene.h"

#include "Database/Private/ImportExport/KmSceneImport.h"
#include "Database/Private/LayerManager.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "kmImport2D/kmImport2D.h"
#include "km_t/TLogStream.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

int main(int argc, char** argv)
{
  const bool coarserLods = argc == 7 && std::strcmp(argv[6], "coarser-lods") == 0;
  if (argc < 5 || argc > 7 || (argc == 7 && !coarserLods && std::strcmp(argv[6], "file-lods") != 0)) {
    std::fprintf(stderr, "usage: ke_rt_worker <folder> <block> <scene.km> <sky picture | -> [power-of-two scale "
                         "[file-lods | coarser-lods]]\n");
    return 2;
  }
  // Killed with the submitter. The signal is only armed from here on, so the
  // submitter may already be gone: then the parent is no longer the owner.
  // The watch covers a submitter that dies in a way the signal misses.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  long owner = 0;
  std::ifstream(std::string(argv[1]) + "/owner") >> owner;
  if (owner <= 1 || ::getppid() != pid_t(owner)) {
    std::fprintf(stderr, "ke_rt_worker: the submitter of \"%s\" is gone\n", argv[1]);
    return 1;
  }
  std::thread([owner] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (::getppid() != pid_t(owner)) ::_exit(1);
    }
  }).detach();
  const int scale = argc >= 6 ? std::atoi(argv[5]) : 0;
  if (scale < 0 || scale > 16) {
    std::fprintf(stderr, "ke_rt_worker: scale %d is outside 0..16\n", scale);
    return 2;
  }
  // The scene as the submitter set it up, so that its tiles and ours make one picture.
  auto manager = ke::database::LayerManager::CreateInMemory(ke::database::LayerManager::kMemoryStorageVersion);
  auto core = std::make_unique<_KmProjCore>();
  const std::string why = manager ? rttool::LoadScene(*manager, *core, argv[3], scale, coarserLods) : "cannot read";
  if (!why.empty()) {
    std::fprintf(stderr, "ke_rt_worker: %s \"%s\"\n", why.c_str(), argv[3]);
    return 1;
  }
  auto rt = std::make_unique<_KERaytrace>(core.get(), nullptr, nullptr, nullptr);
  if (std::strcmp(argv[4], "-") != 0) {
    Bitmap<uint8_t> picture;
    const bool ok = KmImportImage(picture, argv[4]) == 0 && rt->mSky.Load(picture, 1, 1.0f, 1.0f, 100.0f, nullptr) == 0;
    picture.Create(0, 0, true, nullptr);
    if (!ok) {
      std::fprintf(stderr, "ke_rt_worker: cannot load the sky \"%s\"\n", argv[4]);
      return 1;
    }
  }
  KmMutexTable mutexes;
  KmProjIPCSharedMem blocks(0);
  blocks.mLocalFolder = std::string(argv[1]) + "/";
  int32_t rc = 1;
  if (blocks.OpenBlock(argv[2], 1, false, mutexes) == 0) rc = KmRtWorkerRun(*rt, blocks, mutexes, 0) == 0 ? 0 : 1;
  else std::fprintf(stderr, "ke_rt_worker: cannot open block \"%s\" in \"%s\"\n", argv[2], argv[1]);
  // The submitter releases the block; a worker only lets go of its view.
  blocks.mFlags = 0;
  blocks.ReleaseBlocks(0, 0);
  KmCloseMutexTable(mutexes);
  rt.reset();
  core.reset();
  return rc;
}
