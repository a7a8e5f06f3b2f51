/*
 * Copies the logging keys of a configuration field by field into LogSettings, with no checking,
 * trimming or defaulting.
 */
#include "config/config_log_settings.h"

namespace dravel {

LogSettings logSettingsOf(const Config& cfg) {
  LogSettings s;
  s.LevelName = cfg.LogLevel;
  s.Filename = cfg.LogFilename;
  s.MaxSize = cfg.LogMaxSize;
  s.MaxBackups = cfg.LogMaxBackups;
  s.MaxAge = cfg.LogMaxAge;
  s.LanguageName = cfg.Language;
  s.ToStderr = cfg.LogToStderr;
  return s;
}

}  // namespace dravel
