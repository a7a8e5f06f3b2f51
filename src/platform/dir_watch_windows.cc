/*
 * Supplies a DirWatch that raises no events: add() fails on every call, and wait() is a timed
 * sleep that wake() can cut short from another thread. The two share one flag under a mutex.
 * changesUnseen() is independent of the watch and goes by the type of the volume's drive.
 */
#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "platform/dir_watch.h"
#include "platform/win32.h"

namespace dravel {
namespace {

constexpr const char* kUnavailable = "change notification: not available in this build";

// Change notification is not built for Windows yet: every directory is
// polled only, by the periodic pass. The watch still waits and wakes.
class PolledOnlyWatch final : public DirWatch {
 public:
  Error add(const std::string& dir, bool entries, int* watch) override {
    static_cast<void>(dir);
    static_cast<void>(entries);
    *watch = -1;
    return Error::msg(kUnavailable);
  }

  void remove(int watch) override { static_cast<void>(watch); }

  void wait(std::chrono::nanoseconds timeout, std::vector<DirEvent>* out) override {
    static_cast<void>(out);
    std::unique_lock lock(mu_);
    // Testing the flag keeps a spurious wake-up from ending the wait, and lets a wake() that came
    // earlier end it at once.
    woken_.wait_for(lock, timeout, [&] { return wake_; });
    // Several wakes before one wait count as one.
    wake_ = false;
  }

  void wake() override {
    {
      std::lock_guard lock(mu_);
      wake_ = true;
    }
    woken_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable woken_;
  bool wake_ = false;  // guarded by mu_
};

}  // namespace

std::unique_ptr<DirWatch> DirWatch::open(Error* why) {
  *why = Error::msg(kUnavailable);
  return std::make_unique<PolledOnlyWatch>();
}

bool changesUnseen(const std::string& dir, std::string* fsName) {
  const std::wstring wdir = win32::widePath(dir);
  wchar_t root[MAX_PATH + 1];
  // GetDriveTypeW() wants a volume's root, not a directory in it. A path whose root cannot be
  // found counts as not remote.
  if (!::GetVolumePathNameW(wdir.c_str(), root, MAX_PATH + 1)) return false;
  if (::GetDriveTypeW(root) != DRIVE_REMOTE) return false;
  wchar_t name[MAX_PATH + 1];
  if (::GetVolumeInformationW(root, nullptr, 0, nullptr, nullptr, nullptr, name, MAX_PATH + 1)) {
    *fsName = win32::utf8(name);
  }
  if (fsName->empty()) *fsName = "network";
  return true;
}

}  // namespace dravel
