// Uploads against a real OpenSSH server on 127.0.0.1, started for this test
// binary by tests/sshd_fixture.py (needs root: it creates a test user).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "metrics/service_metrics.h"
#include "platform/md5_digest.h"
#include "platform/process_stats.h"
#include "sftp/session.h"
#include "sftp/session_pool.h"
#include "sftp/upload.h"
#include "sftp/writes.h"

namespace dravel {
namespace {

namespace fs = std::filesystem;

// A non-empty DRAVEL_SOURCE_DIR wins. Otherwise the root is what precedes the last "/src/sftp/" in
// the path this file was compiled under: /w/src/sftp/upload_posix_test.cc gives
// /w/tests/sshd_fixture.py.
std::string fixtureScript() {
  if (const char* src = std::getenv("DRAVEL_SOURCE_DIR"); src != nullptr && *src != '\0') {
    return std::string(src) + "/tests/sshd_fixture.py";
  }
  std::string here = __FILE__;
  return here.substr(0, here.rfind("/src/sftp/")) + "/tests/sshd_fixture.py";
}

// Bytes are returned unchanged. A file that cannot be opened reads as an empty string, so a test
// that expects empty content needs another check that the file exists, as
// ContentArrivesByteForByte has with fs::file_size.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the old content. The stream closes on return, so the bytes are in the file before a
// following upload opens it.
void writeFile(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

// The same seed gives the same bytes on each run, so a failure can be repeated. The cast keeps the
// low eight bits of each generated number, which lets zero bytes and newlines occur.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The search resumes one byte after the start of each hit, so overlapping hits would be counted
// separately. Callers compare counts taken before and after an action, because the server's log
// keeps growing.
size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One private sshd, started and stopped through the fixture script.
struct Server {
  std::map<std::string, std::string> env;  // PORT USER PASSWORD KNOWN_HOSTS HOME LOG HOST_KEY DIR
  std::string dir;

  // Uses at(), so it works on a const Server, and a key that server.env did not supply throws
  // instead of yielding an empty value.
  const std::string& operator[](const std::string& k) const { return env.at(k); }

  // Empty on success, else why no server could be had; `skip` tells a
  // missing privilege apart from a failure.
  std::string start(const fs::path& where, bool sftp, bool* skip, const std::string& extra = "") {
    // Remembered before the script runs, because stop() and command() find the server through this
    // directory, and stop() does nothing while it is empty.
    dir = where.string();
    fs::create_directories(where);
    // `extra` is pasted in as it stands, so it must bring its own leading space, as " --sftp-deny
    // posix-rename" does. The script's output goes to start.out, from where it is returned as the
    // reason when the start fails.
    std::string cmd = "python3 '" + fixtureScript() + "' start --dir '" + dir + "'" +
                      (sftp ? "" : " --no-sftp") + extra + " --owner-pid " +
                      std::to_string(::getpid()) + " > '" + dir + "/start.out' 2>&1";
    int rc = std::system(cmd.c_str());
    if (rc != 0) {
      *skip = WIFEXITED(rc) && WEXITSTATUS(rc) == 77;
      return readFile(where / "start.out");
    }
    std::ifstream in(where / "server.env");
    for (std::string line; std::getline(in, line);) {
      // Splits at the first '=' only, so a value may contain that character: "PASSWORD=a=b" stores
      // "a=b" under PASSWORD. Lines without '=' are passed over.
      auto eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return "";
  }

  // May be called again: the directory is cleared after the first call, which turns later ones
  // into no-ops. A failed stop marks the test as failed but does not end it.
  void stop() {
    if (dir.empty()) return;
    std::string cmd = "python3 '" + fixtureScript() + "' stop --dir '" + dir + "'";
    if (std::system(cmd.c_str()) != 0) ADD_FAILURE() << "stopping the SSH test server failed";
    dir.clear();
  }

  // Runs a fixture command on this server: halt, resume, kill-sessions.
  void command(const std::string& what) {
    std::string cmd = "python3 '" + fixtureScript() + "' " + what + " --dir '" + dir + "'";
    // A fatal assertion leaves only this function. The calling test is marked as failed but
    // carries on with its next statement.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }

  // Reads the log file afresh on each call, so logins() and the authentication counts reflect what
  // sshd has written up to that moment.
  std::string log() const { return readFile(env.at("LOG")); }
  // Logins sshd accepted: one per session opened.
  size_t logins() const { return countOf(log(), "\nAccepted "); }

  // The rule's SFTP block for this server, logging in by password.
  SFTPupload target() const {
    SFTPupload t;
    t.IPServer = "127.0.0.1";
    t.Port = env.at("PORT");
    t.Login = env.at("USER");
    t.Password = env.at("PASSWORD");
    t.KnownHosts = env.at("KNOWN_HOSTS");
    return t;
  }
};

// Collects log lines in a vector shared with the fixture, so they outlive the sink, whose
// ownership goes to the logger. The mutex is shared as well, because uploads on several threads
// log while a test may be reading.
class CaptureSink : public LogSink {
 public:
  explicit CaptureSink(std::shared_ptr<std::vector<std::string>> lines,
                       std::shared_ptr<std::mutex> mu)
      : lines_(std::move(lines)), mu_(std::move(mu)) {}
  Error write(std::string_view line) override {
    std::lock_guard lock(*mu_);
    lines_->emplace_back(line);
    return Error();
  }

 private:
  std::shared_ptr<std::vector<std::string>> lines_;
  std::shared_ptr<std::mutex> mu_;
};

// Points file descriptor 1 at a file while alive, so the count line can be read.
class StdoutCapture {
 public:
  // Text still buffered in stdout is flushed first; otherwise it would reach descriptor 1 after
  // the switch and end up in the captured file. The uploads write their count line to descriptor 1
  // itself, so reading it back needs no flush.
  explicit StdoutCapture(const fs::path& file) : file_(file) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  // Puts the original descriptor back, then returns what was captured. Only the first call
  // restores; later ones just read the file again, which lets the destructor call it too when a
  // test returns early.
  std::string finish() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDOUT_FILENO);
      ::close(saved_);
      // Marks the descriptor as restored, so a second call neither duplicates nor closes a number
      // that may by then belong to another file.
      saved_ = -1;
    }
    return readFile(file_);
  }
  ~StdoutCapture() { finish(); }

 private:
  fs::path file_;
  int saved_ = -1;
};

// What one call of UploadTest::upload produced; output and log lines from earlier uploads in the
// same test are not included.
struct Outcome {
  bool ok = false;
  std::string out;  // standard output
  std::string log;  // every log line
};

// One sshd serves the whole suite, while each test gets its own local folder, remote folder and
// log capture. The server runs on this machine, so tests prepare and inspect "remote" files
// directly through the file system instead of over SFTP.
class UploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps two runs of the binary at the same time out of each other's
    // folders.
    base_ = fs::temp_directory_path() / ("dravel-sftp-test-" + std::to_string(::getpid()));
    server_ = new Server;
    bool skip = false;
    std::string why = server_->start(base_ / "sshd", true, &skip);
    // The reason is stored rather than reported here; SetUp then skips or fails each test with it.
    // A null server_ tells both teardown functions that there is nothing to stop.
    if (!why.empty()) {
      (skip ? skipReason_ : failReason_) = why;
      delete server_;
      server_ = nullptr;
    }
  }

