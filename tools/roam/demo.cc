// roam demo: a fresh server, machine A writes, machine B reads it all back.
//
// The parent runs rfsd and both machines as child processes of this program
// ("roam demo-machine write|list|read"), each machine with its own HOME, and
// prefixes their output. The file set is built the same way on both sides,
// so machine B checks every byte against it.
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "rfsd_runner.h"
#include "roam_cli.h"
#include "roam_host.h"
#include "roam_index.h"

namespace {

constexpr uint32_t kDemoUin = 24680;
// RunMachine passes this bound to each ReadLine call and again to Wait, so it limits a silence or
// a slow exit, not the whole run of a machine.
constexpr uint32_t kMachineWaitMs = 180000;

// One file of the set that machine A stores and machine B expects. bText only selects how Describe
// prints the content; the comparison treats text and binary alike.
struct DemoFile {
  uint32_t ulAppId;
  std::string strPath;
  std::vector<uint8_t> vecData;
  bool bText;
};

std::vector<uint8_t> Bytes(const std::string& strText) { return std::vector<uint8_t>(strText.begin(), strText.end()); }

// The two machines are separate processes and share no memory, so each builds its own copy of this
// set and B compares against its own. Nothing here may depend on time, random numbers or the
// environment, or B would report differences that the roaming did not cause.
std::vector<DemoFile> DemoFiles() {
  std::vector<uint8_t> vecSave(4096);
  // A fixed pattern with many non-text bytes, zero included: i = 0 gives 0x00, and i = 40 gives
  // 280 ^ 5 = 285, which the cast cuts to 29 (0x1d).
  for (size_t i = 0; i < vecSave.size(); ++i) vecSave[i] = static_cast<uint8_t>((i * 7) ^ (i >> 3));
  return {
      {1001, "/notes/today.txt", Bytes("Buy milk\nCall Ada about the trip\n"), true},
      {1001, "/notes/2024/ideas.md", Bytes("# Ideas\n- roam the settings\n- caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\n"), true},
      {1001, "/settings.json", Bytes("{\"theme\":\"dark\",\"fontSize\":14}\n"), true},
      {2002, "/saves/slot1.sav", vecSave, false},
      {2002, "/profile.ini", Bytes("[player]\nname=Ada\nlevel=12\n"), true},
  };
}

// For the reader's eye: equal bytes print an equal value in the output of A and B. MachineRead
// decides on the complete byte vectors, not on this value.
uint64_t Fingerprint(const std::vector<uint8_t>& vecData) {
  uint64_t nHash = 1469598103934665603ull;  // FNV-1a
  for (uint8_t by : vecData) nHash = (nHash ^ by) * 1099511628211ull;
  return nHash;
}

// The bytes come separately from the file because machine B passes what it read, which may differ
// from file.vecData, while bText still comes from the expected file.
std::string Describe(const DemoFile& file, const std::vector<uint8_t>& vecData) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%zu bytes, fingerprint %016llx", vecData.size(),
                static_cast<unsigned long long>(Fingerprint(vecData)));
  std::string strText = buf;
  if (file.bText) {
    std::string strContent(vecData.begin(), vecData.end());
    size_t nStart = 0;
    while (nStart < strContent.size()) {
      size_t nEnd = strContent.find('\n', nStart);
      if (nEnd == std::string::npos) nEnd = strContent.size();
      strText += "\n    | " + strContent.substr(nStart, nEnd - nStart);
      // Steps over the newline. Text that ends in a newline leaves nStart equal to the size, so
      // the loop ends without printing an empty last line.
      nStart = nEnd + 1;
    }
  } else {
    strText += "\n    | ";
    for (size_t i = 0; i < vecData.size() && i < 16; ++i) {
      std::snprintf(buf, sizeof buf, "%02x ", vecData[i]);
      strText += buf;
    }
    strText += "...";
  }
  return strText;
}

// In a machine process stdout is a pipe and therefore block buffered. Without the flush the parent
// would relay the lines late and in bursts, and a killed machine would lose those still in the
// buffer.
void Step(const std::string& strText) {
  std::printf("%s\n", strText.c_str());
  std::fflush(stdout);
}

