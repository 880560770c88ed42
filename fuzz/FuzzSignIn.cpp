// The sign-in service's token answer and the stored session file as the device-code
// sign-in reads them (ke::deviceauth::ReadTokenResponse with its claims, the readers of
// "nb_auth.json"): whatever record comes out is written as the stored file again, which
// must be JSON and read back to the same record.
#include "FuzzCommon.h"

#include "Core/XNode.h"
#include "DeviceAuth.h"

namespace da = ke::deviceauth;

namespace {

std::string Member(ke::XNode& root, const char* name)
{
  ke::XNode* c = root.FindChild(name);
  return c ? std::string(std::string_view(ke::XNode::EnsureParsed(c->value).text)) : std::string();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string text = ke::fuzz::Text(data, size);
  if (text.empty()) return 0;
  ke::XNode answer;
  if (!ke::XNode::LoadJSONFileStr(answer, text, "")) return 0;
  da::TokenRecord record;
  da::ReadTokenResponse(answer, record);
  std::string user;
  da::StoredAccessToken(answer, 1700000000);
  da::StoredUser(answer, 1700000000, user);
  da::AuthConfig config;
  std::string refresh;
  da::StoredSettings(answer, config, refresh);

  const std::string stored = record.ToJson(config);
  ke::XNode back;
  ke::fuzz::Require(ke::XNode::LoadJSONFileStr(back, stored, ""), "the stored form is JSON");
  ke::fuzz::Require(Member(back, "access_token") == record.accessToken, "access token read back");
  ke::fuzz::Require(Member(back, "refresh_token") == record.refreshToken, "refresh token read back");
  ke::fuzz::Require(Member(back, "user") == record.user, "user read back");
  ke::fuzz::Require(Member(back, "realm") == config.realm, "realm read back");
  return 0;
}
