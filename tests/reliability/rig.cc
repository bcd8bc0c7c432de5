/*
 * Prepares the surroundings of a reliability test and drives a host process of the module over its
 * standard streams. The rig runs rfsd out of a temporary folder, and the home it hands to the
 * module and the cache paths that tests inspect both derive from that folder. The server is
 * started before a host, which needs its address. SavedDirtyFlag examines the saved state from
 * outside, asking the journal before dirinfo.json. TestHostProcess turns each call into one line
 * of text and reads one line back.
 */
#include "rig.h"

#include <json-c/json.h>
#include <signal.h>

#include <cstdlib>
#include <sstream>

#include "common/crc32c.h"
#include "hex_text.h"

namespace roamtest {

// m_dir is declared ahead of m_server, so the folder's path exists when the server is constructed
// from it.
Rig::Rig() : m_server(RFSD_BINARY, m_dir.Path() + "/rfsd") { m_server.SetEnv("RFSD_SECRET", kRigSecret); }

bool Rig::StartServer(const std::string& strHosts) {
  m_server.SetHosts(strHosts);
  return m_server.AddUser(kUin, kPassword) && m_server.Start(0);
}

// The proxy must already have its address, which the server is given before it starts; the
// server's own port is read only after Start(0) has succeeded. Hence the two are linked in this
// order.
bool Rig::StartServerBehind(FaultProxy& proxy) {
  if (!StartServer(proxy.HostPort())) return false;
  proxy.SetUpstreamPort(m_server.Port());
  return true;
}

HostSettings Rig::Settings() const {
  HostSettings oSettings;
  oSettings.strHome = m_dir.Path() + "/home";
  oSettings.strBinDir = ROAM_BIN_DIR;
  oSettings.nUin = kUin;
  oSettings.strStoreHost = m_strStoreHost.empty() ? m_server.HostPort() : m_strStoreHost;
  oSettings.nHttpTimeoutMs = m_nHttpTimeoutMs;
  oSettings.nConnectTimeoutMs = m_nConnectTimeoutMs;
  return oSettings;
}

std::string Rig::AppData() const {
  return m_dir.Path() + "/home/Documents/Varnok Files/Zelto/" + std::to_string(kUin) + "/appdata";
}

// No separator is added before strPath, so it must begin with a slash: 77 and "/a.dat" give
// ".../appdata/77/a.dat".
std::string Rig::CachePath(uint32_t nAppId, const std::string& strPath) const {
  return AppData() + "/" + std::to_string(nAppId) + strPath;
}

namespace {

// Bytes 01 02 00 00 give 513. The inner cast to uint8_t keeps a byte above 0x7f from being
// sign-extended over the higher bits. The caller ensures that four bytes exist at nAt.
uint32_t LittleU32(const std::string& str, size_t nAt) {
  uint32_t ul = 0;
  for (int i = 0; i < 4; ++i) ul |= static_cast<uint32_t>(static_cast<uint8_t>(str[nAt + i])) << (8 * i);
  return ul;
}

// The dirty flag of strPath's last record in the journal that follows the
// dirinfo.json text strDirInfo, read as the module's recovery reads it:
// records up to the first torn one, the header naming that dirinfo.json.
std::optional<bool> JournalDirtyFlag(const Rig& rig, const std::string& strDirInfo, const std::string& strPath) {
  // Of a record's 17 head bytes, this reader uses the checksum at 0, the payload length at 4 and
  // the type at 16.
  constexpr size_t kHeader = 32, kRecordHead = 17;
  std::string strJournal;
  if (!ReadWholeFile(rig.AppData() + "/dirinfo.journal", &strJournal) || strJournal.size() < kHeader ||
      strJournal.compare(0, 4, "RFSJ") != 0)
    return std::nullopt;
  uint64_t ulBaseSize = LittleU32(strJournal, 8) | (static_cast<uint64_t>(LittleU32(strJournal, 12)) << 32);
  // A journal written against another dirinfo.json says nothing about this one, so a differing
  // size or checksum discards it whole.
  if (ulBaseSize != strDirInfo.size() || LittleU32(strJournal, 16) != Crc32c(strDirInfo.data(), strDirInfo.size()))
    return std::nullopt;
  std::optional<bool> result;
  for (size_t nAt = kHeader; nAt + kRecordHead <= strJournal.size();) {
    uint32_t ulLen = LittleU32(strJournal, nAt + 4);
    // The loop condition guarantees a full head, so the subtraction cannot wrap. The length is
    // tested first because the checksum would otherwise read past the buffer. It covers all but
    // its own four bytes: 13 of the head plus the payload, so 33 for a payload of 20.
    if (strJournal.size() - nAt - kRecordHead < ulLen ||
        Crc32c(strJournal.data() + nAt + 4, 13 + ulLen) != LittleU32(strJournal, nAt))
      break;
    uint8_t nType = static_cast<uint8_t>(strJournal[nAt + 16]);
    std::string strPayload = strJournal.substr(nAt + kRecordHead, ulLen);
    // Payload: path (u32 length + bytes), then for entry records a flags
    // byte whose bit 1 is "dirty".
    if (nType >= 1 && nType <= 3 && strPayload.size() >= 4) {
      uint32_t ulPathLen = LittleU32(strPayload, 0);
      // For "/77/a.dat", 9 bytes long, the payload needs at least 14 bytes and the flags sit at
      // index 13. Later matches overwrite earlier ones, so the last record wins.
      if (strPayload.size() >= 5 + static_cast<size_t>(ulPathLen) && strPayload.compare(4, ulPathLen, strPath) == 0)
        result = (static_cast<uint8_t>(strPayload[4 + ulPathLen]) & 2) != 0;
    }
    nAt += kRecordHead + ulLen;
  }
  return result;
}

}  // namespace

std::optional<bool> SavedDirtyFlag(const Rig& rig, const std::string& strPath) {
  std::string strText;
  // An unreadable dirinfo.json counts as empty text, which a journal based on a size of zero can
  // still match.
  if (!ReadWholeFile(rig.DirInfoPath(), &strText)) strText.clear();
  if (std::optional<bool> oJournal = JournalDirtyFlag(rig, strText, strPath)) return oJournal;
  if (strText.empty()) return std::nullopt;
  json_object* pDocument = json_tokener_parse(strText.c_str());
  json_object* pFolder = nullptr;
  if (!pDocument || !json_object_object_get_ex(pDocument, "/", &pFolder)) {
    json_object_put(pDocument);
    return std::nullopt;
  }
  std::optional<bool> result;
  // Starts past the leading slash. "/77/a.dat" first looks up "77" in the root's foldertree, then
  // "a.dat" in that folder's filelist.
  size_t nStart = 1;
  for (;;) {
    size_t nEnd = strPath.find('/', nStart);
    std::string strName = strPath.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart);
    json_object* pList = nullptr;
    json_object* pNext = nullptr;
    if (nEnd == std::string::npos) {
      json_object* pDirty = nullptr;
      if (json_object_object_get_ex(pFolder, "filelist", &pList) && json_object_object_get_ex(pList, strName.c_str(), &pNext)) {
        // An entry without a "dirty" member yields false; nullopt is left for a missing entry.
        result = json_object_object_get_ex(pNext, "dirty", &pDirty) && json_object_get_boolean(pDirty);
      }
      break;
    }
    if (!json_object_object_get_ex(pFolder, "foldertree", &pList) ||
        !json_object_object_get_ex(pList, strName.c_str(), &pNext)) {
      break;
    }
    pFolder = pNext;
    nStart = nEnd + 1;
  }
  // The lookups only borrow from the document, so this single release comes after the last use of
  // pFolder and its children.
  json_object_put(pDocument);
  return result;
}

