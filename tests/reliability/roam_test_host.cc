// roam-test-host: a host process of the real module for the crash loop and
// the kill tests. It loads the module, starts the roaming system against
// rfsd and then runs one command per line of standard input, answering
// each on standard output once it is done, so that the parent knows which
// calls were acknowledged when it kills this process:
//
//   W app path hexdata   -> "W 1" or "W 0" (StoreWriteFile's result)
//   D app path           -> "D 1" or "D 0"
//   R app path           -> "R delivered failed hexdata"
//   P ms                 -> "P" after pumping messages for ms
//   IDLE ms              -> "IDLE 1" once the module reports it is idle
//   STOP                 -> "STOP" after StoreStopAppDataRoamSystem
//
// Started with: --module PATH --key-host HOST:PORT --uin N --password P
// [--accept-local 1: status 3 counts as started too].
// The environment carries the module's settings. The first line written
// is "READY status" (or "FAILED"). End of input stops, unloads and exits.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "hex_text.h"
#include "module_host.h"

namespace {

bool InputReady() {
  pollfd pfd{STDIN_FILENO, POLLIN, 0};
  return ::poll(&pfd, 1, 0) > 0;
}

void Answer(const std::string& strLine) {
  std::fputs((strLine + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::atomic<bool> g_bIdle{false};
void OnIdle(void*) { g_bIdle.store(true); }

}  // namespace

int main(int argc, char** argv) {
  std::string strModule, strKeyHost, strPassword;
  uint32_t nUin = 0;
  bool bAcceptLocal = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string strFlag = argv[i];
    if (strFlag == "--module") strModule = argv[i + 1];
    if (strFlag == "--key-host") strKeyHost = argv[i + 1];
    if (strFlag == "--uin") nUin = static_cast<uint32_t>(std::stoul(argv[i + 1]));
    if (strFlag == "--password") strPassword = argv[i + 1];
    if (strFlag == "--accept-local") bAcceptLocal = std::string(argv[i + 1]) == "1";
  }
  roamtest::ModuleHost host;
  if (!host.Load(strModule, strKeyHost, nUin, strPassword) || !host.Start(20000, bAcceptLocal)) {
    Answer("FAILED");
    return 1;
  }
  Answer("READY " + std::to_string(host.Status()));

  std::string strLine;
  for (;;) {
    host.PumpUntil(InputReady, 3600 * 1000);
    if (!std::getline(std::cin, strLine)) break;
    std::istringstream in(strLine);
    std::string strCmd, strPath, strHex;
    uint32_t nAppId = 0;
    in >> strCmd;
    if (strCmd == "W") {
      in >> nAppId >> strPath >> strHex;
      Answer(std::string("W ") + (host.Write(nAppId, strPath, roamtest::FromHex(strHex)) ? "1" : "0"));
    } else if (strCmd == "D") {
      in >> nAppId >> strPath;
      Answer(std::string("D ") + (host.Delete(nAppId, strPath) ? "1" : "0"));
    } else if (strCmd == "R") {
      in >> nAppId >> strPath;
      roamtest::ReadOutcome outcome = host.Read(nAppId, strPath);
      Answer("R " + std::to_string(outcome.bDelivered) + " " + std::to_string(outcome.bFailed) + " " +
             roamtest::ToHex(outcome.strData));
    } else if (strCmd == "P") {
      uint32_t nMs = 0;
      in >> nMs;
      host.Pump(nMs);
      Answer("P");
    } else if (strCmd == "IDLE") {
      uint32_t nMs = 0;
      in >> nMs;
      g_bIdle.store(false);
      host.PreLogout(&OnIdle, nullptr);
      Answer(std::string("IDLE ") + (host.PumpUntil([] { return g_bIdle.load(); }, nMs) ? "1" : "0"));
    } else if (strCmd == "STOP") {
      host.Stop();
      Answer("STOP");
    } else {
      Answer("? " + strCmd);
    }
  }
  host.Stop();
  host.Unload();
  return 0;
}
