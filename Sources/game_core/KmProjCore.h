// The project core: the one process-wide object of the demo-world layer. It
// holds the demo project's folder configuration, the eight legacy editing
// tools, the plotter heads of the world's voxel collections (the set is the
// world driver's type, declared with the plotter head in game_volume), and the
// settings records the world driver, the voxel streaming code and the server
// read and write directly. Members whose behaviour belongs to later work (the
// vehicle manager, the camera-path cursor, the worker job exchange, the batch
// camera-state table) are their records with their defaults only.
//
// Lifetime: the project core and the demo render graph live in one owner
// (KmGameCoreStatics.h) built on first use and torn down in a fixed order at
// exit; KmProjShutdown is the game core's part of the studio's
// orderly shut-down and may run before that, any number of times.
#pragma once

#include "LegacyGraphics/KmCamState.h"
#include "KmNoise.h"
#include "kmRendScene/TStopwatch.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "km_t/KmBase.h"
#include "km_t/TLogStream.h"
#include "km_t/TObjRef.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The table of named mutexes the worker job exchange shares with worker
// processes: each a robust process-shared mutex kept in a file beside its
// block. Closing frees the entries and is safe to repeat.
struct KmMutexTable
{
  struct Entry
  {
    char descriptor[264] = {};
    void* handle = nullptr;
  };
  int32_t mCount = 0;
  Entry* mEntries = nullptr;
};
void KmCloseMutexTable(KmMutexTable& table);
// Opens (or creates, 0600) the mutex kept in the file at path; its index, or -1.
int32_t KmMutexTableOpen(KmMutexTable& table, const char* path, bool create);
// 0 acquired, 0x80 acquired from a dead owner (made consistent), 0x102 timed
// out, 0xFFFFFFFF failed or a bad index / missing handle.
uint32_t KmMutexWait(KmMutexTable& table, int32_t index, uint32_t timeoutMs);
inline bool KmMutexWaitSucceeded(const KmMutexTable&, uint32_t result) { return result == 0; }
int32_t KmMutexRelease(KmMutexTable& table, int32_t index);

// The legacy HTML log's close: the open link is ended ("</a></body></html>")
// once when state bit 1 is set, then the file is closed; only with the
// owner's log-file flag.
void KmLogFileClose(class TLogStream& log, bool logFileFlag, uint32_t& htmlState);

// The project's side of the job exchange with worker processes: the shared
// blocks and the IPC folder. Until the exchange is built no block is ever
// opened; ReleaseBlocks still releases whatever the set holds, once.
struct KmProjIPCSharedMem
{
  struct Block
  {
    TMappedFile file;
    uint32_t mutexIndex = 0;
  };
  static constexpr int32_t kMaxBlocks = 16;

  struct _KmProjCore* mCore = nullptr;
  int32_t mBlockCount = 0;
  Block mBlocks[kMaxBlocks];
  uint32_t mFlags = 0;
  std::string mFolder;

  // Block layout: slot count at 8, next sequence number at 16, 72-byte slots
  // from 24, then each slot's job data (8 bytes and a raytracer job record).
  static constexpr size_t kSlotsOffset = 24, kSlotBytes = 72, kJobDataBytes = 8 + 53808;
  static constexpr uint32_t kFlagTerm = 2;
  // Where the blocks live on this machine (the share path is text only).
  std::string mLocalFolder = "data/ipc/";
  KmMutexTable* mMutexes = nullptr;

