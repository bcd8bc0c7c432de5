// zelto-host: a host program for the roaming module. It signs in as the
// configured user, loads the module, and serves the commands of
// host_session.h read from standard input until "quit" or end of input,
// answering on standard output. The roaming system is stopped (and its
// index saved) before it exits.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "host_session.h"
#include "roam_host.h"

namespace {

const char kUsage[] =
    "usage: zelto-host [--uin N] [--server HOST:PORT] [--password-file FILE]\n"
    "Serves roaming commands read from standard input, one per line:\n"
    "  start | stop | put APP PATH FILE | get APP PATH FILE | rm APP PATH |\n"
    "  wait | status | ls | quit\n"
    "Settings: ZeltoUin, ZeltoPassword or ZeltoPasswordFile, ZeltoStoreHost,\n"
    "ZeltoKeyService, ZeltoBinPath (see the README).\n";

}  // namespace

int main(int argc, char** argv) {
  ClientSettings settings = ReadClientSettings();
  for (int i = 1; i < argc; ++i) {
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
