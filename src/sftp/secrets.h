// Passwords and key passphrases: read from fm.yaml or a file of their own,
// and kept out of every text that leaves the sftp module.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace dravel {

// One secret given inline or in a file of its own, never both. `key` and
// `fileKey` name the two settings in errors; one final line end of the file
// is not part of the secret.
Error secretOf(const char* key, const std::string& inline_, const char* fileKey,
               const std::string& file, std::string* out);

// `text` with every occurrence of each non-empty secret replaced by "***".
// Library texts are passed on to logs and the status page; this makes
// certain no secret can ever ride along inside one.
std::string withoutSecrets(std::string text, const std::vector<std::string>& secrets);

}  // namespace dravel
