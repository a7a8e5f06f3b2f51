#include "sftp/control_channel.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/logger.h"

namespace dravel {

namespace {

namespace wire = sftp_wire;

// Data per write request: every server takes packets of 34000 bytes.
constexpr size_t kDirectWriteBytes = 32000;
constexpr size_t kInboxBytes = 64 * 1024;
constexpr std::uint32_t kCreateExclusive =
    wire::kOpenWrite | wire::kOpenCreate | wire::kOpenExclusive;
// The mode OpenSSH applies when none is given: the server's umask decides.
constexpr std::uint32_t kDefaultMode = 0666;

std::string statusText(const wire::Answer& a) {
  return fmt::format("{}: SFTP status {} ({})", a.text, a.status, wire::statusName(a.status));
}

// Reads from `offset` until `limit` bytes or the end of the file, through
// `digest` when given.
Error readSome(const SourceFile& src, char* buf, size_t limit, std::int64_t offset,
               Md5Digest* digest, size_t* got, bool* eof) {
  *got = 0;
  *eof = false;
  while (*got < limit) {
    std::size_t n = 0;
    if (Error e =
            src.readAt(buf + *got, limit - *got, offset + static_cast<std::int64_t>(*got), &n);
        !e.ok()) {
      return e;
    }
    if (n == 0) {
      *eof = true;
      break;
    }
    if (digest != nullptr && !digest->update(buf + *got, n))
      return Error::msg("md5: digest failed");
    *got += n;
  }
  return Error();
}

}  // namespace

// Requests sent and not yet answered: each write's id and length, and the
// close's id (0: none).
struct ControlChannel::InFlight {
  std::vector<std::pair<std::uint32_t, size_t>> writes;
  std::uint32_t closeId = 0;
};

ControlChannel::~ControlChannel() {
  if (channel_ != nullptr) libssh2_channel_free(channel_);
}

// Whole buffers or an error (the connection is then broken: a half-read
// packet leaves the channel useless).
Error ControlChannel::writeAll(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = libssh2_channel_write(channel_, data.data() + done, data.size() - done);
    if (n < 0) return c_->lastError();
    done += static_cast<size_t>(n);
  }
  return Error();
}

Error ControlChannel::readExact(char* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    if (inboxBegin_ == inboxEnd_) {
      if (!inbox_) inbox_.reset(new char[kInboxBytes]);
      inboxBegin_ = inboxEnd_ = 0;
      ssize_t n = libssh2_channel_read(channel_, inbox_.get(), kInboxBytes);
      if (n < 0) return c_->lastError();
      if (n == 0) {
        c_->broken = true;
        return Error::msg("the SFTP control channel was closed");
      }
      inboxEnd_ = static_cast<size_t>(n);
    }
    const size_t take = std::min(len - done, inboxEnd_ - inboxBegin_);
    std::memcpy(buf + done, inbox_.get() + inboxBegin_, take);
    inboxBegin_ += take;
    done += take;
  }
  return Error();
}

Error ControlChannel::readPacket(std::string* packet) {
  char head[wire::kLengthBytes];
  if (Error e = readExact(head, sizeof head); !e.ok()) return e;
  const std::uint32_t len = wire::packetLength(head);
  if (!wire::acceptableLength(len)) {
    c_->broken = true;
    return Error::msg(fmt::format("bad SFTP packet length {}", len));
  }
  packet->assign(len, '\0');
  return readExact(packet->data(), len);
}

Error ControlChannel::readAnswer(wire::Answer* a) {
  std::string packet;
  if (Error e = readPacket(&packet); !e.ok()) return e;
  if (!wire::decodeAnswer(packet, a)) return unexpectedAnswer();
  return Error();
}

Error ControlChannel::unexpectedAnswer() {
  c_->broken = true;
  return Error::msg("unexpected answer on the SFTP control channel");
}

