// What the reliability loops (kills, power cuts) know of the files they
// roam: for each file every content it was ever given and the contents
// the cloud may hold after what the host acknowledged, random operations
// on them, and the checks of the disk and the cloud that count files lost
// and corrupted. One test thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "rig.h"

namespace roamtest {

struct FileModel {
  uint32_t nAppId = 0;
  std::string strPath;
  // The contents the cloud may hold now: nullopt for no file.
  std::set<std::optional<std::string>> setAllowed{std::nullopt};
  std::set<std::string> setEverWritten;
  int nVersion = 0;

  std::string CloudPath() const { return "/" + std::to_string(nAppId) + strPath; }
};

enum class Answer { kTrue, kFalse, kUnknown };

struct SentOp {
  char chKind;  // 'W', 'D' or 'R'
  size_t nFile;
  std::string strData;
};

// "/601/a.dat#12": the file and version a content starts with.
std::string ContentTag(const std::string& strData);

class RoamingModel {
 public:
  explicit RoamingModel(uint64_t nSeed) : m_rng(nSeed) {}

  size_t AddFile(uint32_t nAppId, const std::string& strPath);
  std::vector<FileModel>& Files() { return m_vecFiles; }
  uint64_t Uniform(uint64_t nLow, uint64_t nHigh);

  // Content that names its file and version and has a length of its own
  // (1 to nMaxLength bytes), so that a torn or mixed-up file never matches
  // another version.
  std::string NextContent(FileModel& file, size_t nMaxLength = 6000);
  // 1 to nMaxOps writes, deletes and reads; half of them go to the first
  // two files, so that writes often meet an upload of the same file.
  std::vector<SentOp> MakeOps(size_t nMaxOps);
  // Takes in one operation's outcome; pRead is a read's answer when it came.
  void Apply(const SentOp& op, Answer eAnswer, const ReadOutcome* pRead);

  // Every cache file below the app data folder (or its sub-folder
  // strUnder, "601/p3") holds one whole version of its file, and
  // dirinfo.json loads.
  void CheckDisk(const Rig& rig, const std::string& strWhen, const std::string& strUnder = std::string());
  // dirinfo.json is missing or loads.
  void CheckDirInfo(const Rig& rig, const std::string& strWhen);
  // With the server up: the cloud holds an allowed content of the file,
  // and the host (fnRead, run before the cache is looked at) serves it
  // and keeps it in its cache; with no file in the cloud, neither.
  void CheckAgainstCloud(const Rig& rig, const FileModel& file,
                         const std::function<std::optional<ReadOutcome>()>& fnRead);

  // A fault that a test found by a check of its own.
  void CountCorrupted() { ++m_nCorrupted; }
  uint64_t Lost() const { return m_nLost; }
  uint64_t Corrupted() const { return m_nCorrupted; }
  size_t LeftoverTemps() const { return m_setLeftoverTemp.size(); }

 private:
  void CheckReadAnswer(const FileModel& file, const ReadOutcome& read);

  std::mt19937_64 m_rng;
  std::vector<FileModel> m_vecFiles;
  std::set<std::string> m_setLeftoverTemp;
  uint64_t m_nLost = 0;
  uint64_t m_nCorrupted = 0;
};

}  // namespace roamtest