  static void TearDownTestSuite() {
    if (server_ != nullptr) server_->stop();
    delete server_;
    server_ = nullptr;
    // With an error code, a folder that cannot be removed does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  void SetUp() override {
    // Skipping returns from SetUp at once, so lines_ is still null and the logger untouched when
    // TearDown runs afterwards.
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    ASSERT_TRUE(failReason_.empty()) << failReason_;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    local_ = base_ / "local" / info->name();
    fs::create_directories(local_);
    remoteDir_ = fs::path((*server_)["HOME"]) / info->name();
    fs::create_directories(remoteDir_);
    // The folder was created by the user running the tests, while sshd writes as the login user,
    // who could not create files in it without this change of owner.
    chownToTestUser(remoteDir_);
    lines_ = std::make_shared<std::vector<std::string>>();
    // Debug level is needed because tests look for records below error level, such as "Работа с
    // SFTP" and the one about a lost session. The new sink holds the vector created just above, so
    // each test starts with no lines.
    log.configure(Level::kDebug, "", std::make_unique<CaptureSink>(lines_, linesMu_));
  }

  void TearDown() override {
    // The capturing setup is replaced before the lines are examined, as the loop below reads them
    // without taking linesMu_.
    log.configure(Level::kInfo, "", nullptr);
    // TearDown also runs after a skipped or failed SetUp. Without a server there is no password to
    // look for and no line vector to walk.
    if (server_ == nullptr) return;
    // The password may be logged or printed nowhere, by any test.
    for (const auto& line : *lines_) {
      EXPECT_EQ(line.find((*server_)["PASSWORD"]), std::string::npos) << line;
      EXPECT_EQ(line.find(kWrongPassword), std::string::npos) << line;
    }
  }

  static const Server& server() { return *server_; }

  void chownToTestUser(const fs::path& p) {
    const passwd* pw = ::getpwnam((*server_)["USER"].c_str());
    ASSERT_NE(pw, nullptr);
    ASSERT_EQ(::chown(p.c_str(), pw->pw_uid, pw->pw_gid), 0);
  }

  std::string address() const { return "127.0.0.1:" + (*server_)["PORT"]; }

