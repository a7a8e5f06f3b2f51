/*
 * Picks the delivery object that carries out a rule's mode and holds the set shared by the whole
 * process. forRule() goes through forMode() and logs a mode that has none, so its caller only has
 * to stop on null.
 */
#include "pipeline/delivery.h"

#include "logging/logger.h"
#include "pipeline/exec_delivery.h"
#include "pipeline/sftp_delivery.h"
#include "pipeline/transfer_delivery.h"

namespace dravel {

Delivery* Deliveries::forMode(RuleMode mode) const {
  switch (mode) {
    case RuleMode::kCopy:
      return copy;
    case RuleMode::kMove:
      return move;
    case RuleMode::kSftp:
      return sftp;
    case RuleMode::kExec:
      return exec;
    case RuleMode::kUnknown:
      break;
  }
  // Reached for kUnknown and, as the switch has no default, for a value outside the enum.
  return nullptr;
}

Delivery* Deliveries::forRule(const CopyRule& rule) const {
  Delivery* d = forMode(rule.Kind);
  if (d == nullptr) errorln("Неизвестный режим", rule.Mode);
  return d;
}

const Deliveries& standardDeliveries() {
  static Delivery* const copy = newCopyDelivery().release();
  static Delivery* const move = newMoveDelivery().release();
  static Delivery* const sftp = newSftpDelivery().release();
  static Delivery* const exec = newExecDelivery().release();
  static const Deliveries all{copy, move, sftp, exec};
  return all;
}

}  // namespace dravel
