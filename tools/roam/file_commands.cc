// roam put, get, rm, ls and status, written against IRoamBackend so that
// they give the same results through the running host and the embedded
// one. One file or many: a command of many files does every file it can,
// names each one that failed and why, and ends with one summary line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "app_path_rules.h"
#include "conflict_commands.h"
#include "display_text.h"
#include "history_commands.h"
#include "json_output.h"
#include "progress.h"
#include "roam_backend.h"
#include "roam_cli.h"
#include "server_messages.h"

namespace {

// Files handed to the backend at once: bounds the memory a command holds
// and keeps the progress line moving.
constexpr size_t kBatchFiles = 256;

// Messages go to stderr because stdout may carry the bytes of a file from get, or a JSON document,
// which a stray line would spoil.
void Say(const std::string& strText) { std::fprintf(stderr, "roam: %s\n", strText.c_str()); }

// For messages only; the result is not a path. The strings are taken as they are, so names that
// come from the index need EscapeForTerminal before they reach a terminal.
std::string FileName(uint32_t ulAppId, const std::string& strPath) {
  return "app " + std::to_string(ulAppId) + " " + strPath;
}

bool EndsWithSlash(const std::string& strText) { return !strText.empty() && strText.back() == '/'; }

// Leaves exactly one slash between folder and name: "/notes//" and "a.txt" give "/notes/a.txt".
// The root "/" becomes empty first and gives "/a.txt".
std::string JoinAppPath(std::string strFolder, const std::string& strName) {
  while (EndsWithSlash(strFolder)) strFolder.pop_back();
  return strFolder + "/" + strName;
}

// Reads until the end of the input, so it also works for pipes, whose size is not known
// beforehand. On failure errno tells why and the vector may hold the part read so far.
bool ReadAll(int fd, std::vector<uint8_t>* pvecData) {
  pvecData->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    pvecData->insert(pvecData->end(), buf, buf + n);
  }
}

