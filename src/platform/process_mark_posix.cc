/*
 * Recognises a command's process group by its id, its leader's start time and the boot id, all
 * read from /proc, and ends it with signals. markOfGroup takes the mark while the leader runs;
 * groupRuns and endGroup later compare it with the processes they find. A mark from another boot
 * is dropped before a signal is sent.
 */
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/process_mark.h"

namespace dravel {
namespace {

struct StatLine {
  std::int64_t group = 0;
  std::int64_t startedAt = 0;  // clock ticks since boot
};

// The group and start time from /proc/<pid>/stat. The command name may hold
// blanks and parentheses, so the fields are counted from the last ')'.
std::optional<StatLine> readStat(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "7 (a) b) S 1 7 ..." this leaves "S 1 7 ...", so the group is the third field whatever the
  // name holds.
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  StatLine s;
  // After the name: state, ppid, pgrp (3rd), ..., starttime (20th).
  for (int i = 1; i <= 20 && fields >> field; ++i) {
    if (i == 3) s.group = std::strtoll(field.c_str(), nullptr, 10);
    if (i == 20) {
      s.startedAt = std::strtoll(field.c_str(), nullptr, 10);
      return s;
    }
  }
  return std::nullopt;
}

// Empty when the file cannot be read; groupRuns then reports nothing running.
std::string bootId() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

bool anyRuns(const ProcessMark& mark) {
  DIR* proc = ::opendir("/proc");
  // Signal 0 delivers nothing and only asks whether the group can be signalled; start times are
  // not compared on this path.
  if (proc == nullptr) return ::kill(static_cast<pid_t>(-mark.group), 0) == 0;
  bool found = false;
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::optional<StatLine> s = readStat(e->d_name);
    // Children can outlive the leader in its group, so every process is looked at, not just the
    // leader.
    if (s && s->group == mark.group && s->startedAt >= mark.startedAt) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace

ProcessMark markOfGroup(std::int64_t group) {
  const std::optional<StatLine> s = readStat(std::to_string(group));
  // A leader's pid equals its group id; a process in another group gives an empty mark.
  if (!s || s->group != group) return {};
  return ProcessMark{group, s->startedAt, bootId()};
}

bool groupRuns(const ProcessMark& mark) {
  if (mark.empty() || mark.boot.empty() || mark.boot != bootId()) return false;
  return anyRuns(mark);
}

void endGroup(const ProcessMark& mark, std::chrono::milliseconds grace) {
  // Also keeps out an empty mark: a group of 0 would make kill signal the caller's own group.
  if (!groupRuns(mark)) return;
  const auto group = static_cast<pid_t>(-mark.group);
  ::kill(group, SIGTERM);
  const auto killAt = std::chrono::steady_clock::now() + grace;
  while (anyRuns(mark)) {
    if (std::chrono::steady_clock::now() >= killAt) {
      ::kill(group, SIGKILL);
      // SIGKILL cannot be refused; the processes only have to go.
      for (int i = 0; i < 50 && anyRuns(mark); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace dravel
