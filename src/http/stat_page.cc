#include "http/stat_page.h"

#include <algorithm>
#include <utility>

#include "base/version.h"
#include "http/time_text.h"

namespace dravel {

statPageData makeStatPageData(std::string statDate, std::vector<dirStat> dirs,
                              std::vector<errorHistoryItem> history, WallTime now, WallTime start) {
  // std::string compares as unsigned bytes (char_traits<char>::lt), which is
  // the order wanted here: not a locale's collation.
  std::sort(dirs.begin(), dirs.end(),
            [](const dirStat& a, const dirStat& b) { return a.Dir < b.Dir; });

  statPageData page;
  page.StatDate = std::move(statDate);
  page.Version = version;
  page.VersionDate = buildtime;
  page.DirStatInfoList = std::move(dirs);
  page.ErrorHistory = std::move(history);
  page.Uptime =
      std::chrono::duration_cast<std::chrono::seconds>(roundToSecond(now) - roundToSecond(start));
  return page;
}

}  // namespace dravel
