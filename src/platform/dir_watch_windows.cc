#include <windows.h>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

#include "platform/dir_watch.h"
#include "platform/win32.h"

namespace dravel {
namespace {

// Per directory: room for a busy directory's burst between two waits. A
// burst past it completes with no bytes, reported as kOverflow.
constexpr DWORD kBufferBytes = 64 * 1024;
constexpr DWORD kNotifyFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                                FILE_NOTIFY_CHANGE_LAST_WRITE | FILE_NOTIFY_CHANGE_SIZE |
                                FILE_NOTIFY_CHANGE_ATTRIBUTES;
constexpr ULONG_PTR kWakeKey = 0;
constexpr long long kGoneCheckMs = 1000;

struct Watch {
  int id = -1;
  std::string path;
  HANDLE dir = INVALID_HANDLE_VALUE;
  bool entries = false;
  OVERLAPPED ov{};
  // DWORD-aligned, as ReadDirectoryChangesW requires.
  std::unique_ptr<DWORD[]> buffer{new DWORD[kBufferBytes / sizeof(DWORD)]};
};

// ReadDirectoryChangesW on every watched directory, overlapped, all
// completing on one I/O completion port that wait() reads: one thread, any
// number of directories. A file added, renamed or written to is finished
// (kEntry) when no writer holds it open, and kCreated, looked at once the
// writes have stopped for a moment, while one does.
class CompletionPortWatch final : public DirWatch {
 public:
  explicit CompletionPortWatch(HANDLE port) : port_(port) {}

  Error add(const std::string& dir, bool entries, int* watch) override {
    if (auto it = byPath_.find(dir); it != byPath_.end()) {
      watches_[it->second]->entries = entries;
      *watch = it->second;
      return {};
    }
    const std::wstring wdir = win32::widePath(dir);
    const DWORD attributes = ::GetFileAttributesW(wdir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return win32::fromLastError("watch " + dir);
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      return Error::notFound("watch " + dir + ": Not a directory");
    }
    auto w = std::make_unique<Watch>();
    w->id = nextId_++;
    w->path = dir;
    w->entries = entries;
    w->dir = ::CreateFileW(
        wdir.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (w->dir == INVALID_HANDLE_VALUE) return win32::fromLastError("watch " + dir);
    if (::CreateIoCompletionPort(w->dir, port_, static_cast<ULONG_PTR>(w->id), 0) == nullptr) {
      const Error err = win32::fromLastError("watch " + dir);
      ::CloseHandle(w->dir);
      return err;
    }
    if (!arm(*w)) {
      const Error err = win32::fromLastError("watch " + dir);
      ::CloseHandle(w->dir);
      return err;
    }
    *watch = w->id;
    byPath_[dir] = w->id;
    watches_[w->id] = std::move(w);
    return {};
  }

  void remove(int watch) override {
    auto it = watches_.find(watch);
    if (it == watches_.end()) return;
    std::unique_ptr<Watch> w = std::move(it->second);
    watches_.erase(it);
    byPath_.erase(w->path);
    // The cancelled read still completes on the port; its buffer must live
    // until then.
    ::CancelIoEx(w->dir, &w->ov);
    ::CloseHandle(w->dir);
    w->dir = INVALID_HANDLE_VALUE;
    closing_[&w->ov] = std::move(w);
  }

  void wait(std::chrono::nanoseconds timeout, std::vector<DirEvent>* out) override {
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + timeout;
    // Wine completes no read when the watched directory itself is removed:
    // between completions, at least once a second, each watched directory
    // is looked up, so a removed one is reported as gone there too.
    for (;;) {
      const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
      const DWORD slice = static_cast<DWORD>(std::clamp<long long>(left, 0, kGoneCheckMs));
      const bool completed = drain(slice, out);
      if (steady_clock::now() - lastGoneCheck_ >= milliseconds(kGoneCheckMs)) checkGone(out);
      if (completed || !out->empty() || left <= static_cast<long long>(slice)) return;
    }
  }

  void wake() override { ::PostQueuedCompletionStatus(port_, 0, kWakeKey, nullptr); }

  ~CompletionPortWatch() override {
    for (auto& [id, w] : watches_) ::CloseHandle(w->dir);
    // Cancelled reads may still refer to their buffers: they end with the port.
    watches_.clear();
    ::CloseHandle(port_);
  }

 private:
  // Takes the completions there are, waiting up to `waitMs` for the first;
  // true when one came (or a wake).
  bool drain(DWORD waitMs, std::vector<DirEvent>* out) {
    bool completed = false;
    for (;;) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      const BOOL ok = ::GetQueuedCompletionStatus(port_, &bytes, &key, &ov, waitMs);
      if (ov == nullptr) return completed || (ok && key == kWakeKey);  // timed out, or woken
      completed = true;
      waitMs = 0;
      if (auto c = closing_.find(ov); c != closing_.end()) {
        closing_.erase(c);
        continue;
      }
      auto it = watches_.find(static_cast<int>(key));
      if (it == watches_.end()) continue;
      Watch& w = *it->second;
      if (!ok) {
        // The directory went away (removed, or its share is gone).
        out->push_back(DirEvent{DirEvent::Kind::kGone, w.id, {}});
        remove(w.id);
        continue;
      }
      if (bytes == 0) {
        out->push_back(DirEvent{DirEvent::Kind::kOverflow, -1, {}});
      } else {
        parse(w, out);
      }
      if (!arm(w)) {
        out->push_back(DirEvent{DirEvent::Kind::kGone, w.id, {}});
        remove(w.id);
      }
    }
  }

