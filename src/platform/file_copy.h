// Copies that appear under their name only when complete, and the renames a
// move is made of. Errors name the operation and the path as the rest of the
// file-system layer does; failures on the side being written are marked as
// destination errors. All functions are safe to call from several threads.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_system.h"

namespace dravel {

// What a copy or a rename does with a `dst` that exists: replace it, or keep
// it and fail with an error whose isExists() is true.
enum class OnExisting { kReplace, kKeep };

// Copies the content of the file behind `in` (`src` names it in errors) to
// `dst`, with its permission bits (Windows: its read-only mark), replacing
// what `dst` held (or, with OnExisting::kKeep, failing where `dst` exists).
// The copy is made as a new file in dst's directory and put under `dst`
// only when complete, and only when the source is still as it was opened
// ("read <src>: changed while it was copied"): on any failure the old `dst`
// stays as it was and nothing partial remains. `syncData` makes the content
// and the new name durable before the call returns. `content`, when not
// empty, is the whole content of `in` as already read (for its
// fingerprint): it is written as it is instead of being read again.
Error copyToPath(const SourceFile& in, const std::string& src, const std::string& dst,
                 bool syncData, OnExisting existing = OnExisting::kReplace,
                 std::string_view content = {});

// Renames `src` to `dst`, replacing `dst` unless told to keep it ("rename
// <src> <dst>: ..." on failure). *crossDevice is set when the two lie on
// different file systems and nothing was done.
Error renamePath(const std::string& src, const std::string& dst, bool* crossDevice,
                 OnExisting existing = OnExisting::kReplace);

// Renames `src` to `dst` only while no `dst` exists.
Error renameNoReplace(const std::string& src, const std::string& dst);

// Opens `src` for writing and closes it again without changing it: where a
// file's own mark keeps it from being deleted, whether it can be.
Error probeWritable(const std::string& src);

// Fails when the file behind `in` is no longer as it was opened.
Error unchangedSince(const SourceFile& in, const std::string& src);

// A hidden name in `dir` for a copy still being made.
std::string temporaryNameIn(const std::string& dir);

#ifdef DRAVEL_TEST_HOOKS  // test builds only: see CMakeLists.txt
// Test seam: makes copies take the hidden-name route that file systems
// without unnamed temporary files get (the only route on Windows).
void setNamedTemporaryForTest(bool on);
#endif

}  // namespace dravel
