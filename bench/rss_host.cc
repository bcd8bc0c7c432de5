// Peak memory of a host holding the module's index: loads libappdataroam.so
// the way the host does (module loader, host platform object with the
// client-server channel), starts the roaming system online against rfsd,
// pumps until the tree answer has built the index, stops the roaming system
// (which saves dirinfo.json) and reports the peak resident size of the whole
// process at both points.
//
//   roam_rss_host NAME    NAME names the figure (rss_peak_kib_NAME); the
//                         index holds whatever rfsd has for ROAM_BENCH_UIN
//
// Settings: ROAM_BENCH_STORE, ROAM_BENCH_UIN, ROAM_BENCH_PASSWORD,
// ROAM_BENCH_EXPECT (files the tree answer must list), ZeltoBinPath.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "bench_support.h"
#include "cs_channel_host.h"
#include "host_platform.h"
#include "key_transport.h"
#include "module_loader.h"
#include "platform/window.h"

namespace {

// VmHWM of /proc/self/status, in KiB.
long PeakResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string strLine;
  while (std::getline(in, strLine)) {
    if (strLine.rfind("VmHWM:", 0) == 0) return std::strtol(strLine.c_str() + 6, nullptr, 10);
  }
  return -1;
}

int g_nStatus = 0;

void OnStatus(void*, int32_t nStatus) { g_nStatus = nStatus; }

// File entries of the saved index: one "fsize" member per file.
long CountSavedFiles(const std::string& strIndex) {
  std::ifstream in(strIndex);
  std::string strText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  long nCount = 0;
  for (size_t n = strText.find("\"fsize\""); n != std::string::npos; n = strText.find("\"fsize\"", n + 1)) ++nCount;
  return nCount;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s NAME\n", argv[0]);
    return 2;
  }
  std::string strStore = roambench::Setting("ROAM_BENCH_STORE");
  uint32_t ulUin = roambench::SettingNumber("ROAM_BENCH_UIN", 0);
  roambench::ScratchDir home("rss");
  roambench::SetHostSettings(home.Path(), ulUin, true);
  setenv("ZeltoStoreHost", strStore.c_str(), 1);
  std::string strModule = roambench::Setting("ZeltoBinPath") + "/libappdataroam.so";

  HostPlatform platform;
  auto pChannel = std::make_unique<CsChannelHost>(
      platform, std::make_shared<roamtest::HttpKeyTransport>(strStore, ulUin, roambench::Setting("ROAM_BENCH_PASSWORD")));
  ModuleLoader loader;
  if (!loader.Load(strModule) || !loader.Startup(&platform)) {
    std::fprintf(stderr, "cannot load and start %s: %s\n", strModule.c_str(), loader.LastError().c_str());
    return 1;
  }
  auto pfnStart = loader.GetExportAs<PFN_StoreStartAppDataRoamSystem>("StoreStartAppDataRoamSystem");
  auto pfnStop = loader.GetExportAs<PFN_StoreStopAppDataRoamSystem>("StoreStopAppDataRoamSystem");
  auto pfnAddStatus = loader.GetExportAs<PFN_AddAppDataRoamStatusChangeCallback>("AddAppDataRoamStatusChangeCallback");
  auto pfnRemoveStatus =
      loader.GetExportAs<PFN_RemoveAppDataRoamStatusChangeCallback>("RemoveAppDataRoamStatusChangeCallback");
  if (!pfnStart || !pfnStop || !pfnAddStatus || !pfnRemoveStatus) return 1;
  pfnAddStatus(&OnStatus, nullptr);
  if (!pfnStart() ||
      !platform::PumpMessagesUntil([] { return g_nStatus != ROAM_STATUS_NONE; }, 60000) ||
      g_nStatus != ROAM_STATUS_READY) {
    std::fprintf(stderr, "the roaming system did not get ready (status %d)\n", g_nStatus);
    return 1;
  }
  pfnRemoveStatus(&OnStatus);
  long nPeakLoaded = PeakResidentKiB();
  pfnStop();
  // Taken before the check below reads the saved index into memory.
  long nPeakStopped = PeakResidentKiB();
  std::string strIndex =
      home.Path() + "/Documents/Varnok Files/Zelto/" + std::to_string(ulUin) + "/appdata/dirinfo.json";
  long nFiles = CountSavedFiles(strIndex);
  long nExpected = static_cast<long>(roambench::SettingNumber("ROAM_BENCH_EXPECT", 0));
  if (nFiles != nExpected) {
    std::fprintf(stderr, "the saved index holds %ld files, not %ld\n", nFiles, nExpected);
    return 1;
  }
  roambench::Report("rss_loaded_peak_kib_" + std::string(argv[1]), static_cast<double>(nPeakLoaded));
  roambench::Report("rss_peak_kib_" + std::string(argv[1]), static_cast<double>(nPeakStopped));
  loader.Cleanup();
  loader.Unload();
  pChannel.reset();
  return 0;
}