bool Rig::StartInProcess(ModuleHost& host, uint32_t nTimeoutMs) {
  SetHostEnvironment(Settings());
  // The module is loaded with the server's own address even when SetStoreHost has directed the
  // storage elsewhere.
  return host.Load(ROAM_MODULE_PATH, m_server.HostPort(), kUin, kPassword) && host.Start(nTimeoutMs);
}

bool TestHostProcess::Start(const Rig& rig, const std::string& strKeyHost, bool bAcceptLocal, int32_t* pnStatus) {
  // Longer than the 20 seconds the child allows its own start, which leaves time for its "FAILED"
  // line to arrive.
  return Launch(rig, strKeyHost, bAcceptLocal) && WaitReady(30000, pnStatus);
}

bool TestHostProcess::Launch(const Rig& rig, const std::string& strKeyHost, bool bAcceptLocal) {
  std::vector<std::string> argv = {ROAM_TEST_HOST, "--module", ROAM_MODULE_PATH, "--key-host", strKeyHost,
                                   "--uin", std::to_string(kUin), "--password", kPassword,
                                   "--accept-local", bAcceptLocal ? "1" : "0"};
  ChildOptions options;
  options.vecArgs = std::move(argv);
  options.vecSetEnv = HostEnvironment(rig.Settings());
  // The child takes its commands from this pipe and shuts down at end of input.
  options.bKeepStdinOpen = true;
  options.strStderrFile = rig.Root() + "/host.log";
  std::string strError;
  return m_process.Start(options, &strError);
}

