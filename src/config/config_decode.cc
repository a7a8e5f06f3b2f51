// Turns the YAML tree into the configuration records. The reader follows
// YAML 1.1 for plain scalars; a key given twice is decoded twice, the later
// over the earlier (a null value included: it sets the default again); type
// errors are collected so the user sees all of them at once, and any error
// rejects the whole file.
//
// Merge keys (<<) take a mapping or a sequence of mappings. A mapping's own
// keys win over merged ones wherever the merge key stands, and of several
// merged mappings the earlier wins.
#include <fmt/format.h>

#include <functional>
#include <map>
#include <new>
#include <string>
#include <utility>

#include "config/config_file.h"
#include "config/type_words.h"
#include "config/yaml_scalar.h"
#include "config/yaml_tree.h"
#include "platform/cli_language.h"

namespace dravel {

namespace {

// kindOf compares the start of an explicit tag with this prefix, so tags must reach it in their
// long form, not as `!!str`.
constexpr std::string_view kYamlOrg = "tag:yaml.org,2002:";

// Aliases and merge keys let a small file ask for an enormous amount of
// decoding ("billion laughs"). Decoding a file without them visits each node
// once; past a generous multiple of the node count decoding stops with an
// error.
constexpr std::size_t kBaseVisitBudget = 1000000;
// Lets the limit grow with the file: a tree of 50 nodes gets 1,000,000 + 10 * 50 = 1,000,500
// visits.
constexpr std::size_t kVisitsPerNode = 10;

// Fills a Config from the tree through one method per record or value type. Such a method calls
// enter() to count the visit, handles null, then checks the node kind. Problems go one of two
// ways: typeError() collects an entry and decoding goes on, while fail() sets fatal_, after which
// enter() refuses further nodes. An instance carries the state of a single decode and has no
// reset, so a new decode needs a new instance.
class Decoder {
 public:
  // `source`, when given, gets the line of every value and the unknown keys.
  Decoder(int bits, std::size_t budget, ConfigSource* source)
      : bits_(bits), budget_(budget), source_(source) {}

  // A null pointer means a document without a root node; `out` then keeps what it held. The root
  // line is noted before the null check, so a document of `~` has one too.
  void config(const YamlNode* n, Config& out) {
    if (n == nullptr || !enter(*n)) return;
    if (source_ != nullptr) source_->rootLine = n->line;
    if (isNull(*n)) return;
    if (n->kind != YamlNode::Kind::kMapping) return typeError(*n, "main.Config");
    // Keys are compared exactly, so `Loglevel` matches no branch. A branch decodes over what `out`
    // already holds, which is how a repeated key, or an own key after a merged one, takes effect.
    // A new setting needs a branch here and must also be known to isKnownKey, or it is noted as
    // unknown.
    forEachField(*n, ConfigRecord::kConfig, [&](const std::string& key, const YamlNode& v) {
      if (key == "scangroups")
        groups(v, out.ScanGroups);
      else if (key == "enable_http")
        boolean(v, out.EnableHTTP);
      else if (key == "listen")
        text(v, out.Listen);
      else if (key == "metrics_listen")
        text(v, out.MetricsListen);
      else if (key == "max_scan_threads")
        integer(v, out.MaxScanThreads);
      else if (key == "max_copy_threads")
        integer(v, out.MaxCopyThreads);
      else if (key == "max_dir_workers")
        integer(v, out.MaxDirWorkers);
      else if (key == "rescaninterval")
        integer(v, out.RescanInterval);
      else if (key == "full_pass_every")
        integer(v, out.FullPassEvery);
      else if (key == "prune_after")
        integer(v, out.PruneAfter);
      else if (key == "state_file")
        text(v, out.StateFile);
      else if (key == "retry_max_interval")
        integer(v, out.RetryMaxInterval);
      else if (key == "ledger_commit_ms")
        integer(v, out.LedgerCommitMs);
      else if (key == "history_days")
        integer(v, out.HistoryDays);
      else if (key == "history_max_mb")
        integer(v, out.HistoryMaxMb);
      else if (key == "instance_name")
        text(v, out.InstanceName);
      else if (key == "claim_lease")
        integer(v, out.ClaimLease);
      else if (key == "loglevel")
        text(v, out.LogLevel);
      else if (key == "excludemasks")
        textList(v, out.GlobalExcludeMasks);
      else if (key == "log_filename")
        text(v, out.LogFilename);
      else if (key == "log_max_size")
        integer(v, out.LogMaxSize);
      else if (key == "log_max_backups")
        integer(v, out.LogMaxBackups);
      else if (key == "log_max_age")
        integer(v, out.LogMaxAge);
      else if (key == "language")
        text(v, out.Language);
      else if (key == "alerts")
        alerts(v, out.Alerts);
      else if (key == "log_to_stderr")
        boolean(v, out.LogToStderr);
    });
  }

