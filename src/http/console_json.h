// The console's pages as JSON (/api/v1/...): the same rows as the HTML,
// field names as the manual page documents them. Texts are valid UTF-8:
// bytes of a name that are not are written \xHH (see shownText); times are
// RFC 3339 in UTC, null when there is none.
#pragma once

#include <string>

#include "http/console_model.h"

namespace dravel {

std::string owedJson(const OwedView& view);
std::string rulesJson(const RulesView& view);
std::string filesJson(const FilesView& view);
std::string fileJson(const FileView& view);

}  // namespace dravel
