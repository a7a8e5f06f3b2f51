#include "pipeline/remote_fetch.h"

#include <fmt/format.h>

#include <random>

#include "base/path_rules.h"
#include "logging/logger.h"
#include "platform/descriptor.h"
#include "platform/file_copy.h"
#include "platform/file_sync.h"
#include "platform/file_system.h"

namespace dravel {
namespace {

// A server name as one directory element on any system.
std::string elementOf(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += (c == ':' || c == '[' || c == ']' || c == '/' || c == '\\') ? '_' : c;
  }
  return out;
}

StagedFetch failed(Error e) {
  StagedFetch f;
  f.result = StagedFetch::Result::kFailed;
  f.error = std::move(e);
  return f;
}

}  // namespace

std::string remoteContentToken(std::int64_t size, std::int64_t mtime) {
  return fmt::format("{:016x}{:016x}", static_cast<std::uint64_t>(size),
                     static_cast<std::uint64_t>(mtime));
}

bool stageableName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

std::string stagedPathOf(const std::string& stagingRoot, const RemoteSource& source,
                         std::string_view name) {
  std::string dir = joinPath(stagingRoot, elementOf(source.host + "_" + source.port));
  // The remote path's elements, each as it is: cleanPath cannot climb out,
  // as the remote path is absolute.
  dir = joinPath(dir, cleanPath(source.path.substr(1), PathStyle::kPosix));
  return joinPath(dir, name);
}

StagedFetch fetchIntoStaging(SftpSession& session, const std::string& remotePath,
                             const RemoteEntry& listed, const std::string& staged) {
  const std::string dir = dirPart(staged);
  if (Error e = mkdirAll(dir); !e.ok()) return failed(std::move(e));
  thread_local std::mt19937_64 gen{std::random_device{}()};
  const std::string temp =
      joinPath(dir, fmt::format(".{}.{:012x}.part", baseName(staged), gen() & 0xFFFFFFFFFFFFull));
  int fd = -1;
  if (Error e =
          openForWriting(temp, WriteOpen{.create = true, .exclusive = true, .mode = 0644}, &fd);
      !e.ok()) {
    return failed(std::move(e));
  }
  StagedFetch out;
  Error err = session.fetch(
      remotePath,
      [&](const char* data, std::size_t n) {
        return writeAll(fd, {data, n}, temp);
      },
      &out.bytes, &out.digestChecked);
  if (err.ok()) err = syncDescriptor(fd, temp);
  closeDescriptor(fd);
  if (err.ok()) {
    // A partner still writing, or writing anew, shows another size or time.
    RemoteEntry now;
    if (out.bytes != listed.size) {
      out.result = StagedFetch::Result::kChanged;
    } else if (Error e = session.stat(remotePath, &now); !e.ok()) {
      err = std::move(e);
    } else if (now.size != listed.size || now.mtime != listed.mtime) {
      out.result = StagedFetch::Result::kChanged;
    } else {
      bool crossDevice = false;
      err = renamePath(temp, staged, &crossDevice);
      if (err.ok()) err = syncDirectoryEntries(dir);
      if (err.ok()) {
        out.result = StagedFetch::Result::kFetched;
        return out;
      }
    }
  }
  if (Error e = removeFile(temp); !e.ok())
    log.debugw("Временный файл не удалён", "file", temp, "error", e.text());
  if (!err.ok()) {
    out.result = StagedFetch::Result::kFailed;
    out.error = std::move(err);
  }
  return out;
}

}  // namespace dravel