// Returns an empty string when the system does not deliver all 24 bytes; RunDemo treats that as a
// failure and does not start the server.
std::string RandomPassword() {
  static const char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  uint8_t bytes[24];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return std::string();
  std::string strPassword;
  // The -1 leaves out the terminating zero of the array, so the index runs over the 57 characters:
  // a byte of 200 gives 200 % 57 = 29, the letter E.
  for (uint8_t by : bytes) strPassword += kAlphabet[by % (sizeof kAlphabet - 1)];
  return strPassword;
}

std::string SelfPath() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

// Runs one machine and relays its output with a prefix; its exit code.
int RunMachine(const std::string& strSelf, const std::string& strRole, const std::string& strLabel,
               const std::string& strHome, const std::string& strLog, const ClientSettings& settings,
               const std::string& strServer, const std::string& strPassword) {
  ChildOptions options;
  options.vecArgs = {strSelf, "demo-machine", strRole, "--quiet"};
  // Everything that tells the two machines apart is here: the home folder and the log file. User,
  // password, server and program folder are the same for both, so the files can reach B only
  // through the server.
  options.vecSetEnv = {{"HOME", strHome},
                       {"ZeltoUin", std::to_string(kDemoUin)},
                       {"ZeltoPassword", strPassword},
                       {"ZeltoStoreHost", strServer},
                       {"ZeltoBinPath", settings.strBinPath},
                       {"ZeltoLogFile", strLog}};
  // These could be inherited from the caller's shell. An XDG folder takes precedence over the
  // default below HOME, so both machines could end up sharing one folder and B would find A's
  // files locally.
  options.vecUnsetEnv = {"XDG_DOCUMENTS_DIR", "XDG_CONFIG_HOME", "ZeltoKeyService", "ZeltoPasswordFile"};
  options.bStderrToStdout = true;
  ChildProcess machine;
  std::string strError;
  if (!machine.Start(options, &strError)) {
    Step("[demo] cannot start machine " + strLabel + ": " + strError);
    return kExitFailed;
  }
  std::string strLine;
  while (machine.ReadLine(&strLine, kMachineWaitMs)) Step("[" + strLabel + "] " + strLine);
  // Reached when ReadLine yields no further line. The machine's exit code goes back unchanged, and
  // RunDemo continues only on kExitOk.
  int nCode = machine.Wait(kMachineWaitMs);
  return nCode;
}

int MachineWrite(RoamHost& host, const std::vector<DemoFile>& vecFiles) {
  Step("start the roaming system ...");
  int32_t nStatus = host.Start(host.Settings().nStartTimeoutMs);
  if (nStatus != ROAM_STATUS_READY) {
    Step("FAILED: status " + std::to_string(nStatus) + " " + RoamStatusName(nStatus));
    return kExitFailed;
  }
  int nFailed = 0;
  for (const DemoFile& file : vecFiles) {
    bool bQueued = host.Write(file.ulAppId, file.strPath, file.vecData);
    Step("write app " + std::to_string(file.ulAppId) + " " + file.strPath + ": " +
         (bQueued ? "saved here, upload queued" : "FAILED to queue the upload") + "\n    " +
         Describe(file, file.vecData));
    // A failed write does not end the loop: the remaining files are still tried and reported, and
    // the count makes the exit code a failure.
    nFailed += bQueued ? 0 : 1;
  }
  Step("wait until every upload is done ...");
  bool bIdle = host.WaitIdle(host.Settings().nSyncTimeoutMs);
  Step(bIdle ? "the cloud has confirmed the uploads" : "FAILED: the uploads did not finish in time");
  host.Stop();
  Step("stop the roaming system (the index is saved)");
  std::vector<RoamIndexEntry> vecEntries;
  // Read after Stop, which saves the index. A dirty entry here means that the cloud has not
  // confirmed that file.
  ReadRoamIndex(RoamIndexFile(host.Settings().ulUin), &vecEntries);
  for (const RoamIndexEntry& entry : vecEntries) {
    Step("  index: app " + std::to_string(entry.ulAppId) + " " + entry.strPath + ", " + std::to_string(entry.nSize) +
         " bytes, stamp " + FormatStamp(entry.nUpdateTime) + (entry.bDirty ? ", DIRTY" : ", in the cloud"));
    nFailed += entry.bDirty ? 1 : 0;
  }
  // The size comparison matters on its own: an index without entries has no dirty ones either, and
  // would otherwise pass. With the five demo files, exactly five clean entries are needed.
  return nFailed == 0 && bIdle && vecEntries.size() == vecFiles.size() ? kExitOk : kExitFailed;
}

