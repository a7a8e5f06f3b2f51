// Our own SFTP channel beside libssh2's, opened on a session's first upload:
// libssh2 1.10 neither shows the server's extensions nor sends extended
// requests, and needs four round trips for a small file where this channel
// needs two. Internal to sftp/.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_system.h"
#include "platform/md5_digest.h"
#include "sftp/connection.h"
#include "sftp/wire.h"

namespace dravel {

class ControlChannel {
 public:
  // Files up to this size go the direct way (see directPut).
  static constexpr std::int64_t kDirectPutBytes = 256 * 1024;

  explicit ControlChannel(SshConnection* c) : c_(c) {}
  ~ControlChannel();
  ControlChannel(const ControlChannel&) = delete;
  ControlChannel& operator=(const ControlChannel&) = delete;

  // Opens the channel, once, and learns whether the server renames with
  // POSIX semantics. A server that refuses a second channel is renamed the
  // plain way.
  Error open();
  bool opened() const { return rename_ != Rename::kUnknown; }

  // Whether renames go by posix-rename here (only once opened).
  bool renamesPosix() const { return rename_ == Rename::kPosix; }
  // After the server turned posix-rename down: renames go the plain way, and
  // so no file goes the direct way any more.
  void forgoPosixRename() { rename_ = Rename::kPlain; }

  // Whether the server hashes files itself (check-file or md5-hash; only
  // once opened). After it failed at that: forgoRemoteMd5() reads files
  // back from then on.
  bool hashesFiles() const { return !hashRequest_.empty(); }
  void forgoRemoteMd5() { hashRequest_ = {}; }

  // The server's MD5 of the whole file `path`, as 32 lower-case hex
  // characters. *refused is set when the server answered with a status, so
  // the file may still be read back.
  Error remoteMd5(const std::string& path, std::string* md5Hex, bool* refused);

  // posix-rename over the channel. *unsupported is set when the server
  // turned the request down as such, so the plain way is to be used.
  Error posixRename(const std::string& from, const std::string& to, bool* unsupported);

  // Whether a file of `size` bytes goes the direct way; opens the channel on
  // first use.
  Error directPutFits(std::int64_t size, bool* fits);

  // Uploads `src` to the new file `temp` over the channel, with `buffer` (at
  // least kDirectPutBytes) to hold its content; *created once `temp`
  // exists, acknowledged bytes in *copied, and through `digest` when given.
  Error directPut(const SourceFile& src, const std::string& temp, std::span<char> buffer,
                  bool* created, std::int64_t* copied, Md5Digest* digest);

 private:
  struct InFlight;
  enum class Rename { kUnknown, kPosix, kPlain };

  Error writeAll(const std::string& data);
  Error readExact(char* buf, size_t len);
  Error readPacket(std::string* packet);
  Error readAnswer(sftp_wire::Answer* a);
  Error unexpectedAnswer();
  void appendWrites(std::string* out, const std::string& handle, const char* data, size_t len,
                    std::uint64_t offset, bool close, InFlight* sent);
  Error settle(InFlight* sent, const std::string& temp, std::int64_t* copied, Error* firstErr);

  SshConnection* const c_;
  LIBSSH2_CHANNEL* channel_ = nullptr;
  Rename rename_ = Rename::kUnknown;
  // The request that has the server hash a file (sftp_wire::kCheckFileName
  // or kMd5Hash); empty: the server offers none.
  std::string_view hashRequest_;
  std::uint32_t nextId_ = 1;
  // The handle the last open on the channel returned, and whether the next
  // one is still expected to be the same (see directPut).
  std::string lastHandle_;
  bool guessHandles_ = true;
  // What the channel delivered and no packet has taken yet: one read takes
  // every answer that has arrived, where a read per field would ask the
  // socket again each time.
  std::unique_ptr<char[]> inbox_;
  size_t inboxBegin_ = 0;
  size_t inboxEnd_ = 0;
};

}  // namespace dravel
