/*
 * Turns one line of text into work on the RoamHost and writes the outcome as text. The line is
 * split into words, the commands that name an app have their word count and number checked
 * together, and a chain of comparisons then picks the command. The calls for start, get and wait
 * are given time limits from the settings. A bad or failed command is answered in text and the
 * session goes on; only quit ends it.
 */
#include "host_session.h"

#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "roam_host.h"
#include "roam_index.h"

namespace {

bool ParseAppId(const std::string& strText, uint32_t* pulAppId) { return ParseUin(strText, pulAppId); }

}  // namespace

bool HostSession::Execute(const std::string& strLine) {
  std::istringstream words(strLine);
  std::vector<std::string> vecWords{std::istream_iterator<std::string>(words), std::istream_iterator<std::string>()};
  if (vecWords.empty()) return true;
  const std::string& strCommand = vecWords[0];
  const ClientSettings& settings = m_host.Settings();
  uint32_t ulAppId = 0;
  bool bAppCommand = strCommand == "put" || strCommand == "get" || strCommand == "rm";
  // The count includes the command itself: "rm 480 a.cfg" is 3 words, "get 480 a.cfg out.bin" is
  // 4. It is tested before vecWords[1] is read, so a bare "put" gets the usage line instead of an
  // access past the end.
  size_t nWords = strCommand == "rm" ? 3 : 4;
  if (bAppCommand && (vecWords.size() != nWords || !ParseAppId(vecWords[1], &ulAppId))) {
    m_out << "error usage: " << strCommand << (strCommand == "rm" ? " APP PATH" : " APP PATH FILE") << std::endl;
    return true;
  }

  if (strCommand == "quit") {
    m_out << "bye" << std::endl;
    return false;
  } else if (strCommand == "start") {
    int32_t nStatus = m_host.Start(settings.nStartTimeoutMs);
    m_out << "status " << nStatus << " " << RoamStatusName(nStatus) << std::endl;
  } else if (strCommand == "stop") {
    m_host.Stop();
    m_out << "stopped" << std::endl;
  } else if (strCommand == "put") {
    std::ifstream file(vecWords[3], std::ios::binary);
    std::vector<uint8_t> vecData{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    // A file that could not be opened has failbit set without eofbit. Reading through
    // istreambuf_iterator does not set the stream's eofbit, so an empty file passes and is handed
    // on with 0 bytes.
    if (!file && !file.eof()) {
      m_out << "error cannot read " << vecWords[3] << std::endl;
    } else {
      m_out << (m_host.Write(ulAppId, vecWords[2], vecData) ? "queued" : "refused") << std::endl;
    }
  } else if (strCommand == "get") {
    std::vector<RoamReadResult> vecResults;
    bool bAnswered = m_host.Read({{ulAppId, vecWords[2]}}, &vecResults, settings.nSyncTimeoutMs);
    if (!bAnswered) {
      m_out << "timeout" << std::endl;
    } else if (vecResults[0].bFailed) {
      m_out << "missing" << std::endl;
    } else {
      // Opened only once the data is here, so a time-out or a missing file leaves an existing
      // target untouched.
      std::ofstream file(vecWords[3], std::ios::binary | std::ios::trunc);
      file.write(reinterpret_cast<const char*>(vecResults[0].vecData.data()),
                 static_cast<std::streamsize>(vecResults[0].vecData.size()));
      // Closing flushes the buffer, so a full disk shows up in the check that follows.
      file.close();
      if (file) {
        m_out << "ok " << vecResults[0].vecData.size() << std::endl;
      } else {
        m_out << "error cannot write " << vecWords[3] << std::endl;
      }
    }
  } else if (strCommand == "rm") {
    m_out << (m_host.Delete(ulAppId, vecWords[2]) ? "queued" : "refused") << std::endl;
  } else if (strCommand == "wait") {
    m_out << (m_host.WaitIdle(settings.nSyncTimeoutMs) ? "idle" : "timeout") << std::endl;
  } else if (strCommand == "status") {
    m_out << "status " << m_host.Status() << " reachable " << (m_host.IsReachable() ? 1 : 0) << " key "
          << KeyOutcomeWord(m_host.KeyOutcome().eKind) << std::endl;
  } else if (strCommand == "ls") {
    std::vector<RoamIndexEntry> vecEntries;
    ReadRoamIndex(RoamIndexFile(settings.ulUin), &vecEntries);
    for (const RoamIndexEntry& entry : vecEntries) {
      // Dirty is tested first, so an entry that is both dirty and stale is listed as dirty.
      m_out << "entry " << entry.ulAppId << " " << entry.strPath << " " << entry.nSize << " " << entry.nUpdateTime
            << " " << (entry.bDirty ? "dirty" : entry.IsStale() ? "stale" : "current") << "\n";
    }
    m_out << "end" << std::endl;
  } else {
    m_out << "error unknown command " << strCommand << std::endl;
  }
  return true;
}
