// One SSH connection, logged in, with its SFTP client: the only place that
// speaks to libssh2.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "platform/file_system.h"
#include "sftp/remote_files.h"

namespace dravel {

// How far a put got before it failed.
struct PutReport {
  enum class Step { kNone, kCreate, kCopy };
  Step failedAt = Step::kNone;
  bool copyStarted = false;  // the temporary file was created
  std::int64_t copied = 0;   // bytes the server acknowledged
  // A temporary file that could not be removed because the connection broke;
  // empty otherwise.
  std::string leftBehind;
};

// Used by one upload at a time; different sessions may be used at once.
class SftpSession {
 public:
  // kConnect: TCP connect or SSH handshake; kLogin: host key or login.
  enum class Stage { kConnect, kLogin, kClient };

  ~SftpSession();
  SftpSession(const SftpSession&) = delete;
  SftpSession& operator=(const SftpSession&) = delete;

  // Connects, checks the host key, logs in (agent, key, password as
  // configured) and starts the SFTP client. On failure *failedAt tells how
  // far it got; the error names the login methods tried and holds no secret.
  static Error open(const SFTPupload& server, std::unique_ptr<SftpSession>* out, Stage* failedAt);

  // Writes `source` from offset 0 to its end to a new temporary file beside
  // `dest`, then renames it over `dest`. On failure the temporary file is
  // removed when the connection still allows it. With `md5Hex`, the bytes
  // sent are fingerprinted as they are read: on success it holds their MD5
  // (32 lower-case hex characters), otherwise it is empty.
  //
  // With `partners`, a file that does not go in one send may be shared: it
  // is asked on a thread of its own, while this session sends, for another
  // session to the same server (null: none), which then takes parts of the
  // file in turn with this one. That session is handed out in *partner
  // (broken() when its connection failed). `beforePublish`, when given,
  // runs once the content is stored and before the rename; its error fails
  // the put.
  using Partners = std::function<std::unique_ptr<SftpSession>()>;
  Error put(const SourceFile& source, const std::string& dest, PutReport* report,
            std::string* md5Hex = nullptr, const Partners& partners = {},
            std::unique_ptr<SftpSession>* partner = nullptr,
            const std::function<Error()>& beforePublish = {});

  // Removes a file, for temporary files an earlier session left behind.
  Error remove(const std::string& path);

  // The MD5 of the remote file `path` (*md5Hex, empty on failure): hashed
  // by the server where it offers that, otherwise read back whole (*bytes:
  // the bytes read).
  Error readBack(const std::string& path, std::string* md5Hex, std::int64_t* bytes);

  // A remote directory's entries ("." and ".." left out).
  Error list(const std::string& dir, std::vector<RemoteEntry>* out);
  // The status of `path`, a last link not followed.
  Error stat(const std::string& path, RemoteEntry* out);
  // Streams the remote file `path` to `sink` with pipelined reads; *bytes is
  // what was read. Where the server hashes files (not OpenSSH) the bytes are
  // checked against its digest too (*digestChecked).
  // Reads ask for `expected` bytes (the listed size) and stop there, so a
  // small file costs no read past its end; the caller checks the file is
  // still that size once read.
  Error fetch(const std::string& path, std::int64_t expected, const FetchSink& sink,
              std::int64_t* bytes, bool* digestChecked);
  // One part of a remote file, for a fetch shared between sessions.
  Error fetchRange(const std::string& path, std::int64_t offset, std::int64_t length,
                   const RangeSink& sink, std::int64_t* bytes);
  // Whether the server hashes files itself (md5-hash, check-file): a fetch
  // it can check is then read in one piece.
  Error hashesFiles(bool* hashes);
  // Renames `from` over `to` on the server (posix-rename where offered).
  Error rename(const std::string& from, const std::string& to);

  // True once a failure left the connection unusable (lost, timed out).
  bool broken() const;

 private:
  struct Impl;
  explicit SftpSession(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The temporary name for `dest`: ".<name>.<random>.part" in the same folder.
// Names too long for a directory entry are shortened at a character boundary.
std::string temporaryNameFor(const std::string& dest, const std::string& random);

}  // namespace dravel
