#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/dir_watch.h"

namespace dravel {
namespace {

// What a source directory reports: its entries finished or created, and
// the directory going away. IN_ONLYDIR refuses a path that is no directory.
constexpr std::uint32_t kEntryMask =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB | IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF;
// What a directory watched only for a missing source below it reports.
constexpr std::uint32_t kSubdirMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

class InotifyWatch final : public DirWatch {
 public:
  InotifyWatch(int inotifyFd, int wakeFd) : inotify_(inotifyFd), wake_(wakeFd) {}
  ~InotifyWatch() override {
    if (inotify_ >= 0) ::close(inotify_);
    if (wake_ >= 0) ::close(wake_);
  }

  Error add(const std::string& dir, bool entries, int* watch) override {
    if (inotify_ < 0) return Error::msg("inotify: not available");
    const std::uint32_t mask = (entries ? kEntryMask : kSubdirMask) | IN_ONLYDIR;
    const int wd = ::inotify_add_watch(inotify_, dir.c_str(), mask);
    if (wd < 0) {
      // Not (yet) a directory is as good as missing: its parent is watched.
      if (errno == ENOTDIR)
        return Error::notFound("inotify_add_watch " + dir + ": not a directory");
      return Error::fromErrno("inotify_add_watch " + dir, errno);
    }
    *watch = wd;
    return Error();
  }

  void remove(int watch) override {
    if (inotify_ >= 0) ::inotify_rm_watch(inotify_, watch);
  }

  void wait(std::chrono::nanoseconds timeout, std::vector<DirEvent>* out) override {
    using namespace std::chrono;
    // Without a wake-up descriptor, wakes are noticed within 50 ms.
    const std::int64_t cap = wake_ >= 0 ? INT_MAX : 50;
    const auto ms = std::clamp<std::int64_t>(ceil<milliseconds>(timeout).count(), 0, cap);
    // poll skips negative descriptors.
    pollfd fds[2] = {{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(ms));
    if (n <= 0) return;
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      if (::read(wake_, &count, sizeof count) < 0) {
        // Nothing to do: the counter was read by an earlier wait.
      }
    }
    if (inotify_ >= 0 && (fds[1].revents & POLLIN)) drain(out);
  }

  void wake() override {
    if (wake_ < 0) return;
    const std::uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {
      // The counter is saturated: a wake is pending anyway.
    }
  }

 private:
  void drain(std::vector<DirEvent>* out) {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
      if (n <= 0) return;  // EAGAIN: all read
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        translate(*e, out);
      }
    }
  }

  static void translate(const inotify_event& e, std::vector<DirEvent>* out) {
    DirEvent ev;
    ev.watch = e.wd;
    if (e.mask & IN_Q_OVERFLOW) {
      ev.kind = DirEvent::Kind::kOverflow;
      ev.watch = -1;
      out->push_back(std::move(ev));
      return;
    }
    if (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
      ev.kind = DirEvent::Kind::kGone;
      out->push_back(std::move(ev));
      return;
    }
    if (e.len == 0) return;
    ev.name = e.name;  // NUL-padded by the kernel
    if (e.mask & IN_ISDIR) {
      if (e.mask & (IN_CREATE | IN_MOVED_TO)) {
        ev.kind = DirEvent::Kind::kSubdir;
        out->push_back(std::move(ev));
      }
      return;
    }
    ev.kind = (e.mask & IN_CREATE) ? DirEvent::Kind::kCreated : DirEvent::Kind::kEntry;
    out->push_back(std::move(ev));
  }

  const int inotify_;  // -1: change notification refused
  const int wake_;     // eventfd; -1 when none could be made
};

struct FsKind {
  std::uint32_t magic;
  const char* name;
};

// File systems whose content other hosts change without a word to this
// kernel. FUSE is left out: most FUSE file systems are local.
constexpr FsKind kRemote[] = {
    {0x6969, "nfs"},      {0xFF534D42, "cifs"},   {0x517B, "smb"},     {0xFE534D42, "smb2"},
    {0x00C36400, "ceph"}, {0x01021997, "9p"},     {0x5346414F, "afs"}, {0x73757245, "coda"},
    {0x47504653, "gpfs"}, {0x0BD00BD0, "lustre"}, {0x564C, "ncp"},     {0x6B414653, "kafs"},
};

}  // namespace

std::unique_ptr<DirWatch> DirWatch::open(Error* why) {
  *why = Error();
  // Without its wake-up descriptor a wait only sleeps shorter (see wait).
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0) *why = Error::fromErrno("inotify_init1", errno);
  return std::make_unique<InotifyWatch>(in, wake);
}

bool changesUnseen(const std::string& dir, std::string* fsName) {
  struct statfs fs;
  if (::statfs(dir.c_str(), &fs) != 0) return false;
  // f_type is a signed word: compare its low 32 bits, where the magics live.
  const auto magic = static_cast<std::uint32_t>(fs.f_type);
  for (const FsKind& k : kRemote) {
    if (k.magic == magic) {
      *fsName = k.name;
      return true;
    }
  }
  return false;
}

}  // namespace dravel