  // The line of the value decoded last.
  int line() const { return line_; }

  // A fatal error hides the collected type errors, because decoding stopped there and the list may
  // be incomplete. Otherwise the entries are joined in the order they were found, one to a line
  // under a common heading.
  Error result() const {
    if (!fatal_.ok()) return fatal_;
    if (errors_.empty()) return Error();
    std::string text = "yaml: unmarshal errors:";
    for (const auto& e : errors_) {
      text += "\n  ";
      text += e;
    }
    return Error::msg(std::move(text));
  }

 private:
  using Pair = std::function<void(const YamlNode& key, const YamlNode& value)>;
  using Field = std::function<void(const std::string& key, const YamlNode& value)>;

  // Names the element being decoded within the path of the values noted.
  class PathScope {
   public:
    // Pushes the element for the lifetime of the scope, so values decoded meanwhile are noted
    // beneath it. source_ is const, so the destructor takes the same branch as the constructor and
    // push and pop stay paired.
    PathScope(Decoder* d, std::string element) : d_(d) {
      if (d_->source_ != nullptr) d_->path_.push_back(std::move(element));
    }
    ~PathScope() {
      if (d_->source_ != nullptr) d_->path_.pop_back();
    }
    // A copy would pop the same element a second time.
    PathScope(const PathScope&) = delete;
    PathScope& operator=(const PathScope&) = delete;

   private:
    Decoder* d_;
  };

  // Joins the open scopes with dots: rule 10 of the first group has the path
  // `scangroups.0.rules.10`. At the top level the result is empty.
  std::string dottedPath() const {
    std::string path;
    for (const std::string& element : path_) {
      if (!path.empty()) path += '.';
      path += element;
    }
    return path;
  }

  // Records the line of the value at the current path.
  void note(const YamlNode& n) {
    if (source_ == nullptr) return;
    // A later value at the same path overwrites the line. As the later value also wins in the
    // configuration, the line kept belongs to the value in force.
    source_->lines[dottedPath()] = n.line;
  }

  // Notes the keys a mapping gives twice (its own, not merged ones).
  void noteDuplicates(const YamlNode& n) {
    if (source_ == nullptr) return;
    // The views point into the nodes' own key texts, which outlive this map.
    std::map<std::string_view, int> seen;
    const auto& c = n.children;
    // Children alternate key and value, hence the step of two; `i + 1 < size` keeps the value's
    // index in range.
    for (std::size_t i = 0; i + 1 < c.size(); i += 2) {
      const YamlNode& key = *c[i];
      if (key.kind != YamlNode::Kind::kScalar || isMergeKey(key)) continue;
      auto [it, added] = seen.emplace(key.value, key.line);
      if (added) continue;
      std::string path = dottedPath();
      if (!path.empty()) path += '.';
      path += key.value;
      source_->duplicateKeys.push_back(DuplicateKey{keyPathWords(path), key.line, it->second});
    }
  }

  // Counts one visit; false once decoding must stop.
  bool enter(const YamlNode& n) {
    // Once fatal_ is set no more nodes are entered, so the whole recursion unwinds without further
    // checks in the callers.
    if (!fatal_.ok()) return false;
    // Set before any work on the node, so that an out-of-memory error raised while decoding it can
    // name this line.
    line_ = n.line;
    // The increment comes first: exactly budget_ visits pass and the next one fails.
    if (++visits_ > budget_) {
      fail(fmt::format("yaml: line {}: document contains excessive aliasing", n.line));
      return false;
    }
    return true;
  }

