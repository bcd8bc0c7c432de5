// The index's journal: opening it (replaying what dirinfo.json lacks), the
// records of local changes, and the checkpoint that folds them into
// dirinfo.json.
#include <set>

#include "common/crc32c.h"
#include "common/log.h"
#include "common/text_util.h"
#include "engine/app_data_roam_impl.h"
#include "localstore/index_record.h"
#include "platform/env.h"
#include "platform/fs.h"

namespace {

constexpr char kJournalName[] = "dirinfo.journal";
constexpr uint64_t kDefaultCheckpointBytes = 4u << 20;
constexpr uint64_t kLowestCheckpointBytes = 4096;

// ZeltoJournalBytes: the journal size past which the worker writes a
// checkpoint.
uint64_t ReadCheckpointBytes() {
  std::string strValue;
  if (!platform::GetEnvironmentVariable("ZeltoJournalBytes", &strValue) || strValue.empty() || strValue.size() > 12)
    return kDefaultCheckpointBytes;
  uint64_t ulValue = 0;
  for (char ch : strValue) {
    if (ch < '0' || ch > '9') return kDefaultCheckpointBytes;
    ulValue = ulValue * 10 + static_cast<uint64_t>(ch - '0');
  }
  return ulValue < kLowestCheckpointBytes ? kLowestCheckpointBytes : ulValue;
}

IndexRecord RecordOfEntry(IndexRecordKind eKind, const std::string& strPath, const VirtualDirNode& oEntry) {
  IndexRecord oRecord;
  oRecord.eKind = eKind;
  oRecord.strPath = strPath;
  oRecord.nBuildTime = oEntry.GetBuildTime();
  oRecord.nUpdateTime = oEntry.GetUpdateTime();
  oRecord.nFileSize = oEntry.GetFileSize();
  oRecord.strLocation = oEntry.GetHost();
  oRecord.bStale = oEntry.IsStale();
  oRecord.bDirty = oEntry.IsDirty();
  oRecord.bUnconfirmedUpload = oEntry.HasUnconfirmedUpload();
  oRecord.strRefusal = oEntry.GetRefusal();
  return oRecord;
}

}  // namespace

bool AppDataRoamImpl::OpenJournal() {
  m_csLock.AssertHeld();
  m_csLock.AssertHeld();
  if (m_pJournal) return true;
  std::string strFolder = m_oVirtualDirMgr.DirInfoFolder();
  if (strFolder.empty()) return false;
  DirInfoIdentity oId;
  // A tree made before the journal (by a caller that bound the index by
  // hand) becomes the checkpoint the journal follows.
  if (!m_oVirtualDirMgr.GetRoot()) {
    m_oVirtualDirMgr.LoadDirInfo(&oId);
  } else if (!SaveDirInfoInPlace(&oId)) {
    return false;
  }
  platform::CreateDirectoryChain(strFolder);
  auto pJournal = std::make_unique<Journal>(strFolder + platform::kPathSeparator + kJournalName);
  std::vector<JournalRecord> vecReplay;
  if (!pJournal->Open(oId.ulSize, oId.ulCrc, &vecReplay)) {
    RFS_LOG_TEXT(u"OpenJournal==if (!m_pJournal->Open())");
    return false;
  }
  m_pJournal = std::move(pJournal);
  m_ulCheckpointBytes = ReadCheckpointBytes();
  // The user folder may be new: its name, and those of the folders above
  // it, are made durable before any write is acknowledged in it.
  platform::SyncDirectoryChain(strFolder, nullptr);
  if (vecReplay.empty()) return true;
  for (const JournalRecord& oRecord : vecReplay) ReplayRecord(oRecord);
  RFS_LOG(u"OpenJournal replayed %lu records", static_cast<uint32_t>(vecReplay.size()));
  // Replayed cache files are rewritten without a sync; the checkpoint makes
  // them and the index durable and empties the journal.
  if (!Checkpoint()) m_bIndexUnsaved = true;
  return true;
}