  void checkGone(std::vector<DirEvent>* out) {
    lastGoneCheck_ = std::chrono::steady_clock::now();
    std::vector<int> gone;
    for (const auto& [id, w] : watches_) {
      const DWORD a = ::GetFileAttributesW(win32::widePath(w->path).c_str());
      if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY) == 0) gone.push_back(id);
    }
    for (int id : gone) {
      out->push_back(DirEvent{DirEvent::Kind::kGone, id, {}});
      remove(id);
    }
  }

  bool arm(Watch& w) {
    w.ov = OVERLAPPED{};
    return ::ReadDirectoryChangesW(w.dir, w.buffer.get(), kBufferBytes, FALSE, kNotifyFilter,
                                   nullptr, &w.ov, nullptr) != 0;
  }

  bool isDirectory(const Watch& w, const std::string& name) {
    const DWORD a = ::GetFileAttributesW(win32::widePath(w.path + "\\" + name).c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }

  // Windows tells no close after writing, and a file moved in from another
  // directory comes as added, like a new one: whether a writer still holds
  // it open tells the two apart. Opening it for reading while sharing only
  // reading fails exactly while some handle may write.
  static DirEvent::Kind entryKind(const Watch& w, const std::string& name) {
    HANDLE h =
        ::CreateFileW(win32::widePath(w.path + "\\" + name).c_str(), GENERIC_READ, FILE_SHARE_READ,
                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      return ::GetLastError() == ERROR_SHARING_VIOLATION ? DirEvent::Kind::kCreated
                                                         : DirEvent::Kind::kEntry;
    }
    ::CloseHandle(h);
    return DirEvent::Kind::kEntry;
  }

  void parse(const Watch& w, std::vector<DirEvent>* out) {
    const auto* p = reinterpret_cast<const unsigned char*>(w.buffer.get());
    for (;;) {
      const auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(p);
      const std::string name =
          win32::utf8(std::wstring_view(info->FileName, info->FileNameLength / sizeof(wchar_t)));
      switch (info->Action) {
        case FILE_ACTION_ADDED:
        case FILE_ACTION_RENAMED_NEW_NAME:
        case FILE_ACTION_MODIFIED:
          if (isDirectory(w, name)) {
            if (info->Action != FILE_ACTION_MODIFIED) {
              out->push_back(DirEvent{DirEvent::Kind::kSubdir, w.id, name});
            }
          } else if (w.entries) {
            out->push_back(DirEvent{entryKind(w, name), w.id, name});
          }
          break;
        default:  // removed, or the old name of a rename: nothing to pick up
          break;
      }
      if (info->NextEntryOffset == 0) return;
      p += info->NextEntryOffset;
    }
  }

  HANDLE port_;
  int nextId_ = 1;
  std::map<int, std::unique_ptr<Watch>> watches_;
  std::map<std::string, int> byPath_;
  std::map<const OVERLAPPED*, std::unique_ptr<Watch>> closing_;
  std::chrono::steady_clock::time_point lastGoneCheck_{};
};

// Without a port (never seen but possible): polled only, as before.
class PolledOnlyWatch final : public DirWatch {
 public:
  explicit PolledOnlyWatch(HANDLE event) : event_(event) {}
  ~PolledOnlyWatch() override { ::CloseHandle(event_); }
  Error add(const std::string&, bool, int* watch) override {
    *watch = -1;
    return Error::msg("change notification: no completion port");
  }
  void remove(int) override {}
  void wait(std::chrono::nanoseconds timeout, std::vector<DirEvent>*) override {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    ::WaitForSingleObject(event_, ms <= 0          ? 0
                                  : ms >= INFINITE ? INFINITE - 1
                                                   : static_cast<DWORD>(ms));
  }
  void wake() override { ::SetEvent(event_); }

 private:
  HANDLE event_;
};

}  // namespace

std::unique_ptr<DirWatch> DirWatch::open(Error* why) {
  HANDLE port = ::CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (port == nullptr) {
    *why = win32::fromLastError("change notification: CreateIoCompletionPort");
    return std::make_unique<PolledOnlyWatch>(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
  }
  *why = Error();
  return std::make_unique<CompletionPortWatch>(port);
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