  explicit KmProjIPCSharedMem(int32_t arg = 0);
  void InitFolder(const char* share);
  // Creates (or opens) the block file name under the local folder with slots
  // job slots, and its mutex beside it in table; the block index or -1.
  int32_t OpenBlock(const char* name, int32_t slots, bool create, KmMutexTable& table);
  // Posts one 'term' command into every block (under its mutex, within the
  // shared budget), releases the blocks and sleeps the pause.
  void ReleaseBlocks(int32_t budgetMs, int32_t pauseMs);
  // The free slot with the smallest order key, or -1 (TJobTable at view + 8).
  static int32_t FindFreeJobSlot(const TMappedFile& file, int64_t minKey);
  // The slot's fields in shared memory; null outside a sane block.
  static uint8_t* Slot(const TMappedFile& file, int32_t i);
  static int32_t SlotCount(const TMappedFile& file);
  // The job record of slot i (view + job offset + 8), or null when the offset is unsafe.
  static uint8_t* SlotJob(const TMappedFile& file, int32_t i);
  // Posting in order: state 1, fields, state 2 last.
  static void PostTerm(TMappedFile& file, int32_t i);
};

// The editing tools by id: the slots of _KmProjCore::mTools and the tool_id a client's
// event carries. The Explosion runs as a Removal followed by Erosions.
enum KmToolId : int32_t
{
  kToolNone = 0,
  kToolBrush = 1,
  kToolBlob = 2,
  kToolRemoval = 3,
  kToolErosion = 4,
  kToolColourPicker = 5,
  kToolExplosion = 6,
  kToolParticles = 7,
};

struct _KmLegacyTool
{
  TObjRef name;
  float colour[4] = {};
  int32_t colourIndex = 0;
  float radiusM = 0.0f;
  float secondarySize = 0.0f;
  // The splat tool's smallest-to-largest size ratio and its size power.
  float sizeRatio = 0.0f;
  float sizePower = 0.0f;
  uint32_t flagsA = 0;
  uint32_t flagsB = 0;
  float factor = 0.0f;
  uint32_t word = 0;
  float embedCoef = 0.0f;
  float vector[4] = {};
};

// The camera-path cursor: which path of the legacy scene's path table the
// world driver plays, its key and its frame.
struct _KmCamPathCursor
{
  int32_t path = -1;
  int32_t key = -1;
  int32_t frame = 0;
  int32_t values[6] = {0, 2, 1, 1, 0, 10};

  // Points the cursor at a path (nothing when it holds that id already); an
  // id naming no path leaves key -1 and frame 0, otherwise the key is kept
  // within the path and the frame follows it.
  void SetPath(int32_t pathId);
};

struct _KmProjCore
{
  static constexpr int kToolCount = 8;
  static constexpr int kMaxHeads = KmPlotterHeadSet::kCapacity;

  // Folder configuration; fixed-width UTF-8 fields, each zero-terminated.
  struct _Folders
  {
    uint32_t flags = 0; // bit 0: shade volumes under the compiled folder, not the temporary one
    char root[260] = "";
    char data[256] = "data";
    char compiled[128] = "compiled";
    char compiledSub[128] = "";
    char video[128] = "video/tga";
    char videoOut[128] = "";
    char temp[128] = "temp";
    char raytracing[128] = "raytracing";
    char texturizer[128] = "demo_vtexturizer";
    char shadeVolumes[128] = "shade_volumes";
    char shadeVolumePath[260] = "";
    char camPathFile[64] = "cam_path.ini";

    // Temporary text (the TmpStr ring), valid until the ring wraps.
    const char* CompiledPath() const;
    const char* TempPath() const;
    const char* VideoPath() const;
    // The video output and shade volume paths from the fields above.
    void DeriveFields();

  private:
    const char* Base() const;
  };

  // The vehicle manager: 16 vehicle slots and 20 driving paths. The world
  // driver fills the slots; UpdateControl steers a slot's vehicle along its
  // path towards a target running ahead of it, shifted sideways by a smooth
  // noise. Positions in voxel units (8192 per metre). Frame thread only.
  struct _VehicleMan
  {
    static constexpr int kSlotCount = 16;
    static constexpr int kPathCount = 20;

