/*
 * Names the user's control socket, prepares its folder and opens either end of it. A host needs
 * PrepareControlFolder before ListenControlSocket, because bind does not create a missing folder;
 * ControlPeerUid and IsControlPeerAllowed then judge each accepted connection. ListenControlSocket
 * uses the client's own ConnectControlSocket to find out whether a host is already there.
 */
#include "control_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// "/run/a/1.sock" gives "/run/a"; a path with no slash, or with its last slash at the start, gives
// "/".
std::string FolderOf(const std::string& strPath) {
  size_t nSlash = strPath.rfind('/');
  return nSlash == std::string::npos || nSlash == 0 ? std::string("/") : strPath.substr(0, nSlash);
}

bool FillAddress(const std::string& strPath, sockaddr_un* pAddress) {
  std::memset(pAddress, 0, sizeof *pAddress);
  pAddress->sun_family = AF_UNIX;
  // The terminating zero must fit too: with the 108 bytes Linux gives sun_path, the longest path
  // that passes has 107.
  if (strPath.size() >= sizeof pAddress->sun_path) return false;
  std::memcpy(pAddress->sun_path, strPath.c_str(), strPath.size() + 1);
  return true;
}

// Reads errno, so it must run before another system call, such as close, can change it.
std::string Errno(const std::string& strWhat) { return strWhat + ": " + std::strerror(errno); }

}  // namespace

std::string ControlSocketPath(uint32_t ulUin, std::string* pstrError) {
  const char* pszRuntime = std::getenv("XDG_RUNTIME_DIR");
  if (!pszRuntime || pszRuntime[0] != '/') {
    *pstrError = "XDG_RUNTIME_DIR is not set to an absolute folder";
    return std::string();
  }
  return std::string(pszRuntime) + "/roam/" + std::to_string(ulUin) + ".sock";
}

bool PrepareControlFolder(const std::string& strSocketPath, std::string* pstrError) {
  std::string strFolder = FolderOf(strSocketPath);
  // Makes the last folder level alone; its parent must exist. A folder already there is no error
  // here, as the checks below judge it.
  if (::mkdir(strFolder.c_str(), 0700) != 0 && errno != EEXIST) {
    *pstrError = Errno("cannot make " + strFolder);
    return false;
  }
  struct stat st {};
  // lstat looks at a link itself, not at its target, so a link fails the S_ISDIR test below.
  if (::lstat(strFolder.c_str(), &st) != 0) {
    *pstrError = Errno("cannot look at " + strFolder);
    return false;
  }
  // Another user's folder (or a link to one) would let them swap the
  // socket for their own.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    *pstrError = "the socket folder " + strFolder + " is not this user's own (it must be a folder of uid " +
                 std::to_string(::geteuid()) + " with mode 0700)";
    return false;
  }
  return true;
}

int ListenControlSocket(const std::string& strSocketPath, std::string* pstrError) {
  sockaddr_un address;
  if (!FillAddress(strSocketPath, &address)) {
    *pstrError = "the socket path is too long: " + strSocketPath;
    return -1;
  }
  // A socket file outlives its process and bind fails on an existing path, so a trial connection
  // tells a live host from a leftover file.
  int fdAnswer = ConnectControlSocket(strSocketPath);
  if (fdAnswer >= 0) {
    ::close(fdAnswer);
    *pstrError = "another host already serves " + strSocketPath;
    return -1;
  }
  ::unlink(strSocketPath.c_str());  // left by a host that is gone
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *pstrError = Errno("cannot make a socket");
    return -1;
  }
  // Made 0600 from the start: no moment in which another user could connect.
  mode_t oldMask = ::umask(0177);
  int nBound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::umask(oldMask);
  if (nBound != 0 || ::chmod(strSocketPath.c_str(), 0600) != 0 || ::listen(fd, 64) != 0) {
    *pstrError = Errno("cannot listen on " + strSocketPath);
    ::close(fd);
    return -1;
  }
  return fd;
}

bool ControlPeerUid(int fd, uid_t* pUid) {
  ucred cred {};
  socklen_t nLen = sizeof cred;
  // The kernel recorded these credentials when the connection was made; they are not data the peer
  // sends.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &nLen) != 0 || nLen != sizeof cred) return false;
  *pUid = cred.uid;
  return true;
}

bool IsControlPeerAllowed(uid_t peerUid) { return peerUid == ::geteuid(); }

int ConnectControlSocket(const std::string& strSocketPath) {
  sockaddr_un address;
  // A path that is too long gives the same -1 as a missing host; no reason is passed on.
  if (!FillAddress(strSocketPath, &address)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
