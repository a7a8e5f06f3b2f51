// Source directories on an SFTP server: "sftp://login@host:port/path" in a
// group's src_dirs. Parsed here so the check, the scan and the fetch read
// the same URL alike.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace dravel {

struct RemoteSource {
  std::string login;
  std::string host;  // as written, IPv6 addresses in brackets
  std::string port;  // "22" when the URL names none
  std::string path;  // absolute, no trailing slash (but "/" itself)

  // "sftp://login@host:port" with no password, the prefix of every key.
  std::string origin() const;
  // The ledger key and journal name of the file `name` in this directory.
  std::string urlOf(std::string_view name) const;
  // The URL of the directory itself.
  std::string url() const;
};

// True when `dir` names a remote directory (starts with "sftp://").
bool isRemoteSource(std::string_view dir);

// Parses `url`. A password in it ("login:secret@") is refused: secrets come
// from password_file, key_file or the agent, and never stand where they are
// logged. The error never repeats the password.
Error parseRemoteSource(std::string_view url, RemoteSource* out);

// The server settings of a group's remote source: its source_sftp block
// with the address, port and login the URL names.
SFTPupload serverOf(const ScanGroup& group, const RemoteSource& source);

// What a group's remote_after asks for.
struct RemoteAfter {
  enum class Kind { kKeep, kDelete, kMove };
  Kind kind = Kind::kKeep;
  std::string moveTo;  // kMove: the remote directory, no trailing slash
};
// False when `text` is none of keep, delete, move:<absolute remote dir>.
bool parseRemoteAfter(std::string_view text, RemoteAfter* out);

}  // namespace dravel
