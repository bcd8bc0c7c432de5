// roam login: the password is asked for (no echo on a terminal; the first
// line of stdin otherwise), checked with the store-key service, and only
// then written to the password file (mode 0600) and recorded with the
// server and the user in the config file. The password is never shown.
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "history_commands.h"
#include "roam_cli.h"
#include "roam_config.h"

namespace {

void Say(const std::string& strText) { std::fprintf(stderr, "roam: %s\n", strText.c_str()); }

// One line from fd 0, without its line end; false at an empty input.
bool ReadLine(SecretText* pLine) {
  std::string strLine;
  char c = 0;
  for (;;) {
    // Reads byte by byte so that nothing after the line end is taken from stdin. The end of the
    // input closes the line too, so a password without a newline is accepted.
    ssize_t n = ::read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    strLine.push_back(c);
  }
  if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
  // Tested after the carriage return is gone, so a line of just "\r\n" counts as no password.
  bool bAny = !strLine.empty();
  pLine->Assign(std::move(strLine));
  return bAny;
}

// The prompt goes to stderr, which leaves stdout free. Without a terminal there is no prompt and
// no change of terminal settings.
bool AskPassword(const ClientSettings& settings, SecretText* pPassword) {
  if (::isatty(0) != 1) return ReadLine(pPassword);
  std::fprintf(stderr, "password for user %u at %s: ", settings.ulUin, settings.KeyServiceHost().c_str());
  std::fflush(stderr);
  termios saved{};
  bool bQuietTerminal = ::tcgetattr(0, &saved) == 0;
  if (bQuietTerminal) {
    termios noEcho = saved;
    noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSAFLUSH, &noEcho);
  }
  bool bRead = ReadLine(pPassword);
  // Restored only if the settings were read before; otherwise saved is all zeros and would upset
  // the terminal.
  if (bQuietTerminal) ::tcsetattr(0, TCSAFLUSH, &saved);
  // With echo off the user's Enter does not show, so the line is ended here.
  std::fputc('\n', stderr);
  return bRead;
}

// Replaced whole, never through a link; mode 0600 whatever the umask.
bool WritePasswordFile(const std::string& strFile, const SecretText& password, std::string* pstrError) {
  std::string strFolder = std::filesystem::path(strFile).parent_path().string();
  std::error_code ec;
  if (!strFolder.empty() && !std::filesystem::exists(strFolder, ec)) {
    std::filesystem::create_directories(strFolder, ec);
    ::chmod(strFolder.c_str(), 0700);
  }
  // The temporary file lies beside the target, so the rename stays within one file system and
  // swaps the file in one step. Until then the old password file is intact.
  std::string strTemp = strFile + ".tmp";
  ::unlink(strTemp.c_str());
  // O_EXCL makes the open fail if anything already has this name, which is why a leftover from an
  // earlier run is removed first.
  int fd = ::open(strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  std::string strLine = password.Reveal() + "\n";
  // Each step runs only if the one before worked, and a short write counts as a failure. The fsync
  // comes before the rename, so the final name does not point to data that is not yet on disk.
  bool bOk = fd >= 0 && ::fchmod(fd, 0600) == 0 &&
             ::write(fd, strLine.data(), strLine.size()) == static_cast<ssize_t>(strLine.size()) && ::fsync(fd) == 0;
  SecretText wipe;
  wipe.Assign(std::move(strLine));
  // close stands left of the && so that it runs after an earlier failure too.
  if (fd >= 0) bOk = ::close(fd) == 0 && bOk;
  if (!bOk || ::rename(strTemp.c_str(), strFile.c_str()) != 0) {
    *pstrError = "cannot write the password file " + strFile + ": " + std::strerror(errno);
    ::unlink(strTemp.c_str());
    return false;
  }
  return true;
}

}  // namespace

int RunLogin(const RoamInvocation& invocation, const ClientSettings& settings) {
  if (!invocation.vecArgs.empty()) {
    Say("login takes no arguments; see roam login --help");
    return kExitUsage;
  }
  std::string strPasswordFile = invocation.strPasswordFile.value_or(RoamDefaultPasswordFile());
  std::string strConfigFile = RoamConfigFile();
  if (strPasswordFile.empty() || strConfigFile.empty()) {
    Say("no config folder: set HOME or XDG_CONFIG_HOME, or give --password-file");
    return kExitUsage;
  }
  // The path is stored in the config file, and a relative one would change its meaning with the
  // folder roam is started from.
  strPasswordFile = std::filesystem::absolute(strPasswordFile).string();
  ClientSettings checked = settings;
  if (!AskPassword(settings, &checked.password)) {
    Say("no password given");
    return kExitUsage;
  }
  checked.strPasswordFile.clear();
  if (int nCode = CheckStoreCredential(checked, "the password given")) return nCode;
  std::string strError;
  RoamConfig config;
  config.strServer = settings.strStoreHost;
  config.ulUin = settings.ulUin;
  config.strPasswordFile = strPasswordFile;
  // The password file comes first, so the config never names a file that could not be written. If
  // the config write fails, the new password file stays.
  if (!WritePasswordFile(strPasswordFile, checked.password, &strError) ||
      !WriteRoamConfig(strConfigFile, config, &strError)) {
    Say(strError);
    return kExitFailed;
  }
  Inform("logged in as user " + std::to_string(settings.ulUin) + " at " + settings.strStoreHost + "; password in " +
         strPasswordFile + " (mode 0600), settings in " + strConfigFile);
  return kExitOk;
}
