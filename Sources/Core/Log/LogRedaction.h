// Redaction of secrets in log text. The command line is logged at start-up
// and may carry a connection ticket; sign-in and platform calls handle tokens
// and keys. Every log line, crash breadcrumb and crash event passes through
// RedactSecrets first, so none of those values reaches a log file, the
// statistics registry's entry list or a crash report.
#pragma once

#include <string>
#include <string_view>

namespace ke {

// True for option, field and header names that carry a secret: compared
// without regard to ASCII case, with '-' and '_' alike and a camelCase word
// break read as '_' ("connection-ticket", "refresh_token", "sessionToken",
// "X-Internal-Api-Key", "password", ...).
bool IsSecretName(std::string_view name);

// Replaces, in place, the value after every secret name ("name=value",
// "name: value", "\"name\":\"value\"", "-name value") and the credential after
// every "Bearer ", and the user information of every URL
// ("https://***@host"), with "***". Returns true when anything was replaced.
bool RedactSecrets(std::string& text);

} // namespace ke