  // An explicit tag outranks quoting. `"4"` is a string, but `!!int "4"` is resolved like a plain
  // 4. A tag outside the standard prefix, other than `!`, has no influence, and the plain flag
  // decides.
  ScalarKind kindOf(const YamlNode& n) const {
    if (!n.tag.empty()) {
      std::string_view tag = n.tag;
      if (tag == "!" || tag == "tag:yaml.org,2002:str") return ScalarKind::kStr;
      // Other standard tags read the value as written, quoted or not.
      if (tag.substr(0, kYamlOrg.size()) == kYamlOrg) return resolvePlainScalar(n.value);
    }
    return n.plain ? resolvePlainScalar(n.value) : ScalarKind::kStr;
  }

  // Goes by kindOf, so a plain `~` or an empty value is null while a quoted `"null"` is text.
  bool isNull(const YamlNode& n) const {
    return n.kind == YamlNode::Kind::kScalar && kindOf(n) == ScalarKind::kNull;
  }

  // A quoted `"<<"` resolves to a string and is therefore an ordinary key.
  bool isMergeKey(const YamlNode& n) const {
    return n.kind == YamlNode::Kind::kScalar && kindOf(n) == ScalarKind::kMerge;
  }

  // Adds an entry and lets decoding go on. `type` goes both into the message and to expectedWords,
  // so a new type name has to suit both.
  void typeError(const YamlNode& n, std::string_view type) {
    std::string what;
    switch (n.kind) {
      case YamlNode::Kind::kSequence:
        what = "!!seq";
        break;
      case YamlNode::Kind::kMapping:
        what = "!!map";
        break;
      case YamlNode::Kind::kScalar: {
        // Up to 10 bytes are shown whole. From 11 on the first 7 and three dots remain, again 10
        // in total: `abcdefghijk` becomes `abcdefg...`.
        std::string shown = n.value.size() >= 11 ? n.value.substr(0, 7) + "..." : n.value;
        what = fmt::format("{} `{}`", shortTag(kindOf(n)), shown);
        break;
      }
    }
    errors_.push_back(fmt::format("line {}: cannot unmarshal {} into {}", n.line, what, type));
    if (source_ != nullptr) {
      const std::string got = n.kind == YamlNode::Kind::kSequence ? gotListWords()
                              : n.kind == YamlNode::Kind::kMapping
                                  ? gotMappingWords()
                                  : gotScalarWords(kindOf(n), n.value);
      // The translated format is known only at run time, so it has to be wrapped in fmt::runtime
      // to pass fmt's compile-time check.
      source_->typeProblems.push_back(
          TypeProblem{n.line, fmt::format(fmt::runtime(cliText("{}: expected {}, got {}")),
                                          keyPathWords(dottedPath()), expectedWords(type), got)});
    }
  }

  // Calls `pair` for every key and value of a mapping. Merged mappings come
  // first, so the mapping's own keys win over merged ones; of several merged
  // mappings the earlier wins.
  void forEachPair(const YamlNode& n, const Pair& pair, int depth = 0) {
    // `depth` counts mappings merged into one another, not the nesting of values, and bounds the
    // recursion between this method and merge().
    if (depth > kYamlMaxDepth) {
      fail(fmt::format("yaml: line {}: exceeded max depth of {}", n.line, kYamlMaxDepth));
      return;
    }
    const auto& c = n.children;
    // Two passes are needed because the callbacks let the last call win. With `{mode: exec, <<:
    // *d}` the merged mode is delivered first and `exec` after it, although the merge key is
    // written last.
    for (std::size_t i = 0; i + 1 < c.size(); i += 2) {
      if (isMergeKey(*c[i])) merge(*c[i + 1], pair, depth);
    }
    for (std::size_t i = 0; i + 1 < c.size(); i += 2) {
      // A merge above, or an earlier pair, may have failed; the remaining pairs are then skipped.
      if (!fatal_.ok()) return;
      if (!isMergeKey(*c[i])) pair(*c[i], *c[i + 1]);
    }
  }

  // The same for the fields of a record: keys that are not scalars name no
  // field and are ignored like any unknown key. Unknown keys are decoded as
  // nothing, and noted for the findings.
  void forEachField(const YamlNode& n, ConfigRecord record, const Field& field) {
    // Called for `n` alone, before merging, so a key that overrides a merged one is not reported
    // as a duplicate.
    noteDuplicates(n);
    forEachPair(n, [&](const YamlNode& key, const YamlNode& v) {
      if (key.kind != YamlNode::Kind::kScalar) return;
      // Keys brought in by a merge pass through here as well and are noted with the line where
      // they are written.
      if (source_ != nullptr && !isKnownKey(record, key.value)) {
        source_->unknownKeys.push_back(UnknownKey{record, key.value, key.line});
      }
      // The scope must enclose the call to `field`, since the value's own note() and type errors
      // read the path.
      PathScope scope(this, key.value);
      field(key.value, v);
    });
  }

