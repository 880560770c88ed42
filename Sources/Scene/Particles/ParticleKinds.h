// The kind tables of the two particle families (emitters, updaters): a kind's engine
// type, the short name scripts use and its factory, and the lookups both families make
// over their table. The tables themselves live with each family (ParticleEmitter.cpp,
// ParticleUpdater.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ke::scene {

template <typename TBase>
struct TParticleKind
{
  uint16_t type;
  const char* name; // the short name scripts use
  std::shared_ptr<TBase> (*create)();
};

// The name is the kind's short name or its registered type name, exact and case-sensitive.
bool ParticleKindIsNamed(uint16_t type, const char* shortName, std::string_view name);

template <typename TBase>
struct TParticleKinds
{
  using Kind = TParticleKind<TBase>;

  template <typename T>
  static std::shared_ptr<TBase> Make()
  {
    return std::make_shared<T>();
  }

  // Empty for a type without a kind.
  static std::shared_ptr<TBase> Create(const std::vector<Kind>& table, uint16_t type)
  {
    for (const Kind& k : table)
      if (k.type == type) return k.create();
    return {};
  }
  static const Kind* Find(const std::vector<Kind>& table, std::string_view name)
  {
    for (const Kind& k : table)
      if (ParticleKindIsNamed(k.type, k.name, name)) return &k;
    return nullptr;
  }
  static std::shared_ptr<TBase> CreateByName(const std::vector<Kind>& table, std::string_view name)
  {
    const Kind* k = Find(table, name);
    return k ? k->create() : nullptr;
  }
  // Empty for a type without a kind.
  static std::string NameOf(const std::vector<Kind>& table, uint16_t type)
  {
    for (const Kind& k : table)
      if (k.type == type) return k.name;
    return {};
  }
};

} // namespace ke::scene
