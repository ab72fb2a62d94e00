#pragma once

// The single-instance guard of the player: the first player of the user
// holds an exclusive flock on a lock file named after the guard, and a later
// one finds it held and gives up.
//
// The lock file is "<folder>/<name>.lock": the folder is $XDG_RUNTIME_DIR
// when it is an absolute path to a folder of ours, else "<tmp>/morva-<uid>"
// (<tmp> from $TMPDIR, default "/tmp"), made with mode 0700 and used only
// while it is a real folder owned by us that no one else may write. <name>
// is the guard name without a "Global\" or "Local\" prefix, every character
// other than letters, digits, ".", "-", "_", "{" and "}" replaced by "_", so
// a name never reaches another folder.
//
// The lock is taken in one atomic step (open, then flock with LOCK_NB), so
// of two players started at the same moment exactly one runs. The kernel
// drops the lock when its holder ends in any way, so a killed player does
// not block the next start. The descriptor is not inherited by children.
//
// Threads: any thread (an internal lock); the player calls it on its main
// thread at start-up and end.

// 0 when this process may run (also when no lock file can be made: the
// player then runs as if it were the first), -1 when another process holds
// the guard. The answer is kept until releaseSingleInstance: later calls
// return it again without touching the file.
int checkSingleInstance(const wchar_t* eventName);

// Drops the lock (if held) and forgets the answer. Safe to call at any time.
void releaseSingleInstance();
