// A note that the loaded job may still run a program file that has been
// replaced: launchd's process keeps the file it was started from, so a
// reinstall of a loaded service is finished only when the job has been
// restarted. The note is written before the program is replaced and removed
// once the job was restarted; a run killed in between leaves it, and the
// next run restarts the job although it finds the program in order.
#pragma once

namespace validator {

// The note's name in the KemClient folder.
inline constexpr char kRestartPendingName[] = ".VESKService.restart-pending";

// A regular file of root's by that name in the KemClient folder, reached
// through lookAtFolderChain and only when that folder is trusted. A query.
bool restartPending();
// Writes the note (an empty file, 0600) through the folder's descriptor,
// never through a link planted at its name. True when it is there after.
bool markRestartPending();
// Removes the note when it is root's regular file.
void clearRestartPending();

}  // namespace validator
