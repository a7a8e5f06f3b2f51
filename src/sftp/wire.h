// SFTP version 3 packets as bytes: the requests our own control channel
// sends and the answers it reads. Pure: no I/O, no library state, so every
// layout is checked against byte streams without a server.
//
// A packet is a uint32 length (of what follows), a type byte and, except
// for the init and version packets, a uint32 request id; integers are big
// endian, strings a uint32 length and their bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dravel::sftp_wire {

// Packet types.
constexpr unsigned char kInit = 1;
constexpr unsigned char kVersion = 2;
constexpr unsigned char kOpen = 3;
constexpr unsigned char kClose = 4;
constexpr unsigned char kWrite = 6;
constexpr unsigned char kStatus = 101;
constexpr unsigned char kHandle = 102;
constexpr unsigned char kExtended = 200;
constexpr unsigned char kExtendedReply = 201;

// Open flags and attribute bits.
constexpr std::uint32_t kOpenWrite = 0x02;
constexpr std::uint32_t kOpenCreate = 0x08;
constexpr std::uint32_t kOpenExclusive = 0x20;
constexpr std::uint32_t kAttrPermissions = 0x04;

// Status codes.
constexpr std::uint32_t kOk = 0;
constexpr std::uint32_t kPermissionDenied = 3;
constexpr std::uint32_t kOpUnsupported = 8;

constexpr std::string_view kPosixRename = "posix-rename@openssh.com";
// Servers that hash a file themselves advertise one of these (the later
// filexfer drafts; OpenSSH offers neither). check-file is asked for by the
// request check-file-name.
constexpr std::string_view kCheckFile = "check-file";
constexpr std::string_view kCheckFileName = "check-file-name";
constexpr std::string_view kMd5Hash = "md5-hash";

// The version this client speaks.
constexpr std::uint32_t kProtocolVersion = 3;

// Bytes of the length field in front of every packet.
constexpr std::size_t kLengthBytes = 4;
// The largest packet our control channel accepts; its answers are short.
constexpr std::uint32_t kMaxPacketBytes = 256 * 1024;

// What the status codes mean, for messages ("no such file").
const char* statusName(unsigned long code);

// Each appends one whole packet, length field included, to *out.
void appendInit(std::string* out, std::uint32_t version);
void appendOpen(std::string* out, std::uint32_t id, std::string_view path, std::uint32_t flags,
                std::uint32_t permissions);
void appendWrite(std::string* out, std::uint32_t id, std::string_view handle, std::uint64_t offset,
                 std::string_view data);
void appendClose(std::string* out, std::uint32_t id, std::string_view handle);
void appendPosixRename(std::string* out, std::uint32_t id, std::string_view from,
                       std::string_view to);
// The MD5 of the whole file at `path`, hashed by the server: check-file-name
// (algorithm list "md5", from offset 0 to the end, one block) or md5-hash
// (from offset 0 to the end, no quick-check hash).
void appendCheckFileMd5(std::string* out, std::uint32_t id, std::string_view path);
void appendMd5Hash(std::string* out, std::uint32_t id, std::string_view path);

// The length a packet's first kLengthBytes bytes give, and whether our
// control channel takes a packet of that length.
std::uint32_t packetLength(const char* head);
inline bool acceptableLength(std::uint32_t length) {
  return length != 0 && length <= kMaxPacketBytes;
}

// The server's version packet (the bytes after the length field). Only
// extensions read whole are listed: a cut-off one is left out and marks the
// packet not `whole`.
struct Version {
  std::uint32_t version = 0;
  std::vector<std::pair<std::string, std::string>> extensions;  // name, data
  bool whole = true;
};
// False when the packet is not a version packet.
bool decodeVersion(std::string_view packet, Version* out);

// An answer to a request: a status or a handle.
struct Answer {
  unsigned char type = 0;
  std::uint32_t id = 0;
  std::uint32_t status = kOk;
  std::string text;  // the status message, or the handle
};
// False when the packet (the bytes after the length field) is cut short or
// is neither a status nor a handle.
bool decodeAnswer(std::string_view packet, Answer* out);

// The answer to a digest request of `extension` (kCheckFileName or
// kMd5Hash): a status (not kOk), or an extended reply whose MD5 goes to
// `md5` as 32 lower-case hex characters. The reply may or may not repeat
// the extension's name ("check-file", "md5-hash") before its fields, as
// servers differ. False when the packet is cut short, is neither, or holds
// no MD5 of the whole file (`type` and `id` are still set where read).
struct DigestAnswer {
  unsigned char type = 0;
  std::uint32_t id = 0;
  std::uint32_t status = kOk;
  std::string md5;
};
bool decodeDigestAnswer(std::string_view packet, std::string_view extension, DigestAnswer* out);

}  // namespace dravel::sftp_wire
