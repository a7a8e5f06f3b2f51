// The configuration records read from fm.yaml. A Config is never changed once
// read, so every task may share it without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/alerts_config.h"

namespace dravel {

// Integer settings and rule numbers have the build's native word width.
using ConfigInt = std::ptrdiff_t;

struct SFTPupload {
  std::string IPServer;    // ip_server
  std::string Login;       // login
  std::string Password;    // password; never logged or shown
  std::string Port;        // port, as text
  std::string Folder;      // folder: remote prefix, the bare name is appended
  std::string KnownHosts;  // known_hosts: empty means ~/.ssh/known_hosts
  // Login by key and agent, and secrets kept outside fm.yaml. None of the
  // secrets (or the content of the files named) is ever logged or shown.
  std::string PasswordFile;       // password_file: the password is this file's content
  std::string KeyFile;            // key_file: OpenSSH private key
  std::string KeyPassphrase;      // key_passphrase
  std::string KeyPassphraseFile;  // key_passphrase_file
  bool Agent = false;             // agent: try the identities of the ssh-agent at SSH_AUTH_SOCK
  ConfigInt MaxConnections = 0;   // max_connections: sessions kept per server; below 1 means 2
};

// What a rule does with a file: its `mode`, parsed once when the
// configuration is read, so the workers dispatch without comparing text.
enum class RuleMode { kUnknown, kCopy, kMove, kSftp, kExec };
RuleMode ruleModeOf(std::string_view mode);

struct CopyRule {
  std::vector<std::string> Masks;         // masks
  std::string DstDir;                     // dst_dir
  std::string IfExists;                   // ifexists
  std::string Mode;                       // mode, as written (for messages)
  RuleMode Kind = RuleMode::kUnknown;     // mode, parsed
  std::vector<std::string> ExcludeMasks;  // excludemasks
  SFTPupload SFTP;                        // SFTP
  std::string Exec;                       // exec
  ConfigInt ExecTimeout = 0;              // exec_timeout, seconds; 0 or less: none
  // verify: a copy, a move across file systems and an upload count as
  // delivered only once the delivered bytes, read back, match the source's.
  bool Verify = false;
  // after_failed: for a rule that removes the source, "proceed" acts though
  // an earlier rule still owes the file; anything else waits for it.
  std::string AfterFailed;
  // exec_after_crash: what a command the service was running when it died
  // gets at the restart: "rerun" (empty too) or "hold" for an operator.
  std::string ExecAfterCrash;
};

struct ScanGroup {
  std::vector<std::string> SrcDirs;       // src_dirs
  bool Enabled = false;                   // enabled
  std::map<ConfigInt, CopyRule> Rules;    // rules
  bool CreateSrc = false;                 // create_src
  std::vector<std::string> ExcludeMasks;  // excludemasks
  // min_age, seconds: a file is handled only once it has not changed for
  // this long (0 or less: at once).
  ConfigInt MinAge = 0;
  // quarantine_dir (time patterns allowed) and quarantine_after: a file
  // whose owed rule failed this many times is set aside there (0 or less,
  // or no directory: never).
  std::string QuarantineDir;
  ConfigInt QuarantineAfter = 0;
  std::vector<ExpectRule> Expect;  // expect: files due in windows of local time
  // For src_dirs naming sftp://login@host:port/path: source_sftp holds how
  // to reach and trust the server (its ip_server, login, port and folder are
  // taken from the URL); remote_after is keep, delete or move:<remote dir>
  // (empty: keep); staging_dir holds the fetched copies (empty: staging/
  // beside the ledger).
  SFTPupload SourceSFTP;
  std::string RemoteAfter;
  std::string StagingDir;
  std::int32_t Index = 0;  // position in scangroups, set when decoded
  // name: the group's label on /metrics, stable when groups are reordered;
  // empty: its position (Index).
  std::string Name;

  // Rule keys in ascending numeric order (negative first).
  std::vector<ConfigInt> getRuleKeys() const;
};

struct Config {
  std::vector<ScanGroup> ScanGroups;            // scangroups
  bool EnableHTTP = false;                      // enable_http
  std::string Listen;                           // listen
  std::string MetricsListen;                    // metrics_listen; empty: none
  ConfigInt MaxScanThreads = 0;                 // max_scan_threads
  ConfigInt MaxCopyThreads = 0;                 // max_copy_threads
  ConfigInt MaxDirWorkers = 0;                  // max_dir_workers; 0: the default
  ConfigInt RescanInterval = 0;                 // rescaninterval, seconds
  std::string LogLevel;                         // loglevel ("Debug" when empty)
  std::vector<std::string> GlobalExcludeMasks;  // excludemasks
  std::string LogFilename;                      // log_filename
  ConfigInt LogMaxSize = 0;                     // log_max_size, megabytes
  ConfigInt LogMaxBackups = 0;                  // log_max_backups
  ConfigInt LogMaxAge = 0;                      // log_max_age, days
  // language: of the log, the journal and the page: "ru" (the default, the
  // texts as written) or "en".
  std::string Language = "ru";
  // log_to_stderr: the main log's lines go to standard error as well as to
  // the file. false: the file alone, and standard error only what the file
  // could not take and the record a fatal error ends the process with.
  bool LogToStderr = true;
  // state_file: the delivery ledger's SQLite file; empty keeps it in memory;
  // a PostgreSQL connection URI (postgresql:// or postgres://) shares the
  // ledger with a fleet of instances.
  std::string StateFile = "dravel.db";
  ConfigInt RetryMaxInterval = 600;  // retry_max_interval, seconds
  // ledger_commit_ms: the ledger commits as soon as its writer is free, at
  // most once per this interval; 0 or less: whenever it is free. Read at the
  // start only.
  ConfigInt LedgerCommitMs = 10;
  // history_days: how long the per-file history keeps an event; 0 or less
  // keeps no history. history_max_mb: what the kept events may take, in
  // megabytes (at least 1). Read at the start only.
  ConfigInt HistoryDays = 30;
  ConfigInt HistoryMaxMb = 256;
  // Fleet mode only: this instance's name in claims (instance_name; empty:
  // the host name) and how long a claim holds without being renewed
  // (claim_lease, seconds).
  std::string InstanceName;
  ConfigInt ClaimLease = 60;
  // full_pass_every: one pass in this many looks at every file; the others
  // take an unchanged, handled file of a watched directory from the ledger
  // on the watch's word. 1: every pass looks at every file.
  ConfigInt FullPassEvery = 1;
  // prune_after, seconds: a gone file's record is removed once three
  // complete listings in a row missed it, the first at least this long ago.
  ConfigInt PruneAfter = 300;
  AlertsConfig Alerts;  // alerts
};

}  // namespace dravel
