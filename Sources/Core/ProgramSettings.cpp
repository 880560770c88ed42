#include "Core/ProgramSettings.h"

#include <mutex>
#include <set>

namespace ke::ProgramSettings {
namespace {

// Made on first use: registrations run during static initialisation, in any order.
struct Registry {
  std::mutex mutex;
  std::set<std::string, std::less<>> keys;
};

Registry& Get()
{
  static Registry registry;
  return registry;
}

} // namespace

bool Register(std::string_view key)
{
  Registry& r = Get();
  std::lock_guard lock(r.mutex);
  r.keys.emplace(key);
  return true;
}

bool IsProgramSetting(std::string_view key)
{
  Registry& r = Get();
  std::lock_guard lock(r.mutex);
  return r.keys.find(key) != r.keys.end();
}

std::vector<std::string> Keys()
{
  Registry& r = Get();
  std::lock_guard lock(r.mutex);
  return {r.keys.begin(), r.keys.end()};
}

} // namespace ke::ProgramSettings