  // Feeds the pairs of merged mappings to the same callback the receiving mapping uses. The value
  // and each mapping of a sequence go through enter(), so merges use up the visit budget.
  void merge(const YamlNode& v, const Pair& pair, int depth) {
    if (!enter(v)) return;
    if (v.kind == YamlNode::Kind::kMapping) return forEachPair(v, pair, depth + 1);
    if (v.kind != YamlNode::Kind::kSequence) return badMerge(v);
    // Runs from last to first so that the earliest mapping is delivered last and overrides. For
    // `[*o, *d]` with modes move and copy, `copy` is set first and `move` replaces it.
    for (auto it = v.children.rbegin(); it != v.children.rend(); ++it) {
      const YamlNode& m = **it;
      if (m.kind != YamlNode::Kind::kMapping) return badMerge(m);
      if (!enter(m)) return;
      forEachPair(m, pair, depth + 1);
    }
  }

  // This error is fatal, unlike a type error: it ends decoding and appears without the heading of
  // collected errors.
  void badMerge(const YamlNode& at) {
    fail(fmt::format("yaml: line {}: map merge requires map or sequence of maps as the value",
                     at.line));
  }

  void fail(std::string text) {
    // The first failure is kept; later ones met while unwinding do not replace it.
    if (fatal_.ok()) fatal_ = Error::msg(std::move(text));
  }

  void text(const YamlNode& n, std::string& out) {
    if (!enter(n)) return;
    note(n);
    if (isNull(n)) {
      // A null value sets the empty string, even over text from an earlier or merged key.
      out.clear();
    } else if (n.kind == YamlNode::Kind::kScalar) {
      out = n.value;  // any other scalar reads as its own text
    } else {
      typeError(n, "string");
    }
  }

  void boolean(const YamlNode& n, bool& out) {
    if (!enter(n)) return;
    note(n);
    if (isNull(n)) {
      out = false;
      return;
    }
    if (n.kind == YamlNode::Kind::kScalar && kindOf(n) == ScalarKind::kBool) {
      // kindOf has just classed this text as a truth value, so the result is dereferenced
      // unchecked. resolvePlainScalar and parseYamlBool must therefore agree on the words.
      out = *parseYamlBool(n.value);
      return;
    }
    typeError(n, "bool");
  }

  // An integer scalar, reporting a type error otherwise; null is an error
  // here (rule numbers), the caller handles it where it means the default.
  bool intValue(const YamlNode& n, ConfigInt* out) {
    // Floats are accepted and lose their fraction, so `2.9` gives 2, as long as the result fits
    // bits_: `3000000000` is an error at 32 bits. A quoted `"4"` is a string and fails. `*out` is
    // written on success alone.
    if (n.kind == YamlNode::Kind::kScalar) {
      ScalarKind kind = kindOf(n);
      std::int64_t v = 0;
      if ((kind == ScalarKind::kInt || kind == ScalarKind::kFloat) &&
          parseYamlInteger(n.value, bits_, &v) == NumberParse::kOk) {
        *out = static_cast<ConfigInt>(v);
        return true;
      }
    }
    typeError(n, "int");
    return false;
  }

  void integer(const YamlNode& n, ConfigInt& out) {
    if (!enter(n)) return;
    note(n);
    if (isNull(n)) {
      out = 0;
      return;
    }
    ConfigInt v = 0;
    // After a type error `out` keeps its value; the error has already been collected and will
    // reject the file.
    if (intValue(n, &v)) out = v;
  }

  // A later list replaces an earlier one whole.
  void textList(const YamlNode& n, std::vector<std::string>& out) {
    if (!enter(n)) return;
    note(n);
    if (isNull(n)) {
      out.clear();
      return;
    }
    if (n.kind != YamlNode::Kind::kSequence) return typeError(n, "[]string");
    // The list is built aside and moved in at the end, so nothing of an earlier list survives. Its
    // elements start empty, and a null item stays so: `[a, ~]` gives "a" and "".
    std::vector<std::string> list(n.children.size());
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      // Items are named by their zero-based position, as in `excludemasks.1`.
      PathScope item(this, std::to_string(i));
      text(*n.children[i], list[i]);
    }
    out = std::move(list);
  }