void AppDataRoamImpl::CloseJournal() {
  m_csLock.AssertHeld();
  if (!m_pJournal) return;
  m_pJournal->Close();
  m_pJournal.reset();
  m_mapUnsyncedCache.clear();
  m_setChangedFolders.clear();
}

void AppDataRoamImpl::ReplayRecord(const JournalRecord& oJournalRecord) {
  m_csLock.AssertHeld();
  IndexRecord oRecord;
  if (!DecodeIndexRecord(oJournalRecord.nType, oJournalRecord.strPayload, &oRecord)) {
    RFS_LOG_TEXT(u"ReplayRecord==if (!DecodeIndexRecord())");
    return;
  }
  std::u16string strWidePath = Utf8ToWide(oRecord.strPath);
  std::u16string strLocalFilePath = GetLocalFilePath(strWidePath);
  if (oRecord.eKind == IndexRecordKind::kCacheRemoved) {
    if (!strLocalFilePath.empty() && m_oLocalDirMgr.LocalDeleteFile(strLocalFilePath))
      m_setChangedFolders.insert(platform::FolderOf(WideToUtf8(strLocalFilePath)));
    return;
  }
  if (oRecord.eKind == IndexRecordKind::kEntryRemoved) {
    if (!strLocalFilePath.empty() && m_oLocalDirMgr.LocalDeleteFile(strLocalFilePath))
      m_setChangedFolders.insert(platform::FolderOf(WideToUtf8(strLocalFilePath)));
    m_oVirtualDirMgr.RemoveFileNode(strWidePath);
    return;
  }
  VirtualDirNode* pEntry = m_oVirtualDirMgr.ApplyRecordedEntry(oRecord);
  if (!pEntry) return;
  if (oRecord.eKind == IndexRecordKind::kLocalWrite && !strLocalFilePath.empty()) {
    // The acknowledged content is rebuilt whatever the cache file holds.
    if (m_oLocalDirMgr.LocalWriteFile(strLocalFilePath, reinterpret_cast<const uint8_t*>(oRecord.strContent.data()),
                                      static_cast<uint32_t>(oRecord.strContent.size()), false)) {
      NoteUnsyncedCacheFile(WideToUtf8(strLocalFilePath));
    }
  } else if (oRecord.eKind == IndexRecordKind::kDownload) {
    // A download's copy was never synced: only a cache file that still
    // holds it is current. Otherwise the entry is fetched again, and the
    // file (empty, torn or older after a power cut) goes, so that no read
    // while offline serves it.
    uint8_t* pData = nullptr;
    uint32_t ulLen = 0;
    bool bCurrent = !strLocalFilePath.empty() && m_oLocalDirMgr.LocalReadFile(strLocalFilePath, &pData, ulLen) &&
                    ulLen == oRecord.ulContentSize && Crc32c(pData, ulLen) == oRecord.ulContentCrc;
    delete[] pData;
    if (bCurrent) {
      NoteUnsyncedCacheFile(WideToUtf8(strLocalFilePath));
    } else {
      pEntry->SetStale(true);
      if (!strLocalFilePath.empty() && m_oLocalDirMgr.LocalDeleteFile(strLocalFilePath))
        m_setChangedFolders.insert(platform::FolderOf(WideToUtf8(strLocalFilePath)));
    }
  }
}

uint64_t AppDataRoamImpl::StageIndexRecord(const IndexRecord& oRecord) {
  m_csLock.AssertHeld();
  m_csLock.AssertHeld();
  if (!m_pJournal) return 0;
  return m_pJournal->Stage(static_cast<uint8_t>(oRecord.eKind), EncodeIndexRecord(oRecord));
}

