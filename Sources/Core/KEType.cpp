/*
 * Holds one process-wide table of type records and the maps that find an id by name, file
 * extension or class tag. Registration goes through KETypeRegRecord, which claims an empty record,
 * fills its identity and notes the order; handlers and enum items are added to that record
 * afterwards. Names by id and the extension table exist from first use, but lookups by type name
 * find nothing until KETypeBuildNameMaps has run. Nothing here locks after the table is built, so
 * registration must finish before other threads read.
 */
#include "Core/KEType.h"

#include "Core/KETypeNames.h"
#include "Core/Log/Log.h"

#include <array>
#include <cctype>
#include <stdexcept>

namespace {

// The registry's own source location: log lines name the registry, the failing
// function is named by the message text.
constexpr const char* kRegistryFile = "Sources/Core/KEType";

struct Registry
{
  std::array<KETypeInfo, KETYPE_COUNT> records;
  std::array<const char*, KETYPE_COUNT> idToName{};
  std::unordered_map<std::string, uint16_t> typeNameToId;
  std::unordered_map<std::string, uint16_t> typeLowerNameToId;
  std::unordered_map<std::string, uint16_t> fileExtensionToType;
  std::unordered_map<const void*, uint16_t> typeTagToKEType;
  std::vector<uint16_t> registrationOrder;

