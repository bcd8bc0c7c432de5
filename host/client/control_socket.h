// The control socket's place and its access rules: a Unix socket
// "$XDG_RUNTIME_DIR/roam/<uin>.sock" in a folder of the user's own (mode
// 0700, not a link), the socket itself mode 0600, and every connection's
// peer checked (SO_PEERCRED) to be this process's user. Plain functions on
// file descriptors; any thread. POSIX only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// The socket's path for the user; empty (with the reason) when
// XDG_RUNTIME_DIR names no absolute folder.
std::string ControlSocketPath(uint32_t ulUin, std::string* pstrError);

// Makes the socket's folder if missing (0700) and checks it: a real folder
// owned by this user with no access for others. False with the reason.
bool PrepareControlFolder(const std::string& strSocketPath, std::string* pstrError);

// Binds and listens (mode 0600). A socket file left by a host that is gone
// (no one answers) is replaced; one that answers fails with "in use".
// The descriptor, or -1 with the reason.
int ListenControlSocket(const std::string& strSocketPath, std::string* pstrError);

// The uid of a connected Unix socket's peer; false when it cannot be told.
bool ControlPeerUid(int fd, uid_t* pUid);
// True when the peer is this process's user: only they may drive the host.
bool IsControlPeerAllowed(uid_t peerUid);

// Connects to a listening host; -1 when none answers there.
int ConnectControlSocket(const std::string& strSocketPath);