void AppDataRoamImpl::NoteEntryChanged(const std::string& strPath) {
  m_csLock.AssertHeld();
  VirtualDirNode* pEntry = m_oVirtualDirMgr.FindNode(Utf8ToWide(strPath));
  // Without a journal (or when it refuses records) the change waits for
  // the next save of the whole index.
  if (!pEntry || pEntry->IsFolder() ||
      !StageIndexRecord(RecordOfEntry(IndexRecordKind::kEntryState, strPath, *pEntry))) {
    m_bIndexUnsaved = true;
  }
}

void AppDataRoamImpl::NoteDownloadStored(const std::string& strPath, const std::string& strData) {
  m_csLock.AssertHeld();
  VirtualDirNode* pEntry = m_oVirtualDirMgr.FindNode(Utf8ToWide(strPath));
  if (!pEntry || pEntry->IsFolder()) return;
  NoteUnsyncedCacheFile(WideToUtf8(GetLocalFilePath(Utf8ToWide(strPath))));
  IndexRecord oRecord = RecordOfEntry(IndexRecordKind::kDownload, strPath, *pEntry);
  oRecord.ulContentSize = static_cast<uint32_t>(strData.size());
  oRecord.ulContentCrc = Crc32c(strData.data(), strData.size());
  if (!StageIndexRecord(oRecord)) m_bIndexUnsaved = true;
}

void AppDataRoamImpl::NoteEntryRemoved(const std::string& strPath) {
  m_csLock.AssertHeld();
  IndexRecord oRecord;
  oRecord.eKind = IndexRecordKind::kEntryRemoved;
  oRecord.strPath = strPath;
  StageIndexRecord(oRecord);
}

void AppDataRoamImpl::NoteCacheRemoved(const std::string& strPath) {
  m_csLock.AssertHeld();
  IndexRecord oRecord;
  oRecord.eKind = IndexRecordKind::kCacheRemoved;
  oRecord.strPath = strPath;
  StageIndexRecord(oRecord);
}

uint64_t AppDataRoamImpl::StageLocalWriteRecord(const std::string& strPath, const VirtualDirNode& oEntry,
                                                const std::string& strContent) {
  m_csLock.AssertHeld();
  IndexRecord oRecord = RecordOfEntry(IndexRecordKind::kLocalWrite, strPath, oEntry);
  oRecord.strContent = strContent;
  return StageIndexRecord(oRecord);
}

bool AppDataRoamImpl::JournalPastSize() {
  return m_pJournal && !m_pJournal->Failed() && m_pJournal->SizeBytes() >= m_ulCheckpointBytes;
}

bool AppDataRoamImpl::JournalWantsCheckpoint() {
  return m_pJournal && (m_pJournal->Failed() || m_pJournal->SizeBytes() >= m_ulCheckpointBytes);
}

void AppDataRoamImpl::SettlePendingWrites() {
  m_csLock.AssertHeld();
  for (auto& [strPath, oState] : m_mapSyncState) {
    // The journal answers at once for records it wrote or failed; those
    // it wrote are acknowledged even if their writer has not marked them.
    while (oState.HasPendingWrite()) {
      uint64_t ulVersion = oState.OldestPendingVersion();
      if (m_pJournal->WaitDurable(oState.OldestPendingSeq())) {
        oState.Durable(ulVersion);
      } else {
        RestoreEntry(strPath, oState.Failed(ulVersion));
      }
    }
  }
}

void AppDataRoamImpl::RestoreEntry(const std::string& strPath, const EntryLocalImage& oImage) {
  m_csLock.AssertHeld();
  VirtualDirNode* pEntry = m_oVirtualDirMgr.FindNode(Utf8ToWide(strPath));
  if (!pEntry || pEntry->IsFolder()) return;
  pEntry->SetFileSize(oImage.nFileSize);
  pEntry->SetDirty(oImage.bDirty);
  pEntry->SetStale(oImage.bStale);
  pEntry->SetUnconfirmedUpload(oImage.bUnconfirmedUpload);
}

