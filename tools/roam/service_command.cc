// roam service install|start|stop|status: zelto-host serve as a systemd
// user service. install writes the unit (the one cmake --install ships,
// pointing at the zelto-host beside this roam) to the user's unit folder,
// writes ~/.config/roam/env from the current settings when there is none
// (never a password: only the password file's name), and enables it; the
// others hand over to systemctl --user. status also says whether a host
// answers on the control socket.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "child_process.h"
#include "control_socket.h"
#include "roam_cli.h"
#include "service_unit.h"

namespace {

constexpr char kUnitName[] = "zelto-host.service";
constexpr uint32_t kSystemctlWaitMs = 120000;

void Say(const std::string& strText) { std::fprintf(stderr, "roam: %s\n", strText.c_str()); }

// The same choice as for roam's own config folder but without "/roam", because the unit folder
// lies beside it.
std::string ConfigHome() {
  if (const char* pszConfig = std::getenv("XDG_CONFIG_HOME"); pszConfig && pszConfig[0] == '/') return pszConfig;
  const char* pszHome = std::getenv("HOME");
  return pszHome && pszHome[0] == '/' ? std::string(pszHome) + "/.config" : std::string();
}

std::string FindInPath(const std::string& strProgram) {
  const char* pszPath = std::getenv("PATH");
  std::string strPath = pszPath ? pszPath : "/usr/bin:/bin";
  size_t nStart = 0;
  // For "/usr/bin:/bin" the starts are 0 and 9, and then 14, past the size of 13, ends the loop.
  // An empty entry between two colons is skipped, not taken as the current folder.
  while (nStart <= strPath.size()) {
    size_t nEnd = strPath.find(':', nStart);
    if (nEnd == std::string::npos) nEnd = strPath.size();
    std::string strCandidate = strPath.substr(nStart, nEnd - nStart) + "/" + strProgram;
    if (nEnd > nStart && ::access(strCandidate.c_str(), X_OK) == 0) return strCandidate;
    nStart = nEnd + 1;
  }
  return std::string();
}

// Any exit code of systemctl other than 0 becomes kExitFailed. A negative code means RunChild
// itself failed, and only then is strError shown.
int Systemctl(const std::vector<std::string>& vecArgs) {
  std::string strSystemctl = FindInPath("systemctl");
  if (strSystemctl.empty()) {
    Say("systemctl is not installed: start the host yourself with 'zelto-host serve'");
    return kExitFailed;
  }
  ChildOptions options;
  options.vecArgs = {strSystemctl, "--user"};
  options.vecArgs.insert(options.vecArgs.end(), vecArgs.begin(), vecArgs.end());
  options.bPipeStdout = false;
  std::string strOut, strError;
  int nCode = RunChild(options, kSystemctlWaitMs, &strOut, &strError);
  if (nCode < 0) Say("systemctl: " + strError);
  return nCode == 0 ? kExitOk : kExitFailed;
}

bool WriteText(const std::string& strFile, const std::string& strText, mode_t mode) {
  std::string strTemp = strFile + ".tmp";
  {
    // The inner block closes the stream before the file is renamed. flush is called by hand
    // because the stream's destructor would hide a failed write.
    std::ofstream file(strTemp, std::ios::trunc);
    file << strText;
    if (!file.flush()) return false;
  }
  // The mode is set on the temporary file, so the final name never appears with other permissions.
  return ::chmod(strTemp.c_str(), mode) == 0 && std::rename(strTemp.c_str(), strFile.c_str()) == 0;
}

// The settings the service starts with; the password only by its file.
std::string EnvFileText(const ClientSettings& settings) {
  std::string strText = "# Settings of zelto-host serve (roam service), one NAME=value a line.\n";
  strText += "ZeltoUin=" + std::to_string(settings.ulUin) + "\n";
  strText += "ZeltoStoreHost=" + settings.strStoreHost + "\n";
  if (!settings.strKeyService.empty()) strText += "ZeltoKeyService=" + settings.strKeyService + "\n";
  if (!settings.strPasswordFile.empty()) {
    // Made absolute because the service does not start in the folder where roam was called.
    strText += "ZeltoPasswordFile=" + std::filesystem::absolute(settings.strPasswordFile).string() + "\n";
  }
  return strText;
}

int Install(const ClientSettings& settings) {
  std::string strConfig = ConfigHome();
  std::error_code ec;
  // The link names the running program itself, however it was called, so /opt/bin/roam leads to
  // /opt/bin/zelto-host in the unit.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (strConfig.empty() || ec) {
    Say("cannot tell the user's config folder or this program's folder");
    return kExitFailed;
  }
  std::string strUnit = kServiceUnitTemplate;
  const std::string strMark = "@ROAM_HOST_PROGRAM@";
  // The template must hold the mark: without it find returns npos and replace throws
  // std::out_of_range.
  strUnit.replace(strUnit.find(strMark), strMark.size(), (self.parent_path() / "zelto-host").string());
  std::string strUnitFolder = strConfig + "/systemd/user";
  std::string strEnvFolder = strConfig + "/roam";
  // ec is not looked at here; if the unit folder could not be made, the write below fails and
  // reports it.
  std::filesystem::create_directories(strUnitFolder, ec);
  std::filesystem::create_directories(strEnvFolder, ec);
  ::chmod(strEnvFolder.c_str(), 0700);
  if (!WriteText(strUnitFolder + "/" + kUnitName, strUnit, 0644)) {
    Say("cannot write " + strUnitFolder + "/" + kUnitName);
    return kExitFailed;
  }
  std::printf("wrote %s/%s\n", strUnitFolder.c_str(), kUnitName);
  std::string strEnv = strEnvFolder + "/env";
  // An existing env file is kept so that edits by hand survive a second install; the current
  // settings then do not reach the service.
  if (std::filesystem::exists(strEnv, ec)) {
    std::printf("kept %s as it is\n", strEnv.c_str());
  } else if (WriteText(strEnv, EnvFileText(settings), 0600)) {
    std::printf("wrote %s\n", strEnv.c_str());
  }
  // Only a notice: the unit is still enabled, and the user can add the line to the env file before
  // starting.
  if (settings.strPasswordFile.empty()) {
    Say("the service needs ZeltoPasswordFile in " + strEnv + " (a file of mode 0600 with the password)");
  }
  // systemd has to read the unit just written before it is enabled. enable alone does not start
  // the service; that is left to roam service start.
  if (int nCode = Systemctl({"daemon-reload"})) return nCode;
  return Systemctl({"enable", kUnitName});
}

