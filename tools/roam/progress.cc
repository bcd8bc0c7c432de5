/*
 * Shows the progress of a wait (Update) or of a bulk transfer (ShowBulk), once it has lasted
 * kProgressDelayMs. On a terminal one line is redrawn in place; elsewhere only a few plain lines
 * are printed. Both share m_bShown, which records that something is on display, and Finish clears
 * the line and the flag so that the next wait starts fresh.
 */
#include "progress.h"

#include <unistd.h>

#include "roam_host.h"

ProgressDisplay::ProgressDisplay(bool bEnabled, FILE* pOut)
    : m_bEnabled(bEnabled), m_pOut(pOut), m_bTerminal(::isatty(::fileno(pOut)) == 1) {}

void ProgressDisplay::Update(const RoamActivity& activity) {
  if (!m_bEnabled) return;
  // A new wait starts over.
  if (activity.nElapsedMs < m_nLastElapsedMs || m_strWaitingFor != activity.pszWaitingFor) {
    // Clearing m_bShown lets the new wait print its own line when the output is not a terminal.
    Finish();
    m_strWaitingFor = activity.pszWaitingFor;
  }
  // Stored before the delay check, so a restart is noticed even after a wait too short to be
  // shown.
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
    // "\r" goes back to the first column and "\033[K" clears the line, so a shorter text leaves no
    // remains of a longer one.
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

std::string FormatBytes(uint64_t nBytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (nBytes < 1024) return std::to_string(nBytes) + " B";
  double dValue = static_cast<double>(nBytes) / 1024;
  size_t nUnit = 0;
  // Stops at the last unit. 1536 bytes give "1.5 KiB", 1048576 give "1.0 MiB", and 2048 TiB stay
  // "2048.0 TiB".
  while (dValue >= 1024 && nUnit + 1 < sizeof kUnits / sizeof kUnits[0]) {
    dValue /= 1024;
    ++nUnit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", dValue, kUnits[nUnit]);
  return buf;
}

std::string FormatBulkProgress(const BulkProgress& progress) {
  std::string strLine = std::string(progress.pszVerb) + " " + std::to_string(progress.nDone) + " of " +
                        std::to_string(progress.nTotal) + " file(s), " + FormatBytes(progress.nBytes) + " of " +
                        FormatBytes(progress.nTotalBytes);
  if (progress.nTotalBytes > 0) {
    // Integer division rounds down: 2 of 3 bytes show as 66%, so 100% appears only once all bytes
    // are counted.
    strLine += " (" + std::to_string(progress.nBytes * 100 / progress.nTotalBytes) + "%)";
  }
  if (progress.dSeconds > 0 && progress.nBytes > 0) {
    double dRate = static_cast<double>(progress.nBytes) / progress.dSeconds;
    strLine += ", " + FormatBytes(static_cast<uint64_t>(dRate)) + "/s";
  }
  // What is still outstanding, in files and bytes, and the time it needs.
  if (progress.nTotal > progress.nDone) {
    // If more bytes than the total were counted, 0 is shown; the difference would otherwise wrap
    // to a huge unsigned number.
    strLine += ", " + std::to_string(progress.nTotal - progress.nDone) + " file(s) and " +
               FormatBytes(progress.nTotalBytes > progress.nBytes ? progress.nTotalBytes - progress.nBytes : 0) +
               " left";
    if (progress.dSeconds > 0 && progress.nBytes > 0 && progress.nTotalBytes > progress.nBytes) {
      double dRate = static_cast<double>(progress.nBytes) / progress.dSeconds;
      // With 3 of 12 MiB done in 2 s the rate is 1.5 MiB/s, and the 9 MiB left need about 6 s.
      // Adding 0.5 below rounds to the nearest second.
      double dLeft = static_cast<double>(progress.nTotalBytes - progress.nBytes) / dRate;
      strLine += ", about " + std::to_string(static_cast<long long>(dLeft + 0.5)) + " s";
    }
  }
  return strLine;
}

void ProgressDisplay::ShowBulk(const BulkProgress& progress) {
  // A transfer that ends within the delay prints nothing, not even its last line.
  if (!m_bEnabled || progress.dSeconds * 1000 < kProgressDelayMs) return;
  if (m_bTerminal) {
    std::fprintf(m_pOut, "\r\033[Kroam: %s", FormatBulkProgress(progress).c_str());
    std::fflush(m_pOut);
    m_bShown = true;
  } else if (!m_bShown || progress.nDone == progress.nTotal) {
    // Not a terminal: the first line and the last, no redraws.
    std::fprintf(m_pOut, "roam: %s\n", FormatBulkProgress(progress).c_str());
    m_bShown = true;
  }
}