// False with errno set; a folder is EISDIR.
bool ReadWholeFile(const std::string& strFile, std::vector<uint8_t>* pvecData) {
  int fd = ::open(strFile.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool bOk = ::fstat(fd, &st) == 0;
  // Opening a folder read-only succeeds, so it has to be recognised here. LoadLocal looks for
  // EISDIR to suggest put -r.
  if (bOk && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    bOk = false;
  }
  bOk = bOk && ReadAll(fd, pvecData);
  // close may change errno, and the caller builds its message from it.
  int nError = errno;
  ::close(fd);
  errno = nError;
  return bOk;
}

bool ReadStdin(std::vector<uint8_t>* pvecData) { return ReadAll(0, pvecData); }

// "-" names stdin or stdout, as no LOCAL_FILE does.
std::string LocalSide(const std::string& strArg) { return strArg == "-" ? std::string() : strArg; }

// write may take fewer bytes than offered, above all on a pipe, so each round continues at nDone.
// Empty data succeeds without a call.
bool WriteAll(int fd, const std::vector<uint8_t>& vecData) {
  size_t nDone = 0;
  while (nDone < vecData.size()) {
    ssize_t n = ::write(fd, vecData.data() + nDone, vecData.size() - nDone);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    nDone += static_cast<size_t>(n);
  }
  return true;
}

bool WriteLocalFile(const std::string& strFile, const std::vector<uint8_t>& vecData) {
  std::ofstream file(strFile, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(vecData.data()), static_cast<std::streamsize>(vecData.size()));
  file.close();
  // Tested after close, which writes out the buffer: a disk that fills up only then is still
  // reported. A failed open ends here as well, because the stream keeps its error state.
  return static_cast<bool>(file);
}

// A file of a command: its app path, its local side and how it went.
struct FileItem {
  FileItem(std::string strAppPath, std::string strLocalSide)
      : strPath(std::move(strAppPath)), strLocal(std::move(strLocalSide)) {}
  std::string strPath;
  std::string strLocal;  // empty: stdin or stdout
  uint64_t nBytes = 0;
  // Starts false and is set only on proven success, so an item that was overlooked counts as
  // failed in Summarize.
  bool bDone = false;
  // Also a skip mark: an item that has a failure before the work starts is not handed to the
  // backend, but is still named in the summary.
  std::string strFailure;
};

// A change this machine still sends: dirty and not refused (a refused
// file is never sent again on its own).
bool IsPending(const RoamIndexEntry& entry) { return entry.bDirty && entry.strRefused.empty(); }

// The command's use of the roaming system, its start and why it is not
// ready.
class CommandRun {
 public:
  // Both arguments are kept by reference and must outlive this object. Open must succeed before
  // any call that uses the backend.
  CommandRun(const RoamInvocation& invocation, const ClientSettings& settings)
      : m_invocation(invocation), m_settings(settings), m_progress(!invocation.bQuiet) {}

  // kExitOk, or the exit code after saying why.
  int Open() {
    std::string strError;
    m_pBackend = ConnectRunningHost(m_settings, &strError);
    // A null backend with a message means that the running host could not be used for a stated
    // reason, which ends the command. A null without a message leads to the embedded host.
    if (!m_pBackend && !strError.empty()) {
      Say(strError);
      return kExitUsage;
    }
    if (!m_pBackend) m_pBackend = OpenEmbeddedHost(m_settings, m_invocation.bVerbose, &m_progress);
    return m_pBackend ? kExitOk : kExitFailed;
  }

  // The start's status; m_nNotReady says why it is not 2 (kExitOk when it is).
  int32_t Start() {
    m_state = m_pBackend->Start();
    m_nNotReady = m_state.nStatus == ROAM_STATUS_READY ? kExitOk : ExplainNotReady();
    // Only the embedded host makes the command wait for earlier changes. This happens before the
    // command writes anything, so its own files are not in the list.
    if (m_nNotReady == kExitOk && !m_pBackend->KeepsRunning()) TellEarlierChanges();
    return m_state.nStatus;
  }

  // True when the start ran out of time, on the folder lock or for lack of an answer; put and get
  // then stop. An unreachable server or a refused key gives false, and they go on with what is on
  // this machine.
  bool StartTimedOut() const { return m_state.nStatus == ROAM_STATUS_NONE && m_nNotReady == kExitTimeout; }
  int NotReady() const { return m_nNotReady; }
  const RoamState& State() const { return m_state; }
  IRoamBackend& Backend() { return *m_pBackend; }
  ProgressDisplay& Progress() { return m_progress; }
  // The cloud's answers are awaited: always by the embedded host (it stops
  // after the command), by the running host with --wait.
  bool WaitsForCloud() const { return !m_pBackend->KeepsRunning() || m_invocation.bWait; }

  // Items are handled in order, so nDone is the end of the last batch and the first nDone items
  // make up the bytes so far. With 600 files the calls carry 256, 512 and 600. Failed items count
  // as handled here, unlike in Summarize.
  void ShowProgress(const char* pszVerb, const std::vector<FileItem>& vecItems, size_t nDone) {
    BulkProgress progress;
    progress.pszVerb = pszVerb;
    progress.nTotal = vecItems.size();
    progress.nDone = nDone;
    for (size_t i = 0; i < vecItems.size(); ++i) {
      progress.nTotalBytes += vecItems[i].nBytes;
      if (i < nDone) progress.nBytes += vecItems[i].nBytes;
    }
    progress.dSeconds = Seconds();
    if (vecItems.size() > 1) m_progress.ShowBulk(progress);
  }

  // Counted from the construction of this object, so opening, waiting for the folder and starting
  // are part of the time shown.
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_tStart).count();
  }

  // For many files: every failure named, one summary line; the exit code.
  int Summarize(const char* pszVerb, uint32_t ulAppId, const std::vector<FileItem>& vecItems, int nFailCode) {
    // The progress line has to end first, or the failure lines would be written into it.
    m_progress.Finish();
    size_t nDone = 0;
    uint64_t nBytes = 0;
    for (const FileItem& item : vecItems) {
      if (item.bDone) {
        ++nDone;
        nBytes += item.nBytes;
      } else {
        Say("failed: " + FileName(ulAppId, item.strPath) + ": " + item.strFailure);
      }
    }
    size_t nFailed = vecItems.size() - nDone;
    char szSeconds[32];
    std::snprintf(szSeconds, sizeof szSeconds, "%.2f", Seconds());
    Inform(std::string(pszVerb) + " " + std::to_string(nDone) + " of " + std::to_string(vecItems.size()) +
           " file(s) (" + FormatBytes(nBytes) + ") in " + szSeconds + " s" +
           (nFailed ? ", " + std::to_string(nFailed) + " failed" : std::string()));
    // An empty item list has no failures and therefore gives kExitOk with "0 of 0".
    if (!nFailed) return kExitOk;
    // A start that was not ready explains the failures better than the command's own code, so it
    // takes precedence: an unreachable server gives kExitUnreachable even if nFailCode is
    // kExitTimeout.
    return m_nNotReady ? m_nNotReady : nFailCode;
  }

 private:
  // The most specific cause is tested first. A folder that stayed locked or a refused key can also
  // leave the status at none, and would be reported as a missing answer if that test came earlier.
  int ExplainNotReady() {
    if (m_state.bLockTimedOut) {
      Say("another roam (pid " + std::to_string(m_state.ulLockHolder) + ") still holds this user's folder after " +
          std::to_string(m_settings.nLockWaitMs) + " ms (ZeltoLockWaitMs); nothing was done");
      return kExitTimeout;
    }
    const KeyServiceOutcome& key = m_state.key;
    std::string strMessage;
    // The other outcomes, including a key that was issued, fall through to the tests of the store
    // itself.
    if (key.eKind == KeyServiceOutcome::Kind::kRefused || key.eKind == KeyServiceOutcome::Kind::kUnreachable) {
      int nCode = ExplainKeyOutcome(key, m_settings, &strMessage);
      Say(strMessage);
      return nCode;
    }
    if (!m_state.bReachable) {
      Say(UnreachableMessage(m_settings.strStoreHost, ""));
      return kExitUnreachable;
    }
    if (m_state.nStatus == ROAM_STATUS_NONE) {
      Say("no answer from the roaming system within " + std::to_string(m_settings.nStartTimeoutMs) + " ms");
      return kExitTimeout;
    }
    Say("the cloud tree could not be loaded from " + m_settings.strStoreHost + "; is it an rfsd store?");
    return kExitUnreachable;
  }

  // Changes kept here by earlier commands go to the cloud with this one, and
  // the wait for them is part of its time: said once, before its work.
  void TellEarlierChanges() {
    if (RoamQuiet()) return;
    std::vector<RoamIndexEntry> vecEntries;
    m_pBackend->Index({}, &vecEntries);
    std::vector<std::string> vecNames;
    for (const RoamIndexEntry& entry : vecEntries)
      if (IsPending(entry)) vecNames.push_back(EscapeForTerminal(FileName(entry.ulAppId, entry.strPath)));
    if (vecNames.empty()) return;
    std::string strList = vecNames[0];
    // Names at most three files: five earlier changes are listed as three names "and 2 more".
    for (size_t i = 1; i < std::min<size_t>(vecNames.size(), 3); ++i) strList += ", " + vecNames[i];
    if (vecNames.size() > 3) strList += " and " + std::to_string(vecNames.size() - 3) + " more";
    Say("also uploading " + std::to_string(vecNames.size()) + " earlier change(s) kept on this machine: " + strList);
  }

  const RoamInvocation& m_invocation;
  const ClientSettings& m_settings;
  // Declared before m_pBackend and so destroyed after it, because the embedded backend keeps a
  // pointer to it.
  ProgressDisplay m_progress;
  std::unique_ptr<IRoamBackend> m_pBackend;
  RoamState m_state;
  // Zero only after a ready start; otherwise the exit code that ExplainNotReady chose. Commands
  // that can work without the cloud go on and return it at the end.
  int m_nNotReady = kExitOk;
  std::chrono::steady_clock::time_point m_tStart = std::chrono::steady_clock::now();
};

// The result points into vecEntries and is valid only while that vector lives unchanged. Null
// means that the index has no such file.
const RoamIndexEntry* FindEntry(const std::vector<RoamIndexEntry>& vecEntries, uint32_t ulAppId,
                                const std::string& strPath) {
  for (const RoamIndexEntry& entry : vecEntries)
    if (entry.ulAppId == ulAppId && entry.strPath == strPath) return &entry;
  return nullptr;
}

// The index's files of the app below strFolder, with their paths relative
// to it.
std::vector<std::pair<std::string, std::string>> FilesBelow(const std::vector<RoamIndexEntry>& vecEntries,
                                                            uint32_t ulAppId, std::string strFolder) {
  while (EndsWithSlash(strFolder)) strFolder.pop_back();
  // The slash at the end keeps neighbours out: "/notes" becomes "/notes/", which matches
  // "/notes/2024/ideas.md" and gives "2024/ideas.md", but does not match "/notes2/a". The root
  // becomes "/" and takes every path that starts with a slash.
  std::string strPrefix = strFolder + "/";
  std::vector<std::pair<std::string, std::string>> vecFiles;
  for (const RoamIndexEntry& entry : vecEntries) {
    if (entry.ulAppId != ulAppId || entry.strPath.compare(0, strPrefix.size(), strPrefix) != 0) continue;
    vecFiles.emplace_back(entry.strPath, entry.strPath.substr(strPrefix.size()));
  }
  return vecFiles;
}