  void groups(const YamlNode& n, std::vector<ScanGroup>& out) {
    if (!enter(n)) return;
    if (isNull(n)) {
      out.clear();
      return;
    }
    if (n.kind != YamlNode::Kind::kSequence) return typeError(n, "[]main.ScanGroup");
    std::vector<ScanGroup> list(n.children.size());
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      PathScope item(this, std::to_string(i));
      // The line is noted here because group() does not do it.
      note(*n.children[i]);
      group(*n.children[i], list[i]);
      // Set after group(), because a null item resets the whole record and would take the index
      // with it.
      list[i].Index = static_cast<std::int32_t>(i);
    }
    out = std::move(list);
  }

  // `~` as an item still makes a group, one with default values. Keys given twice decode over the
  // same record, so a second `rules` goes into the same map.
  void group(const YamlNode& n, ScanGroup& out) {
    if (!enter(n)) return;
    if (isNull(n)) {
      out = ScanGroup();
      return;
    }
    if (n.kind != YamlNode::Kind::kMapping) return typeError(n, "main.ScanGroup");
    forEachField(n, ConfigRecord::kScanGroup, [&](const std::string& key, const YamlNode& v) {
      if (key == "src_dirs")
        textList(v, out.SrcDirs);
      else if (key == "name")
        text(v, out.Name);
      else if (key == "enabled")
        boolean(v, out.Enabled);
      else if (key == "rules")
        rules(v, out.Rules);
      else if (key == "create_src")
        boolean(v, out.CreateSrc);
      else if (key == "excludemasks")
        textList(v, out.ExcludeMasks);
      else if (key == "min_age")
        integer(v, out.MinAge);
      else if (key == "quarantine_dir")
        text(v, out.QuarantineDir);
      else if (key == "quarantine_after")
        integer(v, out.QuarantineAfter);
      else if (key == "expect")
        records(v, out.Expect, "[]main.ExpectRule", &Decoder::expect);
      else if (key == "source_sftp")
        sftp(v, out.SourceSFTP);
      else if (key == "remote_after")
        text(v, out.RemoteAfter);
      else if (key == "staging_dir")
        text(v, out.StagingDir);
    });
  }

  // A later rules mapping adds its rules to the earlier ones; a rule number
  // given again replaces that rule whole.
  void rules(const YamlNode& n, std::map<ConfigInt, CopyRule>& out) {
    if (!enter(n)) return;
    if (isNull(n)) {
      out.clear();
      return;
    }
    if (n.kind != YamlNode::Kind::kMapping) return typeError(n, "map[int]main.CopyRule");
    note(n);
    noteDuplicates(n);
    // Keys are rule numbers, not field names, so this uses forEachPair and sets up the path
    // itself.
    forEachPair(n, [&](const YamlNode& key, const YamlNode& v) {
      ConfigInt number = 0;
      bool keyOk = intValue(key, &number);
      // The path uses the number as read, so a rule written `010` is noted under 8. A key that is
      // no integer keeps its own text.
      PathScope item(this, keyOk ? std::to_string(number) : key.value);
      note(key);
      // Starting from a fresh record is what makes a repeated number replace its rule whole,
      // merged rules included.
      CopyRule r;
      // The rule is decoded even when its key is bad, so its own type errors are reported in the
      // same run.
      rule(v, r);
      if (keyOk) out.insert_or_assign(number, std::move(r));
    });
  }

  void rule(const YamlNode& n, CopyRule& out) {
    if (!enter(n)) return;
    if (isNull(n)) {
      out = CopyRule();
      return;
    }
    if (n.kind != YamlNode::Kind::kMapping) return typeError(n, "main.CopyRule");
    forEachField(n, ConfigRecord::kCopyRule, [&](const std::string& key, const YamlNode& v) {
      if (key == "masks")
        textList(v, out.Masks);
      else if (key == "dst_dir")
        text(v, out.DstDir);
      else if (key == "ifexists")
        text(v, out.IfExists);
      else if (key == "mode")
        text(v, out.Mode);
      else if (key == "excludemasks")
        textList(v, out.ExcludeMasks);
      else if (key == "SFTP")
        sftp(v, out.SFTP);
      else if (key == "exec")
        text(v, out.Exec);
      else if (key == "exec_timeout")
        integer(v, out.ExecTimeout);
      else if (key == "verify")
        boolean(v, out.Verify);
      else if (key == "after_failed")
        text(v, out.AfterFailed);
      else if (key == "exec_after_crash")
        text(v, out.ExecAfterCrash);
    });
    // Derived after the pairs are done, since `mode` may stand anywhere, come from a merge or be
    // repeated; Kind must follow the final text.
    out.Kind = ruleModeOf(out.Mode);
  }

