// zelto-smoke MODULE.so: loads the module through the host's module loader,
// starts it with the host platform object, lists its C entry points, and
// cleans up and unloads it. Exit code 0 only when every step worked.
#include <cstdio>
#include <string>

#include "host_platform.h"
#include "module_loader.h"
#include "zelto/appdataroam.h"

namespace {

#define ROAM_EXPORT_NAME(name, result, parameters) #name,
const char* const kEntryPoints[] = {ROAM_EXPORTS(ROAM_EXPORT_NAME)};
#undef ROAM_EXPORT_NAME

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MODULE.so\n", argv[0]);
    return 2;
  }
  HostPlatform platform;
  ModuleLoader loader;
  if (!loader.Load(argv[1])) {
    std::fprintf(stderr, "load failed: %s\n", loader.LastError().c_str());
    return 1;
  }
  std::printf("loaded %s\n", argv[1]);
  if (!loader.Startup(&platform)) {
    std::fprintf(stderr, "Startup failed\n");
    return 1;
  }
  std::printf("Startup: ok\n");
  int nMissing = 0;
  for (const char* pszName : kEntryPoints) {
    bool bFound = loader.GetExport(pszName) != nullptr;
    std::printf("  %-40s %s\n", pszName, bFound ? "exported" : "missing");
    if (!bFound) ++nMissing;
  }
  bool bRun = loader.Run(0, 0) && loader.Update(0, 0);
  std::printf("Run/Update: %s\n", bRun ? "ok" : "failed");
  bool bCleanup = loader.Cleanup();
  std::printf("Cleanup: %s\n", bCleanup ? "ok" : "failed");
  loader.Unload();
  std::printf("unloaded; %d entry point(s) missing\n", nMissing);
  return bRun && bCleanup && nMissing == 0 ? 0 : 1;
}