  // Runs one upload and returns only what it caused. The number of lines is noted first: with 12
  // already collected, the log part starts at the 13th. This assumes that no other thread logs
  // meanwhile.
  Outcome upload(const SFTPupload& target, const std::string& src, const std::string& dst) {
    size_t before;
    {
      std::lock_guard lock(*linesMu_);
      before = lines_->size();
    }
    StdoutCapture capture(local_ / "stdout.txt");
    Outcome o;
    o.ok = uploadedSFTP(target, src, dst);
    // Descriptor 1 is restored before the check below, so that a failure message goes to the real
    // output and not into the captured file.
    o.out = capture.finish();
    std::lock_guard lock(*linesMu_);
    for (size_t i = before; i < lines_->size(); ++i) o.log += (*lines_)[i];
    EXPECT_EQ(o.out.find(target.Password), std::string::npos) << o.out;
    return o;
  }

  // Goes to the suite's common target, so the session it uses may have been opened by an earlier
  // test. Tests that count logins use ownTarget instead.
  Outcome upload(const std::string& src, const std::string& dst) {
    return upload(server().target(), src, dst);
  }

  // The suite's server under a known_hosts path of this test's own: uploads
  // with it use a session pool (and retry schedule) no other test shares.
  SFTPupload ownTarget(const std::string& name) {
    SFTPupload t = server().target();
    t.KnownHosts = (local_ / ("known_hosts-" + name)).string();
    // The copied entries are the same, so the host key still matches; only the path differs, and
    // that is enough to give the test its own pool.
    fs::copy_file(server()["KNOWN_HOSTS"], t.KnownHosts, fs::copy_options::overwrite_existing);
    return t;
  }

  // Names in the remote test folder that are left-over temporary files.
  std::vector<std::string> temporaryFiles(const fs::path& dir) const {
    // Matches the ".part" ending that temporaryNameFor gives, in subfolders too. An empty result
    // shows that an upload, successful or not, cleaned up after itself.
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".part")) found.push_back(name);
    }
    return found;
  }

  // Sent by the wrong-password test and searched for by TearDown in the log of each test that had
  // a server.
  static constexpr const char* kWrongPassword = "Wrong-Pw-5b1e7c2d9a";

  static inline fs::path base_;
  static inline Server* server_ = nullptr;
  static inline std::string skipReason_;
  static inline std::string failReason_;
  fs::path local_;
  fs::path remoteDir_;
  std::shared_ptr<std::vector<std::string>> lines_;
  // Exists as soon as the fixture object does, while lines_ is created in SetUp. GoogleTest builds
  // a new object per test, so neither carries over to the next one.
  std::shared_ptr<std::mutex> linesMu_ = std::make_shared<std::mutex>();
};

TEST_F(UploadTest, ContentArrivesByteForByte) {
  // Empty, one byte, one SFTP request's worth, and more than the pipeline
  // buffer so the refill path runs.
  for (size_t size : {size_t{0}, size_t{1}, size_t{30000}, size_t{5} * 1024 * 1024 + 17}) {
    SCOPED_TRACE(size);
    const std::string content = randomBytes(size, static_cast<unsigned>(size));
    const fs::path src = local_ / ("src-" + std::to_string(size));
    const fs::path dst = remoteDir_ / ("dst-" + std::to_string(size));
    writeFile(src, content);
    Outcome o = upload(src, dst);
    EXPECT_TRUE(o.ok) << o.log;
    EXPECT_EQ(o.out, std::to_string(size) + " bytes copied\n");
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(readFile(dst) == content);
    EXPECT_EQ(fs::file_size(dst), size);
    EXPECT_EQ(o.log.find("level=error"), std::string::npos) << o.log;
    EXPECT_NE(o.log.find("Работа с SFTP"), std::string::npos) << o.log;
    EXPECT_EQ(temporaryFiles(remoteDir_), std::vector<std::string>{});
    for (const std::string& field : std::vector<std::string>{
             "user=" + server()["USER"], "remote=127.0.0.1", "port=" + server()["PORT"],
             "fileSource=" + src.string(), "fileDest=" + dst.string()}) {
      EXPECT_NE(o.log.find(field), std::string::npos) << field << "\n" << o.log;
    }
  }
}

TEST_F(UploadTest, ExistingRemoteFileIsReplaced) {
  const fs::path dst = remoteDir_ / "report.csv";
  // The old content is far longer than the new ten bytes, so writing over it in place without
  // truncation would leave a visible tail of 'o'.
  writeFile(dst, std::string(100000, 'o'));
  chownToTestUser(dst);
  const fs::path src = local_ / "report.csv";
  writeFile(src, "new,short\n");
  Outcome o = upload(src, dst);
  EXPECT_TRUE(o.ok) << o.log;
  EXPECT_EQ(readFile(dst), "new,short\n");
  EXPECT_EQ(o.out, "10 bytes copied\n");
}

TEST_F(UploadTest, MissingRemoteDirectoryIsNotCreated) {
  const fs::path src = local_ / "a.txt";
  writeFile(src, "a");
  const fs::path dst = remoteDir_ / "nodir" / "a.txt";
  Outcome o = upload(src, dst);
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.log.find("Ошибка создания файла удаленного " + dst.string()), std::string::npos)
      << o.log;
  EXPECT_NE(o.log.find("no such file"), std::string::npos) << o.log;
  EXPECT_FALSE(fs::exists(remoteDir_ / "nodir"));
  // No count line at all, not even one with zero: the temporary file could not be created, so the
  // copy never started.
  EXPECT_EQ(o.out, "");
}

