/*
 * Answers false for any descriptor, without looking at the environment.
 */
#include "platform/journal_stream.h"

namespace dravel {

bool isJournalStream(int) { return false; }

}  // namespace dravel
