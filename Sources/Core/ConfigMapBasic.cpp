#include "Core/ConfigMapBasic.h"

#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"
#include "Core/File/FileSystem.h"
#include "Core/KETypeStubs.h"
#include "Core/Log/Log.h"
#include "Core/ProgramSettings.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <vector>

namespace ke {

namespace {

// Serialises insertions of values that hold config maps, so that two threads cannot
// each insert one map into the other and close a cycle between them.
std::mutex& MapLinkMutex()
{
  static std::mutex mutex;
  return mutex;
}

bool IsMapType(uint16_t type)
{
  return type == KETYPE_ConfigMapBasic || type == KETYPE_ConfigMap;
}

// The config map a variant of type 127 or 614 holds, or null.
const ConfigMapBasic* HeldMap(const KEAny& value)
{
  if (!value.HasValue()) return nullptr;
  if (value.info->type == KETYPE_ConfigMapBasic && value.info->byRef == 1)
    return static_cast<const std::shared_ptr<ConfigMapBasic>*>(value.ValuePtr())->get();
  if (value.info->type == KETYPE_ConfigMap && value.info->byRef == 1 && KETypeOf<typestub::ConfigMap>() == KETYPE_ConfigMap) {
    const auto* map = static_cast<const std::shared_ptr<typestub::ConfigMap>*>(value.ValuePtr())->get();
    return map ? map->values.get() : nullptr;
  }
  return nullptr;
}

constexpr int kMaxNesting = 32;

} // namespace

ConfigMapBasic::ConfigMapBasic() : mValues(8)
{
  mValues.max_load_factor(1.0f);
}

bool ConfigMapBasic::HoldsMap(const KEAny& value, int depth) const
{
  const ConfigMapBasic* map = HeldMap(value);
  if (!map) return false;
  if (map == this || depth >= kMaxNesting) return true;
  std::lock_guard lock(map->mValuesMutex);
  for (const auto& [key, nested] : map->mValues)
    if (IsMapType(nested.GetType()) && HoldsMap(nested, depth + 1)) return true;
  return false;
}

bool ConfigMapBasic::SetValue(std::string_view key, KEAny value)
{
  if (!StoreValue(key, std::move(value))) return false;
  NotifyChanged();
  return true;
}

bool ConfigMapBasic::StoreValue(std::string_view key, KEAny value)
{
  // A world's script's change of the user's settings holds for its session only.
  if (this == &GlobalConfig::Get()) ProgramSettings::BeforeGlobalWrite(*this, key);
  KEAny old;
  if (IsMapType(value.GetType())) {
    std::lock_guard link(MapLinkMutex());
    if (HoldsMap(value, 0)) {
      KE_LOG_ERROR("ConfigMapBasic::SetValue: '{}' would hold the map itself, not stored", key);
      return false;
    }
    std::lock_guard lock(mValuesMutex);
    old = std::exchange(mValues[std::string(key)], std::move(value));
    mSerial.fetch_add(1, std::memory_order_release);
  } else {
    std::lock_guard lock(mValuesMutex);
    old = std::exchange(mValues[std::string(key)], std::move(value));
    mSerial.fetch_add(1, std::memory_order_release);
  }
  return true;
}

bool ConfigMapBasic::GetValue(std::string_view key, KEAny& out) const
{
  std::lock_guard lock(mValuesMutex);
  auto it = mValues.find(std::string(key));
  if (it == mValues.end()) return false;
  out = it->second;
  return true;
}

ConfigMapBasic::ReadKind ConfigMapBasic::ReadNumber(std::string_view key, int64_t& asInt, double& asDouble,
                                                    bool wantInt) const
{
  std::lock_guard lock(mValuesMutex);
  auto it = mValues.find(std::string(key));
  if (it == mValues.end()) return ReadKind::Missing;
  const KEAny& v = it->second;
  if (!v.HasValue()) return ReadKind::Mismatch;
  const uint16_t type = v.info->type;
  if (wantInt) {
    if ((type >= KETYPE_int8 && type <= KETYPE_uint64)) {
      asInt = v.GetInt64();
      return ReadKind::Value;
    }
  } else if (type == KETYPE_float || type == KETYPE_double) {
    asDouble = v.GetDouble();
    return ReadKind::Value;
  }
  return ReadKind::Mismatch;
}

ConfigMapBasic::ReadKind ConfigMapBasic::ReadCopy(std::string_view key, uint16_t wantedType, KEAny& out) const
{
  std::lock_guard lock(mValuesMutex);
  auto it = mValues.find(std::string(key));
  if (it == mValues.end()) return ReadKind::Missing;
  if (wantedType == 0 || it->second.GetType() != wantedType || !it->second.HasValue() || it->second.info->byRef != 0)
    return ReadKind::Mismatch;
  out = it->second;
  return ReadKind::Value;
}

void ConfigMapBasic::ReportMismatch(std::string_view key, const char* wanted) const
{
  KEAny held;
  GetValue(key, held);
  KE_LOG_WARN("ConfigMapBasic::Get: '{}' holds {}, not {}; using the default", key,
              held.info ? held.info->name : std::string("no value"), wanted);
}

void ConfigMapBasic::Remove(std::string_view key)
{
  if (this == &GlobalConfig::Get()) ProgramSettings::BeforeGlobalWrite(*this, key);
  KEAny old;
  std::lock_guard lock(mValuesMutex);
  auto it = mValues.find(std::string(key));
  if (it == mValues.end()) return;
  old = std::move(it->second); // destroyed after the lock is gone
  mValues.erase(it);
  mSerial.fetch_add(1, std::memory_order_release);
}

bool ConfigMapBasic::Exists(std::string_view key) const
{
  std::lock_guard lock(mValuesMutex);
  return mValues.count(std::string(key)) != 0;
}

size_t ConfigMapBasic::Count() const
{
  std::lock_guard lock(mValuesMutex);
  return mValues.size();
}

ConfigMapBasic::ValueMap ConfigMapBasic::CopyValues() const
{
  std::lock_guard lock(mValuesMutex);
  return mValues;
}

uint64_t ConfigMapBasic::GetMemoryFootprint() const
{
  // Fixed accounting figures rather than this build's object sizes, so that resource
  // cache budgets and statistics read the same on every platform.
  constexpr uint64_t kBase = 312;
  constexpr uint64_t kPerEntry = 64;
  std::lock_guard lock(mValuesMutex);
  uint64_t bytes = kBase;
  for (const auto& [key, v] : mValues) bytes += kPerEntry + key.size() + v.CallTypeHandler();
  return bytes;
}

void ConfigMapBasic::XSave(XFile& file) const
{
  std::lock_guard lock(mValuesMutex);
  file.SaveTypeVer(kRecordType, kRecordVersion);
  file.WriteU32(static_cast<uint32_t>(mValues.size()));
  for (const auto& [key, v] : mValues) {
    file.WriteString(key);
    v.XSave(file);
  }
}

void ConfigMapBasic::XLoad(XFile& file)
{
  file.LoadTypeVer(kRecordType, kRecordVersion);
  const uint32_t count = file.ReadU32();
  ValueMap loaded(8);
  loaded.max_load_factor(1.0f);
  std::string key;
  for (uint32_t i = 0; i < count; ++i) {
    file.ReadString(key);
    KEAny v;
    v.XLoad(file, KETypeAllowList::ConfigValues());
    loaded[key] = std::move(v);
  }
  {
    std::lock_guard lock(mValuesMutex);
    mValues.swap(loaded);
    mSerial.fetch_add(1, std::memory_order_release);
  }
  // The old entries go with `loaded`, outside the lock.
}

void ConfigMapBasic::XSer(XNode&)
{
  // Settings travel in the binary record only; no caller reads or writes a config tree.
  std::lock_guard lock(mValuesMutex);
  KE_LOG_ERROR("ConfigMapBasic::XSer: Not implemented yet.");
}

bool ConfigMapBasic::LoadFromFile(const FilePath& path)
{
  if (!path.IsFile()) return false;
  const std::string pathText = path.ToString();
  XFile file;
  std::string reason;
  // A file of a newer version is moved aside like a damaged one (its copy stays beside
  // the path): the reason names the version mismatch.
  if (!file.LoadFromFile(pathText)) {
    reason = "unreadable, or not an Kelvane file";
  } else if (file.readPos == 0) {
    reason = fmt::format("too short ({} bytes)", file.data.size());
  } else {
    try {
      XLoad(file);
      return true;
    } catch (const std::exception& e) {
      reason = e.what();
    } catch (...) {
      reason = "unknown error";
    }
  }

  uint64_t size = FileSystem::GetFileSize(path);
  // Quiet: the store rebuilds its file from defaults, so a bad file that cannot be moved
  // aside is removed here and only this store's own line reports the outcome.
  const FilePath moved = FileStream::MoveAsideCorruptFile(path, 2, true);
  std::string outcome = "moved to '" + moved.ToString() + "'";
  if (moved.IsEmpty()) {
    // The move failed or the moved copy was pruned at once: the bad file goes, so that the
    // next start does not meet it again and this run's saves replace it.
    std::error_code ec;
    if (path.Exists()) std::filesystem::remove(path.GetNativePath(), ec);
    // A file that could not be deleted either is not reported as removed.
    outcome = path.Exists() ? "left in place" : "removed";
  }
  KE_LOG_WARN("Config file '{}' ({} bytes) could not be loaded: {}. Using defaults; bad file {}.", pathText, size,
              reason, outcome);
  return false;
}

bool ConfigMapBasic::SaveToFile(const FilePath& path)
{
  std::lock_guard lock(mSaveMutex);
  const std::string pathText = path.ToString();
  XFile file;
  XSave(file);
  if (pathText == mLastSavedPath && file.data == mLastSavedData && path.IsFile()) return true;
  if (!file.SaveToFileAtomic(pathText)) {
    KE_LOG_WARN("Config file '{}' could not be saved; the previous copy is kept", pathText);
    return false;
  }
  mLastSavedPath = pathText;
  mLastSavedData = std::move(file.data);
  return true;
}

namespace GlobalConfig {

ConfigMapBasic& Get()
{
  static ConfigMapBasic store;
  return store;
}

} // namespace GlobalConfig

} // namespace ke