void AppDataRoamImpl::NoteUnsyncedCacheFile(const std::string& strFile) {
  m_csLock.AssertHeld();
  m_csLock.AssertHeld();
  m_mapUnsyncedCache[strFile] = ++m_ulUnsyncedGeneration;
}

bool AppDataRoamImpl::CheckpointDue(bool bSaveIndex) {
  CriticalSectionLock lock(m_csLock);
  // A journal past its size is folded once the queued cloud work is out
  // (its cache-file syncs would hold the uploads of a burst back), and at
  // twice that size at once, so that the contents held for their cache
  // files stay within about twice the size. After a failed checkpoint
  // (m_bIndexUnsaved) the next try waits for a pass interval like every
  // other one, or a failing disk would rewrite dirinfo.json for each write
  // of a burst.
  if (!m_bIndexUnsaved && JournalPastSize())
    return IsIdle() || m_pJournal->SizeBytes() >= 2 * m_ulCheckpointBytes;
  return bSaveIndex && (m_bIndexUnsaved || JournalWantsCheckpoint());
}

bool AppDataRoamImpl::WriteCheckpoint() { return CheckpointOutsideLock(true); }

bool AppDataRoamImpl::SaveDirInfoInPlace(DirInfoIdentity* pId) {
  m_csLock.AssertHeld();
  m_csLock.AssertHeld();
  std::lock_guard<std::mutex> install(m_mxDirInfoInstall);
  // A checkpoint outside the lock whose snapshot is older than this one
  // must not install it over this one.
  ++m_ulDirInfoGeneration;
  return m_oVirtualDirMgr.SaveDirInfo(pId);
}

bool AppDataRoamImpl::SyncCheckpointFiles(const std::vector<std::string>& vecFiles, std::set<std::string> setFolders) {
  // The records are dropped only once what they stand for is durable
  // elsewhere: the cache files written since the last checkpoint, the
  // entries of their folders (and of every folder above, which may be new
  // too) and of the folders cache files were removed from, then
  // dirinfo.json.
  std::vector<int> vecResults = platform::SyncFiles(vecFiles);
  for (size_t i = 0; i < vecFiles.size(); ++i) {
    int nErr = vecResults[i];
    if (nErr != platform::fserr::kOk && nErr != platform::fserr::kNotFound) {
      RFS_LOG(u"Checkpoint==if (!SyncFile()) err %lu", static_cast<uint32_t>(nErr));
      return false;
    }
    setFolders.insert(platform::FolderOf(vecFiles[i]));
  }
  std::set<std::string> setSynced;
  for (const std::string& strFolder : setFolders) {
    int nErr = platform::SyncDirectoryChain(strFolder, &setSynced);
    if (nErr != platform::fserr::kOk && nErr != platform::fserr::kNotFound) {
      RFS_LOG(u"Checkpoint==if (!SyncDirectoryChain()) err %lu", static_cast<uint32_t>(nErr));
      return false;
    }
  }
  return true;
}

uint64_t AppDataRoamImpl::CarryContentNotInCache() {
  m_csLock.AssertHeld();
  m_csLock.AssertHeld();
  uint64_t ulLastSeq = 0;
  for (auto& [strPath, oState] : m_mapSyncState) {
    std::shared_ptr<const std::string> pContent = oState.LatestContentNotInCache();
    VirtualDirNode* pEntry = m_oVirtualDirMgr.FindNode(Utf8ToWide(strPath));
    if (!pContent || !pEntry || pEntry->IsFolder()) continue;
    if (uint64_t ulSeq = StageLocalWriteRecord(strPath, *pEntry, *pContent)) ulLastSeq = ulSeq;
  }
  return ulLastSeq;
}