bool TestHostProcess::WaitReady(uint32_t nTimeoutMs, int32_t* pnStatus) {
  std::string strLine;
  if (!m_process.ReadLine(&strLine, nTimeoutMs) || strLine.rfind("READY", 0) != 0) return false;
  // For "READY 2", skipping five characters leaves " 2", and atoi passes over the space.
  if (pnStatus) *pnStatus = std::atoi(strLine.c_str() + 5);
  return true;
}

std::vector<std::string> TestHostProcess::KillAndCollect() {
  // Signalled first and reaped last, so that the output still in the pipe can be read in between.
  m_process.Signal(SIGKILL);
  // Only a line with its line break is an answer: the kill may cut one.
  std::string strRest = m_process.ReadAll(10000);
  std::vector<std::string> vecLines;
  // "W 1\nD 1\nW" yields "W 1" and "D 1"; the unfinished tail is dropped.
  for (size_t nStart = 0, nBreak; (nBreak = strRest.find('\n', nStart)) != std::string::npos; nStart = nBreak + 1) {
    vecLines.push_back(strRest.substr(nStart, nBreak - nStart));
  }
  m_process.Kill();
  return vecLines;
}

// Answers are matched to commands by order alone, so those to earlier Send calls must be read
// before this is used.
std::optional<std::string> TestHostProcess::Call(const std::string& strLine, uint32_t nTimeoutMs) {
  std::string strAnswer;
  if (!Send(strLine) || !m_process.ReadLine(&strAnswer, nTimeoutMs)) return std::nullopt;
  return strAnswer;
}

std::optional<bool> TestHostProcess::Write(uint32_t nAppId, const std::string& strPath, const std::string& strData) {
  // The child splits the line at whitespace, so strPath must contain none; hex keeps arbitrary
  // data in one word. The result is the third character of an answer such as "W 1".
  auto answer = Call("W " + std::to_string(nAppId) + " " + strPath + " " + ToHex(strData));
  if (!answer || answer->size() < 3) return std::nullopt;
  return (*answer)[2] == '1';
}

std::optional<bool> TestHostProcess::Delete(uint32_t nAppId, const std::string& strPath) {
  auto answer = Call("D " + std::to_string(nAppId) + " " + strPath);
  if (!answer || answer->size() < 3) return std::nullopt;
  return (*answer)[2] == '1';
}

std::optional<ReadOutcome> TestHostProcess::Read(uint32_t nAppId, const std::string& strPath) {
  auto answer = Call("R " + std::to_string(nAppId) + " " + strPath);
  if (!answer) return std::nullopt;
  std::istringstream in(*answer);
  std::string strTag, strHex;
  ReadOutcome outcome;
  in >> strTag >> outcome.bDelivered >> outcome.bFailed >> strHex;
  outcome.strData = FromHex(strHex);
  return outcome;
}

// The child answers only after pumping for nMs, so the wait for its line is ten seconds longer.
bool TestHostProcess::Pump(uint32_t nMs) { return Call("P " + std::to_string(nMs), nMs + 10000).has_value(); }

bool TestHostProcess::WaitIdle(uint32_t nMs) {
  auto answer = Call("IDLE " + std::to_string(nMs), nMs + 10000);
  return answer && *answer == "IDLE 1";
}

bool TestHostProcess::Stop() { return Call("STOP").has_value(); }

int TestHostProcess::Finish(uint32_t nTimeoutMs) {
  // End of input makes the child leave its command loop, stop and unload the module, and exit with
  // 0.
  m_process.CloseStdin();
  int nCode = m_process.Wait(nTimeoutMs);
  if (nCode < 0) m_process.Kill();
  return nCode;
}

}  // namespace roamtest
