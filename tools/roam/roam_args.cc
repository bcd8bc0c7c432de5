// roam's command line on CLI11: the options every command takes, the
// commands with their own options, and "--" (everything after it is an
// argument). CLI11 only parses here: the help texts are roam's own
// (roam_cli.cc), and the commands check their arguments themselves, so that
// a wrong one is named the same way whichever form the line took.
#include <CLI/CLI.hpp>

#include <algorithm>

#include "roam_cli.h"

namespace {

struct CommandShape {
  const char* pszName;
  bool bApp;        // --app ID
  bool bRecursive;  // -r
  bool bWait;       // --wait
  bool bJson;       // --json
};

constexpr CommandShape kCommands[] = {
    {"put", true, true, true, false},        {"get", true, true, false, false},
    {"rm", true, true, true, false},         {"ls", true, false, false, true},
    {"status", false, false, false, true},   {"conflicts", false, false, false, true},
    {"history", true, false, false, true},   {"restore", true, false, false, false},
    {"service", false, false, false, false}, {"login", false, false, false, false},
    {"demo", false, false, false, false},    {"demo-machine", false, false, false, false},
    {"forget", true, false, false, false},   {"help", false, false, false, false},
};

// The options every command takes, before or after the command's name.
struct CommonOptions {
  std::string strServer;
  std::string strUin;
  std::string strPasswordFile;
};

void AddCommonOptions(CLI::App& app, RoamInvocation* pInvocation, CommonOptions* pCommon) {
  app.add_flag("-h,--help", pInvocation->bHelp);
  app.add_flag("-v,--verbose", pInvocation->bVerbose);
  app.add_flag("-q,--quiet", pInvocation->bQuiet);
  app.add_flag("--debug", pInvocation->bDebug);
  app.add_option("--server", pCommon->strServer);
  app.add_option("--uin", pCommon->strUin);
  app.add_option("--password-file", pCommon->strPasswordFile);
}

bool NumberOption(const char* pszName, const std::string& strValue, std::optional<uint32_t>* pValue,
                  std::string* pstrError) {
  uint32_t ulValue = 0;
  if (!ParseUin(strValue, &ulValue)) {
    *pstrError = std::string(pszName) + " takes a number from 1 to 4294967295, not " + strValue;
    return false;
  }
  *pValue = ulValue;
  return true;
}

// CLI11 2.1 gives a "--" that follows positional arguments to the parent
// command, which then refuses what comes after it: the words after the
// first "--" are taken apart here and added as arguments.
std::vector<std::string> SplitAtDoubleDash(int argc, char** argv, std::vector<std::string>* pvecRest) {
  std::vector<std::string> vecHead;
  int i = 1;
  for (; i < argc && std::string(argv[i]) != "--"; ++i) vecHead.push_back(argv[i]);
  for (++i; i < argc; ++i) pvecRest->push_back(argv[i]);
  std::reverse(vecHead.begin(), vecHead.end());  // CLI11 takes them last first
  return vecHead;
}

}  // namespace

bool ParseRoamArgs(int argc, char** argv, RoamInvocation* pInvocation, std::string* pstrError) {
  CLI::App app("roam");
  app.set_help_flag();
  // Unknown words come back in remaining(), to be named below.
  app.allow_extras();
  // One command: a second command name is an argument ("roam help put").
  app.require_subcommand(0, 1);
  app.add_flag("--version", pInvocation->bVersion);
  CommonOptions common;
  AddCommonOptions(app, pInvocation, &common);
  std::vector<CommonOptions> vecSubOptions(std::size(kCommands));
  std::vector<std::string> vecAppIds(std::size(kCommands));
  for (size_t i = 0; i < std::size(kCommands); ++i) {
    const CommandShape& command = kCommands[i];
    CLI::App* pSub = app.add_subcommand(command.pszName);
    pSub->set_help_flag();
    pSub->fallthrough();
    AddCommonOptions(*pSub, pInvocation, &vecSubOptions[i]);
    if (command.bApp) pSub->add_option("--app", vecAppIds[i]);
    if (command.bRecursive) pSub->add_flag("-r,--recursive", pInvocation->bRecursive);
    if (command.bWait) pSub->add_flag("--wait", pInvocation->bWait);
    if (command.bJson) pSub->add_flag("--json", pInvocation->bJson);
    if (std::string(command.pszName) == "demo") pSub->add_flag("--keep", pInvocation->bKeep);
    if (std::string(command.pszName) == "conflicts") pSub->add_flag("--clear", pInvocation->bClear);
    pSub->add_option("args", pInvocation->vecArgs)->allow_extra_args(true);
  }
  std::vector<std::string> vecRest;
  std::vector<std::string> vecHead = SplitAtDoubleDash(argc, argv, &vecRest);
  try {
    app.parse(vecHead);
  } catch (const CLI::ParseError& error) {
    for (const CommandShape& command : kCommands) {
      if (app.get_subcommand(command.pszName)->parsed()) pInvocation->strCommand = command.pszName;
    }
    std::string strText = error.what();
    // "--app: 1 required TEXT missing" names the option only.
    if (error.get_name() == "ArgumentMismatch" && strText.find(':') != std::string::npos)
      strText = strText.substr(0, strText.find(':')) + " needs a value";
    *pstrError = strText;
    return false;
  }
  std::string strApp;
  for (size_t i = 0; i < std::size(kCommands); ++i) {
    CLI::App* pSub = app.get_subcommand(kCommands[i].pszName);
    if (!pSub->parsed()) continue;
    pInvocation->strCommand = kCommands[i].pszName;
    strApp = vecAppIds[i];
    const CommonOptions& sub = vecSubOptions[i];
    if (!sub.strServer.empty()) common.strServer = sub.strServer;
    if (!sub.strUin.empty()) common.strUin = sub.strUin;
    if (!sub.strPasswordFile.empty()) common.strPasswordFile = sub.strPasswordFile;
  }
  if (std::vector<std::string> vecExtra = app.remaining(); !vecExtra.empty()) {
    const std::string& strWord = vecExtra.front();
    *pstrError = (strWord.size() > 1 && strWord[0] == '-' ? "unknown option " : "unknown command ") + strWord;
    return false;
  }
  pInvocation->vecArgs.insert(pInvocation->vecArgs.end(), vecRest.begin(), vecRest.end());
  if (pInvocation->strCommand.empty() && !vecRest.empty()) {
    *pstrError = "unknown command " + vecRest.front();
    return false;
  }
  if (!strApp.empty() && !NumberOption("--app", strApp, &pInvocation->ulAppId, pstrError)) return false;
  if (!common.strUin.empty() && !NumberOption("--uin", common.strUin, &pInvocation->ulUin, pstrError)) return false;
  if (!common.strServer.empty()) pInvocation->strServer = common.strServer;
  if (!common.strPasswordFile.empty()) pInvocation->strPasswordFile = common.strPasswordFile;
  return true;
}
