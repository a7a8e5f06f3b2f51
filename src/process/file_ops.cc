#include "process/file_ops.h"

#include <atomic>

#include "logging/logger.h"
#include "platform/file_copy.h"
#include "platform/file_system.h"
#include "platform/messages.h"
#include "process/paths.h"

namespace dravel {
namespace {

#ifdef DRAVEL_TEST_HOOKS
std::atomic<MoveHook> moveAfterCopyHook{nullptr};
#endif

bool sameInode(const FileIdentity& a, const FileIdentity& b) {
  return a.dev == b.dev && a.ino == b.ino;
}

// The copy-and-delete move of the opened source `in`. `checkWritable` opens
// the source for writing first, the test whether it can be deleted afterwards
// where read-only files cannot be deleted.
Error copyAndDelete(const SourceFile& in, const std::string& src, const std::string& dst,
                    bool checkWritable, OnExisting existing, const MoveCopyCheck& check) {
  if (checkWritable) {
    if (Error err = probeWritable(src); !err.ok()) return err;
  }
  // The source is deleted next: the copy and its name must be on disk first.
  if (Error err = copyToPath(in, src, dst, /*syncData=*/true, existing); !err.ok()) return err;
#ifdef DRAVEL_TEST_HOOKS
  if (MoveHook hook = moveAfterCopyHook.load(); hook != nullptr) hook(src);
#endif
  if (check) {
    if (Error err = check(in, dst); !err.ok()) {
      removeFile(dst).ignore();
      return err;
    }
  }
  // Only the very file that was copied, unchanged, may be deleted. One that
  // changed keeps its data and the copy goes, so it is handled afresh later;
  // anything else now at the path (a newcomer, a link) is not ours to delete.
  FileInfo now;
  Error removeErr = linkStatus(src, &now);
  if (removeErr.ok()) {
    if (!now.isRegular || !sameInode(now.identity, in.identity())) {
      removeErr = Error::msg("remove " + src + ": replaced since it was checked");
    } else if (!(now.identity == in.identity())) {
      removeFile(dst).ignore();
      return Error::msg("read " + src + ": changed while it was moved; the source is kept");
    } else {
      removeErr = removeFile(src);
      if (removeErr.ok()) return Error();
    }
  }
  if (removeErr.isNotFound()) {
    log.warningw("Файл перемещён, но удалить его не получилось: удалён кем-то ещё.", "src", src,
                 "dst", dst, "err", removeErr);
    return Error();
  }
  return Error::msg(translate("Файл перемещён. Но удалить его не получилось. ") + removeErr.text());
}

// Renames `src` to `dst` only while `src` still names the checked file `id`. The
// kernel has no rename conditional on the inode, so the path is compared
// right before the rename and the result right after it: a swap that slips
// in between is undone and reported, and what it put there never stays at
// the destination.
// *crossDevice tells the caller that the two paths lie on different file
// systems and nothing was done.
Error renameChecked(const FileIdentity& id, const std::string& src, const std::string& dst,
                    bool* crossDevice, OnExisting existing) {
  *crossDevice = false;
  FileInfo before;
  if (Error err = linkStatus(src, &before); !err.ok()) return err;
  if (!before.isRegular || !sameInode(before.identity, id)) {
    return Error::msg("rename " + src + ": replaced since it was checked");
  }
  if (Error err = renamePath(src, dst, crossDevice, existing); !err.ok()) return err;
  FileInfo after;
  if (linkStatus(dst, &after).ok() && (!after.isRegular || !sameInode(after.identity, id))) {
    // Put back what is not ours, without replacing anything that arrived
    // at the source path since.
    renameNoReplace(dst, src).ignore();
    return Error::msg("rename " + src + ": replaced since it was checked");
  }
  return Error();
}

// The copy-and-delete move of the checked file `id`, opened here unless the
// caller holds it open (`in`).
Error copyAndDeleteChecked(const FileIdentity& id, const SourceFile* in, const std::string& src,
                           const std::string& dst, bool checkWritable, OnExisting existing,
                           const MoveCopyCheck& check) {
  if (in != nullptr) return copyAndDelete(*in, src, dst, checkWritable, existing, check);
  SourceFile opened;
  if (Error err = SourceFile::open(src, &opened); !err.ok()) return err;
  if (!sameInode(opened.identity(), id)) {
    return Error::msg("rename " + src + ": replaced since it was checked");
  }
  return copyAndDelete(opened, src, dst, checkWritable, existing, check);
}

Error moveChecked(const FileIdentity& id, const SourceFile* in, const std::string& src,
                  const std::string& dst, OnExisting existing, const MoveCopyCheck& check) {
  if (volumeName(src) != volumeName(dst))
    return copyAndDeleteChecked(id, in, src, dst, /*checkWritable=*/true, existing, check);
  bool crossDevice = false;
  Error err = renameChecked(id, src, dst, &crossDevice, existing);
  // Another file system under the same volume: move as mv does.
  if (crossDevice)
    return copyAndDeleteChecked(id, in, src, dst, /*checkWritable=*/false, existing, check);
  return err;
}

}  // namespace

Error copyFile(const std::string& src, const std::string& dst) {
  SourceFile in;
  if (Error err = SourceFile::open(src, &in); !err.ok()) return err;
  return copyToPath(in, src, dst, /*syncData=*/false);
}

Error copyFile(const SourceFile& in, const std::string& src, const std::string& dst,
               OnExisting existing, std::string_view content) {
  return copyToPath(in, src, dst, /*syncData=*/false, existing, content);
}

Error moveFile(const std::string& src, const std::string& dst) {
  if (volumeName(src) == volumeName(dst)) {
    bool crossDevice = false;
    Error err = renamePath(src, dst, &crossDevice);
    if (err.ok() || !crossDevice) return err;
  }
  SourceFile in;
  if (Error err = SourceFile::open(src, &in); !err.ok()) return err;
  return moveFile(in, src, dst);
}

Error moveFile(const SourceFile& in, const std::string& src, const std::string& dst,
               OnExisting existing, const MoveCopyCheck& check) {
  return moveChecked(in.identity(), &in, src, dst, existing, check);
}

Error moveFile(const FileIdentity& id, const std::string& src, const std::string& dst,
               OnExisting existing, const MoveCopyCheck& check) {
  return moveChecked(id, nullptr, src, dst, existing, check);
}

#ifdef DRAVEL_TEST_HOOKS
void setMoveAfterCopyHookForTest(MoveHook hook) { moveAfterCopyHook.store(hook); }
#endif

}  // namespace dravel
