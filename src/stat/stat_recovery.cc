/*
 * Replays the current day's deliveries from the history into the statistics. Events are read page
 * by page and folded into a map by path and content; the counters are touched only after the last
 * page, so a failed query leaves them unchanged.
 */
#include "stat/stat_recovery.h"

#include <map>
#include <utility>

#include "logging/logger.h"
#include "platform/file_system.h"

namespace dravel {
namespace {

struct Delivered {
  std::int64_t bytes = 0;
  WallTime at{};
};

}  // namespace

std::size_t recoverStatistics(const HistoryReader& history, const std::string& instance,
                              WallTime savedAt, Moment now, DravelStat* stat) {
  const std::string today = dayKey(now.wall);
  HistoryQuery q;
  // Only what came after the save, and never before today's start.
  q.since = savedAt + std::chrono::nanoseconds(1);
  // A file counts once per pass whatever its rules did: once per content.
  std::map<std::pair<std::string, std::string>, Delivered> files;
  for (;;) {
    HistoryPage page;
    if (Error e = history.query(q, &page); !e.ok()) {
      errorln("Не удалось восстановить статистику", e);
      return 0;
    }
    for (const HistoryEvent& e : page.events) {
      if (e.kind != HistoryKind::kDelivered || e.instance != instance) continue;
      // The day check is needed because a zero savedAt lets the query reach back past today.
      if (e.at <= savedAt || dayKey(e.at) != today) continue;
      Delivered& d = files[{e.path, e.fingerprint}];
      // A negative size keeps the one read before: 500 then -1 leaves 500, and -1 alone leaves 0.
      if (e.bytes >= 0) d.bytes = e.bytes;
      if (e.at > d.at) d.at = e.at;
    }
    if (page.next == 0) break;
    q.after = page.next;
  }
  for (const auto& [key, d] : files) {
    Moment when;
    when.wall = d.at;
    stat->update(key.first, d.bytes, when);
  }
  if (!files.empty()) {
    log.infow("Статистика восстановлена по истории доставок", "files",
              static_cast<std::int64_t>(files.size()));
  }
  return files.size();
}

WallTime statisticsSavedAt(const std::string& name) {
  FileInfo info;
  // Any status error, not just a missing file, yields zero time, which makes recovery take in the
  // whole day.
  if (!fileStatus(name, &info).ok()) return WallTime{};
  return info.modTime;
}

}  // namespace dravel