TEST_F(UploadTest, MissingLocalFileLeavesServerUntouched) {
  const fs::path dst = remoteDir_ / "gone.txt";
  // uploadedSFTP opens the source before it asks for a session, so this failure involves no server
  // and prints no count line.
  Outcome o = upload(local_ / "gone.txt", dst);
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.log.find("Ошибка открытия файла исходного " + (local_ / "gone.txt").string() +
                       " open " + (local_ / "gone.txt").string() + ": No such file or directory"),
            std::string::npos)
      << o.log;
  EXPECT_FALSE(fs::exists(dst));
  EXPECT_EQ(o.out, "");
}

TEST_F(UploadTest, FailedDeliveryLeavesNoTemporaryFileAndTheTargetUntouched) {
  // The content is written, but the rename over the final name fails: a
  // directory stands there.
  const fs::path dst = remoteDir_ / "taken";
  // The directory is not empty, so neither a rename over it nor its removal followed by a rename
  // can succeed.
  fs::create_directories(dst / "inside");
  chownToTestUser(dst);
  const fs::path src = local_ / "taken";
  writeFile(src, "content");
  Outcome o = upload(src, dst);
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.log.find("Ошибка копирования файла " + dst.string() + " rename "), std::string::npos)
      << o.log;
  // Unlike a refused create, this failure comes after the copy has started, so the count line
  // appears, with zero.
  EXPECT_EQ(o.out, "0 bytes copied\n");
  EXPECT_TRUE(fs::is_directory(dst / "inside"));
  EXPECT_EQ(temporaryFiles(remoteDir_), std::vector<std::string>{});
}

TEST_F(UploadTest, TemporaryNamesStayInTheFolderAndFitADirectoryEntry) {
  EXPECT_EQ(temporaryNameFor("/up/a.txt", "0123"), "/up/.a.txt.0123.part");
  EXPECT_EQ(temporaryNameFor("a.txt", "0123"), ".a.txt.0123.part");
  EXPECT_EQ(temporaryNameFor("/up/", "0123"), "/up/..0123.part");
  // 254 bytes of two-byte letters: the cut may not split one.
  std::string longName;
  // Each turn adds one two-byte letter, so 127 of them make 254 bytes.
  for (int i = 0; i < 127; ++i) longName += "\xd0\xb9";
  const std::string t = temporaryNameFor("/up/" + longName, "0123456789ab");
  const std::string base = t.substr(4);
  EXPECT_LE(base.size(), 255u);
  // Leading dot, 200 bytes kept of the long name, a dot, the 12-character random part and ".part"
  // add up to 219. The cut falls after 100 whole letters.
  EXPECT_EQ(base.size(), 1 + 200 + 1 + 12 + 5);
  EXPECT_EQ(base.substr(1, 200), longName.substr(0, 200));
}