// A name from the cloud may only name a file below the local folder.
bool IsSafeRelativePath(const std::string& strRelative) {
  // A zero byte is refused because the system's file calls would end the name there and use a
  // different one.
  if (strRelative.empty() || strRelative[0] == '/' || strRelative.find('\0') != std::string::npos) return false;
  size_t nStart = 0;
  // The <= lets a trailing slash produce one more, empty part, which is refused: "a/" yields "a"
  // and then "". "2024/ideas.md" passes, while "a/../../b" fails at its second part.
  while (nStart <= strRelative.size()) {
    size_t nEnd = strRelative.find('/', nStart);
    if (nEnd == std::string::npos) nEnd = strRelative.size();
    std::string strPart = strRelative.substr(nStart, nEnd - nStart);
    if (strPart.empty() || strPart == "." || strPart == "..") return false;
    nStart = nEnd + 1;
  }
  return true;
}

// Tests that the option was given at all. The commands dereference ulAppId without a further check
// once this has returned true.
bool NeedApp(const RoamInvocation& invocation) {
  if (invocation.ulAppId) return true;
  Say(invocation.strCommand + " needs --app ID");
  return false;
}

// For paths typed as arguments: a bad one ends the command as a usage error. Paths built from
// local names go through CheckDerivedPaths, where only the one file fails.
bool CheckAppPath(const std::string& strPath, bool bFolder = false) {
  std::string strProblem = AppPathProblem(strPath, bFolder);
  if (strProblem.empty()) return true;
  Say(strProblem);
  return false;
}

// A file name taken from the local side must keep the rules too.
void CheckDerivedPaths(std::vector<FileItem>* pvecItems) {
  for (FileItem& item : *pvecItems) {
    // Keeps an earlier failure, so the first reason found is the one reported.
    if (item.strFailure.empty()) item.strFailure = AppPathProblem(item.strPath);
  }
}

// Returns false so that a check can end with "return WrongArgs(...)".
bool WrongArgs(const RoamInvocation& invocation) {
  Say("wrong number of arguments; see roam " + invocation.strCommand + " --help");
  return false;
}

