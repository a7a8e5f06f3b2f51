/*
 * Writes SFTP requests into a caller's string and picks the server's answers apart. Each append
 * function opens a Framed, which reserves the length field and writes the type and id; the
 * function adds its own fields, and Framed's destructor fills in the length as the scope ends.
 * Packets can therefore be queued back to back in one string. The decoders run a Reader over the
 * bytes after the length field. A short read there yields zero or an empty string and leaves the
 * Reader bad, so a decoder may read several fields and check once.
 */
#include "sftp/wire.h"

namespace dravel::sftp_wire {

namespace {

void putU32(std::string* out, std::uint32_t v) {
  // Shifts give big-endian order on any host: 0x2a becomes 00 00 00 2a.
  const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                     static_cast<char>(v >> 8), static_cast<char>(v)};
  // The count is explicit because zero bytes are ordinary data here.
  out->append(b, 4);
}

void putU64(std::string* out, std::uint64_t v) {
  putU32(out, static_cast<std::uint32_t>(v >> 32));
  putU32(out, static_cast<std::uint32_t>(v));
}

void putString(std::string* out, std::string_view s) {
  // The prefix has 32 bits, so `s` must be shorter than 4 GiB for it to match the bytes that
  // follow.
  putU32(out, static_cast<std::uint32_t>(s.size()));
  out->append(s);
}

// Writes a packet's length field once its body is appended.
class Framed {
 public:
  // `id` is the request id, or for the init packet the protocol version.
  Framed(std::string* out, unsigned char type, std::uint32_t id) : out_(out), start_(out->size()) {
    // Holds the place of the length, so the body lands behind it.
    putU32(out_, 0);
    out_->push_back(static_cast<char>(type));
    putU32(out_, id);
  }
  ~Framed() {
    // Counts from this packet's own start, so earlier packets in the string do not matter. A close
    // with a 4-byte handle takes 17 bytes and gets length 13.
    const auto len = static_cast<std::uint32_t>(out_->size() - start_ - kLengthBytes);
    for (std::size_t i = 0; i < kLengthBytes; ++i) {
      (*out_)[start_ + i] = static_cast<char>(len >> (24 - 8 * i));
    }
  }
  Framed(const Framed&) = delete;
  Framed& operator=(const Framed&) = delete;

 private:
  std::string* out_;
  // An offset, since appending may move the string's storage.
  std::size_t start_;
};

// Reads packet fields; any read past the end marks the packet bad.
class Reader {
 public:
  explicit Reader(std::string_view p) : p_(p) {}
  std::uint32_t u32() {
    // pos_ never passes p_.size(), so this subtraction cannot wrap.
    if (p_.size() - pos_ < 4) return fail();
    const auto* b = reinterpret_cast<const unsigned char*>(p_.data() + pos_);
    pos_ += 4;
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           b[3];
  }
  unsigned char byte() {
    if (p_.size() - pos_ < 1) return static_cast<unsigned char>(fail());
    return static_cast<unsigned char>(p_[pos_++]);
  }
  std::string rest() {
    std::string s(p_.substr(pos_));
    pos_ = p_.size();
    return s;
  }
  std::string text() {
    const std::uint32_t n = u32();
    // A failed u32() gives 0, which would pass for an empty string, so bad_ is tested first.
    if (bad_ || p_.size() - pos_ < n) return (fail(), std::string());
    std::string s(p_.substr(pos_, n));
    pos_ += n;
    return s;
  }
  // Also true after a failed read, so only bad() tells a clean end from a cut.
  bool atEnd() const { return pos_ >= p_.size(); }
  bool bad() const { return bad_; }

 private:
  // Moving to the end makes later fixed-size reads fail too, and bad_ is never cleared.
  std::uint32_t fail() {
    bad_ = true;
    pos_ = p_.size();
    return 0;
  }
  std::string_view p_;
  std::size_t pos_ = 0;
  bool bad_ = false;
};

}  // namespace

const char* statusName(unsigned long code) {
  static const char* const kNames[] = {"ok",
                                       "end of file",
                                       "no such file",
                                       "permission denied",
                                       "failure",
                                       "bad message",
                                       "no connection",
                                       "connection lost",
                                       "operation unsupported",
                                       "invalid handle",
                                       "no such path",
                                       "file already exists",
                                       "write protected",
                                       "no media",
                                       "no space on file system",
                                       "quota exceeded",
                                       "unknown principal",
                                       "lock conflict",
                                       "directory not empty",
                                       "not a directory",
                                       "invalid file name",
                                       "link loop"};
  // The index is the status code, so the order of the names is the mapping: 21 is the last one
  // named.
  if (code < sizeof kNames / sizeof kNames[0]) return kNames[code];
  return "unknown status";
}

