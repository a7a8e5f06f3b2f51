// The service's health as /healthz reports it: the scan driver finishes its
// passes, the statistics reach their file, and the ledger file is whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace dravel {

struct HealthInputs {
  // Since the last pass ended (or the service started, before any pass).
  std::chrono::nanoseconds sinceLastPassEnd{0};
  std::chrono::nanoseconds lastPassLength{0};
  std::int64_t rescanIntervalS = 0;
  bool lastStatSaveOk = true;
  std::string damagedLedger;  // the ledger file's name while it is not whole
  std::string criticalAlert;  // what a firing alert of critical severity says
  std::string sourceProblem;  // a source directory no pass can reach (source_problems.h)
};

struct Health {
  bool ok = true;
  std::string reason;  // one line, for people; "ok" when healthy
};

// Healthy while the last pass ended within three rescan intervals (at least
// one second each, so an interval of 0 does not make the check flap) plus
// that pass's own length, the last statistics save succeeded, and no
// ledger file waits to be written anew, no critical alert fires, and every
// source directory could be listed (or created) by the last pass over it.
Health judgeHealth(const HealthInputs& in);

// judgeHealth over the process-wide figures, now.
Health serviceHealth();

}  // namespace dravel
