#include "progress.h"

#include <unistd.h>

#include "roam_host.h"

ProgressDisplay::ProgressDisplay(bool bEnabled, FILE* pOut)
    : m_bEnabled(bEnabled), m_pOut(pOut), m_bTerminal(::isatty(::fileno(pOut)) == 1) {}

void ProgressDisplay::Update(const RoamActivity& activity) {
  if (!m_bEnabled) return;
  // A new wait starts over.
  if (activity.nElapsedMs < m_nLastElapsedMs || m_strWaitingFor != activity.pszWaitingFor) {
    Finish();
    m_strWaitingFor = activity.pszWaitingFor;
  }
  m_nLastElapsedMs = activity.nElapsedMs;
  if (activity.nElapsedMs < kProgressDelayMs) return;
  std::string strWhat = "waiting for " + m_strWaitingFor;
  if (activity.nUploads > 0 || activity.nDownloads > 0) {
    strWhat += ":";
    if (activity.nUploads > 0) strWhat += " " + std::to_string(activity.nUploads) + " upload(s)";
    if (activity.nDownloads > 0) strWhat += " " + std::to_string(activity.nDownloads) + " download(s)";
  }
  if (m_bTerminal) {
    static const char kFrames[] = "|/-\\";
    std::fprintf(m_pOut, "\r\033[Kroam: %c %s  %.1f s", kFrames[m_nFrame++ % 4], strWhat.c_str(),
                 activity.nElapsedMs / 1000.0);
    std::fflush(m_pOut);
    m_bShown = true;
  } else if (!m_bShown) {
    std::fprintf(m_pOut, "roam: %s ...\n", strWhat.c_str());
    m_bShown = true;
  }
}

void ProgressDisplay::Finish() {
  if (m_bShown && m_bTerminal) {
    std::fputs("\r\033[K", m_pOut);
    std::fflush(m_pOut);
  }
  m_bShown = false;
}