void appendInit(std::string* out, std::uint32_t version) { Framed f(out, kInit, version); }

void appendOpen(std::string* out, std::uint32_t id, std::string_view path, std::uint32_t flags,
                std::uint32_t permissions) {
  Framed f(out, kOpen, id);
  putString(out, path);
  putU32(out, flags);
  // Says which attributes follow: just the permissions, so one uint32 comes next.
  putU32(out, kAttrPermissions);
  putU32(out, permissions);
}

void appendWrite(std::string* out, std::uint32_t id, std::string_view handle, std::uint64_t offset,
                 std::string_view data) {
  Framed f(out, kWrite, id);
  putString(out, handle);
  putU64(out, offset);
  putString(out, data);
}

void appendClose(std::string* out, std::uint32_t id, std::string_view handle) {
  Framed f(out, kClose, id);
  putString(out, handle);
}

void appendPosixRename(std::string* out, std::uint32_t id, std::string_view from,
                       std::string_view to) {
  Framed f(out, kExtended, id);
  putString(out, kPosixRename);
  putString(out, from);
  putString(out, to);
}

void appendCheckFileMd5(std::string* out, std::uint32_t id, std::string_view path) {
  Framed f(out, kExtended, id);
  putString(out, kCheckFileName);
  putString(out, path);
  putString(out, "md5");
  putU64(out, 0);  // from the start
  putU64(out, 0);  // to the end
  putU32(out, 0);  // one block: the whole range
}

void appendMd5Hash(std::string* out, std::uint32_t id, std::string_view path) {
  Framed f(out, kExtended, id);
  putString(out, kMd5Hash);
  putString(out, path);
  putU64(out, 0);
  putU64(out, 0);
  putString(out, "");  // no quick check: always hashed
}

std::uint32_t packetLength(const char* head) {
  // `head` must have kLengthBytes readable bytes.
  return Reader(std::string_view(head, kLengthBytes)).u32();
}

bool decodeVersion(std::string_view packet, Version* out) {
  Reader r(packet);
  if (r.byte() != kVersion || r.bad()) return false;
  *out = Version();
  out->version = r.u32();
  // Each turn uses up bytes or turns the Reader bad, so the loop ends.
  while (!r.atEnd() && !r.bad()) {
    std::string name = r.text();
    std::string data = r.text();
    if (!r.bad()) out->extensions.emplace_back(std::move(name), std::move(data));
  }
  out->whole = !r.bad();
  return true;
}

bool decodeAnswer(std::string_view packet, Answer* out) {
  Reader r(packet);
  out->type = r.byte();
  out->id = r.u32();
  out->status = kOk;
  // A handle answer has no code before its string, so its status stays kOk.
  if (out->type == kStatus) out->status = r.u32();
  out->text = r.text();
  return !r.bad() && (out->type == kStatus || out->type == kHandle);
}

bool decodeDigestAnswer(std::string_view packet, std::string_view extension, DigestAnswer* out) {
  Reader r(packet);
  *out = DigestAnswer();
  out->type = r.byte();
  out->id = r.u32();
  if (out->type == kStatus) {
    out->status = r.u32();
    // An ok status is refused because it brings no MD5.
    return !r.bad() && out->status != kOk;
  }
  if (out->type != kExtendedReply || r.bad()) return false;
  std::string digest;
  if (extension == kCheckFileName) {
    std::string algorithm = r.text();
    // The first string is either the extension's name or already the algorithm.
    if (algorithm == kCheckFile) algorithm = r.text();
    if (algorithm != "md5") return false;
    // The hash has no length prefix here. Two block hashes would give 32 bytes and fail the size
    // test below.
    digest = r.rest();
  } else if (extension == kMd5Hash) {
    digest = r.text();
    // The name has 8 bytes, so a 16-byte digest cannot be mistaken for it.
    if (digest == kMd5Hash) digest = r.text();
    if (!r.atEnd()) return false;
  } else {
    return false;
  }
  if (r.bad() || digest.size() != 16) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : digest) {
    out->md5.push_back(kHex[b >> 4]);
    out->md5.push_back(kHex[b & 15]);
  }
  return true;
}

}  // namespace dravel::sftp_wire
