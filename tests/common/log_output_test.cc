// The log library's buffered output, on real files. This program does not
// link the library: each case loads it with dlopen, so each has a log file
// of its own (the library opens ZeltoLogFile once) and dlclose shows what
// reaches the file at unload. Process exit is shown by a child program that
// does link it.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "log_writer.h"
#include "temp_dir.h"

namespace {

constexpr int kWaitMs = 30000;

class LoadedLog {
 public:
  LoadedLog() {
    m_hLib = ::dlopen(ROAM_ZKLOG_LIB, RTLD_NOW | RTLD_LOCAL);
    if (m_hLib) m_pfnLog = reinterpret_cast<PFN_ZKPLog_DoZKLogVW>(::dlsym(m_hLib, "ZKPLog_DoZKLogVW"));
  }
  ~LoadedLog() { Unload(); }
  PFN_ZKPLog_DoZKLogVW Log() const { return m_pfnLog; }
  // True when the library is really gone from the process afterwards.
  bool Unload() {
    if (!m_hLib) return false;
    ::dlclose(m_hLib);
    m_hLib = nullptr;
    m_pfnLog = nullptr;
    void* hStill = ::dlopen(ROAM_ZKLOG_LIB, RTLD_NOW | RTLD_NOLOAD);
    if (hStill) ::dlclose(hStill);
    return hStill == nullptr;
  }

