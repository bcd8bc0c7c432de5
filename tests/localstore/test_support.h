// Shared pieces of the local store tests: the test user's appdata folder, a
// file system that fails chosen operations, and the signed-in user of the
// host engine library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "log_capture.h"
#include "temp_dir.h"
#include "platform/fs.h"

class VirtualDirNode;

constexpr uint32_t kTestUin = 4242;  // ZeltoUin of the test run

// The test user's appdata folder below HOME (created); tests point HOME at
// a roamtest::TempHome.
std::string TestAppData();

// Passes everything to the real file system except the operations told to
// fail, on paths that contain m_strMatch.
class FaultFs : public platform::FileSystem {
 public:
  enum Op { kNone, kOpenWrite, kOpenRead, kWrite, kRead, kRename, kStat };

  FaultFs(Op eOp, int nError, std::string strMatch = std::string());
  ~FaultFs() override;

  int Open(const std::string& strPath, unsigned nFlags, platform::FileHandle* phFile) override;
  int Read(platform::FileHandle hFile, void* pBuf, size_t nLen, size_t* pnRead) override;
  int Write(platform::FileHandle hFile, const void* pBuf, size_t nLen, size_t* pnWritten) override;
  int Sync(platform::FileHandle hFile) override;
  int Close(platform::FileHandle hFile) override;
  int Truncate(platform::FileHandle hFile, uint64_t ulSize) override;
  int Stat(const std::string& strPath, platform::FileInfo* pInfo) override;
  int MakeDirectory(const std::string& strPath) override;
  int Unlink(const std::string& strPath) override;
  int Rename(const std::string& strFrom, const std::string& strTo) override;
  int SyncDirectory(const std::string& strPath) override;

  // With kWrite: lets the first nCount writes through before failing.
  void PassWrites(size_t nCount) { m_nPassWrites = nCount; }

 private:
  bool Matches(const std::string& strPath) const;

  size_t m_nPassWrites = 0;
  Op m_eOp;
  int m_nError;
  std::string m_strMatch;
  platform::FileSystem* m_pReal;
};

// Sets the host engine's signed-in user.
void SetEngineUin(uint32_t ulUin);

// Whole-file helpers of the tests themselves.
void WriteTestFile(const std::string& strPath, const std::string& strContent);
std::string ReadTestFile(const std::string& strPath);
bool TestPathExists(const std::string& strPath);
// Names of the entries of a folder, sorted.
std::vector<std::string> ListFolder(const std::string& strPath);

// A compact text of a subtree: a file is name:buildtime/updatetime/fsize
// followed by * when dirty, ~ when stale and @host when it has one; a
// folder is name{children separated by spaces}.
std::string Describe(const VirtualDirNode& oEntry);
