// roam forget --app ID PATH...: drops the change of each file that is not
// in the cloud yet (a dirty or refused write, a delete not yet sent). The
// file is then the cloud's copy again (downloaded at its next read), or
// gone from this machine when the cloud never had it. Nothing is sent.
// Offline too: forgetting needs no server.
#include <cstdio>
#include <string>
#include <vector>

#include "roam_backend.h"
#include "roam_cli.h"

namespace {

void Say(const std::string& strText) { std::fprintf(stderr, "roam: %s\n", strText.c_str()); }

std::string FileName(uint32_t ulAppId, const std::string& strPath) {
  return "app " + std::to_string(ulAppId) + " " + strPath;
}

}  // namespace

int RunForget(const RoamInvocation& invocation, const ClientSettings& settings) {
  if (!invocation.ulAppId || invocation.vecArgs.empty()) {
    Say("usage: roam forget --app ID PATH...");
    return kExitUsage;
  }
  std::vector<RoamFile> vecFiles;
  for (const std::string& strPath : invocation.vecArgs) {
    if (strPath.empty() || strPath[0] != '/') {
      Say("PATH must begin with \"/\": " + strPath);
      return kExitUsage;
    }
    vecFiles.push_back({*invocation.ulAppId, strPath});
  }
  std::string strError;
  std::unique_ptr<IRoamBackend> pBackend = ConnectRunningHost(settings, &strError);
  if (!pBackend && !strError.empty()) {
    Say(strError);
    return kExitUsage;
  }
  if (!pBackend) pBackend = OpenEmbeddedHost(settings, invocation.bVerbose, nullptr);
  if (!pBackend) return kExitFailed;
  RoamState state = pBackend->Start();
  if (state.bLockTimedOut) {
    Say("another roam (pid " + std::to_string(state.ulLockHolder) +
        ") still holds this user's folder; nothing was done");
    return kExitTimeout;
  }
  std::vector<bool> vecDone = pBackend->Forget(vecFiles);
  pBackend->Finish();
  int nCode = kExitOk;
  for (size_t i = 0; i < vecFiles.size(); ++i) {
    std::string strName = FileName(vecFiles[i].ulAppId, vecFiles[i].strPath);
    if (vecDone[i]) {
      std::printf("forgot the change of %s: this machine has the cloud's copy again (or none, if the cloud has none)\n",
                  strName.c_str());
      continue;
    }
    Say("nothing forgotten for " + strName +
        ": no such file here, no change that is not in the cloud yet, or one on its way to the cloud now");
    nCode = kExitFailed;
  }
  return nCode;
}