Error ControlChannel::open() {
  channel_ = libssh2_channel_open_session(c_->session);
  if (channel_ == nullptr) {
    if (c_->lastErrorCode() != LIBSSH2_ERROR_CHANNEL_FAILURE) return c_->lastError();
    rename_ = Rename::kPlain;
    return Error();
  }
  if (libssh2_channel_subsystem(channel_, "sftp") != 0) return c_->lastError();
  std::string init;
  wire::appendInit(&init, wire::kProtocolVersion);
  if (Error e = writeAll(init); !e.ok()) return e;
  std::string packet;
  if (Error e = readPacket(&packet); !e.ok()) return e;
  wire::Version version;
  if (!wire::decodeVersion(packet, &version)) {
    c_->broken = true;
    return Error::msg("the SFTP control channel did not answer with its version");
  }
  rename_ = Rename::kPlain;
  for (const auto& [name, data] : version.extensions) {
    if (name == wire::kPosixRename && data == "1") rename_ = Rename::kPosix;
    if (name == wire::kCheckFile) hashRequest_ = wire::kCheckFileName;
    if (name == wire::kMd5Hash && hashRequest_.empty()) hashRequest_ = wire::kMd5Hash;
  }
  log.debugw("SFTP: способ переименования", "posixRename",
             rename_ == Rename::kPosix ? "yes" : "no");
  return Error();
}

Error ControlChannel::posixRename(const std::string& from, const std::string& to,
                                  bool* unsupported) {
  const std::uint32_t id = nextId_++;
  std::string req;
  wire::appendPosixRename(&req, id, from, to);
  if (Error e = writeAll(req); !e.ok()) return e;
  wire::Answer a;
  if (Error e = readAnswer(&a); !e.ok()) return e;
  if (a.type != wire::kStatus || a.id != id) return unexpectedAnswer();
  if (a.status == wire::kOk) return Error();
  *unsupported = a.status == wire::kOpUnsupported || a.status == wire::kPermissionDenied;
  return Error::msg(fmt::format("rename {} to {}: {}", from, to, statusText(a)));
}

Error ControlChannel::remoteMd5(const std::string& path, std::string* md5Hex, bool* refused) {
  md5Hex->clear();
  *refused = false;
  const std::uint32_t id = nextId_++;
  std::string req;
  if (hashRequest_ == wire::kCheckFileName) {
    wire::appendCheckFileMd5(&req, id, path);
  } else {
    wire::appendMd5Hash(&req, id, path);
  }
  if (Error e = writeAll(req); !e.ok()) return e;
  std::string packet;
  if (Error e = readPacket(&packet); !e.ok()) return e;
  wire::DigestAnswer a;
  if (!wire::decodeDigestAnswer(packet, hashRequest_, &a)) {
    // A whole reply to this request that holds no MD5 we can use leaves the
    // channel in step: the file can still be read back.
    if (a.type != wire::kExtendedReply || a.id != id) return unexpectedAnswer();
    *refused = true;
    return Error::msg(
        fmt::format("{} {}: no MD5 of the whole file in the answer", hashRequest_, path));
  }
  if (a.id != id) return unexpectedAnswer();
  if (a.type == wire::kStatus) {
    *refused = true;
    return Error::msg(fmt::format("{} {}: SFTP status {} ({})", hashRequest_, path, a.status,
                                  wire::statusName(a.status)));
  }
  *md5Hex = std::move(a.md5);
  return Error();
}

Error ControlChannel::directPutFits(std::int64_t size, bool* fits) {
  *fits = false;
  if (size > kDirectPutBytes) return Error();
  if (!opened()) {
    if (Error e = open(); !e.ok()) return e;
  }
  *fits = channel_ != nullptr && rename_ == Rename::kPosix;
  return Error();
}

