// The singleton registry's tear-down order and the library state during it.
// The tear-down runs at process exit, so each case runs in a child process
// that reports over a pipe what its probes saw.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/singleton.h"
#include "engine/app_data_roam_impl.h"
#include "zelto/appdataroam.h"

namespace {

// Stays -1 in the parent, where Report therefore writes nothing; only the child sets it.
int g_fdReport = -1;

// Writes straight to the pipe without buffering, so lines sent late in the process exit still get
// out.
void Report(const std::string& strLine) {
  std::string strOut = strLine + "\n";
  if (g_fdReport >= 0) (void)!::write(g_fdReport, strOut.data(), strOut.size());
}

// Name is a static function of T, so the destructor here can still call it after the T part of the
// object is gone.
template <class T, int32_t nPriority>
class Probe : public Singlton<T> {
 public:
  int32_t GetPriority() override { return nPriority; }
  void Init() override { Report("init " + T::Name()); }
  void Uninit() override {
    Report("uninit " + T::Name() + " state " + std::to_string(g_nRegistryState));
  }
  ~Probe() override { Report("delete " + T::Name()); }
};

struct First : Probe<First, 0> {
  static std::string Name() { return "First"; }
};
struct Second : Probe<Second, 0> {
  static std::string Name() { return "Second"; }
};
struct Early : Probe<Early, -1> {
  static std::string Name() { return "Early"; }
};
struct Late : Probe<Late, 5> {
  static std::string Name() { return "Late"; }
};
struct Inner : Probe<Inner, 0> {
  static std::string Name() { return "Inner"; }
};
// Inner is created inside this constructor and so is complete before Outer, which puts it ahead in
// creation order.
struct Outer : Probe<Outer, 0> {
  Outer() { Singlton<Inner>::Instance(); }
  static std::string Name() { return "Outer"; }
};

// The direct exports refuse work during the tear-down and create nothing.
struct ExportProbe : Probe<ExportProbe, 0> {
  static std::string Name() { return "ExportProbe"; }
  // Replaces the Uninit of Probe, so this probe reports an "exports" line instead of an "uninit"
  // one.
  void Uninit() override {
    const uint8_t data[] = {1};
    bool bWrote = StoreWriteFile(1, "/a", data, 1);
    bool bOk = IsAppDataRoamStatusOK();
    // Existing only looks, where Instance would create the engine and spoil the check.
    bool bEngine = Singlton<AppDataRoamImpl>::Existing() != nullptr;
    Report("exports " + std::to_string(bWrote) + std::to_string(bOk) + " engine " + std::to_string(bEngine));
  }
};

// Runs fnBody in a child that then exits normally; answers its report.
std::vector<std::string> RunInChild(void (*fnBody)()) {
  // The parent closes its write end before reading, as read would otherwise never report the end
  // of the data once the child is gone.
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    g_fdReport = fds[1];
    Report("state " + std::to_string(g_nRegistryState));
    fnBody();
    // std::exit runs the static destructors and with them the tear-down under test; _exit would
    // skip them.
    std::exit(0);
  }
  ::close(fds[1]);
  std::string strAll;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof(buf))) > 0) strAll.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // The child is awaited only after its output is read to the end, so it can't block on a full
  // pipe while the parent waits.
  int nStatus = 0;
  ::waitpid(pid, &nStatus, 0);
  std::vector<std::string> lines;
  size_t nPos = 0;
  while (nPos < strAll.size()) {
    size_t nEnd = strAll.find('\n', nPos);
    lines.push_back(strAll.substr(nPos, nEnd - nPos));
    nPos = nEnd + 1;
  }
  // A crash or nonzero exit adds a line that no test expects, so the comparison fails even if the
  // report was complete.
  if (!WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0) lines.push_back("child failed");
  return lines;
}

using Lines = std::vector<std::string>;

TEST(SingletonRegistryTest, TearsDownByPriorityThenCreationOrder) {
  Lines lines = RunInChild([] {
    Singlton<Late>::Instance();
    Singlton<First>::Instance();
    Singlton<Early>::Instance();
    Singlton<Second>::Instance();
    Report("state " + std::to_string(g_nRegistryState));
  });
  // Priorities -1, 0, 0 and 5 give Early, First, Second, Late; First precedes Second because it
  // was created earlier. Every Uninit comes before the first delete, so all the objects still
  // exist during each Uninit.
  EXPECT_EQ(lines, (Lines{"state 0", "init Late", "init First", "init Early", "init Second", "state 1",
                          "uninit Early state 2", "uninit First state 2", "uninit Second state 2",
                          "uninit Late state 2", "delete Early", "delete First", "delete Second", "delete Late"}));
}

TEST(SingletonRegistryTest, SingletonCreatedInAnotherConstructorIsTornDownFirst) {
  Lines lines = RunInChild([] {
    Singlton<Outer>::Instance();
    Singlton<First>::Instance();
  });
  // All three have priority 0, so creation order alone decides.
  EXPECT_EQ(lines, (Lines{"state 0", "init Inner", "init Outer", "init First", "uninit Inner state 2",
                          "uninit Outer state 2", "uninit First state 2", "delete Inner", "delete Outer",
                          "delete First"}));
}

TEST(SingletonRegistryTest, ExportsRefuseWorkWhileTheLibraryUnloads) {
  Lines lines = RunInChild([] { Singlton<ExportProbe>::Instance(); });
  // "00" is the two refused exports, a 0 for each false, and "engine 0" shows that neither created
  // the engine.
  EXPECT_EQ(lines, (Lines{"state 0", "init ExportProbe", "exports 00 engine 0", "delete ExportProbe"}));
}

}  // namespace