bool AppDataRoamImpl::CheckpointOutsideLock(bool bWaitForRunning) {
  m_csLock.AssertNotHeld();
  // One at a time; unless told to wait, a checkpoint under way makes this
  // one unneeded.
  std::unique_lock<std::mutex> oOne(m_mxCheckpoint, std::defer_lock);
  if (bWaitForRunning) {
    oOne.lock();
  } else if (!oOne.try_lock()) {
    return false;
  }
  WriteCacheFilesForCheckpoint();
  std::shared_ptr<Journal> pJournal;
  JournalMark oMark;
  DirInfoSnapshot oSnapshot;
  std::map<std::string, uint64_t> mapUnsynced;
  std::set<std::string> setFolders;
  uint64_t ulGeneration = 0;
  {
    CriticalSectionLock lock(m_csLock);
    // Without a working journal the whole checkpoint runs under the lock
    // (after a failure it first undoes the writes the journal lost).
    if (!m_pJournal || m_pJournal->Failed()) return SaveIndex();
    // The snapshot: the index as of the mark's record; records after it go
    // into the journal that follows the new dirinfo.json.
    oMark = m_pJournal->Mark();
    if (!oMark.ulId || !m_oVirtualDirMgr.SnapshotDirInfo(&oSnapshot) || !oSnapshot.bHasTree) {
      m_pJournal->DropMark();
      return SaveIndex();
    }
    {
      std::lock_guard<std::mutex> install(m_mxDirInfoInstall);
      ulGeneration = m_ulDirInfoGeneration;
    }
    // Acknowledged content that no cache file holds yet gets a record
    // after the mark: the records up to it are dropped.
    CarryContentNotInCache();
    pJournal = m_pJournal;
    // Copied, not taken: a checkpoint under the lock meanwhile (a stop)
    // syncs them too before it drops any record.
    mapUnsynced = m_mapUnsyncedCache;
    setFolders = m_setChangedFolders;
    setFolders.insert(m_oVirtualDirMgr.DirInfoFolder());
    m_bIndexUnsaved = false;
  }
  // Without the engine lock: writers stage and sync meanwhile. The records
  // up to the mark must be durable, or the snapshot could hold a write
  // answered false.
  std::vector<std::string> vecFiles;
  for (const auto& [strFile, ulFileGeneration] : mapUnsynced) vecFiles.push_back(strFile);
  DirInfoTempFile oTemp;
  bool bWritten = (!oMark.ulSeq || pJournal->WaitDurable(oMark.ulSeq)) && SyncCheckpointFiles(vecFiles, setFolders) &&
                  VirtualDirMgr::WriteDirInfoTemp(oSnapshot, &oTemp);
  Journal::RotateResult eResult = Journal::RotateResult::kNotInstalled;
  if (bWritten) {
    eResult = pJournal->Rotate(oMark, oTemp.oId, [this, &oTemp, ulGeneration] {
      std::lock_guard<std::mutex> install(m_mxDirInfoInstall);
      if (m_ulDirInfoGeneration != ulGeneration) return DirInfoInstall::kNotInstalled;
      ++m_ulDirInfoGeneration;
      return VirtualDirMgr::InstallDirInfo(oTemp);
    });
    if (eResult == Journal::RotateResult::kNotInstalled) VirtualDirMgr::DiscardDirInfoTemp(oTemp);
  } else {
    pJournal->DropMark();
  }
  CriticalSectionLock lock(m_csLock);
  if (eResult != Journal::RotateResult::kRotated) {
    // The next pass tries again, under the lock when the journal failed.
    RFS_LOG_TEXT(u"Checkpoint==if (!m_pJournal->Rotate())");
    m_bIndexUnsaved = true;
    return false;
  }
  // Synced and no longer needed: a file written again since (a newer
  // generation) stays; a folder changed since has its record after the
  // mark.
  for (const auto& [strFile, ulFileGeneration] : mapUnsynced) {
    auto it = m_mapUnsyncedCache.find(strFile);
    if (it != m_mapUnsyncedCache.end() && it->second == ulFileGeneration) m_mapUnsyncedCache.erase(it);
  }
  for (const std::string& strFolder : setFolders) m_setChangedFolders.erase(strFolder);
  return true;
}

