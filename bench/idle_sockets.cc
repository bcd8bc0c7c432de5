// roam_idle_sockets HOST PORT COUNT: opens COUNT connections to the server
// and holds them, sending nothing, until its standard input closes. The
// connections come from the loopback addresses 127.0.1.1 and up, 200 to an
// address, as from many clients (the server limits connections per client
// address). Prints "held N" once they are open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kPerAddress = 200;

int Connect(const char* pszHost, int nPort, int nIndex) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | static_cast<uint32_t>(1 + nIndex / kPerAddress));
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<uint16_t>(nPort));
  ::inet_pton(AF_INET, pszHost, &target.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof(source)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: roam_idle_sockets HOST PORT COUNT\n");
    return 2;
  }
  int nPort = std::atoi(argv[2]);
  int nCount = std::atoi(argv[3]);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> fds;
  for (int i = 0; i < nCount; ++i) {
    int fd = Connect(argv[1], nPort, i);
    if (fd < 0) {
      std::perror("connect");
      return 1;
    }
    fds.push_back(fd);
  }
  std::printf("held %zu\n", fds.size());
  std::fflush(stdout);
  char buffer[256];
  while (::read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) {
  }
  for (int fd : fds) ::close(fd);
  return 0;
}
