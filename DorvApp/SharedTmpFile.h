// Files of a fixed name in a directory every local user can write (/tmp):
// the test log, the permission report, the acceptance report. Another user
// could have put a link or a file of theirs there first; the open refuses
// both, so a write never lands where that user pointed it.
#pragma once

#include <QString>

namespace dorv {

enum class SharedTmpOpen {
  append,    // write only, every write at the end
  truncate,  // read and write, emptied once the file is known to be ours
};

// A descriptor of the regular file at `path` that belongs to this user,
// created 0600 when missing (an existing one is made 0600 too), opened
// close-on-exec and never through a symbolic link; -1 when it cannot be
// opened or is not such a file. The caller closes it.
int openSharedTmpFile(const QString& path, SharedTmpOpen how);

// Appends `line` and a line feed to such a file; every error is ignored.
void appendLineToSharedTmpFile(const QString& path, const QString& line);

}  // namespace dorv
