// zelto-host: a host program for the roaming module. It signs in as the
// configured user, loads the module, and serves the commands of
// host_session.h read from standard input until "quit" or end of input,
// answering on standard output. The roaming system is stopped (and its
// index saved) before it exits. "zelto-host serve" runs for the user's
// session instead and answers on the control socket (host_service.h).
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "host_session.h"
#include "roam_host.h"
#ifndef _WIN32
#include "host_service_main.h"
#endif

namespace {

const char kUsage[] =
    "usage: zelto-host [--uin N] [--server HOST:PORT] [--password-file FILE]\n"
    "Serves roaming commands read from standard input, one per line:\n"
    "  start | stop | put APP PATH FILE | get APP PATH FILE | rm APP PATH |\n"
    "  wait | status | ls | quit\n"
    "zelto-host serve [same options]: keeps roaming for the session and serves\n"
    "roam on the control socket $XDG_RUNTIME_DIR/roam/<uin>.sock until SIGTERM.\n"
    "Settings: ZeltoUin, ZeltoPassword or ZeltoPasswordFile, ZeltoStoreHost,\n"
    "ZeltoKeyService, ZeltoBinPath (see the README).\n";

}  // namespace

int main(int argc, char** argv) {
  ClientSettings settings = ReadClientSettings();
  bool bServe = argc > 1 && std::strcmp(argv[1], "serve") == 0;
  for (int i = bServe ? 2 : 1; i < argc; ++i) {
    std::string strArg = argv[i];
    bool bHasValue = i + 1 < argc;
    if (strArg == "--help" || strArg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (strArg == "--uin" && bHasValue && ParseUin(argv[i + 1], &settings.ulUin)) {
      ++i;
    } else if (strArg == "--server" && bHasValue) {
      settings.strStoreHost = argv[++i];
    } else if (strArg == "--password-file" && bHasValue) {
      settings.strPasswordFile = argv[++i];
      settings.password.Wipe();
    } else {
      std::fprintf(stderr, "zelto-host: bad argument %s\n%s", strArg.c_str(), kUsage);
      return 2;
    }
  }
  std::string strError;
  if (!ResolvePassword(settings, &strError)) {
    std::fprintf(stderr, "zelto-host: %s\n", strError.c_str());
    return 2;
  }
#ifndef _WIN32
  if (bServe) return RunHostService(settings);
#else
  if (bServe) {
    std::fprintf(stderr, "zelto-host: serve needs a Unix socket; not on Windows\n");
    return 2;
  }
#endif
  RoamHost host(settings);
  host.SetStatusListener([](int32_t nStatus) { std::cout << "event status " << nStatus << std::endl; });
  if (!host.Open(&strError)) {
    std::fprintf(stderr, "zelto-host: %s\n", strError.c_str());
    return 1;
  }
  HostSession session(host, std::cout);
  std::string strLine;
  while (std::getline(std::cin, strLine)) {
    if (!session.Execute(strLine)) break;
  }
  host.Close();
  return 0;
}
