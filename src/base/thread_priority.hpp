// Threads that read for streams, scans and backups run below the writers and the HTTP threads.
// A whole-store read keeps every core busy for as long as it runs; at the same priority a writer
// woken from its log sync waits in the run queue behind the read threads, and on a machine short
// of CPU the writes slow down several times over. Below them, the readers still take every core
// the writers leave idle, so a read alone is as fast as before.
//
// The priority is the thread's Linux niceness, which an unprivileged process can raise but never
// lower again: only threads that do nothing but read are lowered, each by itself as it starts.
// A thread it starts inherits the lowered priority.
#pragma once

namespace korvala {

// The niceness read threads take (0 leaves them level with every other thread; at most 19).
// Process-wide; the setting holds for the threads lowered after it.
void SetReadThreadNice(int nice);
int ReadThreadNice();

// Lowers the calling thread to ReadThreadNice(), unless it is lower already. Where the system
// refuses, the thread stays as it was: a matter of speed, never of correctness.
void LowerThisThreadForReads();

}  // namespace korvala