TEST_F(UploadTest, UnrecognisedHostKeyStopsBeforeAuthentication) {
  // The check inside is EXPECT because a fatal assertion cannot be used in a function that returns
  // a value.
  const std::string otherKey = [&] {
    std::string cmd =
        "ssh-keygen -q -t ed25519 -N '' -C '' -f '" + (local_ / "other").string() + "' </dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::string pub = readFile(local_ / "other.pub");
    // Drops a trailing comment: "ssh-ed25519 KEY note" becomes "ssh-ed25519 KEY". When the first
    // space is also the last, there is no third field and the line is kept whole.
    return pub.substr(0, pub.rfind(' ') == pub.find(' ') ? pub.size() : pub.rfind(' '));
  }();
  const std::string port = server()["PORT"];
  struct Case {
    std::string name;
    std::string knownHosts;  // file content; "-" for no file at all
  };
  const std::vector<Case> cases = {
      {"changed key", "[127.0.0.1]:" + port + " " + otherKey + "\n"},
      {"unknown host", "[127.0.0.2]:" + port + " " + server()["HOST_KEY"] + "\n"},
      // OpenSSH names non-default ports with brackets; a bare entry is another host.
      {"entry without port", "127.0.0.1 " + server()["HOST_KEY"] + "\n"},
      {"empty file", ""},
      {"no file", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A path per case: each case has its own session pool and retry time.
    const fs::path kh = local_ / ("known_hosts-" + std::to_string(&c - cases.data()));
    // "-" leaves the path without a file, whereas an empty string creates an empty one; both must
    // end in a refused connection.
    if (c.knownHosts != "-") writeFile(kh, c.knownHosts);
    const fs::path src = local_ / "a.txt";
    writeFile(src, "secret data");
    const fs::path dst = remoteDir_ / "a.txt";
    // Taken anew for each case, as the log also holds the requests of earlier tests.
    const size_t authBefore = countOf(server().log(), "userauth-request");
    SFTPupload t = server().target();
    t.KnownHosts = kh.string();
    Outcome o = upload(t, src, dst);
    EXPECT_FALSE(o.ok);
    EXPECT_NE(o.log.find("Ошибка подключения " + address() + " "), std::string::npos) << o.log;
    EXPECT_FALSE(fs::exists(dst));
    EXPECT_EQ(o.out, "");
    // sshd logs every authentication request at debug level (the wrong
    // password test shows it does); none may have come.
    EXPECT_EQ(countOf(server().log(), "userauth-request"), authBefore);
  }
}

TEST_F(UploadTest, HashedAndCommentedKnownHostsEntriesAreUnderstood) {
  const fs::path kh = local_ / "known_hosts";
  // The usable entry stands behind a comment, a blank line and a marker line with a key that is no
  // real one, and has a trailing comment itself. The upload succeeds only if the reader gets past
  // all of these.
  writeFile(
      kh, "# comment\n\n@cert-authority *.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGarbage\n" +
              std::string("[127.0.0.1]:") + server()["PORT"] + " " + server()["HOST_KEY"] +
              " comment\n");
  std::string hash = "ssh-keygen -H -f '" + kh.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(hash.c_str()), 0);
  // Proves that the address is gone from the file; otherwise the upload would succeed through a
  // plain entry and show nothing about hashed ones.
  ASSERT_EQ(readFile(kh).find("127.0.0.1"), std::string::npos) << "entry was not hashed";
  const fs::path src = local_ / "h.txt";
  writeFile(src, "hashed");
  SFTPupload t = server().target();
  t.KnownHosts = kh.string();
  Outcome o = upload(t, src, remoteDir_ / "h.txt");
  EXPECT_TRUE(o.ok) << o.log;
  EXPECT_EQ(readFile(remoteDir_ / "h.txt"), "hashed");
}

TEST_F(UploadTest, DefaultKnownHostsIsInTheHomeDirectory) {
  const fs::path home = local_ / "home";
  fs::create_directories(home / ".ssh");
  writeFile(home / ".ssh" / "known_hosts", readFile(server()["KNOWN_HOSTS"]));
  const char* oldHome = std::getenv("HOME");
  // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
  // replaced the variable.
  const std::string saved = oldHome != nullptr ? oldHome : "";
  ::setenv("HOME", home.c_str(), 1);
  const fs::path src = local_ / "d.txt";
  writeFile(src, "default");
  SFTPupload t = server().target();
  t.KnownHosts = "";
  Outcome o = upload(t, src, remoteDir_ / "d.txt");
  // A HOME that was not set before is removed again rather than left as an empty string, since
  // later tests run in the same process.
  if (oldHome != nullptr) {
    ::setenv("HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_TRUE(o.ok) << o.log;
  EXPECT_EQ(readFile(remoteDir_ / "d.txt"), "default");
}

TEST_F(UploadTest, WrongPasswordIsAConnectionError) {
  const fs::path src = local_ / "a.txt";
  writeFile(src, "a");
  const size_t authBefore = countOf(server().log(), "userauth-request");
  SFTPupload t = server().target();
  t.Password = kWrongPassword;
  Outcome o = upload(t, src, remoteDir_ / "a.txt");
  EXPECT_FALSE(o.ok);
  // The server answered the request, so its log line is already written.
  EXPECT_GT(countOf(server().log(), "userauth-request"), authBefore);
  // The text in brackets begins directly with the next attempt: "server unreachable; " is added
  // only when the connection itself fails, and here the server answered.
  EXPECT_NE(o.log.find("Ошибка подключения " + address() +
                       " Authentication failed: password: the server did not accept the password "
                       "(next attempt at "),
            std::string::npos)
      << o.log;
  EXPECT_FALSE(fs::exists(remoteDir_ / "a.txt"));
}

TEST_F(UploadTest, EmptyPortNamesNoServer) {
  const fs::path src = local_ / "a.txt";
  writeFile(src, "a");
  SFTPupload t = server().target();
  t.Port = "";
  Outcome o = upload(t, src, remoteDir_ / "a.txt");
  EXPECT_FALSE(o.ok);
  EXPECT_NE(o.log.find("Ошибка подключения 127.0.0.1: "), std::string::npos) << o.log;
}

TEST_F(UploadTest, ServerWithoutSftpSubsystem) {
  Server plain;
  bool skip = false;
  std::string why = plain.start(base_ / "sshd-plain", false, &skip);
  ASSERT_EQ(why, "");
  const fs::path src = local_ / "a.txt";
  writeFile(src, "a");
  const fs::path dst = fs::path(plain["HOME"]) / "a.txt";
  Outcome o = upload(plain.target(), src, dst);
  EXPECT_FALSE(o.ok);
  // Login works on this server and the SFTP client is what fails, so the record differs from the
  // "Ошибка подключения" of a refused login.
  EXPECT_NE(o.log.find("Ошибка создания клиента 127.0.0.1:" + plain["PORT"]), std::string::npos)
      << o.log;
  EXPECT_FALSE(fs::exists(dst));
  // TearDown knows only the password of the suite's own server, so the one of this extra server is
  // looked for here.
  for (const auto& line : *lines_)
    EXPECT_EQ(line.find(plain["PASSWORD"]), std::string::npos) << line;
  plain.stop();
}

TEST_F(UploadTest, ParallelUploadsEachArriveWhole) {
  constexpr int kThreads = 4;
  std::vector<std::string> contents;
  for (int i = 0; i < kThreads; ++i) {
    contents.push_back(randomBytes(size_t{1} << 20, 100 + static_cast<unsigned>(i)));
    writeFile(local_ / ("p" + std::to_string(i)), contents.back());
  }
  const SFTPupload target = ownTarget("parallel");
  const size_t loginsBefore = server().logins();
  StdoutCapture capture(local_ / "stdout-parallel.txt");
  // Holds int rather than bool: vector<bool> packs its elements into shared bits, and threads
  // setting neighbouring ones would race.
  std::vector<int> ok(kThreads, 0);
  {
    // The jthreads join at the end of this block, so the results and the captured output are
    // complete before they are read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ok[i] = uploadedSFTP(target, (local_ / ("p" + std::to_string(i))).string(),
                             (remoteDir_ / ("p" + std::to_string(i))).string());
      });
    }
  }
  std::string out = capture.finish();
  // All four files are 1 MiB, so the expected lines are identical and the order of finishing does
  // not matter. Any mixing of two lines would still break the comparison.
  std::string expected;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_TRUE(ok[i]) << i;
    EXPECT_TRUE(readFile(remoteDir_ / ("p" + std::to_string(i))) == contents[i]) << i;
    expected += "1048576 bytes copied\n";
  }
  EXPECT_EQ(out, expected);
  EXPECT_LE(server().logins() - loginsBefore, 2u) << "at most max_connections (default 2) sessions";
}

