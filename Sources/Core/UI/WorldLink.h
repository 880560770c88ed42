// World links: URLs that open a world of the online platform. Decides whether a text is
// a world link and gives its one canonical web form, tells world links, other URLs and
// plain file drops apart, and hides the query of a URL written to the log. Pure text
// work, used by the platform event dispatch of the application shell.
//
// Before the client side is ready only world links are held, in their canonical form;
// after that every link goes to the client side unchanged and the client decides.
// Nothing here hands a text to the desktop opener.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ke {

// The URL for logging: everything from the first '?' or '#' on becomes "?<redacted>".
std::string RedactUrlQuery(std::string_view url);

namespace studio {

// The nine hosts of the platform's web site and the default host of scheme links.
inline constexpr std::string_view kPlatformHosts[] = {
  "nimbic.com", "www.nimbic.com", "play.nimbic.com", "app.nimbic.com",
  "nimbic.gg",  "www.nimbic.gg",  "play.nimbic.gg",  "app.nimbic.gg",
  "client.kelvane.com",
};
inline constexpr std::string_view kDefaultLinkHost = "play.nimbic.com";
inline constexpr std::string_view kWorldPaths[] = {"/play/", "/edit/", "/m/", "/wasm-client/",
                                                   "/g/",    "/p/",    "/projects/", "/s/"};

// The canonical web form of a world link ("https://" + host + path), or "" when the
// text is not one. Web links ("https://") and scheme links ("nimbic://"); no port, no
// user information.
std::string ParsePlatformLink(std::string_view text);

} // namespace studio

// Brings links to the client side: until it is ready the last world link is held in its
// canonical form (other texts are dropped with a warning); once it is ready every link
// goes to it as it came. The shell owns one and calls Deliver from its
// platform dispatch and SetReady once the client side is initialised.
class WorldLinkDelivery
{
public:
  using Opener = std::function<void(const std::string& url)>;
  void Deliver(std::string_view url);
  // The client side is ready: it gets the held link now and every later one at once.
  void SetReady(Opener open);
  const std::string& Pending() const { return mPending; }

private:
  Opener mOpen;
  std::string mPending;
};

enum class DroppedText : int { NotUrl = 0, WorldLink = 1, OtherUrl = 2 };

// 1 world link (its canonical form stored in `link` when given), 2 another URL, 0 no
// URL (a path, a drive letter, a "file:" URL).
int ClassifyDroppedText(std::string_view text, std::string* link);

} // namespace ke