// put's files from its arguments; false (said) for a usage error.
bool PutItems(const RoamInvocation& invocation, std::vector<FileItem>* pvecItems) {
  const std::vector<std::string>& vecArgs = invocation.vecArgs;
  // There are three forms: -r with an app folder and a local folder, a PATH ending in '/' with one
  // or more local files, and a single PATH with one local file or stdin. RunPut recognises the
  // single form by the same two tests, so they must change together.
  if (invocation.bRecursive) {
    if (vecArgs.size() != 2) return WrongArgs(invocation);
    if (!CheckAppPath(vecArgs[0], true)) return false;
    std::error_code ec;
    std::filesystem::path localRoot(vecArgs[1]);
    if (!std::filesystem::is_directory(localRoot, ec)) {
      Say("not a folder: " + vecArgs[1]);
      return false;
    }
    for (auto it = std::filesystem::recursive_directory_iterator(localRoot, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      std::string strRelative = std::filesystem::relative(it->path(), localRoot, ec).generic_string();
      pvecItems->push_back({JoinAppPath(vecArgs[0], strRelative), it->path().string()});
    }
    // A listing that breaks off fails the whole command. Storing the files found so far would look
    // like a complete tree.
    if (ec) {
      Say("cannot list " + vecArgs[1] + ": " + ec.message());
      return false;
    }
    // The order of a folder listing is not specified; sorting makes batches and messages come out
    // in the same order on each run.
    std::sort(pvecItems->begin(), pvecItems->end(),
              [](const FileItem& a, const FileItem& b) { return a.strPath < b.strPath; });
    CheckDerivedPaths(pvecItems);
    return true;
  }
  if (vecArgs.empty()) return WrongArgs(invocation);
  // Only the last part of each local name is kept: storing "a/b.txt" into "/notes/" gives
  // "/notes/b.txt".
  if (EndsWithSlash(vecArgs[0])) {
    if (!CheckAppPath(vecArgs[0], true)) return false;
    if (vecArgs.size() < 2) {
      Say("PATH ends in '/', which names a folder: give LOCAL_FILE... to store into it, or a file name: " + vecArgs[0]);
      return false;
    }
    for (size_t i = 1; i < vecArgs.size(); ++i)
      pvecItems->push_back({JoinAppPath(vecArgs[0], std::filesystem::path(vecArgs[i]).filename().string()), vecArgs[i]});
    CheckDerivedPaths(pvecItems);
    return true;
  }
  if (!CheckAppPath(vecArgs[0])) return false;
  if (vecArgs.size() > 2) return WrongArgs(invocation);
  // Without a LOCAL_FILE, or with "-", the local side is empty, which LoadLocal takes as stdin.
  pvecItems->push_back({vecArgs[0], vecArgs.size() == 2 ? LocalSide(vecArgs[1]) : std::string()});
  return true;
}

// Reads a file's local side; false with its failure set.
bool LoadLocal(FileItem& item, std::vector<uint8_t>* pvecData) {
  bool bRead = item.strLocal.empty() ? ReadStdin(pvecData) : ReadWholeFile(item.strLocal, pvecData);
  if (!bRead && errno == EISDIR) {
    item.strFailure =
        item.strLocal + " is a folder: store a folder with roam put -r --app ID APP_FOLDER " + item.strLocal;
    return false;
  }
  if (!bRead) {
    item.strFailure = "cannot read " + (item.strLocal.empty() ? std::string("stdin") : item.strLocal) + ": " +
                      std::strerror(errno);
    return false;
  }
  // This catches empty stdin as well, where no size could be asked for beforehand.
  if (pvecData->empty()) {
    item.strFailure = "empty files are not stored";
    return false;
  }
  // Replaces the size that RunPut took from the file system, as the file may have changed in
  // between.
  item.nBytes = pvecData->size();
  return true;
}

// Why the store would refuse the file for good (empty: it would not): its
// size, or a part of its cloud name "/<app id><path>" over the bounds.
std::string OverLimit(const StoreLimits& limits, uint32_t ulAppId, const FileItem& item) {
  std::string strName = FileName(ulAppId, item.strPath);
  auto nBytes = static_cast<int64_t>(item.nBytes);
  // A limit of zero or less means that the store gave none, and the check is skipped; the same
  // holds for the other limits below.
  if (limits.nMaxFileSize > 0 && nBytes > limits.nMaxFileSize)
    return strName + " is " + std::to_string(nBytes) + " bytes; the store takes files up to " +
           std::to_string(limits.nMaxFileSize) + " bytes";
  std::string strFull = "/" + std::to_string(ulAppId) + item.strPath;
  size_t nLastSlash = strFull.rfind('/');
  auto nDirBytes = static_cast<int64_t>(nLastSlash + 1);
  if (limits.nMaxDirPathBytes > 0 && nDirBytes > limits.nMaxDirPathBytes)
    return strName + ": its folder path in the cloud is " + std::to_string(nDirBytes) +
           " bytes; the store takes folder paths up to " + std::to_string(limits.nMaxDirPathBytes) + " bytes";
  int64_t nDepth = 0;
  // nStart begins after the leading slash and each round ends at a slash, at the latest the last
  // one, so find always succeeds inside the loop.
  for (size_t nStart = 1; nStart <= nLastSlash; ++nDepth) {
    size_t nSlash = strFull.find('/', nStart);
    auto nPart = static_cast<int64_t>(nSlash - nStart);
    if (limits.nMaxNameBytes > 0 && nPart > limits.nMaxNameBytes)
      return strName + ": a folder name is " + std::to_string(nPart) + " bytes; the store takes names up to " +
             std::to_string(limits.nMaxNameBytes) + " bytes";
    nStart = nSlash + 1;
  }
  if (limits.nMaxFolderDepth > 0 && nDepth > limits.nMaxFolderDepth)
    return strName + " is " + std::to_string(nDepth) + " folders deep in the cloud; the store takes up to " +
           std::to_string(limits.nMaxFolderDepth);
  auto nNameBytes = static_cast<int64_t>(strFull.size() - nLastSlash - 1);
  if (limits.nMaxNameBytes > 0 && nNameBytes > limits.nMaxNameBytes)
    return strName + ": its name is " + std::to_string(nNameBytes) + " bytes; the store takes names up to " +
           std::to_string(limits.nMaxNameBytes) + " bytes";
  return std::string();
}

// The files the store would refuse, each named, before anything is
// queued: true when there is one. Without the store's limits (an older
// rfsd, no answer) nothing is refused here; the module's refusal stays.
bool RefusedByLimits(CommandRun& run, const ClientSettings& settings, uint32_t ulAppId,
                     const std::vector<FileItem>& vecItems) {
  StoreLimits limits;
  // Without a ready start the files are only kept here for now, and the store is not asked.
  if (run.NotReady() != kExitOk) return false;
  std::string strOption, strKey;
  run.Backend().HeldStoreKey(&strOption, &strKey);
  if (!FetchStoreLimits(settings, strOption, strKey, &limits)) return false;
  bool bRefused = false;
  for (const FileItem& item : vecItems) {
    // An item that has already failed will not be sent. It is left out here and reported by the
    // summary, so it does not stop the others.
    std::string strProblem = item.strFailure.empty() ? OverLimit(limits, ulAppId, item) : std::string();
    if (strProblem.empty()) continue;
    Say(EscapeForTerminal(strProblem));
    bRefused = true;
  }
  // One file over a limit stops the whole command, after all such files have been named. Nothing
  // has been written yet at this point, so there is nothing to undo.
  if (bRefused) {
    run.Backend().Finish();
    Say("nothing was stored");
  }
  return bRefused;
}

// A refused file is kept here and never sent again on its own.
std::string RefusedText(uint32_t ulAppId, const std::string& strPath, const std::string& strReason) {
  return "the cloud refused " + FileName(ulAppId, strPath) + ": " + strReason +
         "; it is kept on this machine only (roam rm or roam forget drops it)";
}

// Waits, reads the index and finishes the backend before it looks at any result, so the backend is
// finished on every path out. The messages then go from a local failure to success, a refusal and
// finally a delayed upload.
int PutOne(CommandRun& run, uint32_t ulAppId, FileItem& item, const std::vector<uint8_t>& vecData, bool bWritten,
           const ClientSettings& settings) {
  IRoamBackend& backend = run.Backend();
  bool bIdle = run.WaitsForCloud() ? backend.WaitCloud() : true;
  std::vector<RoamIndexEntry> vecEntries;
  if (run.WaitsForCloud()) backend.Index({ulAppId, item.strPath}, &vecEntries);
  // Null when the command did not wait, as vecEntries is then empty; that case returns before the
  // pointer is needed.
  const RoamIndexEntry* pEntry = FindEntry(vecEntries, ulAppId, item.strPath);
  bool bFinished = backend.Finish();
  bIdle = bIdle && bFinished;
  std::string strName = FileName(ulAppId, item.strPath);
  if (!bWritten) {
    Say("could not store " + strName + " on this machine");
    return kExitFailed;
  }
  if (run.NotReady() == kExitOk && !run.WaitsForCloud()) {
    Inform("stored " + strName + " (" + std::to_string(vecData.size()) +
           " bytes) on this machine; the running host uploads it");
    return kExitOk;
  }
  // A finished wait alone is not proof of the upload: the entry must also exist and be clean, and
  // the start must have been ready.
  if (bIdle && pEntry && !pEntry->bDirty && run.NotReady() == kExitOk) {
    Inform("stored " + strName + " (" + std::to_string(vecData.size()) + " bytes) in the cloud");
    return kExitOk;
  }
  // Tested before the "kept" message, which promises a later upload; a refused file does not get
  // one.
  if (pEntry && !pEntry->strRefused.empty()) {
    Say(RefusedText(ulAppId, item.strPath, pEntry->strRefused));
    return kExitFailed;
  }
  Say("kept " + strName + " (" + std::to_string(vecData.size()) +
      " bytes) on this machine only; it goes to the cloud at the next start with the server reachable");
  // A start that failed explains the missing upload better than a timeout does, so its exit code
  // comes first.
  if (run.NotReady() != kExitOk) return run.NotReady();
  if (!bIdle) {
    Say("the upload did not finish within " + std::to_string(settings.nSyncTimeoutMs) + " ms");
    return kExitTimeout;
  }
  Say("the cloud did not take the upload");
  return kExitFailed;
}

int RunPut(const RoamInvocation& invocation, const ClientSettings& settings) {
  if (!NeedApp(invocation)) return kExitUsage;
  uint32_t ulAppId = *invocation.ulAppId;
  std::vector<FileItem> vecItems;
  if (!PutItems(invocation, &vecItems)) return kExitUsage;
  bool bSingle = !invocation.bRecursive && !EndsWithSlash(invocation.vecArgs[0]);
  std::vector<uint8_t> vecSingle;
  // A single file is read before the backend is opened, so a wrong name or an empty file fails at
  // once, without waiting for a lock or a server.
  if (bSingle && !LoadLocal(vecItems[0], &vecSingle)) {
    Say(vecItems[0].strFailure);
    return kExitFailed;
  }
  CommandRun run(invocation, settings);
  if (int nCode = run.Open()) return nCode;
  run.Start();
  if (run.StartTimedOut()) return run.NotReady();
  IRoamBackend& backend = run.Backend();
  if (bSingle && RefusedByLimits(run, settings, ulAppId, vecItems)) return kExitFailed;
  if (bSingle) {
    bool bWritten = backend.Write({{ulAppId, vecItems[0].strPath, vecSingle}})[0];
    return PutOne(run, ulAppId, vecItems[0], vecSingle, bWritten, settings);
  }
  // Sizes first, for the progress line's bytes in all.
  for (FileItem& item : vecItems) {
    std::error_code ec;
    uintmax_t nSize = std::filesystem::file_size(item.strLocal, ec);
    // A size that cannot be read counts as 0 here. LoadLocal meets the same file later and records
    // the real reason.
    item.nBytes = ec ? 0 : static_cast<uint64_t>(nSize);
  }
  if (RefusedByLimits(run, settings, ulAppId, vecItems)) return kExitFailed;
  // Positions in vecItems of the files that were stored here. Only these are judged after the
  // wait; the rest already have their failure.
  std::vector<size_t> vecWritten;
  for (size_t nStart = 0; nStart < vecItems.size(); nStart += kBatchFiles) {
    size_t nEnd = std::min(vecItems.size(), nStart + kBatchFiles);
    std::vector<RoamWrite> vecWrites;
    // The backend answers in the order of vecWrites, which leaves out failed items. If item 1 of 0
    // to 2 cannot be read, vecIndex is {0, 2} and the second answer belongs to item 2.
    std::vector<size_t> vecIndex;
    for (size_t i = nStart; i < nEnd; ++i) {
      RoamWrite write{ulAppId, vecItems[i].strPath, {}};
      if (!vecItems[i].strFailure.empty() || !LoadLocal(vecItems[i], &write.vecData)) continue;
      vecWrites.push_back(std::move(write));
      vecIndex.push_back(i);
    }
    std::vector<bool> vecDone = backend.Write(vecWrites);
    for (size_t k = 0; k < vecIndex.size(); ++k) {
      if (vecDone[k]) {
        vecWritten.push_back(vecIndex[k]);
      } else {
        vecItems[vecIndex[k]].strFailure = "could not store it on this machine";
      }
    }
    run.ShowProgress("put", vecItems, nEnd);
  }
  bool bWaited = run.WaitsForCloud();
  // One wait for all batches: the uploads run on while later batches are read from disk.
  bool bIdle = bWaited ? backend.WaitCloud() : true;
  std::vector<RoamIndexEntry> vecEntries;
  if (bWaited) backend.Index({ulAppId, ""}, &vecEntries);
  // Finish stands on the left so that it runs even when the wait has already failed.
  bIdle = backend.Finish() && bIdle;
  // By path: a tree of thousands of files looks each one up.
  std::map<std::string, const RoamIndexEntry*> mapEntries;
  // The map points into vecEntries, which must not change from here on.
  for (const RoamIndexEntry& entry : vecEntries) mapEntries[entry.strPath] = &entry;
  for (size_t i : vecWritten) {
    FileItem& item = vecItems[i];
    auto itEntry = mapEntries.find(item.strPath);
    const RoamIndexEntry* pEntry = itEntry == mapEntries.end() ? nullptr : itEntry->second;
    // With a running host that is not waited for, being stored on this machine is already success.
    // Otherwise the index has to show the file as clean.
    if (run.NotReady() == kExitOk && (!bWaited || (bIdle && pEntry && !pEntry->bDirty))) {
      item.bDone = true;
    } else {
      // A refusal comes first because it is final. The other reasons describe files that are kept
      // here and may still be sent.
      item.strFailure = pEntry && !pEntry->strRefused.empty() ? "the cloud refused it: " + pEntry->strRefused
                        : run.NotReady() != kExitOk
                            ? "kept on this machine only; it goes to the cloud at the next start"
                        : !bIdle ? "the upload did not finish in time (kept on this machine)"
                                 : "the cloud did not take the upload (kept on this machine)";
    }
  }
  return run.Summarize(bWaited ? "put (in the cloud)" : "put (on this machine)", ulAppId, vecItems,
                       bIdle ? kExitFailed : kExitTimeout);
}

// get's files; for -r and many files the start's index names them.
bool GetItems(const RoamInvocation& invocation, IRoamBackend* pBackend, std::vector<FileItem>* pvecItems) {
  const std::vector<std::string>& vecArgs = invocation.vecArgs;
  uint32_t ulAppId = *invocation.ulAppId;
  if (invocation.bRecursive) {
    std::vector<RoamIndexEntry> vecEntries;
    pBackend->Index({ulAppId, ""}, &vecEntries);
    for (auto& [strPath, strRelative] : FilesBelow(vecEntries, ulAppId, vecArgs[0])) {
      FileItem item{strPath, vecArgs[1] + "/" + strRelative};
      // The item stays in the list with its failure, so that the summary names the file instead of
      // dropping it silently.
      if (!IsSafeRelativePath(strRelative)) item.strFailure = "its name would leave " + vecArgs[1];
      pvecItems->push_back(std::move(item));
    }
    return true;
  }
  // The last argument is the local folder, not a path to read. Writing the bound as i + 1 also
  // avoids wrapping below zero for an empty list.
  for (size_t i = 0; i + 1 < vecArgs.size(); ++i) {
    std::string strName = std::filesystem::path(vecArgs[i]).filename().string();
    pvecItems->push_back({vecArgs[i], JoinAppPath(vecArgs.back(), strName)});
    if (strName.empty()) pvecItems->back().strFailure = "PATH names no file";
  }
  return true;
}

// Accepts -r with two arguments, several paths with a local folder ending in '/', or one path with
// an optional local file. Only the last form sets *pbSingle, and that one goes to GetOne. All
// arguments are checked before a backend is opened.
bool GetArgsOk(const RoamInvocation& invocation, bool* pbSingle) {
  const std::vector<std::string>& vecArgs = invocation.vecArgs;
  *pbSingle = false;
  if (invocation.bRecursive) return vecArgs.size() == 2 ? CheckAppPath(vecArgs[0], true) : WrongArgs(invocation);
  if (vecArgs.empty()) return WrongArgs(invocation);
  if (vecArgs.size() >= 2 && EndsWithSlash(vecArgs.back())) {
    for (size_t i = 0; i + 1 < vecArgs.size(); ++i)
      if (!CheckAppPath(vecArgs[i])) return false;
    return true;
  }
  if (vecArgs.size() > 2) return WrongArgs(invocation);
  *pbSingle = true;
  return CheckAppPath(vecArgs[0]);
}

int GetOne(CommandRun& run, const RoamInvocation& invocation, const ClientSettings& settings) {
  uint32_t ulAppId = *invocation.ulAppId;
  const std::string& strPath = invocation.vecArgs[0];
  std::vector<RoamReadResult> vecResults;
  bool bAnswered = run.Backend().Read({{ulAppId, strPath}}, &vecResults);
  // The bytes are already in vecResults, so the backend can be finished before the local file is
  // written; a slow output does not hold the user's folder.
  run.Backend().Finish();
  int nNotReady = run.NotReady();
  if (!bAnswered) {
    Say("no answer for " + FileName(ulAppId, strPath) + " within " + std::to_string(settings.nSyncTimeoutMs) + " ms");
    return kExitTimeout;
  }
  // When the start was not ready, only this machine was searched. The text says so, and the
  // start's exit code is returned, as the cloud may well have the file.
  if (vecResults[0].bFailed) {
    Say("no such file: " + FileName(ulAppId, strPath) + (nNotReady ? " on this machine" : ""));
    return nNotReady ? nNotReady : kExitFailed;
  }
  if (invocation.vecArgs.size() == 2 && invocation.vecArgs[1] != "-") {
    if (!WriteLocalFile(invocation.vecArgs[1], vecResults[0].vecData)) {
      Say("cannot write " + invocation.vecArgs[1] + ": " + std::strerror(errno));
      return kExitFailed;
    }
  } else if (!WriteAll(1, vecResults[0].vecData)) {
    Say(std::string("cannot write to stdout: ") + std::strerror(errno));
    return kExitFailed;
  }
  if (nNotReady) Say("this is the copy on this machine; the cloud may have a newer one");
  // The file has been delivered even when this is not zero; the code tells a script that the copy
  // may be out of date.
  return nNotReady;
}

int RunGet(const RoamInvocation& invocation, const ClientSettings& settings) {
  if (!NeedApp(invocation)) return kExitUsage;
  bool bSingle = false;
  if (!GetArgsOk(invocation, &bSingle)) return kExitUsage;
  CommandRun run(invocation, settings);
  if (int nCode = run.Open()) return nCode;
  run.Start();
  if (run.StartTimedOut()) return run.NotReady();
  if (bSingle) return GetOne(run, invocation, settings);
  uint32_t ulAppId = *invocation.ulAppId;
  IRoamBackend& backend = run.Backend();
  std::vector<FileItem> vecItems;
  // Has to follow the start: with -r the names come from the index that the start has brought up
  // to date.
  GetItems(invocation, &backend, &vecItems);
  bool bAllAnswered = true;
  for (size_t nStart = 0; nStart < vecItems.size(); nStart += kBatchFiles) {
    size_t nEnd = std::min(vecItems.size(), nStart + kBatchFiles);
    std::vector<RoamReadRequest> vecReads;
    std::vector<size_t> vecIndex;
    for (size_t i = nStart; i < nEnd; ++i) {
      if (!vecItems[i].strFailure.empty()) continue;
      vecReads.push_back({ulAppId, vecItems[i].strPath});
      vecIndex.push_back(i);
    }
    std::vector<RoamReadResult> vecResults;
    // Read stands on the left so that later batches are still read after one has missed an answer.
    bAllAnswered = backend.Read(vecReads, &vecResults) && bAllAnswered;
    for (size_t k = 0; k < vecIndex.size(); ++k) {
      FileItem& item = vecItems[vecIndex[k]];
      const RoamReadResult& result = vecResults[k];
      if (!result.bAnswered) {
        item.strFailure = "no answer within " + std::to_string(settings.nSyncTimeoutMs) + " ms";
      } else if (result.bFailed) {
        item.strFailure = run.NotReady() ? "no such file on this machine" : "no such file";
      } else {
        std::error_code ec;
        // Its error is not looked at here, because writing the file then fails and gives the item
        // its reason.
        std::filesystem::create_directories(std::filesystem::path(item.strLocal).parent_path(), ec);
        item.nBytes = result.vecData.size();
        if (WriteLocalFile(item.strLocal, result.vecData)) {
          item.bDone = true;
        } else {
          item.strFailure = "cannot write " + item.strLocal + ": " + std::strerror(errno);
        }
      }
    }
    run.ShowProgress("get", vecItems, nEnd);
  }
  backend.Finish();
  return run.Summarize("got", ulAppId, vecItems, bAllAnswered ? kExitFailed : kExitTimeout);
}

// After the deletes' answers: which paths can still be read. The index
// keeps a deleted file's entry until the next tree load, so only a read
// tells: it finds neither the cache file nor the cloud's copy.
std::vector<bool> StillThere(IRoamBackend& backend, uint32_t ulAppId, const std::vector<std::string>& vecPaths) {
  std::vector<bool> vecLeft;
  for (size_t nStart = 0; nStart < vecPaths.size(); nStart += kBatchFiles) {
    std::vector<RoamReadRequest> vecReads;
    for (size_t i = nStart; i < std::min(vecPaths.size(), nStart + kBatchFiles); ++i)
      vecReads.push_back({ulAppId, vecPaths[i]});
    std::vector<RoamReadResult> vecResults;
    backend.Read(vecReads, &vecResults);
    // A missing answer counts as still there, so a delete is reported as done only when a read has
    // found nothing. The order is that of vecPaths, which RunRm relies on.
    for (const RoamReadResult& result : vecResults) vecLeft.push_back(!result.bAnswered || !result.bFailed);
  }
  return vecLeft;
}

// A file here only (refused by the store, or never uploaded): dropped here
// instead of deleted in the cloud. True when it was.
bool RemoveLocalOnly(IRoamBackend& backend, uint32_t ulAppId, const std::string& strPath) {
  std::vector<RoamIndexEntry> vecEntries;
  backend.Index({ulAppId, strPath}, &vecEntries);
  const RoamIndexEntry* pEntry = FindEntry(vecEntries, ulAppId, strPath);
  // Two kinds of dirty entry qualify: one the store refused, and one with stamp 0, which was never
  // uploaded. A dirty entry with a stamp and no refusal is a change to a file the cloud has, so it
  // needs a real delete, as does a clean one.
  if (!pEntry || !pEntry->bDirty || (pEntry->strRefused.empty() && pEntry->nUpdateTime != 0)) return false;
  return backend.Forget({{ulAppId, strPath}})[0];
}

int RmOne(CommandRun& run, uint32_t ulAppId, const std::string& strPath, const ClientSettings& settings) {
  IRoamBackend& backend = run.Backend();
  if (RemoveLocalOnly(backend, ulAppId, strPath)) {
    backend.Finish();
    std::printf("removed %s from this machine (it was never in the cloud)\n", FileName(ulAppId, strPath).c_str());
    return kExitOk;
  }
  // A false answer means that nothing was queued, so there is no wait.
  if (!backend.Delete({{ulAppId, strPath}})[0]) {
    backend.Finish();
    Say("no such file in the cloud: " + FileName(ulAppId, strPath));
    return kExitFailed;
  }
  if (!run.WaitsForCloud()) {
    Inform("removing " + FileName(ulAppId, strPath) + " (queued; the running host sends it)");
    return kExitOk;
  }
  bool bIdle = backend.WaitCloud();
  // Needs reads, so it comes before Finish. An element that is true means the path can still be
  // read.
  std::vector<bool> vecGone = StillThere(backend, ulAppId, {strPath});
  bIdle = backend.Finish() && bIdle;
  // Tested before vecGone: after a timeout a file that is still readable may only be late, not
  // kept by the cloud.
  if (!bIdle) {
    Say("the delete did not finish within " + std::to_string(settings.nSyncTimeoutMs) + " ms");
    return kExitTimeout;
  }
  if (vecGone[0]) {
    Say("the cloud did not confirm the delete of " + FileName(ulAppId, strPath));
    return kExitFailed;
  }
  Inform("removed " + FileName(ulAppId, strPath));
  return kExitOk;
}

int RunRm(const RoamInvocation& invocation, const ClientSettings& settings) {
  if (!NeedApp(invocation)) return kExitUsage;
  const std::vector<std::string>& vecArgs = invocation.vecArgs;
  // The comma prints the message and then yields the exit code. With -r only one folder is
  // accepted.
  if (vecArgs.empty() || (invocation.bRecursive && vecArgs.size() != 1)) return WrongArgs(invocation), kExitUsage;
  for (const std::string& strPath : vecArgs)
    if (!CheckAppPath(strPath, invocation.bRecursive)) return kExitUsage;
  uint32_t ulAppId = *invocation.ulAppId;
  CommandRun run(invocation, settings);
  if (int nCode = run.Open()) return nCode;
  // Stricter than put and get, which go on with the local copy when the cloud is away: here
  // nothing is touched, not even files that exist only on this machine.
  if (run.Start() != ROAM_STATUS_READY) {
    run.Backend().Finish();
    Say("nothing was deleted: a delete needs the cloud");
    return run.NotReady();
  }
  IRoamBackend& backend = run.Backend();
  if (!invocation.bRecursive && vecArgs.size() == 1) return RmOne(run, ulAppId, vecArgs[0], settings);
  std::vector<FileItem> vecItems;
  if (invocation.bRecursive) {
    std::vector<RoamIndexEntry> vecEntries;
    backend.Index({ulAppId, ""}, &vecEntries);
    for (auto& [strPath, strRelative] : FilesBelow(vecEntries, ulAppId, vecArgs[0])) vecItems.push_back({strPath, ""});
  } else {
    for (const std::string& strPath : vecArgs) vecItems.push_back({strPath, ""});
  }
  std::vector<bool> vecLocalOnly(vecItems.size());
  std::vector<RoamDelete> vecDeletes;
  for (size_t i = 0; i < vecItems.size(); ++i) {
    vecLocalOnly[i] = RemoveLocalOnly(backend, ulAppId, vecItems[i].strPath);
    // Its delete is refused: the file is no longer here at all.
    vecDeletes.push_back({ulAppId, vecItems[i].strPath});
  }
  std::vector<bool> vecQueued = backend.Delete(vecDeletes);
  bool bWaited = run.WaitsForCloud();
  bool bIdle = bWaited ? backend.WaitCloud() : true;
  std::vector<std::string> vecPaths;
  for (const FileItem& item : vecItems) vecPaths.push_back(item.strPath);
  // Without a wait the deletes are only queued, and reading now would find the files still there.
  // The vector of false values lets them count as done.
  std::vector<bool> vecLeft = bWaited ? StillThere(backend, ulAppId, vecPaths) : std::vector<bool>(vecPaths.size());
  bIdle = backend.Finish() && bIdle;
  for (size_t i = 0; i < vecItems.size(); ++i) {
    FileItem& item = vecItems[i];
    // Must come first: the delete of a file that was just dropped here finds nothing to queue, and
    // would otherwise be reported as a failure.
    if (vecLocalOnly[i]) {
      item.bDone = true;
    } else if (!vecQueued[i]) {
      item.strFailure = "no such file in the cloud";
    } else if (bWaited && !bIdle) {
      item.strFailure = "the delete did not finish in time";
    } else if (vecLeft[i]) {
      item.strFailure = "the cloud did not confirm the delete";
    } else {
      item.bDone = true;
    }
  }
  return run.Summarize(bWaited ? "removed" : "queued the delete of", ulAppId, vecItems,
                       bIdle ? kExitFailed : kExitTimeout);
}

const char* StateName(const RoamIndexEntry& entry) {
  // The order matters because a refused file is also dirty. "refused" is the more telling word,
  // and the summary of RunStatus separates the two in the same way.
  return !entry.strRefused.empty() ? "refused" : entry.bDirty ? "dirty" : entry.IsStale() ? "stale" : "synced";
}

// The index after the start's work: the embedded host lets the uploads of
// the tree merge finish first, as it did when it read the saved index.
void IndexAfterStart(CommandRun& run, uint32_t ulAppId, std::vector<RoamIndexEntry>* pvecEntries) {
  // A running host goes on uploading by itself, so its index is taken as it is at this moment.
  if (!run.Backend().KeepsRunning()) run.Backend().WaitCloud();
  run.Backend().Index({ulAppId, ""}, pvecEntries);
  // The backend is finished after this. Callers may still use the entries and the state kept in
  // CommandRun, but must not ask the backend for more files.
  run.Backend().Finish();
}

int RunLs(const RoamInvocation& invocation, const ClientSettings& settings) {
  if (!invocation.vecArgs.empty()) {
    Say("ls takes no arguments; see roam ls --help");
    return kExitUsage;
  }
  CommandRun run(invocation, settings);
  if (int nCode = run.Open()) return nCode;
  // The result is not tested here: without the cloud the saved index is still listed, and NotReady
  // becomes the exit code after the output.
  run.Start();
  std::vector<RoamIndexEntry> vecEntries;
  IndexAfterStart(run, invocation.ulAppId.value_or(0), &vecEntries);
  // A stale file has no stamp here: the cloud's is shown.
  std::map<std::pair<uint32_t, std::string>, int64_t> mapCloudStamps;
  bool bAnyStale =
      std::any_of(vecEntries.begin(), vecEntries.end(), [](const RoamIndexEntry& e) { return e.IsStale(); });
  // This is an extra request to the store, so it is made only when some entry needs it and the
  // start has shown that the store answers.
  if (bAnyStale && run.NotReady() == kExitOk) FetchCloudStamps(settings, &mapCloudStamps);
  auto fnStamp = [&](const RoamIndexEntry& entry) {
    auto it = mapCloudStamps.find({entry.ulAppId, entry.strPath});
    // If the cloud's list has no stamp for the file, the one in the index is shown.
    return entry.IsStale() && it != mapCloudStamps.end() ? it->second : entry.nUpdateTime;
  };
  if (invocation.bJson) {
    json_object* pList = json_object_new_array();
    for (const RoamIndexEntry& entry : vecEntries) {
      if (invocation.ulAppId && entry.ulAppId != *invocation.ulAppId) continue;
      json_object* pFile = JsonFileRef(entry.ulAppId, entry.strPath);
      AddJsonInt(pFile, "size", entry.nSize);
      AddJsonInt(pFile, "updatetime", fnStamp(entry));
      AddJsonText(pFile, "state", StateName(entry));
      // The array takes over the reference to pFile, and the document that of pList, so releasing
      // pDoc at the end frees the whole tree.
      json_object_array_add(pList, pFile);
    }
    json_object* pDoc = json_object_new_object();
    json_object_object_add(pDoc, "files", pList);
    // Tells a reader of the JSON whether the list is current or only the index saved earlier; the
    // text form says the same on stderr.
    AddJsonBool(pDoc, "from_cloud", run.NotReady() == kExitOk);
    PrintJsonAndRelease(pDoc);
    return run.NotReady();
  }
  std::printf("%-10s %10s  %-19s  %-6s  %s\n", "APP", "SIZE", "UPDATED", "STATE", "PATH");
  size_t nShown = 0;
  for (const RoamIndexEntry& entry : vecEntries) {
    if (invocation.ulAppId && entry.ulAppId != *invocation.ulAppId) continue;
    ++nShown;
    // Names come from the cloud: printed with their control characters escaped.
    std::printf("%-10u %10lld  %-19s  %-6s  %s\n", entry.ulAppId, static_cast<long long>(entry.nSize),
                FormatStamp(fnStamp(entry)).c_str(), StateName(entry), EscapeForTerminal(entry.strPath).c_str());
  }
  std::printf("%zu file(s)\n", nShown);
  if (run.NotReady()) Say("the list is this machine's index as of the last start with the cloud");
  return run.NotReady();
}

int RunStatus(const RoamInvocation& invocation, const ClientSettings& settings) {
  if (!invocation.vecArgs.empty()) {
    Say("status takes no arguments");
    return kExitUsage;
  }
  CommandRun run(invocation, settings);
  if (int nCode = run.Open()) return nCode;
  int32_t nStatus = run.Start();
  // Asked before IndexAfterStart, which finishes the backend.
  bool bRunningHost = run.Backend().KeepsRunning();
  std::vector<RoamIndexEntry> vecEntries;
  // As with ls, a failed start does not end the command: showing why the cloud is away is part of
  // its purpose.
  IndexAfterStart(run, 0, &vecEntries);
  size_t nDirty = 0, nRefused = 0, nStale = 0;
  for (const RoamIndexEntry& entry : vecEntries) {
    // A refused file is counted as refused and not as dirty, although its entry is both. A clean,
    // current file adds to none of the three.
    nDirty += IsPending(entry) ? 1 : 0;
    nRefused += entry.strRefused.empty() ? 0 : 1;
    nStale += entry.IsStale() ? 1 : 0;
  }
  const KeyServiceOutcome& key = run.State().key;
  const char* pszKey = "no answer";
  std::string strKeyDetail;
  switch (key.eKind) {
    case KeyServiceOutcome::Kind::kKey:
      pszKey = "issued";
      break;
    case KeyServiceOutcome::Kind::kRefused:
      pszKey = "refused";
      strKeyDetail = " (HTTP " + std::to_string(key.nHttpStatus) + (key.strDetail.empty() ? "" : ": " + key.strDetail) + ")";
      break;
    case KeyServiceOutcome::Kind::kUnreachable:
      pszKey = "not reachable";
      strKeyDetail = key.strDetail.empty() ? "" : " (" + key.strDetail + ")";
      break;
    // pszKey keeps its "no answer" for the outcomes without a text of their own.
    default:
      break;
  }
  // Read from the conflict record on disk, not from the backend, so it works the same with a
  // running host and with an embedded one.
  std::vector<std::pair<uint32_t, std::string>> vecConflicts = RecordedConflictFiles(settings.ulUin);
  if (invocation.bJson) {
    json_object* pDoc = json_object_new_object();
    AddJsonInt(pDoc, "user", settings.ulUin);
    AddJsonText(pDoc, "server", settings.strStoreHost);
    AddJsonBool(pDoc, "reachable", run.State().bReachable);
    AddJsonText(pDoc, "key", KeyOutcomeWord(key.eKind));
    AddJsonInt(pDoc, "key_http_status", key.nHttpStatus);
    AddJsonInt(pDoc, "status", nStatus);
    AddJsonText(pDoc, "status_name", RoamStatusName(nStatus));
    AddJsonInt(pDoc, "files", static_cast<int64_t>(vecEntries.size()));
    json_object* pDirty = json_object_new_array();
    json_object* pRefused = json_object_new_array();
    json_object* pStale = json_object_new_array();
    for (const RoamIndexEntry& entry : vecEntries) {
      if (IsPending(entry)) json_object_array_add(pDirty, JsonFileRef(entry.ulAppId, entry.strPath));
      if (!entry.strRefused.empty()) {
        json_object* pFile = JsonFileRef(entry.ulAppId, entry.strPath);
        AddJsonText(pFile, "reason", entry.strRefused);
        json_object_array_add(pRefused, pFile);
      }
      if (entry.IsStale()) json_object_array_add(pStale, JsonFileRef(entry.ulAppId, entry.strPath));
    }
    json_object_object_add(pDoc, "dirty", pDirty);
    json_object_object_add(pDoc, "refused", pRefused);
    json_object_object_add(pDoc, "stale", pStale);
    json_object* pConflicts = json_object_new_array();
    for (const auto& [ulApp, strPath] : vecConflicts) json_object_array_add(pConflicts, JsonFileRef(ulApp, strPath));
    json_object_object_add(pDoc, "conflicts", pConflicts);
    AddJsonText(pDoc, "local_folder", RoamAppDataFolder(settings.ulUin));
    AddJsonText(pDoc, "host", bRunningHost ? "running" : "own");
    PrintJsonAndRelease(pDoc);
    return run.NotReady();
  }
  std::printf("user         %u\n", settings.ulUin);
  std::printf("server       %s (%s)\n", settings.strStoreHost.c_str(),
              run.State().bReachable ? "reachable" : "unreachable");
  std::printf("store key    %s%s\n", pszKey, strKeyDetail.c_str());
  std::printf("roaming      %d %s\n", nStatus, RoamStatusName(nStatus));
  std::printf("index        %zu file(s), %zu dirty, %zu refused, %zu stale\n", vecEntries.size(), nDirty, nRefused,
              nStale);
  // The files that need a look: not yet in the cloud, refused by it for
  // good, or in conflict.
  for (const RoamIndexEntry& entry : vecEntries) {
    if (IsPending(entry))
      std::printf("  dirty      %s\n", EscapeForTerminal(FileName(entry.ulAppId, entry.strPath)).c_str());
  }
  for (const RoamIndexEntry& entry : vecEntries) {
    if (!entry.strRefused.empty())
      std::printf("  refused    %s: %s\n", EscapeForTerminal(FileName(entry.ulAppId, entry.strPath)).c_str(),
                  EscapeForTerminal(entry.strRefused).c_str());
  }
  if (!vecConflicts.empty()) {
    std::printf("conflicts    %zu (see roam conflicts)\n", vecConflicts.size());
    for (const auto& [ulApp, strPath] : vecConflicts)
      std::printf("  conflict   %s\n", EscapeForTerminal(FileName(ulApp, strPath)).c_str());
  }
  std::printf("local folder %s\n", RoamAppDataFolder(settings.ulUin).c_str());
  std::printf("host         %s\n", bRunningHost ? "running (zelto-host serve)" : "this command's own");
  // The report is complete at this point, but the exit code still tells whether the roaming was
  // ready, so a script can use status as a test.
  return run.NotReady();
}

}  // namespace

int RunFileCommand(const RoamInvocation& invocation, const ClientSettings& settings) {
  const std::string& strCommand = invocation.strCommand;
  if (strCommand == "put") return RunPut(invocation, settings);
  if (strCommand == "get") return RunGet(invocation, settings);
  if (strCommand == "rm") return RunRm(invocation, settings);
  if (strCommand == "ls") return RunLs(invocation, settings);
  // Every other name ends up here, so a new file command has to be added above, or it would run as
  // status.
  return RunStatus(invocation, settings);
}
