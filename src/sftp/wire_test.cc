/*
 * Checks the encoders byte for byte and the decoders against whole, cut-short and garbled packets,
 * with no server involved. The expected bytes come from literals and from the small helpers below,
 * which do not call the encoders, so a layout mistake in the code under test shows up as a
 * mismatch. Encoded packets are compared with their length field, while packets handed to the
 * decoders begin at the type byte. Tables of cases carry a name or value into the failure message,
 * because one test body runs many inputs.
 */
#include "sftp/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

namespace dravel::sftp_wire {
namespace {

// Bytes as a capture shows them.
std::string bytes(std::initializer_list<unsigned> b) {
  std::string s;
  // The list holds unsigned values so that 0xff and 'a' can stand side by side; the cast keeps the
  // low byte.
  for (unsigned v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Fields laid out as the SFTP version 3 draft gives them, to build packets
// whose literal bytes would be too long to read.
std::string u32(std::uint32_t v) {
  // Shifts bind tighter than &, so each term is one byte of `v`, the highest first. It is written
  // apart from the encoder's own integer code on purpose of comparison: 0666 gives 00 00 01 b6.
  return bytes({v >> 24 & 0xFF, v >> 16 & 0xFF, v >> 8 & 0xFF, v & 0xFF});
}
std::string str(const std::string& s) { return u32(static_cast<std::uint32_t>(s.size())) + s; }
// The length counts the body alone, not its own four bytes, so a 5-byte body gives 9 bytes in all.
std::string framed(const std::string& body) {
  return u32(static_cast<std::uint32_t>(body.size())) + body;
}

// The handle OpenSSH gives the first file open on a channel: its index as a
// four-byte string.
const std::string kHandle0 = bytes({0, 0, 0, 0});

struct EncodeCase {
  const char* name;
  // The encoders take different parameters, so each case wraps its call in a lambda that needs
  // only the output string.
  std::function<void(std::string*)> encode;
  std::string expected;
};

TEST(SftpWireTest, RequestsAreEncodedAsTheDraftLaysThemOut) {
  // Field sizes add up to the literal lengths. For open that is type 1, id 4, path 4 + 11, flags
  // 4, attribute bits 4 and permissions 4, which makes 32. The flags 0x02, 0x08 and 0x20 combine
  // to 0x2a. The write offset has different upper and lower halves, so swapping them would be
  // noticed, and the id 0xfffffffe exercises bytes above 0x7f.
  const EncodeCase cases[] = {
      {"init carries the version where others carry an id",
       [](std::string* o) { appendInit(o, kProtocolVersion); },
       bytes({0x00, 0x00, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x03})},
      {"open: path, pflags, attrs with permissions only",
       [](std::string* o) {
         appendOpen(o, 1, "/up/.a.part", kOpenWrite | kOpenCreate | kOpenExclusive, 0666);
       },
       bytes({0x00, 0x00, 0x00, 0x20,                                     // length 32
              0x03,                                                       // SSH_FXP_OPEN
              0x00, 0x00, 0x00, 0x01,                                     // id
              0x00, 0x00, 0x00, 0x0b,                                     // path length 11
              '/',  'u',  'p',  '/',  '.', 'a', '.', 'p', 'a', 'r', 't',  // path
              0x00, 0x00, 0x00, 0x2a,                                     // WRITE|CREAT|EXCL
              0x00, 0x00, 0x00, 0x04,                                     // PERMISSIONS
              0x00, 0x00, 0x01, 0xb6})},                                  // 0666
      {"write: handle, 64-bit offset, data",
       [](std::string* o) { appendWrite(o, 2, kHandle0, 0x0000000100000002ull, "hello"); },
       bytes({0x00, 0x00, 0x00, 0x1e,                          // length 30
              0x06,                                            // SSH_FXP_WRITE
              0x00, 0x00, 0x00, 0x02,                          // id
              0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00,  // handle
              0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02,  // offset
              0x00, 0x00, 0x00, 0x05, 'h',  'e',  'l',  'l',  'o'})},
      {"write of nothing still names its data",
       [](std::string* o) { appendWrite(o, 0xfffffffe, kHandle0, 0, ""); },
       framed(bytes({0x06}) + u32(0xfffffffe) + str(kHandle0) + u32(0) + u32(0) + str(""))},
      {"close: handle", [](std::string* o) { appendClose(o, 7, kHandle0); },
       bytes({0x00, 0x00, 0x00, 0x0d, 0x04, 0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x04, 0x00,
              0x00, 0x00, 0x00})},
      {"check-file-name: path, algorithm list, whole range in one block",
       [](std::string* o) { appendCheckFileMd5(o, 4, "/up/a"); },
       framed(bytes({0xc8}) + u32(4) + str("check-file-name") + str("/up/a") + str("md5") + u32(0) +
              u32(0) + u32(0) + u32(0) + u32(0))},
      {"md5-hash: path, whole range, no quick-check hash",
       [](std::string* o) { appendMd5Hash(o, 5, "/up/a"); },
       framed(bytes({0xc8}) + u32(5) + str("md5-hash") + str("/up/a") + u32(0) + u32(0) + u32(0) +
              u32(0) + str(""))},
      {"posix-rename: an extended request naming the extension, then both paths",
       [](std::string* o) { appendPosixRename(o, 9, "/up/.a.part", "/up/a"); },
       framed(bytes({0xc8}) + u32(9) + str("posix-rename@openssh.com") + str("/up/.a.part") +
              str("/up/a"))},
  };
  for (const EncodeCase& c : cases) {
    std::string out;
    c.encode(&out);
    EXPECT_EQ(out, c.expected) << c.name;
    // packetLength reads four bytes whatever the string holds, so a shorter output has to stop the
    // test here.
    ASSERT_GE(out.size(), kLengthBytes) << c.name;
    // Reads the length back through the decoder's side, which ties the two directions together.
    EXPECT_EQ(packetLength(out.data()), out.size() - kLengthBytes) << c.name;
  }
}

// Covers a Framed that starts in a string already holding packets: the length must count from that
// packet's start, and patching it must leave the earlier bytes alone.
TEST(SftpWireTest, PacketsAppendedToOneSendEachCarryTheirOwnLength) {
  // A small file's open, writes and close leave in one send.
  const std::string data(70000, 'x');
  std::string out;
  appendOpen(&out, 1, "/t", kOpenWrite, 0644);
  appendWrite(&out, 2, kHandle0, 0, std::string_view(data).substr(0, 32000));
  // Takes what the first write left, 70000 - 32000 = 38000 bytes, and its offset equals the bytes
  // already written.
  appendWrite(&out, 3, kHandle0, 32000, std::string_view(data).substr(32000));
  appendClose(&out, 4, kHandle0);

  const std::string expected =
      framed(bytes({0x03}) + u32(1) + str("/t") + u32(0x02) + u32(0x04) + u32(0644)) +
      framed(bytes({0x06}) + u32(2) + str(kHandle0) + u32(0) + u32(0) +
             str(data.substr(0, 32000))) +
      framed(bytes({0x06}) + u32(3) + str(kHandle0) + u32(0) + u32(32000) +
             str(data.substr(32000))) +
      framed(bytes({0x04}) + u32(4) + str(kHandle0));
  EXPECT_EQ(out, expected);

  // Walked by its length fields, the stream holds the four packets whole.
  std::size_t at = 0;
  std::string types;
  // Stops when fewer than four bytes remain. A wrong length would leave `at` off the end of the
  // stream, which the check after the loop catches.
  while (at + kLengthBytes <= out.size()) {
    const std::uint32_t len = packetLength(out.data() + at);
    // The largest packet here is the second write: 1 + 4 + 8 + 8 + 4 + 38000 = 38025 bytes, well
    // below kMaxPacketBytes.
    ASSERT_TRUE(acceptableLength(len));
    types.push_back(out[at + kLengthBytes]);
    at += kLengthBytes + len;
  }
  EXPECT_EQ(at, out.size());
  EXPECT_EQ(types, bytes({0x03, 0x06, 0x06, 0x04}));
}

TEST(SftpWireTest, LengthsOutsideWhatTheControlChannelTakesAreRefused) {
  // The cases sit on both sides of each limit. Zero is refused, as a packet has at least a type
  // byte, and 1 is the smallest length taken. 0x00040000 is 262144, exactly the maximum, and one
  // more is refused. The last case would also reveal bytes read as signed values.
  const struct {
    std::string head;
    std::uint32_t length;
    bool acceptable;
  } cases[] = {
      {bytes({0x00, 0x00, 0x00, 0x00}), 0, false},
      {bytes({0x00, 0x00, 0x00, 0x01}), 1, true},
      {bytes({0x00, 0x04, 0x00, 0x00}), 256 * 1024, true},
      {bytes({0x00, 0x04, 0x00, 0x01}), 256 * 1024 + 1, false},
      {bytes({0xff, 0xff, 0xff, 0xff}), 0xffffffff, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(packetLength(c.head.data()), c.length);
    EXPECT_EQ(acceptableLength(packetLength(c.head.data())), c.acceptable) << c.length;
  }
}

// Answers as OpenSSH's sftp-server sends them (the bytes after the length).
const std::string kStatusOk =
    bytes({0x65, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
           0x07, 'S',  'u',  'c',  'c',  'e',  's',  's',  0x00, 0x00, 0x00, 0x00});
// Type 0x65 is 101, a status, followed by id 12, code 8, the message and an empty language tag.
const std::string kStatusUnsupported =
    bytes({0x65}) + u32(12) + u32(8) + str("Operation unsupported") + str("");
// Type 0x66 is 102, a handle, followed by id 1 and a four-byte string with no status code between
// them.
const std::string kHandleAnswer =
    bytes({0x66, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00});

TEST(SftpWireTest, StatusAndHandleAnswersAreDecoded) {
  // The two layouts differ after the id: a status has a code before its text, a handle does not,
  // so handle cases expect kOk. The id 0x01020304 has four different bytes, which shows up any
  // mistake in byte order. The case without a language tag passes because decoding stops after the
  // message.
  const struct {
    const char* name;
    std::string packet;
    Answer expected;
  } cases[] = {
      {"status ok", kStatusOk, {kStatus, 5, kOk, "Success"}},
      {"status refused",
       kStatusUnsupported,
       {kStatus, 12, kOpUnsupported, "Operation unsupported"}},
      {"status without its language tag",
       bytes({0x65}) + u32(3) + u32(3) + str("Permission denied"),
       {kStatus, 3, kPermissionDenied, "Permission denied"}},
      {"handle", kHandleAnswer, {kHandle, 1, kOk, kHandle0}},
      {"handle of another length",
       bytes({0x66}) + u32(0x01020304) + str("h-17"),
       {kHandle, 0x01020304, kOk, "h-17"}},
  };
  for (const auto& c : cases) {
    // A new Answer for each case, so nothing left by the one before can satisfy a check.
    Answer a;
    ASSERT_TRUE(decodeAnswer(c.packet, &a)) << c.name;
    EXPECT_EQ(a.type, c.expected.type) << c.name;
    EXPECT_EQ(a.id, c.expected.id) << c.name;
    EXPECT_EQ(a.status, c.expected.status) << c.name;
    EXPECT_EQ(a.text, c.expected.text) << c.name;
  }
}

TEST(SftpWireTest, CutShortOrUnexpectedAnswersAreRefused) {
  // Every proper prefix of a whole answer is cut short somewhere a field
  // is needed. (The status's language tag is not read, so its prefixes
  // that keep the message are whole.)
  const std::string kStatusOkMessageOnly = kStatusOk.substr(0, kStatusOk.size() - 4);
  for (const std::string& whole : {kStatusOkMessageOnly, kHandleAnswer}) {
    // Starts at the empty packet and stops one byte short of the whole, which for the handle
    // answer means lengths 0 to 12.
    for (std::size_t n = 0; n < whole.size(); ++n) {
      Answer a;
      EXPECT_FALSE(decodeAnswer(std::string_view(whole).substr(0, n), &a))
          << "prefix of " << n << " bytes of a packet of type " << int(whole[0]);
    }
  }
  // These fail for different reasons. The data answer has an id and a whole string, so only its
  // type gives it away. The handle claims 5 bytes where 4 follow, and the message claims
  // 0xffffffff where 1 follows, so the string read must compare the claim with what is left before
  // taking it.
  const struct {
    const char* name;
    std::string packet;
  } garbled[] = {
      {"data answer", bytes({0x67}) + u32(1) + str("abc")},
      {"version where an answer is due", bytes({0x02}) + u32(3)},
      {"handle longer than the packet", bytes({0x66}) + u32(1) + u32(5) + "abcd"},
      {"message length past the end", bytes({0x65}) + u32(1) + u32(0) + u32(0xffffffff) + "x"},
  };
  for (const auto& g : garbled) {
    Answer a;
    EXPECT_FALSE(decodeAnswer(g.packet, &a)) << g.name;
  }
}

// OpenSSH 9's version packet, its first extensions.
const std::string kOpenSshVersion = bytes({0x02}) + u32(3) + str("posix-rename@openssh.com") +
                                    str("1") + str("statvfs@openssh.com") + str("2") +
                                    str("hardlink@openssh.com") + str("1");

TEST(SftpWireTest, VersionListsTheServersExtensions) {
  Version v;
  ASSERT_TRUE(decodeVersion(kOpenSshVersion, &v));
  EXPECT_EQ(v.version, 3u);
  EXPECT_TRUE(v.whole);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"posix-rename@openssh.com", "1"},
      {"statvfs@openssh.com", "2"},
      {"hardlink@openssh.com", "1"}};
  // Comparing the vectors checks the order too, which follows the packet.
  EXPECT_EQ(v.extensions, expected);

  Version bare;
  // Five bytes, the type and the version, are a whole packet: having no extensions is not a cut.
  ASSERT_TRUE(decodeVersion(bytes({0x02, 0x00, 0x00, 0x00, 0x03}), &bare));
  EXPECT_EQ(bare.version, 3u);
  EXPECT_TRUE(bare.whole);
  EXPECT_TRUE(bare.extensions.empty());
}

TEST(SftpWireTest, AVersionCutShortListsOnlyWholeExtensions) {
  // 1 + 4 + 28 + 5 = 38 bytes, the shortest prefix in which the first name and its data are both
  // complete.
  const std::size_t firstEnd = 1 + 4 + (4 + 24) + (4 + 1);  // through posix-rename's data
  for (std::size_t n = 0; n < kOpenSshVersion.size(); ++n) {
    Version v;
    const bool isVersion = decodeVersion(std::string_view(kOpenSshVersion).substr(0, n), &v);
    // The type byte alone decides the result. With n from 1 to 4 the version number is cut, yet
    // decoding still returns true and `whole` carries the bad news.
    EXPECT_EQ(isVersion, n >= 1) << n;
    if (!isVersion) continue;
    // A prefix ending between extensions is whole; one that cuts into a
    // field is not, and never lists the extension it cut.
    const bool posixListed =
        !v.extensions.empty() && v.extensions[0].first == "posix-rename@openssh.com";
    // From 38 bytes on the first extension is listed, and cuts further along must not take it away
    // again.
    EXPECT_EQ(posixListed, n >= firstEnd) << n;
    for (const auto& [name, data] : v.extensions) {
      // No name or data in the sample is empty, so an empty one here could only come from a failed
      // read that was listed anyway.
      EXPECT_FALSE(name.empty()) << n;
      EXPECT_FALSE(data.empty()) << n;
    }
  }
  Version v;
  // Three bytes past the first extension is inside the length field of the second name, so one
  // extension is kept and the packet is not whole.
  ASSERT_TRUE(decodeVersion(kOpenSshVersion.substr(0, firstEnd + 3), &v));
  EXPECT_FALSE(v.whole);
  EXPECT_EQ(v.extensions.size(), 1u);
  EXPECT_FALSE(decodeVersion(kStatusOk, &v)) << "a status is no version";
  EXPECT_FALSE(decodeVersion("", &v));
}

TEST(SftpWireTest, DigestAnswersGiveTheMd5OrTheStatus) {
  // MD5 of "abc".
  const std::string digest = bytes({0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2, 0x4f, 0xb0, 0xd6, 0x96,
                                    0x3f, 0x7d, 0x28, 0xe1, 0x7f, 0x72});
  const std::string hex = "900150983cd24fb0d6963f7d28e17f72";
  // Type 201 and id 3 open every extended reply in the table; the cases add what differs between
  // servers.
  const std::string reply = bytes({201}) + u32(3);
  struct Case {
    const char* name;
    std::string_view extension;
    std::string packet;
    // True means the answer could be used, which includes a refusal: that case expects true with
    // an empty md5 and the server's status.
    bool ok;
    std::string md5;
    std::uint32_t status;
  };
  // Each extension is tried with and without its name in front. For check-file the raw hash runs
  // to the end of the packet, so two hashes make 32 bytes and are refused, while md5-hash puts a
  // length before its hash, so 8 bytes after a claimed 16 are a short read.
  const Case cases[] = {
      {"check-file with its name", kCheckFileName, reply + str("check-file") + str("md5") + digest,
       true, hex, kOk},
      {"check-file without its name", kCheckFileName, reply + str("md5") + digest, true, hex, kOk},
      {"check-file with another algorithm", kCheckFileName,
       reply + str("check-file") + str("sha1") + digest + "1234", false, "", kOk},
      {"check-file with blocks", kCheckFileName, reply + str("md5") + digest + digest, false, "",
       kOk},
      {"md5-hash with its name", kMd5Hash, reply + str("md5-hash") + str(digest), true, hex, kOk},
      {"md5-hash without its name", kMd5Hash, reply + str(digest), true, hex, kOk},
      {"md5-hash with an empty hash (the quick check failed)", kMd5Hash, reply + str(""), false, "",
       kOk},
      {"md5-hash cut short", kMd5Hash, reply + u32(16) + digest.substr(0, 8), false, "", kOk},
      {"a refusal", kCheckFileName, bytes({101}) + u32(3) + u32(kOpUnsupported) + str("no"), true,
       "", kOpUnsupported},
      {"an ok status is no digest", kMd5Hash, bytes({101}) + u32(3) + u32(kOk) + str(""), false, "",
       kOk},
      {"a handle is no answer", kMd5Hash, bytes({102}) + u32(3) + str(kHandle0), false, "", kOk},
  };
  for (const Case& c : cases) {
    DigestAnswer a;
    EXPECT_EQ(decodeDigestAnswer(c.packet, c.extension, &a), c.ok) << c.name;
    // The fields are compared only after a successful decode; a refused packet may leave some of
    // them set, such as the type and id.
    if (!c.ok) continue;
    EXPECT_EQ(a.id, 3u) << c.name;
    EXPECT_EQ(a.md5, c.md5) << c.name;
    EXPECT_EQ(a.status, c.status) << c.name;
  }
}

TEST(SftpWireTest, StatusCodesHaveTheirNames) {
  // 21 is the last code with a name and 22 the first without, so the pair pins the table's end;
  // 0xffffffff is the largest code a packet can carry.
  const struct {
    unsigned long code;
    const char* name;
  } cases[] = {{0, "ok"},
               {2, "no such file"},
               {3, "permission denied"},
               {8, "operation unsupported"},
               {21, "link loop"},
               {22, "unknown status"},
               {0xffffffff, "unknown status"}};
  for (const auto& c : cases) EXPECT_STREQ(statusName(c.code), c.name) << c.code;
}

}  // namespace
}  // namespace dravel::sftp_wire