// A large file goes out over two sessions at once, its halves meeting in one
// temporary file; the fingerprint still covers the whole file in order, and
// a file written meanwhile is not published.
TEST_F(UploadTest, ALargeFileSharesTwoSessionsAndArrivesWhole) {
  // Repeats the limit kSharedUploadCores in upload.cc; if that changes, this one must follow.
  if (usableCores() < 4) GTEST_SKIP() << "large files are shared only with four cores or more";
  const SFTPupload target = ownTarget("shared");
  // 41,955,385 bytes, above the 32 MiB from which uploadSFTP brings in a second session.
  const size_t size = (size_t{40} << 20) + 12345;  // halves not on a buffer's edge
  const std::string content = randomBytes(size, 4242);
  const fs::path src = local_ / "large.bin";
  writeFile(src, content);
  Md5Digest expected;
  ASSERT_TRUE(expected.update(content.data(), content.size()));
  const std::string expectedMd5 = expected.finishHex();
  const size_t loginsBefore = server().logins();
  // The counter belongs to the whole process, so only its growth during this upload is compared.
  const std::uint64_t sharedBefore = serviceMetrics().sharedUploads.value();
  // On a loaded machine the first session could send it all before the
  // second has logged in.
  setLeaderWaitsForPartnerForTest(true);
  // Switches the wait off on each way out, including an early return from a failed ASSERT, so that
  // later tests are not affected.
  struct Restore {
    ~Restore() { setLeaderWaitsForPartnerForTest(false); }
  } restore;
  {
    SourceFile source;
    ASSERT_TRUE(SourceFile::open(src.string(), &source).ok());
    StdoutCapture capture(local_ / "stdout-shared.txt");
    std::string md5;
    const UploadResult r =
        uploadSFTP(target, source, src.string(), (remoteDir_ / "large.bin").string(), &md5);
    EXPECT_TRUE(r.delivered());
    EXPECT_EQ(capture.finish(), std::to_string(size) + " bytes copied\n");
    EXPECT_EQ(md5, expectedMd5);
    EXPECT_TRUE(readFile(remoteDir_ / "large.bin") == content) << "the halves arrived in place";
  }
  EXPECT_EQ(server().logins() - loginsBefore, 2u)
      << "the second session logged in beside the first";
  EXPECT_EQ(serviceMetrics().sharedUploads.value() - sharedBefore, 1u);

  // Written to after it was opened: neither half is published.
  {
    SourceFile source;
    ASSERT_TRUE(SourceFile::open(src.string(), &source).ok());
    {
      // The source is already open, and this stream closes at the end of its block, so the file
      // has grown before uploadSFTP begins. The check that compares the file with its opened state
      // then refuses to publish the copy.
      std::ofstream more(src, std::ios::app | std::ios::binary);
      more << "appended";
    }
    StdoutCapture capture(local_ / "stdout-changed.txt");
    std::string md5;
    const UploadResult r =
        uploadSFTP(target, source, src.string(), (remoteDir_ / "changed.bin").string(), &md5);
    capture.finish();
    EXPECT_FALSE(r.delivered());
    // uploadSFTP clears the string on entry and fills it only after a delivery, so no fingerprint
    // of a changed file gets out.
    EXPECT_TRUE(md5.empty());
    EXPECT_FALSE(fs::exists(remoteDir_ / "changed.bin"));
  }
  EXPECT_EQ(temporaryFiles(remoteDir_), std::vector<std::string>{});
  // uploadSFTP was called directly here, without the upload() helper, so the log is collected from
  // the shared lines, under their lock.
  std::lock_guard lock(*linesMu_);
  std::string all;
  for (const auto& line : *lines_) all += line;
  EXPECT_NE(all.find("changed while it was copied"), std::string::npos) << all;
}

