/*
 * Settles what happens when a delivery's destination name is already taken. The rule's IfExists is
 * compared as exact text, and the returned value tells the caller to go on, pass the file by or
 * count a failure.
 */
#include "pipeline/if_exists.h"

#include <fmt/format.h>

#include "logging/logger.h"
#include "platform/file_system.h"

namespace dravel {

Existing checkExisting(const CopyRule& rule, const std::string& dst) {
  FileInfo existing;
  // An error of any kind means go on, not only a missing name.
  if (!fileStatus(dst, &existing).ok()) return Existing::kGoOn;
  if (rule.IfExists == "skip") {
    log.infof("Файл существует. {} ifexists={}. Пропускаем файл", dst, rule.IfExists);
    return Existing::kSkip;
  }
  if (rule.IfExists == "replace") {
    log.infof("Файл существует. {} ifexists={}. Удаляем файл в конечном каталоге", dst,
              rule.IfExists);
    if (Error err = removeFile(dst); !err.ok()) {
      errorln(Logger::formatText("Файл существует. {} ifexists={}. Файл удалить не получилось", dst,
                                 rule.IfExists),
              err);
      return Existing::kFailed;
    }
    return Existing::kGoOn;
  }
  log.infof("Файл существует. {} Неизвестное значение ifexists={}. Пропускаем файл", dst,
            rule.IfExists);
  return Existing::kSkip;
}

}  // namespace dravel
