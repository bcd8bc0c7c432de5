// The progress line on stderr while a roam command waits for the cloud for
// more than a moment: on a terminal one line redrawn in place, elsewhere one
// line per wait. Used by the RoamHost's thread only.
#pragma once

#include <cstdio>
#include <string>

struct RoamActivity;

class ProgressDisplay {
 public:
  explicit ProgressDisplay(bool bEnabled, FILE* pOut = stderr);
  ~ProgressDisplay() { Finish(); }
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  void Update(const RoamActivity& activity);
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