// Starts the host twice. The first start only brings the cloud's tree into the index, which is
// then shown from the stopped host; the second start serves the reads, which have to fetch the
// contents.
int MachineRead(RoamHost& host, const std::vector<DemoFile>& vecFiles) {
  uint32_t ulUin = host.Settings().ulUin;
  Step("start the roaming system ...");
  int32_t nStatus = host.Start(host.Settings().nStartTimeoutMs);
  if (nStatus != ROAM_STATUS_READY) {
    Step("FAILED: status " + std::to_string(nStatus) + " " + RoamStatusName(nStatus));
    return kExitFailed;
  }
  host.Stop();
  std::vector<RoamIndexEntry> vecEntries;
  ReadRoamIndex(RoamIndexFile(ulUin), &vecEntries);
  Step("stop; the index holds the cloud tree: " + std::to_string(vecEntries.size()) + " file(s)");
  for (const RoamIndexEntry& entry : vecEntries) {
    Step("  index: app " + std::to_string(entry.ulAppId) + " " + entry.strPath + ", " + std::to_string(entry.nSize) +
         " bytes, " + (entry.IsStale() ? "stale (only in the cloud so far)" : "not stale"));
  }

  Step("start again and read every file ...");
  nStatus = host.Start(host.Settings().nStartTimeoutMs);
  if (nStatus != ROAM_STATUS_READY) {
    Step("FAILED: status " + std::to_string(nStatus) + " " + RoamStatusName(nStatus));
    return kExitFailed;
  }
  std::vector<RoamReadRequest> vecRequests;
  std::vector<bool> vecHadLocal;
  for (const DemoFile& file : vecFiles) {
    vecRequests.push_back({file.ulAppId, file.strPath});
    struct stat st {};
    // Checked before Read, because a cache file found afterwards could be the one just downloaded
    // and would prove nothing about where the bytes came from.
    vecHadLocal.push_back(::stat(RoamCacheFile(ulUin, file.ulAppId, file.strPath).c_str(), &st) == 0);
  }
  std::vector<RoamReadResult> vecResults;
  bool bAnswered = host.Read(vecRequests, &vecResults, host.Settings().nSyncTimeoutMs);
  size_t nRoamed = 0;
  for (size_t i = 0; i < vecFiles.size(); ++i) {
    const DemoFile& file = vecFiles[i];
    const RoamReadResult& result = vecResults[i];
    std::string strName = "app " + std::to_string(file.ulAppId) + " " + file.strPath;
    if (!result.bAnswered || result.bFailed) {
      Step("read " + strName + ": FAILED (" + (result.bAnswered ? "no such file" : "no answer") + ")");
      continue;
    }
    bool bSame = result.vecData == file.vecData;
    bool bFromCloud = !vecHadLocal[i];
    // A file counts only if it is identical and had no local copy. If one of five was already
    // here, the result is 4 of 5 and the run fails, even with the right bytes.
    if (bSame && bFromCloud) ++nRoamed;
    Step("read " + strName + ": " + (bFromCloud ? "downloaded from the cloud" : "FAILED: there was a local copy") +
         ", " + (bSame ? "identical to what A wrote" : "DIFFERENT from what A wrote") + "\n    " +
         Describe(file, result.vecData));
  }
  host.Stop();
  Step("stop the roaming system");
  Step(std::to_string(nRoamed) + " of " + std::to_string(vecFiles.size()) + " file(s) roamed byte for byte");
  return bAnswered && nRoamed == vecFiles.size() ? kExitOk : kExitFailed;
}

}  // namespace

