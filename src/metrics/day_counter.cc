/*
 * Turns a moment into a calendar number and counts per day in one 64-bit word, the day above the
 * count. One compare-and-swap replaces both together, so a reader never pairs one day with the
 * count of another.
 */
#include "metrics/day_counter.h"

#include <ctime>

#include "platform/local_time.h"

namespace dravel {

std::uint32_t localDayNumber(WallTime t) {
  LocalTime lt;
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  if (!toLocalTime(static_cast<std::time_t>(seconds), &lt)) return 0;
  const std::tm& f = lt.fields;
  return static_cast<std::uint32_t>((f.tm_year + 1900) * 10000 + (f.tm_mon + 1) * 100 + f.tm_mday);
}

void DayCounter::add(std::uint32_t day) {
  const std::uint64_t mask = (std::uint64_t{1} << kCountBits) - 1;
  std::uint64_t old = packed_.load(std::memory_order_relaxed);
  for (;;) {
    const auto held = static_cast<std::uint32_t>(old >> kCountBits);
    if (day < held) return;
    const std::uint64_t count = day == held ? (old & mask) + 1 : 1;
    // The mask keeps a full count from carrying into the day bits; it wraps to 0 instead.
    const std::uint64_t next = (std::uint64_t{day} << kCountBits) | (count & mask);
    // A failed exchange reloads old, so the day check and the count are worked out again.
    if (packed_.compare_exchange_weak(old, next, std::memory_order_relaxed)) return;
  }
}

std::uint64_t DayCounter::on(std::uint32_t day) const {
  const std::uint64_t v = packed_.load(std::memory_order_relaxed);
  if (static_cast<std::uint32_t>(v >> kCountBits) != day) return 0;
  return v & ((std::uint64_t{1} << kCountBits) - 1);
}

}  // namespace dravel