    struct _Vehicle
    {
      int32_t objectId = -1; // the legacy object; -1 an empty slot
      int32_t word1 = -1;
      uint64_t selectionTimeMs = 0; // stream clock ms of the slot's last selection
      uint32_t word3 = 0xF0000001u;
      uint64_t clientGid = ~uint64_t(0); // the controlling client, -1 none
      int32_t path = -1;                 // 0..19, -1 none
      float param = 0.0f;                // [0, 0.9999]; below 0 not driving
    };
    // Accelerator, brake, steer left and right, the speed along the
    // vehicle's x axis and the cosine to the path's direction.
    struct _Control
    {
      float up = 0, dw = 0, le = 0, ri = 0, speed = 0, fwCf = 0;
    };

    _VehicleMan() { Init(); }
    ~_VehicleMan() { Reset(); }
    _VehicleMan(const _VehicleMan&) = delete;
    _VehicleMan& operator=(const _VehicleMan&) = delete;

    void Init();
    // Frees the paths' keys and names, then Init.
    void Reset();
    int32_t CountVehicles() const;
    int32_t GetVehicleObjectId(int32_t slot) const;
    int32_t FindVehicleByObjectId(int32_t objectId) const;
    int32_t FindVehicleSlot(int32_t objectId) const { return FindVehicleByObjectId(objectId); }
    int32_t SetCurrentVehicle(int32_t slot);
    // A path parameter wrapped into [0, 0.9999]; 0 for a non-finite one.
    static float WrapParam(float t);

    TMatrix4<float> GetPathPose(int32_t path, float t) const;
    float AdvanceAlongPath(int32_t path, float t0, float distance, float direction, int32_t iterations,
                           bool debug) const;
    void GetPathLeftRightOffset(float offset[3], int32_t slot, float t, const float direction[3], float width,
                                float coefficient);
    _Control& UpdateControl(_Control& control, int32_t slot, float speedScale, bool debug);
    void DrawPaths(bool drawKeys, const float colour[4], int32_t highlighted, float segmentLength);
    // The world driver's call: the paths with the selected one highlighted,
    // in 1 m segments without key ticks (the debug lines have no width).
    static void DrawPaths(_VehicleMan& manager, bool highlight, const float colour[4], int32_t selected, float)
    {
      manager.DrawPaths(false, colour, highlight ? selected : -1, 1.0f);
    }

    // The last frame's duration in seconds for UpdateControl (the renderer's
    // frame timing); none installed, or a negative answer: 0.03 s.
    using FrameTimeSource = float (*)();
    static void SetFrameTimeSource(FrameTimeSource source);
    static FrameTimeSource GetFrameTimeSource();

    int32_t mCurrentVehicle = -1;
    _Vehicle mSlots[kSlotCount];
    _KmKeyPath mPaths[kPathCount];
    uint32_t mReserved0 = 0;
    int32_t mSelectedPath = -1;
    int32_t mSelectedKey = 0;
    float mEditOffset[3] = {0, 0, 0}; // metres
    float mPathWidth[kPathCount];     // metres
    float mNoiseCoefficient[kPathCount];
    float mSpeed = 15.0f; // metres per second; the sign picks the direction
    _KmNoiseParams mNoise;
    TStopwatch mStopwatch;
    float mNoiseRange[2] = {0, 0};
    uint32_t mReserved1 = 0;
    TObjRef stopwatchName;

  private:
    float Noise(int32_t slot, float t, int64_t timeUs, float coefficient) const;
    TVector3<float> PathPoint(int32_t path, float t) const;
    bool Drivable(int32_t path) const;
  };

  struct BoxRecord
  {
    TObjRef handle;
    int32_t a[3] = {};
    int32_t b[3] = {};
    int32_t index = -1;
    float boxMin[3] = {1e36f, 1e36f, 1e36f};
    float boxMax[3] = {-1e36f, -1e36f, -1e36f};
    uint8_t bytes[256] = {};
  };

  _KmProjCore();
  ~_KmProjCore();
  _KmProjCore(const _KmProjCore&) = delete;
  _KmProjCore& operator=(const _KmProjCore&) = delete;

  // Releases the tool names, closes the legacy log file, releases the
  // explosion caches, clears the plotter heads and resets the vehicle
  // manager; running it again changes nothing.
  void Cleanup();
  static const char* ImportModeName(int32_t mode);