  Registry()
  {
    for (const KETypeNamePair& pair : KETypeNameList()) idToName[pair.id] = pair.name;
    // emplace keeps the first id listed for a repeated extension, while the name table above keeps
    // the last name listed for a repeated id.
    for (const KETypeNamePair& pair : KETypeFileExtensionList()) fileExtensionToType.emplace(pair.name, pair.id);
  }
};

// Made on first use, so that lookups from other files' static initialisers find it filled.
Registry& Reg()
{
  static Registry registry;
  return registry;
}

std::string ToLower(std::string_view text)
{
  std::string lower(text);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // plain char can give for bytes above 127.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

void LogAt(ke::CoreMessageLevel level, const char* func, std::string_view message)
{
  // The message is passed as an argument, not as the format, so braces inside it are printed as
  // they are.
  ke::Log(kRegistryFile, __LINE__, func, static_cast<uint32_t>(level), "{}", message);
}

} // namespace

bool kelogerr(const char* message)
{
  // A null pointer must be replaced before it turns into a string_view, which would read through
  // it.
  LogAt(ke::CoreMessageLevel::Error, "kelogerr", message ? message : "");
  return false;
}

bool kelogerr(const std::string& message)
{
  LogAt(ke::CoreMessageLevel::Error, "kelogerr", message);
  return false;
}

bool kelogwarn(const char* message)
{
  LogAt(ke::CoreMessageLevel::Warn, "kelogwarn", message ? message : "");
  return false;
}

bool kelogwarn(const std::string& message)
{
  LogAt(ke::CoreMessageLevel::Warn, "kelogwarn", message);
  return false;
}

KETypeInfo* KETypeGetInfo(uint16_t id)
{
  if (id >= KETYPE_COUNT) {
    kelogerr("KETypeGetInfo - Invalid Type");
    return nullptr;
  }
  // The records sit in a fixed array, so this pointer stays valid while other types are
  // registered.
  return &Reg().records[id];
}

KETypeInfo& KETypeRegType(uint16_t id)
{
  KETypeInfo* info = KETypeGetInfo(id);
  if (!info) throw std::runtime_error("KETypeRegType: KEType out of range");
  // Both checks come before any write, so a refused registration leaves the existing record as it
  // was.
  if (info->type != 0) throw std::runtime_error("KETypeRegType: KEType already registered: " + info->name);
  if (!info->name.empty())
    throw std::runtime_error("KETypeRegType: KEType already registered with name: " + info->name);
  return *info;
}

void KETypeCheckRegistered(uint16_t id)
{
  const KETypeInfo* info = KETypeGetInfo(id);
  if (!info) throw std::runtime_error("KEType out of range");
  if (info->type == 0) throw std::runtime_error("KEType is Invalid. Forgot to register this type?");
  if (info->name.empty()) throw std::runtime_error("KEType not registered! Forgot to register this type?");
}

const char* KETypeGetName(uint16_t id)
{
  // Tests the range itself instead of calling KETypeGetInfo, so a bad id gives a text without an
  // error line.
  if (id >= KETYPE_COUNT) return "Invalid";
  const char* name = Reg().idToName[id];
  return name ? name : "Invalid";
}

uint16_t KETypeGetIdByName(const char* name)
{
  if (!name) return 0;
  const auto& map = Reg().typeNameToId;
  auto it = map.find(name);
  return it == map.end() ? 0 : it->second;
}

uint16_t KETypeFromFileExtension(std::string_view extension)
{
  // Only one leading dot is dropped. Example: ".keMeshData" becomes "kemeshdata", then "meshdata",
  // which the alias map resolves to KETYPE_Mesh.
  if (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  std::string text = ToLower(extension);
  // The engine's own file types carry the "ke" prefix before their type name; "kevv"
  // is a voxel file extension of its own.
  if (text.size() >= 2 && text.compare(0, 2, "ke") == 0 && text != "kevv") text.erase(0, 2);

  Registry& reg = Reg();
  // Type names win over the extension table. A match on Window returns 0 at once and does not go
  // on to the extensions.
  if (auto it = reg.typeLowerNameToId.find(text); it != reg.typeLowerNameToId.end())
    return it->second == KETYPE_Window ? 0 : it->second;
  if (auto it = reg.fileExtensionToType.find(text); it != reg.fileExtensionToType.end()) return it->second;
  return 0;
}

bool KETypeIsComponent(uint16_t id)
{
  switch (id) {
    case KETYPE_Prefab:
    case KETYPE_Camera:
    case KETYPE_Script:
    case KETYPE_Mesh:
    case KETYPE_MeshRenderer:
    case KETYPE_VoxelData:
    case KETYPE_StaticVoxelData:
    case KETYPE_VoxelRenderer:
    case KETYPE_RigidBody:
    case KETYPE_PointLight:
    case KETYPE_Particles:
      return true;
    default:
      return false;
  }
}

void KETypeBuildNameMaps()
{
  Registry& reg = Reg();
  for (const KETypeNamePair& pair : KETypeNameList()) {
    reg.typeNameToId[pair.name] = pair.id;
    reg.typeLowerNameToId[ToLower(pair.name)] = pair.id;
  }
  // Aliases are written last, so they would replace a listed type of the same name.
  reg.typeNameToId["MeshData"] = KETYPE_Mesh;
  reg.typeLowerNameToId["meshdata"] = KETYPE_Mesh;
  reg.typeNameToId["VoxelObject"] = KETYPE_VoxelFile;
  reg.typeLowerNameToId["voxelobject"] = KETYPE_VoxelFile;
}

uint16_t KETypeOfTag(const void* tag)
{
  const auto& map = Reg().typeTagToKEType;
  auto it = map.find(tag);
  return it == map.end() ? 0 : it->second;
}

KETypeInfo& KETypeRegRecord(uint16_t id, const void* tag, uint16_t byRef)
{
  KETypeInfo& info = KETypeRegType(id);
  // If one tag is registered under two ids, the later id is the one KETypeOfTag returns.
  if (tag) Reg().typeTagToKEType[tag] = id;
  info.type = id;
  info.byRef = byRef;
  info.name = KETypeGetName(id);
  Reg().registrationOrder.push_back(id);
  return info;
}

const std::vector<uint16_t>& KETypeRegistrationOrder()
{
  // This is the live list: a further registration may reallocate it and invalidate iterators held
  // by a caller.
  return Reg().registrationOrder;
}

void KETypeAddEnumItem(KETypeInfo& info, const char* name, int64_t value)
{
  // Example: adding "A" = 1 and then "B" = 1 leaves the values 1, 1; both names give 1, and 1
  // gives "B".
  info.enumValues.push_back(value);
  info.enumValueToName[value] = name;
  info.enumNameToValue[name] = value;
}
