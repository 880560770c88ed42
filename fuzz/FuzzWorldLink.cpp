// libFuzzer target of the world-link reader: any text handed to the app by the
// operating system or dropped on the window. Checks that a canonical form is a platform
// host's https URL without port or user information, and that it reads back unchanged.
// Seeded from the window layer's kept hostile links.
#include "Core/UI/WorldLink.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string canonical = ke::studio::ParsePlatformLink(text);
  if (!canonical.empty()) {
    if (canonical.compare(0, 8, "https://") != 0) std::abort();
    const std::string_view rest = std::string_view(canonical).substr(8);
    const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    bool known = false;
    for (std::string_view h : ke::studio::kPlatformHosts) known |= h == host;
    if (!known) std::abort();
    if (ke::studio::ParsePlatformLink(canonical) != canonical) std::abort();
  }
  std::string link;
  const int kind = ke::ClassifyDroppedText(text, &link);
  if (kind < 0 || kind > 2 || (kind == 1) != !canonical.empty() || (kind == 1 && link != canonical)) std::abort();
  const std::string redacted = ke::RedactUrlQuery(text);
  if (redacted.find_first_of('#') != std::string::npos) std::abort();
  return 0;
}
