// Copy and move of single files.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "platform/file_copy.h"
#include "platform/file_system.h"

namespace dravel {

// Copies the content and permission bits (rwx of owner, group and others,
// set-user-ID, set-group-ID, sticky) of `src` to `dst`, replacing an existing
// `dst`. The copy appears under `dst` only when complete: on any failure the
// old `dst` (if any) is left as it was and no partial file remains.
Error copyFile(const std::string& src, const std::string& dst);
// The same from a source already open (`src` names it in errors): what is
// copied is the file behind the descriptor. A file that changed while it was
// copied (its identity differs from what the open saw) is not published.
// With OnExisting::kKeep an existing `dst` stays and the error isExists().
// `content`: the whole content as read for the fingerprint, if kept.
Error copyFile(const SourceFile& in, const std::string& src, const std::string& dst,
               OnExisting existing = OnExisting::kReplace, std::string_view content = {});

// Moves `src` to `dst` by rename; where the two lie on different volumes or
// file systems, by copy and delete. A source that vanished before the delete
// is logged as a warning and counts as success; a source that cannot be
// deleted gives the error "Файл перемещён. Но удалить его не получилось. ..."
// with both copies left.
Error moveFile(const std::string& src, const std::string& dst);
// A check of the copy a move made by copy and delete, run once the copy is
// on disk and before the source is deleted: given the source as opened and
// the copy's path. Its error keeps the source and removes the copy. A move
// by rename moves the very file and runs no check.
using MoveCopyCheck = std::function<Error(const SourceFile& in, const std::string& dst)>;
// The same for a source already open and checked: only that file is moved.
// A rename happens only while `src` still names it; a copy and delete
// removes `src` only while it is still that file, unchanged since it was
// opened, and otherwise removes the copy and keeps the source. With
// OnExisting::kKeep an existing `dst` stays and the error isExists().
Error moveFile(const SourceFile& in, const std::string& src, const std::string& dst,
               OnExisting existing = OnExisting::kReplace, const MoveCopyCheck& check = {});
// The same for a file only looked at (`id`, from its status): a rename needs
// no open file, so it is opened only when the move has to copy it, and then
// only while `src` still names it.
Error moveFile(const FileIdentity& id, const std::string& src, const std::string& dst,
               OnExisting existing = OnExisting::kReplace, const MoveCopyCheck& check = {});

#ifdef DRAVEL_TEST_HOOKS  // test builds only: see CMakeLists.txt
// Test seam: called on the copy-and-delete branch of moveFile between the
// copy and the removal of the source. Null (the default) means nothing.
using MoveHook = void (*)(const std::string& src);
void setMoveAfterCopyHookForTest(MoveHook hook);
#endif

}  // namespace dravel