  // A later SFTP mapping replaces only the keys it names.
  void sftp(const YamlNode& n, SFTPupload& out) {
    if (!enter(n)) return;
    if (isNull(n)) {
      // Null is the way to drop keys given earlier; a mapping, even an empty one, keeps them.
      out = SFTPupload();
      return;
    }
    if (n.kind != YamlNode::Kind::kMapping) return typeError(n, "main.SFTPupload");
    note(n);
    // Decodes over the existing record: `{ip_server: h, port: 22, login: u}` followed by `{port:
    // 2222}` leaves h, 2222 and u. The same holds between a merged SFTP block and the rule's own.
    forEachField(n, ConfigRecord::kSFTPupload, [&](const std::string& key, const YamlNode& v) {
      if (key == "ip_server")
        text(v, out.IPServer);
      else if (key == "login")
        text(v, out.Login);
      else if (key == "password")
        text(v, out.Password);
      else if (key == "port")
        text(v, out.Port);
      else if (key == "folder")
        text(v, out.Folder);
      else if (key == "known_hosts")
        text(v, out.KnownHosts);
      else if (key == "password_file")
        text(v, out.PasswordFile);
      else if (key == "key_file")
        text(v, out.KeyFile);
      else if (key == "key_passphrase")
        text(v, out.KeyPassphrase);
      else if (key == "key_passphrase_file")
        text(v, out.KeyPassphraseFile);
      else if (key == "agent")
        boolean(v, out.Agent);
      else if (key == "max_connections")
        integer(v, out.MaxConnections);
    });
  }

  // A list of records, each decoded by `one`; a later list replaces an
  // earlier one whole.
  template <typename T>
  void records(const YamlNode& n, std::vector<T>& out, std::string_view type,
               void (Decoder::*one)(const YamlNode&, T&)) {
    // The member pointer picks the decoder for the element type. Each element starts as a default
    // record, which the element decoders rely on when an item is null.
    if (!enter(n)) return;
    note(n);
    if (isNull(n)) {
      out.clear();
      return;
    }
    if (n.kind != YamlNode::Kind::kSequence) return typeError(n, type);
    std::vector<T> list(n.children.size());
    for (std::size_t i = 0; i < n.children.size(); ++i) {
      PathScope item(this, std::to_string(i));
      note(*n.children[i]);
      (this->*one)(*n.children[i], list[i]);
    }
    out = std::move(list);
  }

  // The alerts block: present once named, even when empty.
  void alerts(const YamlNode& n, AlertsConfig& out) {
    if (!enter(n)) return;
    note(n);
    // Set ahead of the null check, so a bare `alerts:` counts as present.
    out.Present = true;
    if (isNull(n)) return;
    if (n.kind != YamlNode::Kind::kMapping) return typeError(n, "main.Alerts");
    // The four conditions share one decoder; the path scope tells them apart, as in
    // `alerts.rule_failed.severity`.
    forEachField(n, ConfigRecord::kAlerts, [&](const std::string& key, const YamlNode& v) {
      if (key == "receivers")
        records(v, out.Receivers, "[]main.AlertReceiver", &Decoder::receiver);
      else if (key == "repeat_minutes")
        integer(v, out.RepeatMinutes);
      else if (key == "rule_failed")
        condition(v, out.RuleFailed);
      else if (key == "quarantined")
        condition(v, out.Quarantined);
      else if (key == "backed_off")
        condition(v, out.BackedOff);
      else if (key == "ledger_unreachable")
        condition(v, out.LedgerUnreachable);
    });
  }

