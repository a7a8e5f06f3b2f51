// Scans of remote source directories (sftp://login@host:port/path): each
// pass lists the directory over the upload side's session pool, fetches the
// files that have settled into the staging directory, hands the staged
// copies to the workers as local files, and once every rule delivered a
// staged copy applies the group's remote_after and removes the copy.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "scan/source_scan.h"

namespace dravel {

// Scans the remote directory `url` of `scangroup` once.
void scanRemoteDirectory(const ScanContext& ctx, const std::string& url,
                         const std::shared_ptr<const ScanGroup>& scangroup);

// The staging directory of `group` (absolute): its staging_dir, else
// staging/ beside the SQLite ledger `stateFile` (the working directory for
// a ledger in memory or in PostgreSQL).
std::string stagingRootOf(const ScanGroup& group, const std::string& stateFile);

}  // namespace dravel