void AppDataRoamImpl::WriteCacheFilesForCheckpoint() {
  m_csLock.AssertNotHeld();
  WritePendingCacheCopies();
  // Synced here, outside the engine lock, so that writers go on meanwhile;
  // a file written again since (a newer generation) stays in the map, and
  // Checkpoint syncs it under the lock.
  std::vector<std::pair<std::string, uint64_t>> vecFiles;
  {
    CriticalSectionLock lock(m_csLock);
    vecFiles.assign(m_mapUnsyncedCache.begin(), m_mapUnsyncedCache.end());
  }
  std::vector<std::string> vecPaths;
  for (const auto& oFile : vecFiles) vecPaths.push_back(oFile.first);
  std::vector<int> vecResults = platform::SyncFiles(vecPaths);
  std::set<std::string> setFolders;
  std::vector<std::pair<std::string, uint64_t>> vecSynced;
  for (size_t i = 0; i < vecFiles.size(); ++i) {
    if (vecResults[i] != platform::fserr::kOk && vecResults[i] != platform::fserr::kNotFound) continue;
    setFolders.insert(platform::FolderOf(vecFiles[i].first));
    vecSynced.push_back(vecFiles[i]);
  }
  // A folder that fails to sync leaves its files to Checkpoint, which
  // reports the failure.
  std::set<std::string> setSynced, setFailed;
  for (const std::string& strFolder : setFolders) {
    int nErr = platform::SyncDirectoryChain(strFolder, &setSynced);
    if (nErr != platform::fserr::kOk && nErr != platform::fserr::kNotFound) setFailed.insert(strFolder);
  }
  CriticalSectionLock lock(m_csLock);
  for (const auto& [strFile, ulGeneration] : vecSynced) {
    auto it = m_mapUnsyncedCache.find(strFile);
    if (it != m_mapUnsyncedCache.end() && it->second == ulGeneration && !setFailed.count(platform::FolderOf(strFile)))
      m_mapUnsyncedCache.erase(it);
  }
}

bool AppDataRoamImpl::Checkpoint() {
  m_csLock.AssertHeld();
  m_csLock.AssertHeld();
  if (!m_pJournal) return SaveDirInfoInPlace(nullptr);
  // Everything staged so far is made durable first; when the journal has
  // failed, the writes it could not keep are undone instead, so that the
  // new dirinfo.json holds no write that was answered false.
  if (!m_pJournal->WaitDurable(m_pJournal->LastSeq())) SettlePendingWrites();
  std::set<std::string> setFolders = m_setChangedFolders;
  setFolders.insert(m_oVirtualDirMgr.DirInfoFolder());
  std::vector<std::string> vecFiles;
  for (const auto& [strFile, ulGeneration] : m_mapUnsyncedCache) vecFiles.push_back(strFile);
  if (!SyncCheckpointFiles(vecFiles, setFolders)) return false;
  DirInfoIdentity oId;
  if (!SaveDirInfoInPlace(&oId)) return false;
  if (!m_pJournal->Reset(oId.ulSize, oId.ulCrc)) {
    RFS_LOG_TEXT(u"Checkpoint==if (!m_pJournal->Reset())");
    return false;
  }
  m_mapUnsyncedCache.clear();
  m_setChangedFolders.clear();
  // An acknowledged write whose cache file is not written yet (it came
  // after WriteCacheFilesForCheckpoint, the caller held the engine lock
  // and so could not write it, or its write failed) keeps its record in
  // the new journal.
  uint64_t ulLastSeq = CarryContentNotInCache();
  if (ulLastSeq && !m_pJournal->WaitDurable(ulLastSeq)) {
    RFS_LOG_TEXT(u"Checkpoint==if (!m_pJournal->WaitDurable(carried writes))");
  }
  return true;
}
