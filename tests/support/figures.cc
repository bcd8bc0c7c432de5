#include "figures.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace roamtest {

void RecordFigure(const std::string& strName, uint64_t nValue) {
  const char* pszFile = ::getenv("ROAM_FIGURES_FILE");
  if (!pszFile || !*pszFile) return;
  int fd = ::open(pszFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One short write with O_APPEND: lines of parallel tests never mix.
  std::string strLine = strName + " " + std::to_string(nValue) + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd, strLine.data(), strLine.size());
  ::close(fd);
}

}  // namespace roamtest
