// Files: primitives and their error codes, folder chains, whole-file
// helpers, and the replace-by-rename that must never damage the old file.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>
#include <thread>
#include <mutex>
#include <map>

#include <gtest/gtest.h>

#include "fault_fs.h"
#include "platform/fs.h"
#include "test_util.h"

namespace {

using namespace platform;
using roamtest::FaultFs;
using roamtest::ScopedFaultFs;
using roamtest::TempDir;

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(m_dir.Path().empty()); }

  std::string P(const std::string& strRel) const { return m_dir.Path(strRel); }

  static void PutFile(const std::string& strPath, const std::string& strData) {
    std::ofstream(strPath, std::ios::binary) << strData;
  }
  static std::string Slurp(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Names in the folder, to catch temporary files left behind.
  static std::vector<std::string> Entries(const std::string& strDir) {
    std::vector<std::string> vec;
    for (const auto& entry : std::filesystem::directory_iterator(strDir)) vec.push_back(entry.path().filename().string());
    std::sort(vec.begin(), vec.end());
    return vec;
  }

  TempDir m_dir;
};

TEST_F(FileTest, CreateDirectoryChainCases) {
  PutFile(P("file"), "x");
  ASSERT_EQ(CreateDirectoryChain(P("have/this")), fserr::kOk);
  struct Case {
    const char* pszName;
    std::string strDir;
    int nExpected;
  } cases[] = {
      {"fresh chain", P("a/b/c"), fserr::kOk},
      {"existing chain", P("have/this"), fserr::kOk},
      {"one more level", P("have/this/too"), fserr::kOk},
      {"trailing and doubled separators", P("t//u//"), fserr::kOk},
      {"file in the middle", P("file/x/y"), fserr::kNotDirectory},
      {"file at the end", P("file"), fserr::kNotDirectory},
      {"empty", "", fserr::kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    EXPECT_EQ(CreateDirectoryChain(c.strDir), c.nExpected);
    if (c.nExpected == fserr::kOk) {
      EXPECT_TRUE(std::filesystem::is_directory(c.strDir));
    }
  }
  EXPECT_EQ(Slurp(P("file")), "x");
}

TEST_F(FileTest, PrimitiveErrorCodes) {
  PutFile(P("file"), "abc");
  ASSERT_EQ(CreateDirectoryChain(P("dir")), fserr::kOk);
  FileSystem* pFs = GetFileSystem();
  FileHandle hFile = kInvalidFile;
  FileInfo info;
  struct Case {
    const char* pszName;
    std::function<int()> fnCall;
    int nExpected;
  } cases[] = {
      {"open missing", [&] { return pFs->Open(P("missing"), kOpenRead, &hFile); }, fserr::kNotFound},
      {"exclusive create of existing",
       [&] { return pFs->Open(P("file"), kOpenWrite | kOpenCreate | kOpenExclusive, &hFile); }, fserr::kExists},
      {"open a folder", [&] { return pFs->Open(P("dir"), kOpenRead, &hFile); }, fserr::kIsDirectory},
      {"open below a file", [&] { return pFs->Open(P("file/x"), kOpenRead, &hFile); }, fserr::kNotDirectory},
      {"open for neither reading nor writing", [&] { return pFs->Open(P("file"), kOpenCreate, &hFile); },
       fserr::kInvalid},
      {"stat missing", [&] { return pFs->Stat(P("missing"), &info); }, fserr::kNotFound},
      {"mkdir existing", [&] { return pFs->MakeDirectory(P("dir")); }, fserr::kExists},
      {"mkdir below missing", [&] { return pFs->MakeDirectory(P("no/dir")); }, fserr::kNotFound},
      {"unlink missing", [&] { return pFs->Unlink(P("missing")); }, fserr::kNotFound},
      {"unlink a folder", [&] { return pFs->Unlink(P("dir")); }, fserr::kIsDirectory},
      {"rename missing", [&] { return pFs->Rename(P("missing"), P("other")); }, fserr::kNotFound},
      {"read whole missing file", [&] {
         std::string str;
         return ReadFileContents(P("missing"), &str);
       }, fserr::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    hFile = kInvalidFile;
    EXPECT_EQ(c.fnCall(), c.nExpected);
    EXPECT_EQ(hFile, kInvalidFile);
  }
}

TEST_F(FileTest, WriteReadStatAndAppend) {
  FileSystem* pFs = GetFileSystem();
  FileHandle hFile = kInvalidFile;
  ASSERT_EQ(pFs->Open(P("f"), kOpenWrite | kOpenCreate | kOpenTruncate, &hFile), fserr::kOk);
  ASSERT_EQ(WriteAll(hFile, "hello", 5), fserr::kOk);
  ASSERT_EQ(pFs->Close(hFile), fserr::kOk);
  ASSERT_EQ(pFs->Open(P("f"), kOpenWrite | kOpenAppend, &hFile), fserr::kOk);
  ASSERT_EQ(WriteAll(hFile, " world", 6), fserr::kOk);
  ASSERT_EQ(pFs->Close(hFile), fserr::kOk);

  std::string str;
  ASSERT_EQ(ReadFileContents(P("f"), &str), fserr::kOk);
  EXPECT_EQ(str, "hello world");
  FileInfo info;
  ASSERT_EQ(pFs->Stat(P("f"), &info), fserr::kOk);
  EXPECT_FALSE(info.bIsDirectory);
  EXPECT_EQ(info.ulSize, 11u);
  ASSERT_EQ(pFs->Stat(m_dir.Path(), &info), fserr::kOk);
  EXPECT_TRUE(info.bIsDirectory);
  EXPECT_EQ(info.ulSize, 0u);

  // ReadAll stops at the end of the file and reports what it got.
  char buf[32] = {};
  size_t nRead = 0;
  ASSERT_EQ(pFs->Open(P("f"), kOpenRead, &hFile), fserr::kOk);
  EXPECT_EQ(ReadAll(hFile, buf, 5, &nRead), fserr::kOk);
  EXPECT_EQ(std::string(buf, nRead), "hello");
  EXPECT_EQ(ReadAll(hFile, buf, sizeof(buf), &nRead), fserr::kOk);
  EXPECT_EQ(std::string(buf, nRead), " world");
  EXPECT_EQ(pFs->Close(hFile), fserr::kOk);

  // Truncate empties an existing file.
  ASSERT_EQ(pFs->Open(P("f"), kOpenWrite | kOpenTruncate, &hFile), fserr::kOk);
  EXPECT_EQ(pFs->Close(hFile), fserr::kOk);
  EXPECT_EQ(Slurp(P("f")), "");
}

// An append-only log cuts a torn tail off and goes on writing after the
// good part: the handle's position must follow the new end, or the next
// write would leave a hole of zeros (or land in the cut-off bytes).
TEST_F(FileTest, TruncateSetsSizeAndPosition) {
  FileSystem* pFs = GetFileSystem();
  FileHandle hFile = kInvalidFile;
  ASSERT_EQ(pFs->Open(P("t"), kOpenRead | kOpenWrite | kOpenCreate, &hFile), fserr::kOk);
  ASSERT_EQ(WriteAll(hFile, "0123456789", 10), fserr::kOk);
  struct Case {
    const char* pszName;
    uint64_t ulSize;
    const char* pszThen;  // written right after the truncation
    std::string strExpected;
  } cases[] = {
      {"shorter", 4, "ab", "0123ab"},
      {"same size", 6, "c", "0123abc"},
      {"longer, zero-filled", 9, "d", std::string("0123abc\0\0d", 10)},
      {"to nothing", 0, "e", "e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    ASSERT_EQ(pFs->Truncate(hFile, c.ulSize), fserr::kOk);
    FileInfo info;
    ASSERT_EQ(pFs->Stat(P("t"), &info), fserr::kOk);
    EXPECT_EQ(info.ulSize, c.ulSize);
    ASSERT_EQ(WriteAll(hFile, c.pszThen, strlen(c.pszThen)), fserr::kOk);
    ASSERT_EQ(pFs->Sync(hFile), fserr::kOk);
    EXPECT_EQ(Slurp(P("t")), c.strExpected);
  }
  EXPECT_EQ(pFs->Close(hFile), fserr::kOk);

  // A handle opened for reading only cannot change the file.
  ASSERT_EQ(pFs->Open(P("t"), kOpenRead, &hFile), fserr::kOk);
  EXPECT_NE(pFs->Truncate(hFile, 0), fserr::kOk);
  EXPECT_EQ(pFs->Close(hFile), fserr::kOk);
  EXPECT_EQ(Slurp(P("t")), "e");
}

TEST_F(FileTest, ShortReadsAndWritesAreCompleted) {
  FaultFs fs(DefaultFileSystem());
  fs.LimitTransfer(3, 1);
  ScopedFaultFs scoped(&fs);
  const std::string strData = "a longer text cut into pieces";
  ASSERT_EQ(ReplaceFileContents(P("f"), strData.data(), strData.size()), fserr::kOk);
  EXPECT_EQ(Slurp(P("f")), strData);
  std::string str;
  ASSERT_EQ(ReadFileContents(P("f"), &str), fserr::kOk);
  EXPECT_EQ(str, strData);

  FileHandle hFile = kInvalidFile;
  ASSERT_EQ(GetFileSystem()->Open(P("f"), kOpenRead, &hFile), fserr::kOk);
  char buf[10];
  size_t nRead = 0;
  EXPECT_EQ(ReadAll(hFile, buf, sizeof(buf), &nRead), fserr::kOk);
  EXPECT_EQ(std::string(buf, nRead), strData.substr(0, 10));
  GetFileSystem()->Close(hFile);
}

TEST_F(FileTest, ReplaceFileContentsReplacesWholeFile) {
  PutFile(P("f"), "old and longer content");
  ASSERT_EQ(ReplaceFileContents(P("f"), "new", 3), fserr::kOk);
  EXPECT_EQ(Slurp(P("f")), "new");
  ASSERT_EQ(ReplaceFileContents(P("g"), "", 0), fserr::kOk);  // creates an empty file
  EXPECT_EQ(Slurp(P("g")), "");
  EXPECT_EQ(Entries(m_dir.Path()), (std::vector<std::string>{"f", "g"}));
}

TEST_F(FileTest, ReplaceFileContentsRefusals) {
  ASSERT_EQ(CreateDirectoryChain(P("dir/inner")), fserr::kOk);
  EXPECT_EQ(ReplaceFileContents(P("missing/f"), "x", 1), fserr::kNotFound);
  EXPECT_NE(ReplaceFileContents(P("dir"), "x", 1), fserr::kOk);
  EXPECT_TRUE(std::filesystem::is_directory(P("dir/inner")));
  EXPECT_EQ(ReplaceFileContents(P("dir/"), "x", 1), fserr::kInvalid);
  EXPECT_EQ(ReplaceFileContents("", "x", 1), fserr::kInvalid);
  EXPECT_EQ(ReplaceFileContents(P("f"), nullptr, 1), fserr::kInvalid);
  EXPECT_EQ(Entries(m_dir.Path()), (std::vector<std::string>{"dir"}));
  EXPECT_EQ(Entries(P("dir")), (std::vector<std::string>{"inner"}));
}

// The file is synced before the rename and the folder after it; every
// failure up to and including the rename leaves the old content and no
// temporary file; a failing folder sync comes after the new content is in
// place and is not reported.
TEST_F(FileTest, ReplaceFileContentsFailingAtEachStep) {
  const std::string strOld = "old content";
  const std::string strNew = "new content, longer than the old";
  std::vector<std::string> vecCalls;
  {
    PutFile(P("f"), strOld);
    FaultFs fs(DefaultFileSystem());
    ScopedFaultFs scoped(&fs);
    ASSERT_EQ(ReplaceFileContents(P("f"), strNew.data(), strNew.size()), fserr::kOk);
    vecCalls = fs.Calls();
  }
  ASSERT_EQ(vecCalls, (std::vector<std::string>{"Open", "Write", "Sync", "Close", "Rename", "SyncDirectory"}));

  for (size_t nCall = 1; nCall <= vecCalls.size(); ++nCall) {
    SCOPED_TRACE("failing call " + std::to_string(nCall) + ": " + vecCalls[nCall - 1]);
    PutFile(P("f"), strOld);
    FaultFs fs(DefaultFileSystem());
    fs.FailCall(nCall, fserr::kNoSpace);
    ScopedFaultFs scoped(&fs);
    int nErr = ReplaceFileContents(P("f"), strNew.data(), strNew.size());
    bool bAfterRename = vecCalls[nCall - 1] == "SyncDirectory";
    EXPECT_EQ(nErr, bAfterRename ? fserr::kOk : fserr::kNoSpace);
    EXPECT_EQ(Slurp(P("f")), bAfterRename ? strNew : strOld);
    EXPECT_EQ(Entries(m_dir.Path()), (std::vector<std::string>{"f"}));
  }
}

TEST_F(FileTest, HelpersGoThroughInstalledFileSystem) {
  FaultFs fs(DefaultFileSystem());
  ScopedFaultFs scoped(&fs);
  EXPECT_EQ(GetFileSystem(), &fs);
  ASSERT_EQ(CreateDirectoryChain(P("x/y")), fserr::kOk);
  std::string str;
  EXPECT_EQ(ReadFileContents(P("x/none"), &str), fserr::kNotFound);
  EXPECT_EQ(fs.Calls(),
            (std::vector<std::string>{"Stat", "MakeDirectory", "MakeDirectory", "MakeDirectory", "Open"}));
}

// OpenForRead opens like Open for reading; the size it gives, where it
// gives one, is what a reader of the whole file reads, so it must be the
// opened file's exact length (a wrong one truncates or fails the read).
TEST_F(FileTest, OpenForReadGivesTheOpenedFilesSize) {
  PutFile(P("ten"), "0123456789");
  PutFile(P("empty"), "");
  ASSERT_EQ(CreateDirectoryChain(P("dir")), fserr::kOk);
  FileSystem* pFs = GetFileSystem();
  struct Case {
    const char* pszName;
    int nExpected;
    uint64_t ulSize;  // on POSIX, where the open learns it
  } cases[] = {
      {"ten", fserr::kOk, 10},
      {"empty", fserr::kOk, 0},
      {"dir", fserr::kIsDirectory, kUnknownSize},
      {"missing", fserr::kNotFound, kUnknownSize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    FileHandle hFile = kInvalidFile;
    uint64_t ulSize = 12345;
    ASSERT_EQ(pFs->OpenForRead(P(c.pszName), &hFile, &ulSize), c.nExpected);
#ifdef _WIN32
    EXPECT_EQ(ulSize, kUnknownSize);
#else
    EXPECT_EQ(ulSize, c.ulSize);
#endif
    if (c.nExpected != fserr::kOk) {
      EXPECT_EQ(hFile, kInvalidFile);
      continue;
    }
    char buf[16] = {};
    size_t nRead = 0;
    EXPECT_EQ(ReadAll(hFile, buf, sizeof(buf), &nRead), fserr::kOk);
    EXPECT_EQ(std::string(buf, nRead), Slurp(P(c.pszName)));
    EXPECT_EQ(pFs->Close(hFile), fserr::kOk);
  }
#ifndef _WIN32
  // A file replaced by a rename after the open: the size is the opened
  // file's, not the new one's under the same name.
  FileHandle hFile = kInvalidFile;
  uint64_t ulSize = 0;
  ASSERT_EQ(pFs->OpenForRead(P("ten"), &hFile, &ulSize), fserr::kOk);
  ASSERT_EQ(ReplaceFileContents(P("ten"), "longer than ten bytes", 21, false), fserr::kOk);
  EXPECT_EQ(ulSize, 10u);
  char buf[32] = {};
  size_t nRead = 0;
  EXPECT_EQ(ReadAll(hFile, buf, sizeof(buf), &nRead), fserr::kOk);
  EXPECT_EQ(std::string(buf, nRead), "0123456789");
  EXPECT_EQ(pFs->Close(hFile), fserr::kOk);
#endif
}

// A wrapper that leaves OpenForRead alone sees an Open, and its reader
// learns no size (so it reads to the end through the wrapper's reads).
TEST_F(FileTest, OpenForReadOfAWrapperGoesThroughItsOpen) {
  PutFile(P("ten"), "0123456789");
  FaultFs fs(DefaultFileSystem());
  ScopedFaultFs scoped(&fs);
  FileHandle hFile = kInvalidFile;
  uint64_t ulSize = 0;
  ASSERT_EQ(GetFileSystem()->OpenForRead(P("ten"), &hFile, &ulSize), fserr::kOk);
  EXPECT_EQ(ulSize, kUnknownSize);
  EXPECT_EQ(fs.Calls(), std::vector<std::string>{"Open"});
  GetFileSystem()->Close(hFile);
  fs.FailCall(fs.Calls().size() + 1, fserr::kAccessDenied);
  EXPECT_EQ(GetFileSystem()->OpenForRead(P("ten"), &hFile, &ulSize), fserr::kAccessDenied);
  EXPECT_EQ(hFile, kInvalidFile);
}

// A folder that is there already costs one look; a file in its place is
// still refused, and a look that fails falls back to making the chain.
TEST_F(FileTest, CreateDirectoryChainLooksBeforeMaking) {
  ASSERT_EQ(CreateDirectoryChain(P("a/b")), fserr::kOk);
  PutFile(P("file"), "x");
  {
    FaultFs fs(DefaultFileSystem());
    ScopedFaultFs scoped(&fs);
    EXPECT_EQ(CreateDirectoryChain(P("a/b")), fserr::kOk);
    EXPECT_EQ(fs.Calls(), (std::vector<std::string>{"Stat"}));
    EXPECT_NE(CreateDirectoryChain(P("file")), fserr::kOk);
  }
  FaultFs fs(DefaultFileSystem());
  fs.FailCall(1, fserr::kAccessDenied);
  ScopedFaultFs scoped(&fs);
  EXPECT_EQ(CreateDirectoryChain(P("a/b/c")), fserr::kOk);
  EXPECT_TRUE(std::filesystem::is_directory(P("a/b/c")));
}

TEST_F(FileTest, FolderOfCases) {
  struct Case {
    const char* pszPath;
    const char* pszFolder;
  };
  for (const Case& c : {Case{"/a/b/c.dat", "/a/b"}, Case{"/a/b/", "/a"}, Case{"/a", "/"}, Case{"/", "/"},
                        Case{"name", "."}, Case{"/a//b", "/a"}}) {
    EXPECT_EQ(FolderOf(c.pszPath), c.pszFolder) << c.pszPath;
  }
}

// A new chain is durable only with each new entry's parent synced: every
// folder up to the root, once each across the chains given.
TEST_F(FileTest, SyncDirectoryChainSyncsEveryFolderAboveOnce) {
  ASSERT_EQ(CreateDirectoryChain(P("a/b/c")), fserr::kOk);
  ASSERT_EQ(CreateDirectoryChain(P("a/d")), fserr::kOk);
  FaultFs fs(DefaultFileSystem());
  ScopedFaultFs scoped(&fs);
  std::set<std::string> setDone;
  EXPECT_EQ(SyncDirectoryChain(P("a/b/c"), &setDone), fserr::kOk);
  size_t nFirst = fs.Calls().size();
  EXPECT_TRUE(setDone.count(P("a/b/c")) && setDone.count(P("a/b")) && setDone.count(P("a")));
  EXPECT_GT(setDone.size(), 3u) << "the folders above the test folder, up to the root, are synced too";
  EXPECT_EQ(SyncDirectoryChain(P("a/d"), &setDone), fserr::kOk);
  EXPECT_EQ(fs.Calls().size(), nFirst + 1) << "only a/d is new in the second chain";
  for (const std::string& strCall : fs.Calls()) EXPECT_EQ(strCall, "SyncDirectory");
}

// Syncs of many files go out side by side: each existing file is synced
// once, a missing one reports its error in its place.
TEST_F(FileTest, SyncFilesSyncsEachFileOnceAndReportsEachResult) {
  // Counts Sync calls by thread; the rest passes through.
  class SyncCounter : public FaultFs {
   public:
    int Sync(FileHandle h) override {
      {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_mapByThread[std::this_thread::get_id()];
      }
      return FaultFs::Sync(h);
    }
    std::mutex m_mutex;
    std::map<std::thread::id, size_t> m_mapByThread;
  };
  EXPECT_TRUE(SyncFiles({}).empty());
  std::vector<std::string> vecPaths;
  for (int i = 0; i < 40; ++i) {
    vecPaths.push_back(P("f" + std::to_string(i)));
    if (i != 17) PutFile(vecPaths.back(), "data");
  }
  SyncCounter fs;
  ScopedFaultFs scoped(&fs);
  std::vector<int> vecResults = SyncFiles(vecPaths);
  ASSERT_EQ(vecResults.size(), vecPaths.size());
  for (size_t i = 0; i < vecPaths.size(); ++i) {
    EXPECT_EQ(vecResults[i], i == 17 ? fserr::kNotFound : fserr::kOk) << vecPaths[i];
  }
  size_t nSyncs = 0;
  for (const auto& [id, nCount] : fs.m_mapByThread) nSyncs += nCount;
  EXPECT_EQ(nSyncs, vecPaths.size() - 1);
}

}  // namespace