// Two round trips where libssh2 needs four with the rename: the open, every
// write and the close leave in one send, and the rename follows once they
// are all answered, so the close's answer stays the last word on the
// content.
//
// The writes in that first send name the handle the previous open on this
// channel returned: OpenSSH hands out the lowest free handle, and ours was
// closed, so it comes back. A handle only names files of this channel,
// where nothing else is open, so a wrong guess is refused by the server,
// never written to another file; the writes are then sent again on the
// handle the open returned, and guessing stops for this channel.
Error ControlChannel::directPut(const SourceFile& src, const std::string& temp,
                                std::span<char> buffer, bool* created, std::int64_t* copied,
                                Md5Digest* digest) {
  char* const data = buffer.data();
  const size_t room = std::min(buffer.size(), static_cast<size_t>(kDirectPutBytes));
  // The content first, so the open can carry it: up to one send's worth.
  // A failed read is told once the file is created, as a failed copy.
  size_t have = 0;
  bool eof = false;
  Error readErr = readSome(src, data, room, 0, digest, &have, &eof);
  if (!readErr.ok()) have = 0;

  std::string out;
  const std::uint32_t openId = nextId_++;
  wire::appendOpen(&out, openId, temp, kCreateExclusive, kDefaultMode);
  InFlight guessed;
  const bool guess = guessHandles_ && !lastHandle_.empty() && eof && readErr.ok();
  if (guess) appendWrites(&out, lastHandle_, data, have, 0, /*close=*/true, &guessed);
  if (Error e = writeAll(out); !e.ok()) return e;

  wire::Answer opened;
  if (Error e = readAnswer(&opened); !e.ok()) return e;
  if (opened.id != openId) return unexpectedAnswer();
  const bool hit = guess && opened.type == wire::kHandle && opened.text == lastHandle_;
  if (guess && !hit) {
    if (opened.type == wire::kHandle) guessHandles_ = false;
    // Refused, as every request on a handle that names nothing must be.
    Error firstErr;
    if (Error e = settle(&guessed, temp, copied, &firstErr); !e.ok()) return e;
    if (*copied != 0 || firstErr.ok()) return unexpectedAnswer();
  }
  if (opened.type != wire::kHandle) return Error::msg(statusText(opened));
  *created = true;
  lastHandle_ = opened.text;
  Error firstErr;
  if (hit) {
    if (Error e = settle(&guessed, temp, copied, &firstErr); !e.ok()) return e;
    // A server that may take requests out of order could have refused the
    // writes for coming before the open: no more guesses there.
    if (!firstErr.ok()) guessHandles_ = false;
    return firstErr;
  }

  // The writes on the handle the open returned; a file that has grown past
  // one send since it was looked at goes on a send at a time.
  std::uint64_t offset = 0;
  for (;;) {
    out.clear();
    InFlight sent;
    appendWrites(&out, opened.text, data, have, offset, /*close=*/eof || !readErr.ok(), &sent);
    offset += have;
    if (Error e = writeAll(out); !e.ok()) return e;
    if (Error e = settle(&sent, temp, copied, &firstErr); !e.ok()) return e;
    if (eof || !readErr.ok()) break;
    readErr = readSome(src, data, room, static_cast<std::int64_t>(offset), digest, &have, &eof);
    if (!readErr.ok()) have = 0;
  }
  if (!readErr.ok()) return readErr;
  return firstErr;
}

// Appends write requests for `len` bytes of `data` at `offset`, and the
// close when asked.
void ControlChannel::appendWrites(std::string* out, const std::string& handle, const char* data,
                                  size_t len, std::uint64_t offset, bool close, InFlight* sent) {
  for (size_t done = 0; done < len;) {
    const size_t n = std::min(kDirectWriteBytes, len - done);
    const std::uint32_t id = nextId_++;
    wire::appendWrite(out, id, handle, offset + done, std::string_view(data + done, n));
    sent->writes.emplace_back(id, n);
    done += n;
  }
  if (close) {
    sent->closeId = nextId_++;
    wire::appendClose(out, sent->closeId, handle);
  }
}

// Reads the answers to everything in `sent`, in any order, taking each off:
// acknowledged bytes go to *copied, the first refusal to *firstErr.
Error ControlChannel::settle(InFlight* sent, const std::string& temp, std::int64_t* copied,
                             Error* firstErr) {
  while (!sent->writes.empty() || sent->closeId != 0) {
    wire::Answer a;
    if (Error e = readAnswer(&a); !e.ok()) return e;
    if (a.type != wire::kStatus) return unexpectedAnswer();
    std::string what;
    if (a.id == sent->closeId) {
      sent->closeId = 0;
      what = "close ";
    } else {
      auto it = std::find_if(sent->writes.begin(), sent->writes.end(),
                             [&](const auto& w) { return w.first == a.id; });
      if (it == sent->writes.end()) return unexpectedAnswer();
      if (a.status == wire::kOk) *copied += static_cast<std::int64_t>(it->second);
      sent->writes.erase(it);
      what = "write ";
    }
    if (a.status != wire::kOk && firstErr->ok()) {
      *firstErr = Error::msg(what + temp + ": " + statusText(a));
    }
  }
  return Error();
}

}  // namespace dravel
