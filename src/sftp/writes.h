// A file's content written through libssh2's SFTP client, which pipelines
// large writes; and a large file shared between two sessions to the same
// server, which take its parts in turn. Internal to sftp/.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "base/error.h"
#include "platform/file_system.h"
#include "platform/md5_digest.h"
#include "sftp/connection.h"

namespace dravel {

// libssh2 cuts a write into 30000-byte requests and keeps all of them in
// flight; about 1 MiB handed to it keeps the pipe full. A session's buffer
// is twice that, so it can be refilled before the requests in flight run
// out.
constexpr size_t kPipelineBytes = size_t{1} << 20;
constexpr size_t kWriteBufferBytes = 2 * kPipelineBytes;

// The parts of a file two sessions send together, taken in turn.
struct SharedParts {
  static constexpr std::int64_t kBytes = std::int64_t{8} << 20;
  const std::int64_t size;
  std::atomic<std::int64_t> next{0};
  // Set by the partner once it has the file open, or has given up.
  std::atomic<bool> partnerReady{false};

  // The next part's offset, or -1 once all are taken.
  std::int64_t take() {
    const std::int64_t at = next.fetch_add(kBytes);
    return at < size ? at : -1;
  }
  bool done() const { return next.load() >= size; }
  // The upload failed: the other side need not send on.
  void abandon() { next.store(size); }
};

// The second session's side of a shared upload, run on a thread of its own
// while the first one sends: it adds what it sent to *copied.
using PartnerWrites = std::function<Error(SharedParts* parts, std::int64_t* copied)>;

// Uploads `src` to the new file `temp` with `buffer` (kWriteBufferBytes);
// *created once `temp` exists, acknowledged bytes in *copied, and through
// `digest` when given. With `partner`, the file is shared: parts go to
// whichever side takes them, and nothing is digested.
Error libraryPut(SshConnection* c, const SourceFile& src, const std::string& temp,
                 std::span<char> buffer, bool* created, std::int64_t* copied, Md5Digest* digest,
                 const PartnerWrites& partner);

// The partner's side: parts of `src` into `temp`, which the leading session
// created. Until it has the file open it has taken no part, so a failure to
// open it leaves all parts to the leader and is no error.
Error putParts(SshConnection* c, const SourceFile& src, const std::string& temp,
               std::span<char> buffer, SharedParts* parts, std::int64_t* copied);

#ifdef DRAVEL_TEST_HOOKS
// With `on`, the leading session takes no part until its partner has the
// file open (or gave up), so a test sees the file shared however loaded the
// machine is.
void setLeaderWaitsForPartnerForTest(bool on);
#endif

}  // namespace dravel
