/*
 * Sets a repeatedly failing file aside. setAside makes the dated directory, picks a name, writes
 * the reason and moves the file, and only then touches the ledger, so an error on the way leaves
 * the records as they were. quarantineDue reads the failure counts from rec, so rec must already
 * include this item's outcomes.
 */
#include "pipeline/quarantine.h"

#include <fmt/format.h>

#include <fstream>

#include "base/path_rules.h"
#include "logging/logger.h"
#include "metrics/alert_feed.h"
#include "platform/file_copy.h"
#include "process/md5.h"
#include "process/paths.h"
#include "process/time_pattern.h"

namespace dravel {
namespace {

// A file set aside twice under one name on one day keeps both.
constexpr int kNameTries = 100;

// The key may be missing from the group, since a record can outlive the rule it was made for.
std::string ruleText(const ScanGroup& group, std::int64_t key) {
  auto it = group.Rules.find(static_cast<ConfigInt>(key));
  if (it == group.Rules.end()) return "no longer in the configuration";
  const CopyRule& r = it->second;
  return r.Kind == RuleMode::kExec ? "exec " + r.Exec : r.Mode + " to " + r.DstDir;
}

// Moves `src` to `dst`, which must not exist: a rename, or across file
// systems a durable copy checked against the source's MD5 before the source
// is removed.
Error moveChecked(const std::string& src, const std::string& dst) {
  bool crossDevice = false;
  Error err = renamePath(src, dst, &crossDevice, OnExisting::kKeep);
  // Only a cross-device rename goes on to the copy; any other result, success included, is final.
  if (!crossDevice) return err;
  SourceFile in;
  if (Error e = SourceFile::open(src, &in); !e.ok()) return e;
  if (Error e = copyToPath(in, src, dst, /*syncData=*/true, OnExisting::kKeep); !e.ok()) return e;
  std::string want, got;
  // dst is read back for its hash, so the comparison covers what landed there. The source is
  // removed last, so an error before that leaves it in place.
  Error e = hash_source_md5(in, src, &want);
  if (e.ok()) e = hash_file_md5(dst, &got);
  if (e.ok() && want != got) {
    e = Error::msg(fmt::format("{}: MD5 {} differs from the source's {}", dst, got, want));
  }
  if (!e.ok()) {
    (void)removeFile(dst);
    return e;
  }
  return removeFile(src);
}

// Whole or not at all: under a hidden name first, then renamed.
Error writeReason(const std::string& dir, const std::string& path, const std::string& text) {
  // Using the target's own directory keeps the rename within one file system.
  const std::string tmp = temporaryNameIn(dir);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so a full disk may show up only here; the stream is tested
    // afterwards for that reason.
    out.close();
    if (!out) {
      (void)removeFile(tmp);
      return Error::msg("write " + tmp + ": failed");
    }
  }
  bool crossDevice = false;
  Error err = renamePath(tmp, path, &crossDevice);
  if (!err.ok()) (void)removeFile(tmp);
  return err;
}

}  // namespace

bool quarantineDue(const ScanGroup& group, const RuleOutcomes& outcomes, const LedgerRecord& rec) {
  if (group.QuarantineDir.empty() || group.QuarantineAfter <= 0) return false;
  for (const auto& [key, o] : outcomes) {
    if (o.kind != RuleOutcome::Kind::kFailed) continue;
    // Counts at or above the limit qualify: with QuarantineAfter 3, a rule with 2 failures is not
    // due, one with 3 or 5 is.
    const RuleState* s = rec.rule(key);
    if (s != nullptr && s->failures >= group.QuarantineAfter) return true;
  }
  return false;
}

std::string quarantineReason(const std::string& src, const ScanGroup& group,
                             const LedgerRecord& rec, WallTime now) {
  std::string out = fmt::format("source: {}\nset aside: {}\nfingerprint: {}\n", src,
                                formatTimePattern("%Y-%m-%d %H:%M:%S", now),
                                rec.hash.empty() ? "none" : rec.hash);
  for (const RuleState& s : rec.rules) {
    out += fmt::format("rule {} ({}): ", s.key, ruleText(group, s.key));
    // An owed rule may have no error text: updatedRecord gives a deferred or waiting rule at least
    // 1 failure but sets no lastError.
    if (s.owed()) {
      out +=
          fmt::format("failed {} time{}; last error: {}\n", s.failures, s.failures == 1 ? "" : "s",
                      s.lastError.empty() ? "not known (waiting, or none reported)" : s.lastError);
    } else if (s.deliveredAt != WallTime{}) {
      out += fmt::format("delivered to {}\n", s.target);
    } else {
      out += "owes nothing\n";
    }
  }
  return out;
}

bool setAside(const std::string& src, const ScanGroup& group, LedgerRecord rec, WallTime now,
              Ledger& ledger, ItemHistory* history) {
  const std::string name = baseName(src);
  std::string dir;
  Error err = getAbsPath(joinPath(group.QuarantineDir, "%Y-%m-%d"), "", now, &dir);
  if (err.ok()) err = mkdirAll(dir);
  // The reason goes first, so the file never lies there without it.
  const std::string reason = quarantineReason(src, group, rec, now);
  std::string dst;
  // The names tried are a.txt, a.txt.1, a.txt.2 and so on. Both the name and its .reason must be
  // reported as not found; any other status error passes the name over too.
  for (int i = 0; err.ok() && i < kNameTries; ++i) {
    dst = joinPath(dir, i == 0 ? name : fmt::format("{}.{}", name, i));
    FileInfo info;
    if (!fileStatus(dst, &info).isNotFound() || !fileStatus(dst + ".reason", &info).isNotFound())
      continue;
    err = writeReason(dir, dst + ".reason", reason);
    if (err.ok()) err = moveChecked(src, dst);
    if (!err.ok()) (void)removeFile(dst + ".reason");
    // An isExists error means the name was taken after the check above, so the next one is tried;
    // other errors end the loop.
    if (!err.isExists()) break;
    err = Error();
  }
  if (err.ok() && dst.empty()) err = Error::msg("no free name in " + dir);
  if (!err.ok()) {
    errorln("Ошибка переноса файла в карантин", src, dir, err);
    return false;
  }
  // rec is this function's own copy, so it can be marked and moved into the ledger without
  // changing the caller's.
  rec.quarantinedFrom = src;
  ledger.erase(src);
  ledger.store(dst, std::move(rec));
  noteQuarantined(dst);
  if (history != nullptr) history->quarantined(dst, reason);
  errorln("Файл перенесён в карантин", src, dst);
  return true;
}

// False covers both a file that is not due and one that could not be set aside.
bool setAsideIfDue(const std::string& src, const ScanGroup& group, const RuleOutcomes& outcomes,
                   const LedgerRecord& rec, WallTime now, Ledger& ledger, ItemHistory* history) {
  return quarantineDue(group, outcomes, rec) && setAside(src, group, rec, now, ledger, history);
}

}  // namespace dravel
