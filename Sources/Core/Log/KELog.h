// The statistics registry: named values, rate values, texts and timed scopes
// published by any part of the program ("Files/Open Now", "SUFi/Update Frame"),
// plus the last 500 log messages and the last 30 errors, their texts bounded in
// bytes, which the log-entry sink feeds and scripts read back. It also remembers
// the timer the main thread passed last, for the main-thread watchdog. Everything
// is in memory; every call may come from any thread. The four locks (values,
// texts, timers, entries) are never nested.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ke {

class KELog {
public:
  // Kinds of log entries as scripts see them (field `typ`).
  static constexpr uint8_t kEntryMessage = 2;
  static constexpr uint8_t kEntryError = 4;
  static constexpr size_t kMaxEntries = 500;
  static constexpr size_t kMaxRecentErrors = 30;
  // What the kept messages may hold in bytes, besides their count: one longer text is kept
  // cut, with a mark giving its length, and the oldest go first while the texts of all kept
  // entries pass the whole's bound. A flood of huge lines otherwise held gigabytes here.
  static constexpr size_t kMaxEntryBytes = 16 * 1024;
  static constexpr size_t kMaxEntriesBytes = 2 * 1024 * 1024;

  struct LogEntry {
    std::string msg;
    uint64_t id = 0;
    uint8_t typ = kEntryMessage;
  };

  // Values.
  static void SetValue(std::string_view name, float value);
  static void AddValue(std::string_view name, float delta);
  static float GetValue(std::string_view name, float defaultValue);
  static bool GetChangedValue(std::string_view name, float value, float& stored);
  // The developer settings' name for GetChangedValue: they register their current value
  // and take over a value changed from outside.
  static bool SetValueIfChanged(std::string_view name, float current, float& stored)
  {
    return GetChangedValue(name, current, stored);
  }
  static std::vector<std::pair<std::string, float>> GetValues(std::string_view prefix);
  static void AddFrameValue(std::string_view name, float delta);
  static void SetFrameValue(std::string_view name, float value);
  static void PublishFrameValues(double elapsedSeconds);
  // The frame end's name for PublishFrameValues.
  static void PublishRates(double elapsedSeconds) { PublishFrameValues(elapsedSeconds); }

  // Texts.
  static void SetText(std::string_view name, std::string_view text);
  static std::string GetText(std::string_view name);

  // Timers; times are seconds since the process time origin.
  static void ScopeBegin(std::string_view name);
  static double ScopeEnd(std::string_view name);
  static double ScopeEndAccumulate(std::string_view name);
  static void SetScopeTime(std::string_view name, double seconds);
  // What ScopeEndAccumulate adds, for scopes timed elsewhere and added up in one go.
  static void AddScopeTime(std::string_view name, double seconds);
  static double GetScopeTime(std::string_view name);
  static void ClearScopeTime(std::string_view name);
  static void CopyScope(std::string_view from, std::string_view to);
  static void RemoveScope(std::string_view name);
  static std::vector<std::string> CollectByPrefix(std::string_view prefix);
  static std::pair<std::string, double> GetMainThreadScope();
  // When the frame thread last entered or left a timed scope, whatever the watch flag says
  // (long loads turn the flag off); negative while it never did.
  static double GetMainThreadLastMove();
  static void SetMainThreadWatchFlag(bool flag);
  static bool GetMainThreadWatchFlag();
  static bool IsMainThreadWatchEnabled() { return GetMainThreadWatchFlag(); }

  // Log entries. The text kept is cut to kMaxEntryBytes (see KeptEntryText).
  static void AddEntry(std::string_view text);
  static void AddErrorEntry(std::string_view text);
  static std::vector<LogEntry> GetEntriesSince(uint64_t id);
  static uint64_t GetNewestEntryIndex();
  static std::vector<std::string> GetRecentErrors();
  // The text an entry keeps of text: text itself when it fits kMaxEntryBytes, otherwise its
  // head, cut between UTF-8 sequences, and " [cut: N bytes]" with N its whole length.
  static std::string KeptEntryText(std::string_view text);
  // The script tables' name for GetRecentErrors (both sides' `GetErrors`): a copy, taken
  // under the entry lock, of the kept error texts, at most kMaxRecentErrors, newest first.
  static std::vector<std::string> GetErrors() { return GetRecentErrors(); }

  // Adds "Log System" bytes to memoryTable and "Log Entries" / "Log Series"
  // counts to countTable (entries start at 0 when absent).
  static void CollectMemoryUsage(std::map<std::string, uint64_t>& memoryTable,
                                 std::map<std::string, uint64_t>& countTable);

  // Seconds since the process time origin, as the timers use them.
  static double Now();

  // Times the enclosing block under name, which must outlive it: ScopeEnd, or with
  // accumulate ScopeEndAccumulate, on every way out.
  class Scope {
  public:
    explicit Scope(const char* name, bool accumulate = false) : mName(name), mAccumulate(accumulate)
    {
      ScopeBegin(mName);
    }
    ~Scope()
    {
      if (mAccumulate) ScopeEndAccumulate(mName);
      else ScopeEnd(mName);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

  private:
    const char* mName;
    bool mAccumulate;
  };
};

} // namespace ke
