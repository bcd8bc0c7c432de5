// Child program of the log library's tests: logs argv[1] lines at level 2
// (buffered) to ZeltoLogFile and ends at once, with exit() when argv[2] is
// "exit", else by returning from main.
#include <cstdlib>
#include <cstring>

#include "log_writer.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  int nLines = std::atoi(argv[1]);
  for (int i = 0; i < nLines; ++i) LogThrough(&ZKPLog_DoZKLogVW, 2, 1, u"child line %d", i);
  if (std::strcmp(argv[2], "exit") == 0) std::exit(0);
  return 0;
}
