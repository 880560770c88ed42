/*
 * Keeps the process-wide log sink and a text-stream switch, and formats messages for the sink it
 * is given.
 */
#include "KmLogSink.h"

#include <atomic>
#include <string>

namespace {

// Only the pointer is stored, so the sink must outlive its use. The release store and acquire load
// let a reader see the sink's contents as set before installation.
std::atomic<const KmLogSink*> gSink{nullptr};
std::atomic<bool> gTextStreamLogged{false};

} // namespace

void KmSetLogSink(const KmLogSink* sink) noexcept { gSink.store(sink, std::memory_order_release); }

const KmLogSink* KmGetLogSink() noexcept { return gSink.load(std::memory_order_acquire); }

void KmSetTextStreamLogged(bool on) noexcept { gTextStreamLogged.store(on, std::memory_order_relaxed); }

bool KmIsTextStreamLogged() noexcept { return gTextStreamLogged.load(std::memory_order_relaxed); }

void KmVLog(const KmLogSink& sink, const char* file, int line, const char* func, uint32_t level,
            fmt::string_view format, fmt::format_args args) noexcept
{
  try {
    const std::string text = fmt::vformat(format, args);
    sink.write(file, line, func, level, text);
  } catch (...) {
    // A line that cannot be formatted (or no memory for it) is dropped: logging never throws.
  }
}
