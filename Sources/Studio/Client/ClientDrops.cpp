// The client's window events: the developer gesture (ten quick taps in the top-left
// corner) and files dropped from outside, which become plexa assets sent to the server
// and are offered to the UI widget under the drop and then to scripts.
#include "ClientDrops.h"

#include "Client.h"
#include "ClientLuaCallbackImpl.h"
#include "ClientStudioHooks.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FileStream.h"
#include "Core/File/FileSystem.h"
#include "Core/Log/Log.h"
#include "Core/Script/AnyVar.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaState.h"
#include "Core/System/SystemServices.h"
#include "Core/UI/Event.h"
#include "PUI/Manager/UI.h"

namespace ke::studio {

namespace {

constexpr uint16_t kPermissionDevDebug = 2;
constexpr uint32_t kCornerTaps = 10;

// Callbacks[name] when it is a function, else the empty object.
lb::Object FindCallback(lua_State* L, const char* name)
{
  // Stays empty unless both the table and the function are found. lua_getglobal and lua_getfield
  // push a value even when nothing is found, so each has exactly one pop, and the object is made
  // while the function is still on the stack.
  lb::Object fn;
  lua_getglobal(L, "Callbacks");
  if (lua_type(L, -1) == LUA_TTABLE) {
    lua_getfield(L, -1, name);
    if (lua_type(L, -1) == LUA_TFUNCTION) fn = lb::Object(L, -1);
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return fn;
}

} // namespace

uint64_t FileDrops::GetMaxDroppedFileBytes() { return AssetSync::kMaxAssetBytes; }

void Client::OnSDLEvent(const Event& event) { mDrops.OnEvent(event); }

void FileDrops::OnEvent(const Event& event)
{
  // Presses feed the corner gesture and return early. The drop events build up state between them:
  // begin clears it, position and file add to it, and complete uses it.
  const uint32_t type = event.type;
  if (type == ev::kMouseButtonDown || type == ev::kFingerDown) {
    const TVector2<uint32_t>& screen = mClient.GetViewSizes().GetScreenSize();
    float x = 0.0f, y = 0.0f;
    if (type == ev::kMouseButtonDown) {
      // Mouse positions are divided by the screen size to match the 0 to 1 range of finger events:
      // 300,200 on a 1920x1080 screen gives about 0.16,0.19, inside the corner. A zero size gives
      // 1.0, which lies outside and avoids the division.
      x = screen.x ? event.button.x / static_cast<float>(screen.x) : 1.0f;
      y = screen.y ? event.button.y / static_cast<float>(screen.y) : 1.0f;
    } else {
      x = event.tfinger.x;
      y = event.tfinger.y;
    }
    if (x < 0.25f && y < 0.25f) {
      const double now = mClient.Now();
      // A tap more than 0.3 s after the last one clears the count and is not counted itself. Taps
      // at 0.0, 0.2 and 0.9 s give 1, 2 and 0, and the next tap in the corner starts again at 1.
      if (mCornerTapCount == 0) mCornerTapCount = 1;
      else if (now - mLastCornerTapTime > 0.3) mCornerTapCount = 0;
      else ++mCornerTapCount;
      mLastCornerTapTime = now;
      if (mCornerTapCount >= kCornerTaps) {
        mClient.SendRequestClientPermission(kPermissionDevDebug);
        // Cleared so that another full series is needed for the next request.
        mCornerTapCount = 0;
      }
    } else {
      // A press anywhere else breaks the series.
      mCornerTapCount = 0;
    }
    return;
  }
  switch (type) {
  case ev::kDropBegin:
    KE_LOG_DEBUG("SDL_EVENT_DROP_BEGIN");
    // Files and position of an earlier drop that never completed must not leak into this one.
    mDroppedFiles.clear();
    mDropPositionKnown = false;
    break;
  case ev::kDropPosition: {
    // Stored before the UI check, so the position is known even without a UI.
    mDropPosition = Vec2f(event.drop.x, event.drop.y);
    mDropPositionKnown = true;
    ui::UI* ui = mClient.GetUI();
    if (!ui) break;
    // Position events repeat while the pointer moves, but the drag may begin only once. They carry
    // no file name, so the payload is an external file with an empty path.
    if (!mOutsideDragShown) {
      mOutsideDragShown = true;
      AnyVar payload = AnyVar::MakeExternalFile("", false);
      std::vector<AnyVar> items{payload};
      ui->DragDrop().ExternalDragBegin(payload, items);
    }
    ui->DragDrop().MoveDragIfActive(mDropPosition);
    break;
  }
  case ev::kDropFile: {
    // The data may be null, and a std::string must not be built from a null pointer.
    FilePath path(std::string(event.drop.data ? event.drop.data : ""));
    path.Normalize();
    KE_LOG_DEBUG("SDL_EVENT_DROP_FILE={}, exist={}", path.ToString(), path.IsFile() ? "yes" : "no");
    // Each file comes in its own event; they are only collected here and handled together on
    // complete.
    mDroppedFiles.push_back(std::move(path));
    break;
  }
  case ev::kDropText:
    BeginExternalTextDrag(std::string(event.drop.data ? event.drop.data : ""), true);
    break;
  case ev::kDropComplete: {
    KE_LOG_INFO("SDL_EVENT_DROP_COMPLETE");
    // When no position event came, the pointer is asked for instead; if that fails too, the assets
    // skip the UI and go to scripts.
    if (!mDropPositionKnown) {
      Vec2f pointer;
      if (GetClientStudioHooks().QueryDropPointer(event.drop.windowID, pointer)) {
        mDropPosition = pointer;
        mDropPositionKnown = true;
      }
    }
    if (!mDroppedFiles.empty()) {
      const std::vector<FilePath> files = std::move(mDroppedFiles);
      // A moved-from vector has no guaranteed content, so it is cleared explicitly.
      mDroppedFiles.clear();
      OnDropAssets(files);
    }
    // Ends the drag only after the assets were offered, so a widget can take them while the
    // outside drag is still active. This also closes a text drag, which has no files.
    if (ui::UI* ui = mClient.GetUI()) ui->DragDrop().EndDragIfActive();
    mOutsideDragShown = false;
    break;
  }
  default: break;
  }
}

void FileDrops::OnDropAssets(const std::vector<FilePath>& files)
{
  Assets& assets = Assets::Get();
  // The client's source is preferred and the server's is the fallback; with neither, the whole
  // drop is given up and scripts hear nothing.
  AssetSource* target = assets.FindSourceByName("Plexa-Client");
  if (!target) target = assets.FindSourceByName("Plexa-Server");
  if (!target) {
    KE_LOG_ERROR("Client::OnDropAssets: no plexa asset source");
    return;
  }
  LuaState* lua = mClient.GetLuaState();
  const FilePath folder = FilePath(target->mRootFolder).Join(".dropped-assets");
  std::vector<AssetPtr> added;
  // Each file stands alone: a failure is logged, reported to scripts and skipped, and the
  // remaining files still go through.
  for (const FilePath& file : files) {
    if (!file.IsFile()) {
      KE_LOG_ERROR("Client::OnDropAssets: dropped path is not a readable file: '{}'", file.ToString());
      ReportDropAssetsFailed("not-a-file", file.GetFilename().ToString(), std::string());
      continue;
    }
    // A file the transfer would refuse to send is not read at all.
    if (FileSystem::GetFileSize(file) > GetMaxDroppedFileBytes()) {
      KE_LOG_ERROR("Client::OnDropAssets: '{}' is larger than the {} byte limit of one asset", file.ToString(),
                   GetMaxDroppedFileBytes());
      ReportDropAssetsFailed("unreadable", file.GetFilename().ToString(), std::string());
      continue;
    }
    std::string bytes;
    if (!FileStream::ReadBinaryFile(file, bytes)) {
      KE_LOG_ERROR("Client::OnDropAssets: can't read dropped file '{}'", file.ToString());
      ReportDropAssetsFailed("unreadable", file.GetFilename().ToString(), std::string());
      continue;
    }
    FileSystem::CreateDir(folder);
    // Two dropped files with the same name, say from different folders, would otherwise overwrite
    // each other.
    const FilePath destination = folder.Join(file.GetFilename()).MakeUnique();
    AssetPtr asset;
    if (!assets.WriteAssetFile(destination.ToString(), bytes, &asset) || !asset) {
      KE_LOG_ERROR("Client::OnDropAssets: can't write asset file '{}'", destination.ToString());
      ReportDropAssetsFailed("write-failed", file.GetFilename().ToString(), std::string());
      continue;
    }
    // Queued before the move below, which leaves the pointer empty.
    mClient.GetAssetSync().QueueAssetForSend(asset, true);
    added.push_back(std::move(asset));
  }
  // Without a Lua state the files are still written and queued for sending; only the offer to
  // widgets and scripts is left out.
  if (added.empty() || !lua) return;
  lua_State* L = lua->GetL();
  bool claimed = false;
  ui::UI* ui = mClient.GetUI();
  if (mDropPositionKnown && ui) {
    std::vector<AnyVar> items;
    items.reserve(added.size());
    for (const AssetPtr& asset : added) {
      // The asset takes the way over the Lua stack to become an AnyVar; the pop after each one
      // keeps the stack level.
      lb::Pusher<std::shared_ptr<Asset>>::Push(L, asset);
      lb::Object value(L, -1);
      lua_pop(L, 1);
      AnyVar item;
      item.FromLua(value);
      items.push_back(std::move(item));
    }
    // The first asset stands for the whole drop, and front is valid because added was checked to
    // be non-empty.
    const AnyVar payload = items.front();
    claimed = ui->DragDrop().DropExternalAssets(mDropPosition, payload, items);
  }
  KE_LOG_INFO("Client::OnDropAssets: {} asset(s), pos {},{} (known={}) -> {}", added.size(), mDropPosition.x,
              mDropPosition.y, mDropPositionKnown ? "true" : "false",
              claimed ? "claimed by a UI widget" : "viewport (unclaimed)");
  // The position is used up with this drop, and is cleared only after the log line above has read
  // it.
  mDropPositionKnown = false;
  if (claimed) return;
  const lb::Object fn = FindCallback(L, "dropAssets");
  if (!fn.Valid()) return;
  lb::Table list = lb::NewTable(L, static_cast<int>(added.size()), 0);
  // Lua lists count from 1, so added[0] goes to index 1.
  for (size_t i = 0; i < added.size(); ++i) list.Set(static_cast<int64_t>(i + 1), added[i]);
  lua->GetCallSafely()(fn, list);
}

std::string FileDrops::GetDragDropBlockedReason()
{
  // A flag marks the answer as known because an empty reason is a valid answer, meaning not
  // blocked. Testing the text instead would ask the platform on every call.
  if (!mDragDropReasonComputed) {
    mDragDropBlockedReason = system::GetDragDropBlockedReason();
    mDragDropReasonComputed = true;
    if (!mDragDropBlockedReason.empty()) KE_LOG_ERROR("Drag and drop is blocked: {}", mDragDropBlockedReason);
  }
  return mDragDropBlockedReason;
}


void FileDrops::ReportDropAssetsFailed(const std::string& reason, const std::string& path, const std::string& detail)
{
  CallGlobalCallback(mClient.GetLuaState(), "dropAssetsFailed", reason, path, detail);
}


std::vector<std::string> FileDrops::SplitExternalText(const std::string& text)
{
  // There is always at least one part: empty text gives one empty part, and "a\nb\n" gives "a",
  // "b" and an empty last one. Only the line feed is cut, so a carriage return stays at the end of
  // its part.
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}


void FileDrops::BeginExternalTextDrag(const std::string& text, bool asText)
{
  ui::UI* ui = mClient.GetUI();
  if (!ui) return;
  std::vector<AnyVar> items;
  for (const std::string& part : SplitExternalText(text)) items.push_back(AnyVar::GetAs(part, asText));
  if (items.empty()) return;
  // The first line serves as the payload, while items carries every line, including empty ones.
  const AnyVar payload = items.front();
  ui->DragDrop().ExternalDragBegin(payload, items);
}

} // namespace ke::studio