int Status(const ClientSettings& settings) {
  std::string strError;
  std::string strSocket = ControlSocketPath(settings.ulUin, &strError);
  // Connecting is the whole test; no hello is sent. With an empty path strError holds the reason
  // and is printed in its place.
  int fd = strSocket.empty() ? -1 : ConnectControlSocket(strSocket);
  if (fd >= 0) ::close(fd);
  std::printf("host socket  %s (%s)\n", strSocket.empty() ? strError.c_str() : strSocket.c_str(),
              fd >= 0 ? "a host answers" : "no host answers");
  Systemctl({"status", "--no-pager", kUnitName});
  // The exit code follows the socket, not systemctl, so a host started by hand also counts as
  // running.
  return fd >= 0 ? kExitOk : kExitFailed;
}

}  // namespace

int RunService(const RoamInvocation& invocation, const ClientSettings& settings) {
  // The action is read before the count is checked, so an empty list has to be handled here.
  const std::string strAction = invocation.vecArgs.empty() ? "" : invocation.vecArgs[0];
  if (invocation.vecArgs.size() != 1) {
    Say("usage: roam service install|start|stop|status");
    return kExitUsage;
  }
  if (strAction == "install") return Install(settings);
  if (strAction == "start" || strAction == "stop") return Systemctl({strAction, kUnitName});
  if (strAction == "status") return Status(settings);
  Say("unknown service action " + strAction + "; see roam service --help");
  return kExitUsage;
}
