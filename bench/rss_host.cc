// Peak memory of a host holding the module's index: loads libappdataroam.so
// the way the host does (module loader, host platform object), writes N
// files of 4 KiB through StoreWriteFile while offline (each one a cache file
// and an index entry), stops the roaming system (which saves dirinfo.json)
// and reports the peak resident size of the whole process.
//
//   roam_rss_host N     N = 0 gives the same host with an empty index
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "host_platform.h"
#include "module_loader.h"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILES\n", argv[0]);
    return 2;
  }
  int nFiles = std::atoi(argv[1]);
  roambench::ScratchDir home("rss");
  roambench::SetHostSettings(home.Path(), 4242, false);
  std::string strModule = roambench::Setting("ZeltoBinPath") + "/libappdataroam.so";

  HostPlatform platform;
  ModuleLoader loader;
  if (!loader.Load(strModule) || !loader.Startup(&platform)) {
    std::fprintf(stderr, "cannot load and start %s: %s\n", strModule.c_str(), loader.LastError().c_str());
    return 1;
  }
  auto pfnWrite = loader.GetExportAs<PFN_StoreWriteFile>("StoreWriteFile");
  auto pfnStop = loader.GetExportAs<PFN_StoreStopAppDataRoamSystem>("StoreStopAppDataRoamSystem");
  auto pfnStatusOk = loader.GetExportAs<PFN_IsAppDataRoamStatusOK>("IsAppDataRoamStatusOK");
  if (!pfnWrite || !pfnStop || !pfnStatusOk) return 1;
  pfnStatusOk();  // creates the engine on this thread, as a host's first call does

  std::vector<uint8_t> vecData(4096, 0x33);
  for (int i = 0; i < nFiles; ++i) {
    char szPath[64];
    std::snprintf(szPath, sizeof(szPath), "/d%04d/f%05d.dat", i / 10, i);
    pfnWrite(7, szPath, vecData.data(), static_cast<uint32_t>(vecData.size()));
  }
  pfnStop();
  std::string strIndex = home.Path() + "/Documents/Varnok Files/Zelto/4242/appdata/dirinfo.json";
  if (nFiles > 0 && !std::ifstream(strIndex).good()) {
    std::fprintf(stderr, "no index saved at %s\n", strIndex.c_str());
    return 1;
  }
  long nPeak = PeakResidentKiB();
  roambench::Report("rss_peak_kib_" + std::to_string(nFiles), static_cast<double>(nPeak));
  loader.Cleanup();
  loader.Unload();
  return 0;
}