TEST_F(UploadTest, SessionsAreReusedAndALostOneIsReplacedOnce) {
  const SFTPupload target = ownTarget("reuse");
  const size_t loginsBefore = server().logins();
  for (int i = 0; i < 20; ++i) {
    const fs::path src = local_ / ("r" + std::to_string(i));
    // Sizes run from 0 to 19,000 bytes, so an empty file also passes over the reused session.
    writeFile(src, std::string(static_cast<size_t>(i) * 1000, 'r'));
    Outcome o = upload(target, src, remoteDir_ / src.filename());
    ASSERT_TRUE(o.ok) << o.log;
  }
  EXPECT_EQ(server().logins() - loginsBefore, 1u)
      << "one after another, the uploads share one session";

  // The server ends every connection: the idle session is dead, and the
  // next upload finds out on its first request.
  server_->command("kill-sessions");
  const fs::path src = local_ / "after";
  writeFile(src, "after the loss");
  Outcome o = upload(target, src, remoteDir_ / "after");
  EXPECT_TRUE(o.ok) << o.log;
  EXPECT_EQ(o.out, "14 bytes copied\n");
  EXPECT_EQ(readFile(remoteDir_ / "after"), "after the loss");
  // The first attempt's failure is only a debug record, because the second attempt delivered the
  // file; an error record would report a loss that did not happen.
  EXPECT_EQ(o.log.find("level=error"), std::string::npos) << o.log;
  EXPECT_NE(o.log.find("сессия потеряна, повторяем на новой"), std::string::npos) << o.log;
  // One login for the first twenty uploads and one for the session that replaced the killed one.
  EXPECT_EQ(server().logins() - loginsBefore, 2u);
}

