// Where the host log library's lines go: the file named by "ZeltoLogFile"
// (appended), else stderr, through an in-memory buffer so that a burst of
// lines costs one write instead of one each.
//
// A line waits at most kFlushInterval: a flush thread, started with the
// first waiting line, writes the buffer that long after the first line went
// in. A caller writes the buffer itself (with its own line) when it asks for
// it (level 3 and above) or when the buffer has reached kMaxBufferedBytes.
// Shutdown, run at library unload and at process exit, stops the flush
// thread and writes what is left; lines that come after it are written at
// once. In a child made by fork that exits, it writes nothing: the waiting
// lines are the parent's.
//
// The file rotates: once a write takes it past ZeltoLogMaxBytes (default
// 10 MiB; 0: never), it is renamed to "<file>.1" (".1" to ".2" and so on
// before, the oldest of ZeltoLogKeep, default 3, 0 to 99, removed) and a
// new file is begun. Each process rotates on its own: another process
// writing the same file goes on in the renamed one until it opens the
// file again.
//
// Any thread may call Append, Flush and Shutdown. m_mutexLines guards
// m_strPending, m_tFirstPending, m_bStop and m_bDirect; m_mutexWrite guards
// m_strWriting and m_pOut and is held from taking a batch out of
// m_strPending to its end on the file, so batches reach the file in the
// order they were taken. Lock order: m_mutexWrite before m_mutexLines.
// m_mutexFlusher guards m_pFlusher; m_nFlusherProcess (the process that
// started the flush thread) is atomic, read without a lock at shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/thread_annotations.h"

class LogOutput {
 public:
  static constexpr std::chrono::milliseconds kFlushInterval{1000};
  static constexpr size_t kMaxBufferedBytes = 64 * 1024;

  // strLine ends with its newline. With bWriteNow the line (and everything
  // before it) is on the file when Append returns.
  void Append(std::string_view strLine, bool bWriteNow);
  void Flush();
  void Shutdown();

 private:
  void StartFlusherIfNeeded();
  void FlusherMain();
  // Takes the waiting lines and writes them; the caller holds m_mutexWrite.
  void WritePendingLocked() REQUIRES(m_mutexWrite);
  // Writes m_strWriting; the caller holds m_mutexWrite.
  void WriteTakenLocked() REQUIRES(m_mutexWrite);
  FILE* OutputLocked() REQUIRES(m_mutexWrite);
  // After a write: past the size cap, the file is rotated and closed (the
  // next write opens a new one).
  void RotateIfFullLocked() REQUIRES(m_mutexWrite);
  // True in a child made by fork after the flush thread started. Such a
  // child, like any child of a process with threads, may only exec or end.
  bool IsForkedChild();
  void ShutdownInForkedChild();

  platform::Mutex m_mutexLines;
  std::condition_variable m_cvPending;
  std::string m_strPending GUARDED_BY(m_mutexLines);
  std::chrono::steady_clock::time_point m_tFirstPending GUARDED_BY(m_mutexLines);
  bool m_bStop GUARDED_BY(m_mutexLines) = false;
#ifdef _WIN32
  // No flush thread on Windows: it cannot be waited for at unload (the
  // loader lock) nor at process exit (the system ended it, and its locks
  // with it), so each line is written at once there.
  bool m_bDirect GUARDED_BY(m_mutexLines) = true;
#else
  bool m_bDirect GUARDED_BY(m_mutexLines) = false;
#endif

  platform::Mutex m_mutexWrite;
  std::string m_strWriting GUARDED_BY(m_mutexWrite);
  FILE* m_pOut GUARDED_BY(m_mutexWrite) = nullptr;
  std::string m_strPath GUARDED_BY(m_mutexWrite);  // of m_pOut; empty: stderr
  uint64_t m_nMaxBytes GUARDED_BY(m_mutexWrite) = 0;
  uint32_t m_nKeep GUARDED_BY(m_mutexWrite) = 0;

  platform::Mutex m_mutexFlusher;
  std::thread* m_pFlusher GUARDED_BY(m_mutexFlusher) = nullptr;  // not destroyed in a forked child
  std::atomic<uint32_t> m_nFlusherProcess{0};
};
