/*
 * Two atomic pointers hold all the state here: a table of reporter callbacks and a fault callback.
 * The sending functions load the table once, return false if it or the entry they need is null,
 * and otherwise pass on a redacted copy of the text.
 */
#include "CrashReportForwarding.h"

#include "LogRedaction.h"

#include <atomic>

namespace ke::crashrpt {
namespace {

std::atomic<const ForwardingTarget*> gTarget{nullptr};
std::atomic<FaultClaim> gFaultClaim{nullptr};

// An empty id counts as nil too, as the loop finds nothing to reject: "" and "00-00" are nil,
// "0a-00" is not.
bool IsNilId(const std::string& id)
{
  for (char c : id)
    if (c != '0' && c != '-') return false;
  return true;
}

} // namespace

void SetForwardingTarget(const ForwardingTarget* target) { gTarget.store(target, std::memory_order_release); }

void SetFaultClaim(FaultClaim claim) { gFaultClaim.store(claim, std::memory_order_release); }

FaultClaim GetFaultClaim() { return gFaultClaim.load(std::memory_order_acquire); }

bool IsReportingOn() { return gTarget.load(std::memory_order_acquire) != nullptr; }

const char* LevelName(int level)
{
  switch (level) {
    case -1: return "debug";
    case 0: return "info";
    case 1: return "warning";
    case 2: return "error";
    case 3: return "fatal";
    default: return "info";
  }
}

bool SetKeyValue(const char* key, const char* value)
{
  // One load serves the whole call, so switching reporting off midway cannot turn the pointer null
  // between check and use. The acquire pairs with the release in SetForwardingTarget, which makes
  // the table's fields visible.
  const ForwardingTarget* target = gTarget.load(std::memory_order_acquire);
  if (!target || !target->setTag || !key || !*key || !value || !*value) return false;
  std::string text(value);
  if (IsSecretName(key))
    text = "***";
  else
    RedactSecrets(text);
  return target->setTag(key, text);
}

bool AddBreadcrumb(int level, std::string_view message)
{
  const ForwardingTarget* target = gTarget.load(std::memory_order_acquire);
  if (!target || !target->addBreadcrumb) return false;
  std::string text(message);
  RedactSecrets(text);
  target->addBreadcrumb(text, LevelName(level));
  return true;
}

bool AddLevelMessage(int level, std::string_view message)
{
  const ForwardingTarget* target = gTarget.load(std::memory_order_acquire);
  if (!target || !target->captureMessage) return false;
  std::string text(message);
  RedactSecrets(text);
  return !IsNilId(target->captureMessage(level, text, true));
}

} // namespace ke::crashrpt
