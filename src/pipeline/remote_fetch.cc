#include "pipeline/remote_fetch.h"

#include <fmt/format.h>

#include <random>
#include <thread>
#include <vector>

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

// How much is written before the system is asked to start writing it to
// disk, so the final sync of a large file has little left to do.
constexpr std::int64_t kWritebackBytes = 8 << 20;

// Asks for writeback of every kWritebackBytes written at the end of a range.
class Writeback {
 public:
  explicit Writeback(int fd, std::int64_t from = 0) : fd_(fd), from_(from), to_(from) {}
  void wrote(std::int64_t n) {
    to_ += n;
    if (to_ - from_ >= kWritebackBytes) {
      startWriteback(fd_, from_, to_ - from_);
      from_ = to_;
    }
  }

 private:
  int fd_;
  std::int64_t from_, to_;
};

// Reads `size` bytes of `path` in parts, one per session, each written at
// its place in `fd`.
Error fetchShared(SftpSession& session, std::span<SftpSession* const> partners,
                  const std::string& path, std::int64_t size, int fd, const std::string& temp,
                  std::int64_t* bytes) {
  const std::int64_t parts = static_cast<std::int64_t>(partners.size()) + 1;
  constexpr std::int64_t kAlign = 1 << 20;
  const std::int64_t part = ((size + parts - 1) / parts + kAlign - 1) / kAlign * kAlign;
  std::vector<Error> errors(static_cast<std::size_t>(parts));
  std::vector<std::int64_t> read(static_cast<std::size_t>(parts), 0);
  const auto fetchPiece = [&](SftpSession& s, std::int64_t i) {
    const std::int64_t offset = i * part;
    if (offset >= size) return;
    Writeback writeback(fd, offset);
    errors[static_cast<std::size_t>(i)] = s.fetchRange(
        path, offset, std::min(part, size - offset),
        [&](std::int64_t at, const char* data, std::size_t n) {
          Error e = writeAt(fd, at, {data, n}, temp);
          writeback.wrote(static_cast<std::int64_t>(n));
          return e;
        },
        &read[static_cast<std::size_t>(i)]);
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < partners.size(); ++i) {
    threads.emplace_back([&, i] { fetchPiece(*partners[i], static_cast<std::int64_t>(i) + 1); });
  }
  fetchPiece(session, 0);
  for (std::thread& t : threads) t.join();
  *bytes = 0;
  for (std::int64_t i = 0; i < parts; ++i) {
    const std::int64_t offset = i * part;
    // A part that came short means the file shrank: the total says so.
    if (offset < size) *bytes += read[static_cast<std::size_t>(i)];
  }
  for (Error& e : errors) {
    if (!e.ok()) return std::move(e);
  }
  return Error();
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
                             const RemoteEntry& listed, const std::string& staged, bool syncEach,
                             std::span<SftpSession* const> partners) {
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
  bool hashes = true;
  const bool shared = !partners.empty() && listed.size >= kSharedFetchBytes &&
                      session.hashesFiles(&hashes).ok() && !hashes;
  Error err;
  if (shared) {
    err = fetchShared(session, partners, remotePath, listed.size, fd, temp, &out.bytes);
  } else {
    Writeback writeback(fd);
    err = session.fetch(
        remotePath, listed.size,
        [&](const char* data, std::size_t n) {
          Error e = writeAll(fd, {data, n}, temp);
          writeback.wrote(static_cast<std::int64_t>(n));
          return e;
        },
        &out.bytes, &out.digestChecked);
  }
  if (err.ok() && syncEach) err = syncDescriptor(fd, temp);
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
      if (err.ok() && syncEach) err = syncDirectoryEntries(dir);
      if (err.ok()) {
        out.result = StagedFetch::Result::kFetched;
        return out;
      }
    }
  }
  if (Error e = removeFile(temp); !e.ok()) {
    log.debugw("Временный файл не удалён", "file", temp, "error", e.text());
  }
  if (!err.ok()) {
    out.result = StagedFetch::Result::kFailed;
    out.error = std::move(err);
  }
  return out;
}

}  // namespace dravel