  uint32_t mHeader[2] = {0, 0};
  _Folders mFolders;
  KmMutexTable mMutexTable;
  KmProjIPCSharedMem mJobExchange{0};
  bool mLegacyLogOpen = false;
  uint32_t mLegacyLogState = 0; // bit 1: the HTML log has an open link
  TLogStream mLogStream;
  struct CamStateTable
  {
    std::vector<_KmProjBatchParam::_CamState*> mStates;
    std::vector<uint64_t> mUsed;
    std::recursive_mutex mMutex;
  } mCamStates;
  KmPlotterHeadSet mHeads;
  uint32_t mOptionFlags = 0;
  _KmLegacyTool mTools[kToolCount];
  uint32_t mToolFlags = 1;
  int32_t mToolSettingA = 3;
  int32_t mToolSettingB = 4;
  float mToolSettingC = 100.0f;
  // The tool events' settings: the Brush's material mask slot (-1 colour
  // only) and the hit markers of the debug drawing (0 off).
  int32_t mPaintMaterial = -1;
  int32_t mDebugDrawing = 0;
  struct
  {
    float a = 3276800.0f;
    int32_t b = 0, c = 0, d = 2;
    float e = 1.0f;
    int32_t f = 0, g = 150, h = 150;
    uint8_t i = 0;
    int32_t j = 1;
    float k = 1.0f, l = 3.0f;
    int32_t m = 0, n = 20;
  } mSettings1;
  struct
  {
    uint32_t flags = 0;
    int32_t a = 40000;
    float b = 1.0f;
    int32_t c[3] = {-1, -1, -1};
    int32_t d = -1;
  } mPhysicsSettings;
  _VehicleMan mVehicles;
  BoxRecord mBoxes[6];
  _KmCamPathCursor mCamPath;
  int32_t mTriples[20][3] = {};
  struct
  {
    int32_t a = -1, b = -1;
    float c = 0.94f;
    uint32_t flags = 4;
    uint8_t bytes[3] = {};
    int32_t d = 0, e = 25;
    uint32_t flags2 = 0;
  } mSettings2;
  struct
  {
    int32_t index = 0;
    uint32_t flags = 0x1B;
    float a = 0.025f, b = 0.15f, c = 1.0f;
    uint32_t flags2 = 0;
    float d = 0.25f, e = 1.0f, f = 1.0f;
  } mSettings3;
  char mDemoIniName[256] = "data/ke_demo.ini";
  struct
  {
    uint32_t a = 0;
    uint32_t flags = 3;
    uint32_t b = 0;
    float c = 0.2f;
    std::string text;
  } mSettings4;
  uint8_t mSlotRecords[16][160] = {};
  // The legacy scene object that carries the sky (-1 none); the raytracer
  // follows it to the sky texture.
  int32_t mSkyObjectId = -1;
  uint8_t mArea[1024] = {};
  std::string mText;

private:
  void SetUpTools();
  void ReleaseToolNames();
};

// The tool colour table the world driver copies tool colours from (RGBA, alpha 1); the
// editing tools' colour indices name its entries. Nineteen entries: the first eight are
// the game core's own, the other eleven the ones the world driver's colour cycle and tool
// set-up read (indices up to 18), which eight entries would leave past the table's end.
constexpr int32_t kKmToolColourCount = 19;
extern const float kKmToolColours[kKmToolColourCount][4];

// The game core's part of studio shut-down: renderer entities, the legacy
// render scene, the R-atom file slots, the plotter heads, the legacy scene and
// its two records, the raytracer's remote processing, the job blocks, the
// mutex table and the project core's cleanup, then the legacy object slots.
// Safe to run again and after the statics are gone.
void KmProjShutdown();

// The project core, or null before the game core's statics exist or after
// they were destroyed at exit (KmGameCoreStatics.h).
_KmProjCore* KmGetProjCore();
