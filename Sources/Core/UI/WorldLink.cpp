/*
 * Recognises links to worlds on the platform's hosts, sorts dropped text by whether it holds such
 * a link, and hands links to the client. ParsePlatformLink is the shared gate: it returns one
 * canonical https form, or an empty string for a refusal. WorldLinkDelivery passes links straight
 * on once an opener is set; before that it keeps one canonical link until SetReady supplies the
 * opener.
 */
#include "Core/UI/WorldLink.h"

#include "Core/Log/Log.h"

#include <cctype>

namespace ke {

namespace {

std::string_view Trim(std::string_view s)
{
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s)
{
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Only s is lowered, so the prefix must be given in lower case.
bool StartsWithNoCase(std::string_view s, std::string_view prefix)
{
  return s.size() >= prefix.size() && Lower(s.substr(0, prefix.size())) == prefix;
}

bool IsPlatformHost(std::string_view host)
{
  for (std::string_view h : studio::kPlatformHosts)
    if (h == host) return true;
  return false;
}

} // namespace

std::string RedactUrlQuery(std::string_view url)
{
  const size_t at = url.find_first_of("?#");
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, at)) + "?<redacted>";
}

namespace studio {

std::string ParsePlatformLink(std::string_view text)
{
  const std::string_view t = Trim(text);
  std::string_view rest;
  bool scheme = false;
  if (StartsWithNoCase(t, "https://")) {
    rest = t.substr(8);
  } else if (StartsWithNoCase(t, "nimbic://")) {
    rest = t.substr(9);
    scheme = true;
  } else {
    return {};
  }
  if (rest.empty()) return {};
  const size_t end = rest.find_first_of("/?#");
  std::string authority = Lower(rest.substr(0, end));
  std::string path = end == std::string_view::npos ? std::string("/") : std::string(rest.substr(end));
  // A user name or a port in the authority refuses the link, so the host comparison sees a bare
  // host name.
  if (authority.find_first_of("@:") != std::string::npos) return {};
  if (scheme && !IsPlatformHost(authority)) {
    path = "/" + authority + path;
    authority = std::string(kDefaultLinkHost);
  }
  if (!IsPlatformHost(authority)) return {};
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  // The path must go on past the prefix; a link that is just the prefix names no world and is
  // refused.
  for (std::string_view wp : kWorldPaths)
    if (path.size() > wp.size() && path.compare(0, wp.size(), wp) == 0) return "https://" + authority + path;
  return {};
}

} // namespace studio

// Returns 0 for text that is neither kind of link; link is written only for a world link and may
// be null.
int ClassifyDroppedText(std::string_view text, std::string* link)
{
  const std::string_view t = Trim(text);
  if (std::string canonical = studio::ParsePlatformLink(t); !canonical.empty()) {
    if (link) *link = std::move(canonical);
    return static_cast<int>(DroppedText::WorldLink);
  }
  if (t.empty()) return 0;
  const size_t colon = t.find(':');
  // At least two characters must precede the colon, so a drive path such as "C:\x" is not taken
  // for a URL.
  if (colon == std::string_view::npos || colon < 2) return 0;
  if (!std::isalpha(static_cast<unsigned char>(t[0]))) return 0;
  for (size_t i = 1; i < colon; ++i) {
    const unsigned char c = static_cast<unsigned char>(t[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  if (StartsWithNoCase(t, "file:")) return 0;
  return static_cast<int>(DroppedText::OtherUrl);
}

void WorldLinkDelivery::Deliver(std::string_view url)
{
  // A ready client side gets every link as it came and decides itself what it opens.
  if (mOpen) {
    mOpen(std::string(url));
    return;
  }
  std::string canonical = studio::ParsePlatformLink(url);
  if (canonical.empty()) {
    KE_LOG_WARN("Dropping link '{}': no client to open it and not a world link", RedactUrlQuery(url));
    return;
  }
  KE_LOG_INFO("World link '{}' arrived before the client is ready - holding it", RedactUrlQuery(url));
  // Only one link is held; a later one replaces it.
  mPending = std::move(canonical);
}

void WorldLinkDelivery::SetReady(Opener open)
{
  mOpen = std::move(open);
  if (mOpen && !mPending.empty()) {
    // Moved out and cleared before the call, so an opener that calls back into this object does
    // not find the same link still pending.
    std::string link = std::move(mPending);
    mPending.clear();
    mOpen(link);
  }
}

} // namespace ke