int RunDemoMachine(const RoamInvocation& invocation, const ClientSettings& settings) {
  std::string strRole = invocation.vecArgs.empty() ? "" : invocation.vecArgs[0];
  if (strRole != "write" && strRole != "read") {
    std::fprintf(stderr, "roam: demo-machine write|read\n");
    return kExitUsage;
  }
  RoamHost host(settings);
  // Set before Open and the first start, so that the changes during both are printed too.
  host.SetStatusListener([](int32_t nStatus) {
    Step("status change: " + std::to_string(nStatus) + " " + RoamStatusName(nStatus));
  });
  std::string strError;
  if (!host.Open(&strError)) {
    Step("FAILED: " + strError);
    return kExitFailed;
  }
  Step("signed in as user " + std::to_string(settings.ulUin) + ", server " + settings.strStoreHost +
       (host.IsReachable() ? " (reachable)" : " (UNREACHABLE)"));
  std::vector<DemoFile> vecFiles = DemoFiles();
  // Both roles return an exit code instead of leaving the process, so Close runs on either result.
  int nCode = strRole == "write" ? MachineWrite(host, vecFiles) : MachineRead(host, vecFiles);
  host.Close();
  return nCode;
}

int RunDemo(const RoamInvocation& invocation, const ClientSettings& settings) {
  std::string strSelf = SelfPath();
  std::string strRfsd = settings.strBinPath + "/rfsd";
  if (strSelf.empty() || ::access(strRfsd.c_str(), X_OK) != 0) {
    Step("[demo] FAILED: rfsd is not in the program folder " + settings.strBinPath);
    return kExitFailed;
  }
  std::string strTemplate = (std::filesystem::temp_directory_path() / "roam-demo-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the buffer it is given, so it needs the writable string;
  // afterwards strTemplate holds the real folder name.
  if (!::mkdtemp(strTemplate.data())) {
    Step("[demo] FAILED: cannot make a work folder");
    return kExitFailed;
  }
  const std::string strWork = strTemplate;
  Step("[demo] work folder " + strWork);
  std::string strPassword = RandomPassword();
  if (strPassword.empty()) {
    Step("[demo] FAILED: no random password");
    return kExitFailed;
  }

  int nCode = kExitFailed;
  {
    // The inner block ends the server object's lifetime before the work folder, which holds its
    // data and its log, is removed below.
    RfsdRunner server(strRfsd, strWork + "/server", strWork + "/rfsd.log");
    std::string strError;
    ::mkdir((strWork + "/server").c_str(), 0700);
    // The order matters: the user is added before the server starts, and a failure of the first
    // call skips the second, so strError belongs to the call that failed.
    if (!server.AddUser(kDemoUin, strPassword, &strError) || !server.Start(0, &strError)) {
      Step("[demo] FAILED: " + strError);
    } else {
      Step("[demo] rfsd serves on " + server.HostPort() + " with a new user " + std::to_string(kDemoUin) +
           " (its log: " + strWork + "/rfsd.log)");
      Step("[demo] machine A, HOME=" + strWork + "/machine-a: writes files of apps 1001 and 2002");
      int nA = RunMachine(strSelf, "write", "A", strWork + "/machine-a", strWork + "/machine-a.log", settings,
                          server.HostPort(), strPassword);
      // Stays -1 when machine A failed and B was never run; the FAIL line then shows that value as
      // B's exit.
      int nB = -1;
      if (nA == kExitOk) {
        Step("[demo] machine B, HOME=" + strWork + "/machine-b: loads the tree and reads everything back");
        nB = RunMachine(strSelf, "read", "B", strWork + "/machine-b", strWork + "/machine-b.log", settings,
                        server.HostPort(), strPassword);
      }
      server.Stop();
      nCode = nA == kExitOk && nB == kExitOk ? kExitOk : kExitFailed;
      Step(nCode == kExitOk ? "[demo] PASS: every byte roamed from machine A to machine B"
                            : "[demo] FAIL: machine A exit " + std::to_string(nA) + ", machine B exit " +
                                  std::to_string(nB) + " (logs in " + strWork + ")");
    }
  }
  // After a failure the folder stays even without bKeep, because the logs named in the messages
  // are in it.
  if (invocation.bKeep || nCode != kExitOk) {
    Step("[demo] the work folder stays: " + strWork);
  } else {
    std::error_code ec;
    // The error code form does not throw. A folder that cannot be removed leaves the demo's exit
    // code as it is.
    std::filesystem::remove_all(strWork, ec);
  }
  return nCode;
}
