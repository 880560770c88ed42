// World links: canonical forms, classification of dropped texts, redaction.
#include "Core/UI/WorldLink.h"

#include <gtest/gtest.h>

namespace ke {
namespace {

// Checks how text from outside becomes a world link, and what is done with text that is not one.
// ParsePlatformLink returns one canonical https form or an empty string, ClassifyDroppedText sorts
// a text into three kinds, and WorldLinkDelivery holds a link until the client is ready to take
// it. RedactUrlQuery is separate and shortens a URL by its query and fragment.
TEST(WorldLink, CanonicalForms)
{
  struct Case
  {
    const char* text;
    const char* canonical; // "" for no world link
  };
  // Scheme and host are matched without regard to case, and the host as a whole, so a longer host
  // that merely begins with a platform name fails. In the custom scheme, a world path straight
  // after the slashes gets the default play host, while a platform host named there is kept.
  const Case cases[] = {
    {"https://play.nimbic.com/play/abc123", "https://play.nimbic.com/play/abc123"},
    {"HTTPS://PLAY.NIMBIC.COM/play/abc123", "https://play.nimbic.com/play/abc123"},
    {"https://play.nimbic.com/Play/abc123", ""},           // world paths keep their case
    {"https://nimbic.gg/play/", ""},                       // nothing after the world path
    {"https://www.nimbic.gg/edit/w1?x=1#top", "https://www.nimbic.gg/edit/w1?x=1#top"},
    {"https://play.nimbic.com:443/play/abc", ""},          // a port
    {"https://user@play.nimbic.com/play/abc", ""},         // user information
    {"https://user:pw@play.nimbic.com/play/abc", ""},
    {"https://evil.example/play/abc", ""},                 // not a platform host
    {"https://play.nimbic.com.evil.example/play/abc", ""},
    {"https://play.nimbic.com/other/abc", ""},
    {"http://play.nimbic.com/play/abc", ""},               // web links are https only
    {"nimbic://play/abc", "https://play.nimbic.com/play/abc"},
    {"NIMBIC://s/xyz", "https://play.nimbic.com/s/xyz"},
    {"nimbic://app.nimbic.gg/s/xyz", "https://app.nimbic.gg/s/xyz"},
    {"nimbic://", ""},
    {"nimbic://play", ""},
    {"  \n https://client.kelvane.com/wasm-client/w \t\r\n", "https://client.kelvane.com/wasm-client/w"},
    {"https://nimbic.com?/play/x", ""},
    {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(studio::ParsePlatformLink(c.text), c.canonical) << "'" << c.text << "'";
}

TEST(WorldLink, DroppedTextKinds)
{
  struct Case
  {
    const char* text;
    int kind;
  };
  // 1 is a world link, 2 some other URL, and 0 a file or plain text. A single letter before the
  // colon counts as a drive, not a scheme, and a scheme can't begin with a digit or contain an
  // underscore.
  const Case cases[] = {
    {"https://play.nimbic.com/p/w", 1},   {"C:\\worlds\\a.png", 0},         {"C:/worlds/a.png", 0},
    {"file:///home/u/a.png", 0},          {"FILE:///home/u/a.png", 0},      {"/home/u/a.png", 0},
    {"ftp://example.com/a", 2},           {"https://example.com/play/a", 2}, {"x:y", 0},
    {"1abc:rest", 0},                     {"a_b:rest", 0},                  {"", 0},
    {"javascript:alert(1)", 2},
  };
  for (const Case& c : cases) {
    // The marker shows that the output is written for kind 1 alone; other kinds leave the caller's
    // string untouched.
    std::string link = "unchanged";
    EXPECT_EQ(ClassifyDroppedText(c.text, &link), c.kind) << c.text;
    EXPECT_EQ(link, c.kind == 1 ? "https://play.nimbic.com/p/w" : "unchanged") << c.text;
  }
  // The output pointer may be null when just the kind is wanted.
  EXPECT_EQ(ClassifyDroppedText("https://play.nimbic.com/p/w", nullptr), 1);
}

TEST(WorldLink, RedactUrlQuery)
{
  EXPECT_EQ(RedactUrlQuery("https://a.b/play/x?ticket=secret&y=1"), "https://a.b/play/x?<redacted>");
  // A fragment is cut like a query and leaves the same marker.
  EXPECT_EQ(RedactUrlQuery("https://a.b/play/x#frag"), "https://a.b/play/x?<redacted>");
  EXPECT_EQ(RedactUrlQuery("https://a.b/play/x"), "https://a.b/play/x");
}

TEST(WorldLink, DeliveryHoldsTheLastWorldLinkThenPassesEveryLinkAsItCame)
{
  WorldLinkDelivery d;
  std::vector<std::string> opened;
  d.Deliver("https://play.nimbic.com/play/first");
  d.Deliver("ftp://example.com/x");
  d.Deliver("nimbic://play/second?t=1");
  // Before the client is ready a single link is held, in canonical form. The second world link
  // replaced the first, and the ftp text between them was ignored.
  EXPECT_EQ(d.Pending(), "https://play.nimbic.com/play/second?t=1");
  // Setting the receiver hands it the held link at once and empties the slot, so that link isn't
  // delivered twice.
  d.SetReady([&](const std::string& url) { opened.push_back(url); });
  EXPECT_TRUE(d.Pending().empty());
  // Once the client is ready it gets every link as it came, world link or not.
  d.Deliver("  https://nimbic.gg/s/third ");
  d.Deliver("https://evil.example/play/x");
  EXPECT_EQ(opened, (std::vector<std::string>{"https://play.nimbic.com/play/second?t=1", "  https://nimbic.gg/s/third ",
                                              "https://evil.example/play/x"}));
  EXPECT_TRUE(d.Pending().empty());
}

} // namespace
} // namespace ke