  void receiver(const YamlNode& n, AlertReceiver& out) {
    if (!enter(n)) return;
    // `out` is a new element made by records(), so returning here leaves a receiver with default
    // values.
    if (isNull(n)) return;
    if (n.kind != YamlNode::Kind::kMapping) return typeError(n, "main.AlertReceiver");
    forEachField(n, ConfigRecord::kAlertReceiver, [&](const std::string& key, const YamlNode& v) {
      if (key == "name")
        text(v, out.Name);
      else if (key == "webhook")
        text(v, out.Webhook);
      else if (key == "token_file")
        text(v, out.TokenFile);
      else if (key == "smtp")
        text(v, out.Smtp);
      else if (key == "from")
        text(v, out.From);
      else if (key == "to")
        textOrList(v, out.To);
      else if (key == "login")
        text(v, out.Login);
      else if (key == "password_file")
        text(v, out.PasswordFile);
      else if (key == "ca_file")
        text(v, out.CaFile);
    });
  }

  void condition(const YamlNode& n, AlertCondition& out) {
    if (!enter(n)) return;
    note(n);
    if (isNull(n)) return;
    if (n.kind != YamlNode::Kind::kMapping) return typeError(n, "main.AlertCondition");
    forEachField(n, ConfigRecord::kAlertCondition, [&](const std::string& key, const YamlNode& v) {
      if (key == "severity")
        text(v, out.Severity);
      else if (key == "after_failures")
        integer(v, out.AfterFailures);
      else if (key == "after_minutes")
        integer(v, out.AfterMinutes);
    });
  }

  void expect(const YamlNode& n, ExpectRule& out) {
    if (!enter(n)) return;
    // As with receivers, a null item stays the default record that records() created.
    if (isNull(n)) return;
    if (n.kind != YamlNode::Kind::kMapping) return typeError(n, "main.ExpectRule");
    forEachField(n, ConfigRecord::kExpect, [&](const std::string& key, const YamlNode& v) {
      if (key == "files")
        integer(v, out.Files);
      else if (key == "masks")
        textOrList(v, out.Masks);
      else if (key == "from")
        text(v, out.From);
      else if (key == "until")
        text(v, out.Until);
      else if (key == "days")
        textOrList(v, out.Days);
      else if (key == "severity")
        text(v, out.Severity);
    });
  }

  // One text stands for a list of one (to: ops@example.com).
  void textOrList(const YamlNode& n, std::vector<std::string>& out) {
    // Has no enter() of its own: text() or textList() counts the visit, and a second count would
    // charge the node twice. Null goes to textList(), which clears the list, while a quoted empty
    // string gives a list of one empty text.
    if (n.kind == YamlNode::Kind::kScalar && !isNull(n)) {
      std::string one;
      text(n, one);
      out = {std::move(one)};
      return;
    }
    textList(n, out);
  }

  const int bits_;
  const std::size_t budget_;
  // Not owned and may be null; the caller keeps it alive for the whole decode.
  ConfigSource* const source_;
  std::vector<std::string> path_;  // kept only when source_ is set
  std::size_t visits_ = 0;
  // Starts at 1 so that a failure before the first visit still names a valid line.
  int line_ = 1;
  std::vector<std::string> errors_;
  Error fatal_;
};

}  // namespace

Error decodeConfig(std::string_view yaml, Config* out, int intBits) {
  return decodeConfig(yaml, out, nullptr, intBits);
}

// `*out` is assigned at the very end, so on any error the caller's configuration is unchanged.
// `*source` is different: it is reset once the text has parsed and is filled even when type errors
// reject the file.
Error decodeConfig(std::string_view yaml, Config* out, ConfigSource* source, int intBits) {
  YamlDocument doc;
  // A syntax error returns before `*source` is touched.
  if (Error e = parseYamlDocument(yaml, &doc); !e.ok()) return e;
  // A width below 8 or above the native one falls back to the native width, so a parsed value fits
  // ConfigInt.
  if (intBits < 8 || intBits > kNativeIntBits) intBits = kNativeIntBits;
  if (source != nullptr) *source = ConfigSource();
  // The decoder works on nodes held by `doc`, which therefore has to live until decoding is
  // finished.
  Decoder decoder(intBits, kBaseVisitBudget + kVisitsPerNode * doc.nodes.size(), source);
  Config cfg;
  try {
    decoder.config(doc.root, cfg);
  } catch (const std::bad_alloc&) {
    return Error::msg(fmt::format("yaml: line {}: out of memory", decoder.line()));
  }
  if (Error e = decoder.result(); !e.ok()) return e;
  *out = std::move(cfg);
  return Error();
}

}  // namespace dravel
