// Whether a descriptor is the service manager's journal: systemd connects
// standard error to the journal and says so in JOURNAL_STREAM
// ("<device>:<inode>" of that stream).
#pragma once

namespace dravel {

// True when `fd` is the stream JOURNAL_STREAM names. Windows: never.
bool isJournalStream(int fd);

}  // namespace dravel
