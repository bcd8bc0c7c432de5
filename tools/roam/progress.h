// The progress line on stderr while a roam command waits for the cloud for
// more than a moment: on a terminal one line redrawn in place, elsewhere one
// line per wait. Used by the RoamHost's thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

struct RoamActivity;

// Where a command of many files is: files and bytes done of all, and the
// time since it began.
struct BulkProgress {
  const char* pszVerb = "";
  size_t nDone = 0;
  size_t nTotal = 0;
  uint64_t nBytes = 0;
  uint64_t nTotalBytes = 0;
  double dSeconds = 0;
};

// "put 120 of 2000 file(s), 480.0 KiB of 7.8 MiB (6%), 1.2 MiB/s, 1880 file(s)
// and 7.3 MiB left, about 6 s"
std::string FormatBulkProgress(const BulkProgress& progress);
std::string FormatBytes(uint64_t nBytes);

class ProgressDisplay {
 public:
  explicit ProgressDisplay(bool bEnabled, FILE* pOut = stderr);
  ~ProgressDisplay() { Finish(); }
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  void Update(const RoamActivity& activity);
  // The line of a command of many files (after the first moment).
  void ShowBulk(const BulkProgress& progress);
  // Clears the line (terminal) once a wait is over.
  void Finish();

 private:
  const bool m_bEnabled;
  FILE* const m_pOut;
  const bool m_bTerminal;
  bool m_bShown = false;
  unsigned m_nFrame = 0;
  unsigned m_nLastElapsedMs = 0;
  std::string m_strWaitingFor;
};

// Waits shorter than this show nothing.
constexpr unsigned kProgressDelayMs = 700;