TEST_F(UploadTest, OneSessionStaysInStepThroughRefusedOpensAndWrites) {
  // Small files go out as one send of open, writes and close; what the
  // server refuses in there must neither leave a partial file nor put the
  // session out of step for the uploads after it. The folder "full" is a
  // 64 KiB file system, so writes into it are refused.
  const fs::path full = remoteDir_ / "full";
  fs::create_directories(full);
  if (std::system(
          ("mount -t tmpfs -o size=64k tmpfs '" + full.string() + "' 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  // Unmounts on each way out of the test. Left mounted, the folder could not be removed by
  // TearDownTestSuite.
  struct Unmount {
    fs::path dir;
    ~Unmount() { std::system(("umount '" + dir.string() + "'").c_str()); }
  } unmount{full};
  // Must come after the mount: the new file system covers the folder with a root directory of its
  // own, which has its own owner.
  chownToTestUser(full);
  writeFile(full / "kept", "the old content");
  chownToTestUser(full / "kept");

  const SFTPupload target = ownTarget("in-step");
  const size_t loginsBefore = server().logins();
  struct Case {
    std::string name;
    fs::path dst;
    size_t size;
    const char* failure;  // the error record expected, or nullptr
  };
  const size_t kOneSend = 256 * 1024;
  // The order matters: each refused case is followed by a good one on the same session, which
  // would fail if replies were left unread. The 200,000 bytes cannot fit into the 65,536 of the
  // small file system.
  const std::vector<Case> cases = {
      {"first", remoteDir_ / "first", 4096, nullptr},
      {"no folder", remoteDir_ / "nodir" / "x", 10, "Ошибка создания файла удаленного"},
      {"after refused open", remoteDir_ / "second", 4096, nullptr},
      {"no room", full / "kept", 200000, "Ошибка копирования файла"},
      {"after refused writes", remoteDir_ / "third", 100, nullptr},
      {"one send exactly", remoteDir_ / "edge", kOneSend, nullptr},
      {"one byte past", remoteDir_ / "past", kOneSend + 1, nullptr},
      {"empty", remoteDir_ / "empty", 0, nullptr},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A different seed per case keeps the content of one from passing for that of another.
    const std::string content = randomBytes(c.size, 700 + static_cast<unsigned>(i));
    const fs::path src = local_ / ("in-step-" + std::to_string(i));
    writeFile(src, content);
    Outcome o = upload(target, src, c.dst);
    if (c.failure == nullptr) {
      EXPECT_TRUE(o.ok) << o.log;
      EXPECT_EQ(o.out, std::to_string(c.size) + " bytes copied\n");
      EXPECT_TRUE(readFile(c.dst) == content);
    } else {
      EXPECT_FALSE(o.ok);
      EXPECT_NE(o.log.find(std::string(c.failure) + " " + c.dst.string()), std::string::npos)
          << o.log;
    }
  }
  // The refused writes went to a temporary file, so the file under the final name keeps what it
  // had.
  EXPECT_EQ(readFile(full / "kept"), "the old content");
  EXPECT_EQ(temporaryFiles(remoteDir_), std::vector<std::string>{});
  EXPECT_EQ(server().logins() - loginsBefore, 1u) << "refusals keep the session";
}

TEST_F(UploadTest, ReplacingWorksWithoutPosixRename) {
  Server plain;
  bool skip = false;
  // The option takes away posix-rename, so delivery has to remove the target and then rename.
  ASSERT_EQ(plain.start(base_ / "sshd-no-posix-rename", true, &skip, " --sftp-deny posix-rename"),
            "");
  const fs::path dir = fs::path(plain["HOME"]);
  // The first round finds no target and the second must replace one. The second text is shorter,
  // so leftovers of the first would show.
  for (const std::string content : {"first, and longer", "second"}) {
    const fs::path src = local_ / "same.txt";
    writeFile(src, content);
    Outcome o = upload(plain.target(), src, dir / "same.txt");
    EXPECT_TRUE(o.ok) << o.log;
    EXPECT_EQ(readFile(dir / "same.txt"), content);
  }
  EXPECT_EQ(temporaryFiles(dir), std::vector<std::string>{});
  plain.stop();
}

TEST_F(UploadTest, AnUnreachableServerIsNotDialledUntilItsRetryTime) {
  Server down;
  bool skip = false;
  ASSERT_EQ(down.start(base_ / "sshd-down", true, &skip), "");
  const SFTPupload target = down.target();
  const fs::path dir = fs::path(down["HOME"]);
  const fs::path src = local_ / "wait.txt";
  writeFile(src, "waited");
  down.command("halt");

  Outcome first = upload(target, src, dir / "wait.txt");
  EXPECT_FALSE(first.ok);
  const std::string address = "127.0.0.1:" + down["PORT"];
  EXPECT_NE(
      first.log.find("Ошибка подключения " + address + " connect 127.0.0.1 port " + down["PORT"] +
                     ": Connection refused (server unreachable; next attempt at "),
      std::string::npos)
      << first.log;
  // The failed dial has started the waiting time, which all later steps of this test depend on.
  const std::optional<WallTime> retry = sftpServerRetryTime(target);
  ASSERT_TRUE(retry.has_value());

  // Until then nothing is dialled, read or reported.
  SourceFile open;
  // Opened once and used for the deferred call and the later attempts alike; this works because
  // uploads read from offset 0 with pread and do not depend on a file position.
  ASSERT_TRUE(SourceFile::open(src.string(), &open).ok());
  StdoutCapture capture(local_ / "deferred.txt");
  const UploadResult deferred = uploadSFTP(target, open, src.string(), (dir / "wait.txt").string());
  EXPECT_EQ(capture.finish(), "");
  EXPECT_EQ(deferred.outcome, UploadOutcome::kDeferred);
  // The deferred call reports the time set by the failed dial; being turned away does not push it
  // further out.
  EXPECT_EQ(deferred.retryAt, *retry);

  down.command("resume");
  // Past the retry time the server is dialled again and the file delivered;
  // the pool's clock is moved there rather than waited for.
  setBackoffClockOffsetForTest(std::chrono::duration_cast<std::chrono::milliseconds>(
      *retry - nowMoment().wall + std::chrono::milliseconds(1)));
  // The offset is kept outside this test, so it is set back to zero on each way out; otherwise
  // later tests would see a shifted retry clock.
  struct Restore {
    ~Restore() { setBackoffClockOffsetForTest(std::chrono::milliseconds(0)); }
  } restore;
  bool delivered = false;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The first dial may come before the resumed server listens, and a failure then sets a new retry
  // time. Calls made before that return at once as deferred, so the loop tries every 200 ms for at
  // most 60 seconds.
  while (!delivered && std::chrono::steady_clock::now() < giveUp) {
    delivered = uploadSFTP(target, open, src.string(), (dir / "wait.txt").string()).delivered();
    if (!delivered) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(delivered);
  EXPECT_EQ(readFile(dir / "wait.txt"), "waited");
  // A successful session resets the schedule, so no retry time is left for this server.
  EXPECT_EQ(sftpServerRetryTime(target), std::nullopt);
  down.stop();
}

}  // namespace
}  // namespace dravel
