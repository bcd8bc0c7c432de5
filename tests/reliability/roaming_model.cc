#include "roaming_model.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

namespace roamtest {

std::string ContentTag(const std::string& strData) { return strData.substr(0, strData.find('|')); }

size_t RoamingModel::AddFile(uint32_t nAppId, const std::string& strPath) {
  FileModel file;
  file.nAppId = nAppId;
  file.strPath = strPath;
  m_vecFiles.push_back(std::move(file));
  return m_vecFiles.size() - 1;
}

uint64_t RoamingModel::Uniform(uint64_t nLow, uint64_t nHigh) {
  return std::uniform_int_distribution<uint64_t>(nLow, nHigh)(m_rng);
}

std::string RoamingModel::NextContent(FileModel& file, size_t nMaxLength) {
  ++file.nVersion;
  std::string strData = file.CloudPath() + "#" + std::to_string(file.nVersion) + "|";
  size_t nLength = Uniform(1, nMaxLength);
  uint32_t nState = static_cast<uint32_t>(m_rng());
  while (strData.size() < nLength) {
    nState = nState * 1103515245u + 12345u;
    strData += static_cast<char>(nState >> 24);
  }
  return strData;
}

std::vector<SentOp> RoamingModel::MakeOps(size_t nMaxOps) {
  std::vector<SentOp> vecOps;
  size_t nCount = Uniform(1, nMaxOps);
  for (size_t i = 0; i < nCount; ++i) {
    SentOp op;
    op.nFile = Uniform(0, 1) ? Uniform(0, 1) : Uniform(0, m_vecFiles.size() - 1);
    uint64_t nRoll = Uniform(0, 99);
    op.chKind = nRoll < 65 ? 'W' : nRoll < 88 ? 'D' : 'R';
    if (op.chKind == 'W') op.strData = NextContent(m_vecFiles[op.nFile]);
    vecOps.push_back(std::move(op));
  }
  return vecOps;
}

void RoamingModel::Apply(const SentOp& op, Answer eAnswer, const ReadOutcome* pRead) {
  FileModel& file = m_vecFiles[op.nFile];
  switch (op.chKind) {
    case 'W':
      file.setEverWritten.insert(op.strData);
      // An acknowledged write is on disk with its dirty record: it must
      // reach the cloud. A refused or unanswered one may still get there
      // (the cache file and the record may already be written).
      if (eAnswer == Answer::kTrue) file.setAllowed.clear();
      file.setAllowed.insert(op.strData);
      break;
    case 'D':
      // A delete is only queued when acknowledged; a kill may take it
      // before the cloud confirms it.
      if (eAnswer != Answer::kFalse) file.setAllowed.insert(std::nullopt);
      break;
    case 'R':
      if (pRead) CheckReadAnswer(file, *pRead);
      break;
  }
}

void RoamingModel::CheckReadAnswer(const FileModel& file, const ReadOutcome& read) {
  if (!read.bDelivered || read.bFailed) return;
  if (!file.setEverWritten.count(read.strData)) {
    ++m_nCorrupted;
    ADD_FAILURE() << "a read of " << file.CloudPath() << " gave data never written (" << read.strData.size()
                  << " bytes)";
  }
}

void RoamingModel::CheckDirInfo(const Rig& rig, const std::string& strWhen) {
  std::string strText;
  if (!ReadWholeFile(rig.DirInfoPath(), &strText)) return;
  json_object* pDocument = json_tokener_parse(strText.c_str());
  json_object* pRoot = nullptr;
  bool bLoads = pDocument && json_object_object_get_ex(pDocument, "/", &pRoot);
  json_object_put(pDocument);
  if (!bLoads) {
    ++m_nCorrupted;
    ADD_FAILURE() << strWhen << ": dirinfo.json does not load: " << strText;
  }
}

void RoamingModel::CheckDisk(const Rig& rig, const std::string& strWhen, const std::string& strUnder) {
  CheckDirInfo(rig, strWhen);
  std::string strBase = strUnder.empty() ? std::string() : strUnder + "/";
  for (const std::string& strFound : ListFilesBelow(rig.AppData() + "/" + strUnder)) {
    std::string strRelative = strBase + strFound;
    std::string strName = strRelative.substr(strRelative.rfind('/') + 1);
    if (strName.rfind('.', 0) == 0) {
      // A replacement's temporary file that a kill left behind.
      m_setLeftoverTemp.insert(strRelative);
      continue;
    }
    // The journal may end in a torn record: recovery stops before it. The
    // host's lock file holds the last holder's pid, no roamed data.
    if (strRelative == "dirinfo.json" || strRelative == "dirinfo.journal" || strRelative == "host.lock") continue;
    // The record of conflicts the merges found (replaced whole, like the
    // index); it holds no file content.
    if (strRelative == "conflicts.json") continue;
    std::string strData;
    ReadWholeFile(rig.AppData() + "/" + strRelative, &strData);
    const FileModel* pFile = nullptr;
    for (const FileModel& file : m_vecFiles) {
      if ("/" + strRelative == file.CloudPath()) pFile = &file;
    }
    if (!pFile || !pFile->setEverWritten.count(strData)) {
      ++m_nCorrupted;
      ADD_FAILURE() << strWhen << ": cache file " << strRelative << " is torn or unknown (" << strData.size()
                    << " bytes)";
    }
  }
}

void RoamingModel::CheckAgainstCloud(const Rig& rig, const FileModel& file,
                                     const std::function<std::optional<ReadOutcome>()>& fnRead) {
  SCOPED_TRACE(file.CloudPath());
  std::string strCloud;
  StoreClient::Result eResult = rig.Store().Download(file.CloudPath(), &strCloud);
  ASSERT_NE(eResult, StoreClient::Result::kError);
  std::optional<std::string> cloud;
  if (eResult == StoreClient::Result::kOk) cloud = strCloud;
  if (!file.setAllowed.count(cloud)) {
    ++m_nLost;
    std::string strAllowed;
    for (const auto& allowed : file.setAllowed) strAllowed += " " + (allowed ? ContentTag(*allowed) : "(no file)");
    ADD_FAILURE() << "the cloud holds " << (cloud ? ContentTag(*cloud) : "no file")
                  << ", not the last acknowledged content; allowed:" << strAllowed;
  }
  std::optional<ReadOutcome> read = fnRead();
  ASSERT_TRUE(read.has_value());
  std::string strLocal;
  bool bLocal = ReadWholeFile(rig.CachePath(file.nAppId, file.strPath), &strLocal);
  if (cloud) {
    // The host serves what the cloud holds and keeps it in its cache.
    if (read->bFailed || read->strData != *cloud || !bLocal || strLocal != *cloud) {
      ++m_nCorrupted;
      ADD_FAILURE() << "the cache does not hold the cloud's content (read failed " << read->bFailed << ", read "
                    << (read->bFailed ? std::string("-") : ContentTag(read->strData)) << ", local file "
                    << (bLocal ? ContentTag(strLocal) : std::string("missing")) << ")";
    }
  } else if (bLocal || !read->bFailed) {
    // A delete the cloud confirmed, also one whose answer a kill took,
    // leaves no cache file to answer reads.
    ++m_nCorrupted;
    ADD_FAILURE() << "the cloud has no such file, but the cache still holds " << ContentTag(strLocal);
  }
}

}  // namespace roamtest