 private:
  void* m_hLib = nullptr;
  PFN_ZKPLog_DoZKLogVW m_pfnLog = nullptr;
};

std::string FileText(const std::string& strPath) {
  std::string strText;
  roamtest::ReadWholeFile(strPath, &strText);
  return strText;
}

bool Contains(const std::string& strText, const std::string& strPart) {
  return strText.find(strPart) != std::string::npos;
}

class LogOutputTest : public testing::Test {
 protected:
  void SetUp() override {
    m_strLogFile = m_dir.Path() + "/zklog.log";
    ::setenv("ZeltoLogFile", m_strLogFile.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("ZeltoLogFile"); }

  // Polls the file until it holds strPart or kWaitMs passes.
  bool WaitForText(const std::string& strPart) const {
    auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!Contains(FileText(m_strLogFile), strPart)) {
      if (std::chrono::steady_clock::now() > tDeadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  roamtest::TempDir m_dir;
  std::string m_strLogFile;
};

TEST_F(LogOutputTest, ALevelThreeLineIsOnTheFileWhenTheCallReturns) {
  LoadedLog log;
  ASSERT_NE(log.Log(), nullptr) << ::dlerror();
  LogThrough(log.Log(), 2, 1, u"waiting line");
  LogThrough(log.Log(), 3, 1, u"urgent line");
  std::string strText = FileText(m_strLogFile);
  EXPECT_EQ(strText,
            "2023-11-14T22:13:20Z [1] L2 rfs: waiting line\n"
            "2023-11-14T22:13:20Z [1] L3 rfs: urgent line\n");
}

// Past the size cap the file becomes ".1" (and ".1" ".2"); the oldest of
// the kept files goes; nothing else is lost and the order holds.
TEST_F(LogOutputTest, TheFileRotatesPastItsSizeKeepingTheNewestFiles) {
  ::setenv("ZeltoLogMaxBytes", "100", 1);
  ::setenv("ZeltoLogKeep", "2", 1);
  std::string strExpected;
  {
    LoadedLog log;
    ASSERT_NE(log.Log(), nullptr) << ::dlerror();
    // 40 bytes a line: each file takes three before it passes 100 bytes.
    for (int n = 1; n <= 12; ++n) {
      LogThrough(log.Log(), 3, 1, u"line %d", n);
      if (n > 6) strExpected += "2023-11-14T22:13:20Z [1] L3 rfs: line " + std::to_string(n) + "\n";
    }
  }
  ::unsetenv("ZeltoLogMaxBytes");
  ::unsetenv("ZeltoLogKeep");
  EXPECT_EQ(FileText(m_strLogFile + ".2") + FileText(m_strLogFile + ".1") + FileText(m_strLogFile), strExpected);
  EXPECT_TRUE(Contains(FileText(m_strLogFile + ".2"), "rfs: line 7\n"));
  EXPECT_FALSE(std::ifstream(m_strLogFile + ".3").good());
}

TEST_F(LogOutputTest, ABufferedLineReachesTheFileWithoutFurtherCalls) {
  LoadedLog log;
  ASSERT_NE(log.Log(), nullptr) << ::dlerror();
  LogThrough(log.Log(), 2, 1, u"quiet line %d", 1);
  EXPECT_TRUE(WaitForText("L2 rfs: quiet line 1\n"));
  // The flush thread keeps serving after its first batch.
  LogThrough(log.Log(), 2, 1, u"quiet line %d", 2);
  EXPECT_TRUE(WaitForText("L2 rfs: quiet line 2\n"));
}

TEST_F(LogOutputTest, UnloadWritesTheWaitingLines) {
  for (int nRound = 0; nRound < 2; ++nRound) {
    SCOPED_TRACE(nRound);
    LoadedLog log;
    ASSERT_NE(log.Log(), nullptr) << ::dlerror();
    LogThrough(log.Log(), 2, 1, u"before unload %d", nRound);
    ASSERT_TRUE(log.Unload()) << "the library stayed loaded";
    EXPECT_TRUE(Contains(FileText(m_strLogFile), "before unload " + std::to_string(nRound) + "\n"));
  }
}

// Many lines, so that the buffer fills and callers write it themselves, with
// a level-3 line now and then: every line arrives whole, each thread's in
// the order it wrote them.
TEST_F(LogOutputTest, LinesOfManyThreadsAllArriveInEachThreadsOrder) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 4000;
  LoadedLog log;
  ASSERT_NE(log.Log(), nullptr) << ::dlerror();
  std::vector<std::thread> vecThreads;
  for (int t = 0; t < kThreads; ++t) {
    vecThreads.emplace_back([&log, t] {
      for (int i = 0; i < kLinesEach; ++i)
        LogThrough(log.Log(), i % 997 == 0 ? 3 : 2, static_cast<uint32_t>(t + 1), u"seq %d", i);
    });
  }
  for (std::thread& thread : vecThreads) thread.join();
  ASSERT_TRUE(log.Unload());

  std::map<uint32_t, int> mapNext;
  std::string strText = FileText(m_strLogFile);
  size_t nPos = 0, nLines = 0;
  while (nPos < strText.size()) {
    size_t nEnd = strText.find('\n', nPos);
    ASSERT_NE(nEnd, std::string::npos) << "a line without its end";
    std::string strLine = strText.substr(nPos, nEnd - nPos);
    nPos = nEnd + 1;
    unsigned nThread = 0, nLevel = 0;
    int nSeq = -1;
    ASSERT_EQ(std::sscanf(strLine.c_str(), "2023-11-14T22:13:20Z [%u] L%u rfs: seq %d", &nThread, &nLevel, &nSeq), 3)
        << strLine;
    EXPECT_EQ(nSeq, mapNext[nThread]) << "thread " << nThread;
    mapNext[nThread] = nSeq + 1;
    ++nLines;
  }
  EXPECT_EQ(nLines, static_cast<size_t>(kThreads * kLinesEach));
  for (int t = 1; t <= kThreads; ++t) EXPECT_EQ(mapNext[t], kLinesEach) << "thread " << t;
}

// A child made by fork that exits has the flush thread's object but not the
// thread, and a copy of the parent's waiting lines: it must neither wait
// for the thread nor write the parent's lines a second time.
TEST_F(LogOutputTest, AForkedChildThatExitsLeavesTheParentsLinesToIt) {
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer the forked child's exit (its leak check in a
  // copy of a threaded process) was once seen not to end within 30 s; the
  // normal and TSan runs keep the case. The cause is not found yet.
  GTEST_SKIP() << "forked child under AddressSanitizer";
#endif
  LoadedLog log;
  ASSERT_NE(log.Log(), nullptr) << ::dlerror();
  LogThrough(log.Log(), 2, 1, u"parent line");  // waits, the flush thread runs
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) std::exit(0);
  int nStatus = 0;
  auto tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (::waitpid(pid, &nStatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > tDeadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &nStatus, 0);
      FAIL() << "the forked child did not end";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
  ASSERT_TRUE(log.Unload());
  EXPECT_EQ(FileText(m_strLogFile), "2023-11-14T22:13:20Z [1] L2 rfs: parent line\n");
}

TEST_F(LogOutputTest, LinesAreOnTheFileAfterTheProcessEnds) {
  const char* ways[] = {"exit", "return"};
  for (const char* pszWay : ways) {
    SCOPED_TRACE(pszWay);
    std::string strLogFile = m_dir.Path() + "/child-" + pszWay + ".log";
    ChildOptions options;
    options.vecArgs = {ROAM_LOG_EXIT_CHILD, "50", pszWay};
    options.vecSetEnv = {{"ZeltoLogFile", strLogFile}};
    options.bPipeStdout = false;
    std::string strOut, strError;
    ASSERT_EQ(RunChild(options, kWaitMs, &strOut, &strError), 0) << strError;
    std::string strText = FileText(strLogFile);
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(Contains(strText, "rfs: child line " + std::to_string(i) + "\n")) << i;
  }
}

}  // namespace
