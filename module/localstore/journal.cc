#include "localstore/journal.h"

#include <cassert>
#include <cstring>

#include "common/crc32c.h"
#include "common/log.h"
#include "platform/env.h"

namespace {

constexpr char kMagic[4] = {'R', 'F', 'S', 'J'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderCrcOffset = 28;
constexpr size_t kReadChunk = 64 * 1024;

void PutU32(std::string* pstr, uint32_t ulValue) {
  for (int i = 0; i < 4; ++i) pstr->push_back(static_cast<char>((ulValue >> (8 * i)) & 0xFF));
}

void PutU64(std::string* pstr, uint64_t ulValue) {
  for (int i = 0; i < 8; ++i) pstr->push_back(static_cast<char>((ulValue >> (8 * i)) & 0xFF));
}

uint32_t GetU32(const char* p) {
  uint32_t ulValue = 0;
  for (int i = 3; i >= 0; --i) ulValue = (ulValue << 8) | static_cast<uint8_t>(p[i]);
  return ulValue;
}

uint64_t GetU64(const char* p) {
  uint64_t ulValue = 0;
  for (int i = 7; i >= 0; --i) ulValue = (ulValue << 8) | static_cast<uint8_t>(p[i]);
  return ulValue;
}

struct Header {
  uint64_t ulBaseSize = 0;
  uint32_t ulBaseCrc = 0;
  uint64_t ulFirstSeq = 0;
};

std::string EncodeHeader(const Header& oHeader) {
  std::string str(kMagic, sizeof(kMagic));
  PutU32(&str, kVersion);
  PutU64(&str, oHeader.ulBaseSize);
  PutU32(&str, oHeader.ulBaseCrc);
  PutU64(&str, oHeader.ulFirstSeq);
  PutU32(&str, Crc32c(str.data(), str.size()));
  return str;
}

// False for a short or damaged header, another version, or first_seq 0
// (0 is never a record's number).
bool ParseHeader(const std::string& strData, Header* pHeader) {
  if (strData.size() < Journal::kHeaderBytes) return false;
  const char* p = strData.data();
  if (std::memcmp(p, kMagic, sizeof(kMagic)) != 0) return false;
  if (GetU32(p + kHeaderCrcOffset) != Crc32c(p, kHeaderCrcOffset)) return false;
  if (GetU32(p + 4) != kVersion) return false;
  pHeader->ulBaseSize = GetU64(p + 8);
  pHeader->ulBaseCrc = GetU32(p + 16);
  pHeader->ulFirstSeq = GetU64(p + 20);
  return pHeader->ulFirstSeq != 0;
}

void AppendRecord(std::string* pstrOut, uint64_t ulSeq, uint8_t nType, const std::string& strPayload) {
  size_t nStart = pstrOut->size();
  PutU32(pstrOut, 0);  // the CRC, filled in below
  PutU32(pstrOut, static_cast<uint32_t>(strPayload.size()));
  PutU64(pstrOut, ulSeq);
  pstrOut->push_back(static_cast<char>(nType));
  pstrOut->append(strPayload);
  uint32_t ulCrc = Crc32c(pstrOut->data() + nStart + 4, pstrOut->size() - nStart - 4);
  for (int i = 0; i < 4; ++i) (*pstrOut)[nStart + i] = static_cast<char>((ulCrc >> (8 * i)) & 0xFF);
}

// Walks the records after the header; the end of the last good one.
// *pulLastSeq is the number of the last good record (first_seq - 1 when
// there is none); pOut, when given, receives them.
size_t ScanRecords(const std::string& strData, uint64_t ulFirstSeq, std::vector<JournalRecord>* pOut,
                   uint64_t* pulLastSeq) {
  size_t nPos = Journal::kHeaderBytes;
  uint64_t ulExpected = ulFirstSeq;
  while (strData.size() - nPos >= Journal::kRecordHeaderBytes) {
    const char* p = strData.data() + nPos;
    uint32_t ulLen = GetU32(p + 4);
    size_t nRoom = strData.size() - nPos - Journal::kRecordHeaderBytes;
    if (ulLen > Journal::kMaxPayload || ulLen > nRoom) break;
    if (GetU64(p + 8) != ulExpected) break;
    if (Crc32c(p + 4, Journal::kRecordHeaderBytes - 4 + ulLen) != GetU32(p)) break;
    if (pOut) {
      JournalRecord oRecord;
      oRecord.ulSeq = ulExpected;
      oRecord.nType = static_cast<uint8_t>(p[16]);
      oRecord.strPayload.assign(p + Journal::kRecordHeaderBytes, ulLen);
      pOut->push_back(std::move(oRecord));
    }
    nPos += Journal::kRecordHeaderBytes + ulLen;
    ++ulExpected;
  }
  *pulLastSeq = ulExpected - 1;
  return nPos;
}

// Reads from the handle's position to the end, which leaves the position
// at the end of the file.
int ReadToEnd(platform::FileHandle hFile, std::string* pstrData) {
  pstrData->clear();
  for (;;) {
    size_t nOld = pstrData->size();
    pstrData->resize(nOld + kReadChunk);
    size_t nRead = 0;
    int nErr = platform::ReadAll(hFile, pstrData->data() + nOld, kReadChunk, &nRead);
    pstrData->resize(nOld + nRead);
    if (nErr != platform::fserr::kOk) return nErr;
    if (nRead < kReadChunk) return platform::fserr::kOk;
  }
}

// The header of the file at strPath; false when it is missing, short or
// damaged (*pnErr says which: kNotFound when there is no file).
bool ReadHeaderOf(const std::string& strPath, Header* pHeader, int* pnErr) {
  platform::FileSystem* pFs = platform::GetFileSystem();
  platform::FileHandle hFile = platform::kInvalidFile;
  *pnErr = pFs->Open(strPath, platform::kOpenRead, &hFile);
  if (*pnErr != platform::fserr::kOk) return false;
  std::string strHead(Journal::kHeaderBytes, '\0');
  size_t nRead = 0;
  *pnErr = platform::ReadAll(hFile, strHead.data(), strHead.size(), &nRead);
  pFs->Close(hFile);
  strHead.resize(nRead);
  return *pnErr == platform::fserr::kOk && ParseHeader(strHead, pHeader);
}

bool HasBase(const Header& oHeader, uint64_t ulBaseSize, uint32_t ulBaseCrc) {
  return oHeader.ulBaseSize == ulBaseSize && oHeader.ulBaseCrc == ulBaseCrc;
}

std::string ParentFolder(const std::string& strPath) {
  size_t nSep = strPath.find_last_of(platform::kPathSeparators);
  if (nSep == std::string::npos) return ".";
  return strPath.substr(0, nSep == 0 ? 1 : nSep);
}

}  // namespace

Journal::Journal(std::string strPath) : m_strPath(std::move(strPath)) {}

Journal::~Journal() { Close(); }

bool Journal::Open(uint64_t ulBaseSize, uint32_t ulBaseCrc, std::vector<JournalRecord>* pReplay) {
  if (!pReplay) return false;
  pReplay->clear();
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_bOpen) {
    lock.unlock();
    RFS_LOG_TEXT(u"journal: Open while open");
    return false;
  }
  TakeIoTurn(lock);
  lock.unlock();
  Loaded oLoaded = LoadOrCreate(ulBaseSize, ulBaseCrc);
  lock.lock();
  bool bOk = oLoaded.hFile != platform::kInvalidFile;
  if (bOk) {
    m_hFile = oLoaded.hFile;
    m_bOpen = true;
    m_bFailed = oLoaded.bTailKept;
    m_strPending.clear();
    ClearMark();
    m_vecFailed.clear();
    m_ulLastSeq = m_ulWrittenSeq = m_ulDurableSeq = oLoaded.ulLastSeq;
    m_ulWrittenEnd = m_ulDurableEnd = oLoaded.ulEnd;
    pReplay->swap(oLoaded.vecRecords);
  }
  GiveIoTurn();
  return bOk;
}

Journal::Loaded Journal::LoadOrCreate(uint64_t ulBaseSize, uint32_t ulBaseCrc) {
  Loaded oLoaded;
  if (!SettleNext(ulBaseSize, ulBaseCrc)) return oLoaded;
  platform::FileHandle hFile = platform::kInvalidFile;
  int nErr = platform::GetFileSystem()->Open(m_strPath, platform::kOpenRead | platform::kOpenWrite, &hFile);
  if (nErr == platform::fserr::kNotFound) {
    oLoaded.hFile = WriteFresh(platform::kInvalidFile, ulBaseSize, ulBaseCrc, 1);
  } else if (nErr != platform::fserr::kOk) {
    RFS_LOG(u"journal: open failed, err = %d", nErr);
  } else {
    LoadExisting(hFile, ulBaseSize, ulBaseCrc, &oLoaded);
  }
  return oLoaded;
}

void Journal::LoadExisting(platform::FileHandle hFile, uint64_t ulBaseSize, uint32_t ulBaseCrc, Loaded* pLoaded) {
  platform::FileSystem* pFs = platform::GetFileSystem();
  std::string strData;
  Header oHeader;
  int nErr = ReadToEnd(hFile, &strData);
  if (nErr != platform::fserr::kOk) {
    RFS_LOG(u"journal: read failed, err = %d", nErr);
    pFs->Close(hFile);
    return;
  }
  if (!ParseHeader(strData, &oHeader)) {
    RFS_LOG(u"journal: bad header, %u bytes, started afresh", static_cast<uint32_t>(strData.size()));
    pLoaded->hFile = WriteFresh(hFile, ulBaseSize, ulBaseCrc, 1);
    return;
  }
  if (oHeader.ulBaseSize != ulBaseSize || oHeader.ulBaseCrc != ulBaseCrc) {
    // Written before the checkpoint just loaded: its records are in it.
    ScanRecords(strData, oHeader.ulFirstSeq, nullptr, &pLoaded->ulLastSeq);
    pLoaded->hFile = WriteFresh(hFile, ulBaseSize, ulBaseCrc, pLoaded->ulLastSeq + 1);
    return;
  }
  pLoaded->hFile = hFile;
  pLoaded->ulEnd = ScanRecords(strData, oHeader.ulFirstSeq, &pLoaded->vecRecords, &pLoaded->ulLastSeq);
  if (pLoaded->ulEnd == strData.size()) return;
  RFS_LOG(u"journal: %u bytes of torn or bad tail cut off after seq %u",
          static_cast<uint32_t>(strData.size() - pLoaded->ulEnd), static_cast<uint32_t>(pLoaded->ulLastSeq));
  nErr = pFs->Truncate(hFile, pLoaded->ulEnd);
  if (nErr == platform::fserr::kOk) nErr = pFs->Sync(hFile);
  if (nErr != platform::fserr::kOk) {
    RFS_LOG(u"journal: cutting the tail failed, err = %d", nErr);
    pLoaded->bTailKept = true;
  }
}

uint64_t Journal::Stage(uint8_t nType, std::string strPayload) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_bOpen || m_bFailed || strPayload.size() > kMaxPayload) return 0;
  uint64_t ulSeq = ++m_ulLastSeq;
  size_t nStart = m_strPending.size();
  AppendRecord(&m_strPending, ulSeq, nType, strPayload);
  if (m_bMarked) m_strSinceMark.append(m_strPending, nStart, std::string::npos);
  return ulSeq;
}

bool Journal::WaitDurable(uint64_t ulSeq) {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    if (ulSeq == 0 || ulSeq > m_ulLastSeq || IsFailedSeq(ulSeq)) return false;
    if (ulSeq <= m_ulDurableSeq) return true;
    if (!m_bOpen || m_bFailed) return false;
    if (!m_bIoRunning) {
      // The leader: everything staged so far goes in this batch.
      m_bIoRunning = true;
      RunBatch(lock, TakePending(true));
      GiveIoTurn();
      continue;
    }
    m_cvIoDone.wait(lock);
  }
}

void Journal::Flush() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_bOpen) return;
  TakeIoTurn(lock);
  if (m_bOpen && !m_bFailed && !m_strPending.empty()) RunBatch(lock, TakePending(false));
  GiveIoTurn();
}

bool Journal::Reset(uint64_t ulBaseSize, uint32_t ulBaseCrc) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_bOpen) return false;
  TakeIoTurn(lock);
  if (!m_bOpen) {
    GiveIoTurn();
    return false;
  }
  // The caller waited for every staged record before its checkpoint; one
  // staged since may not be in it. Appended to the old journal it would be
  // ignored at the next start (its base is no longer the dirinfo.json on
  // disk), so it fails, and so does everything until a proper Reset.
  assert(m_strPending.empty());
  if (!m_strPending.empty()) {
    m_bFailed = true;
    m_vecFailed.emplace_back(m_ulWrittenSeq + 1, m_ulLastSeq);
    m_strPending.clear();
    GiveIoTurn();
    lock.unlock();
    RFS_LOG_TEXT(u"journal: Reset with records pending");
    return false;
  }
  ClearMark();
  uint64_t ulFirstSeq = m_ulLastSeq + 1;
  platform::FileHandle hOld = m_hFile;
  m_hFile = platform::kInvalidFile;
  lock.unlock();
  platform::FileHandle hNew = WriteFresh(hOld, ulBaseSize, ulBaseCrc, ulFirstSeq);
  // A rotation's copy left behind by a failure belongs to an older
  // dirinfo.json; a later one with the same bytes must not take it.
  if (hNew != platform::kInvalidFile) platform::GetFileSystem()->Unlink(NextPath());
  lock.lock();
  // What was handed out before is in the checkpoint now, whatever happened
  // to the file.
  if (m_ulDurableSeq < ulFirstSeq - 1) m_ulDurableSeq = ulFirstSeq - 1;
  m_ulWrittenSeq = ulFirstSeq - 1;
  m_ulWrittenEnd = m_ulDurableEnd = kHeaderBytes;
  bool bOk = hNew != platform::kInvalidFile;
  if (bOk) {
    m_hFile = hNew;
    m_bFailed = false;
  } else {
    // Records staged while the file was replaced have nowhere to go.
    m_bFailed = true;
    if (m_ulLastSeq >= ulFirstSeq) m_vecFailed.emplace_back(ulFirstSeq, m_ulLastSeq);
    m_strPending.clear();
  }
  GiveIoTurn();
  return bOk;
}

JournalMark Journal::Mark() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_bOpen) return JournalMark();
  m_bMarked = true;
  m_ulMarkSeq = m_ulLastSeq;
  m_strSinceMark.clear();
  return JournalMark{m_ulMarkSeq, ++m_ulMarkId};
}

void Journal::DropMark() {
  std::lock_guard<std::mutex> lock(m_mutex);
  ClearMark();
}

Journal::RotateResult Journal::Rotate(const JournalMark& oMark, const DirInfoIdentity& oNewBase,
                                      const std::function<DirInfoInstall()>& fnInstall) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_bOpen) return RotateResult::kNotInstalled;
  TakeIoTurn(lock);
  if (!m_bOpen || m_bFailed || !m_bMarked || oMark.ulId != m_ulMarkId || !fnInstall) {
    ClearMark();
    GiveIoTurn();
    lock.unlock();
    RFS_LOG_TEXT(u"journal: Rotate without its mark, or failed");
    return RotateResult::kNotInstalled;
  }
  // Everything staged so far is synced to the old journal first, so that it
  // holds every record whatever becomes of the rotation, and no record of
  // the snapshot can fail once its dirinfo.json is in place. The copy ends
  // with that batch; records staged while it runs stay pending and go to
  // whichever file the journal goes on in.
  const uint64_t ulCopiedSeq = m_ulLastSeq;
  const size_t nCopiedBytes = m_strSinceMark.size();
  if (m_ulDurableSeq < m_ulLastSeq) RunBatch(lock, TakePending(true));
  if (m_bFailed) {
    GiveIoTurn();
    return RotateResult::kNotInstalled;
  }
  Header oHeader;
  oHeader.ulBaseSize = oNewBase.ulSize;
  oHeader.ulBaseCrc = oNewBase.ulCrc;
  oHeader.ulFirstSeq = m_ulMarkSeq + 1;
  std::string strNext = EncodeHeader(oHeader);
  strNext.append(m_strSinceMark, 0, nCopiedBytes);
  ClearMark();
  platform::FileHandle hOld = m_hFile;
  lock.unlock();

  platform::FileSystem* pFs = platform::GetFileSystem();
  if (!WriteNext(strNext)) {
    pFs->Unlink(NextPath());
    lock.lock();
    GiveIoTurn();
    return RotateResult::kNotInstalled;
  }
  DirInfoInstall eInstall = fnInstall();
  if (eInstall == DirInfoInstall::kNotInstalled) {
    pFs->Unlink(NextPath());
    lock.lock();
    GiveIoTurn();
    return RotateResult::kNotInstalled;
  }
  if (eInstall == DirInfoInstall::kNotDurable) {
    // Either dirinfo.json may be found after a power cut: the old journal
    // (which holds every record so far) and the copy (which the new one
    // takes at Open) both stay; nothing more may go to either.
    lock.lock();
    FailUndurable();
    GiveIoTurn();
    lock.unlock();
    RFS_LOG_TEXT(u"journal: Rotate found the new dirinfo.json not durable");
    return RotateResult::kFailedAfterInstall;
  }
  platform::FileHandle hNew = InstallNext(hOld, strNext);
  lock.lock();
  // The snapshot's records are in the new dirinfo.json, the others in the
  // copy, which Open takes should the journal's rename not have lasted.
  m_hFile = hNew;
  m_ulWrittenSeq = m_ulDurableSeq = ulCopiedSeq;
  m_ulWrittenEnd = m_ulDurableEnd = strNext.size();
  RotateResult eResult = RotateResult::kRotated;
  if (hNew == platform::kInvalidFile) {
    FailUndurable();
    eResult = RotateResult::kFailedAfterInstall;
  }
  GiveIoTurn();
  return eResult;
}

bool Journal::WriteNext(const std::string& strContent) {
  platform::FileSystem* pFs = platform::GetFileSystem();
  platform::FileHandle hFile = platform::kInvalidFile;
  int nErr = pFs->Open(NextPath(), platform::kOpenWrite | platform::kOpenCreate | platform::kOpenTruncate, &hFile);
  if (nErr == platform::fserr::kOk) {
    nErr = platform::WriteAll(hFile, strContent.data(), strContent.size());
    if (nErr == platform::fserr::kOk) nErr = pFs->Sync(hFile);
    int nCloseErr = pFs->Close(hFile);
    if (nErr == platform::fserr::kOk) nErr = nCloseErr;
  }
  // Its name must be durable before the new dirinfo.json can be: a power
  // cut right after that install finds the copy through it.
  if (nErr == platform::fserr::kOk) nErr = pFs->SyncDirectory(ParentFolder(m_strPath));
  if (nErr != platform::fserr::kOk) RFS_LOG(u"journal: writing the rotated journal failed, err = %d", nErr);
  return nErr == platform::fserr::kOk;
}

platform::FileHandle Journal::InstallNext(platform::FileHandle hOld, const std::string& strContent) {
  platform::FileSystem* pFs = platform::GetFileSystem();
  // Windows cannot replace a file that a handle of ours holds open.
  if (hOld != platform::kInvalidFile) pFs->Close(hOld);
  int nErr = pFs->Rename(NextPath(), m_strPath);
  if (nErr == platform::fserr::kOk) nErr = pFs->SyncDirectory(ParentFolder(m_strPath));
  platform::FileHandle hFile = platform::kInvalidFile;
  if (nErr == platform::fserr::kOk) nErr = pFs->Open(m_strPath, platform::kOpenRead | platform::kOpenWrite, &hFile);
  std::string strData;
  // Reading it back checks it and leaves the position at its end.
  if (nErr == platform::fserr::kOk) nErr = ReadToEnd(hFile, &strData);
  if (nErr == platform::fserr::kOk && strData != strContent) nErr = platform::fserr::kIo;
  if (nErr != platform::fserr::kOk) {
    RFS_LOG(u"journal: putting the rotated journal in place failed, err = %d", nErr);
    if (hFile != platform::kInvalidFile) pFs->Close(hFile);
    return platform::kInvalidFile;
  }
  return hFile;
}

bool Journal::SettleNext(uint64_t ulBaseSize, uint32_t ulBaseCrc) {
  platform::FileSystem* pFs = platform::GetFileSystem();
  Header oNext;
  int nErr = platform::fserr::kOk;
  bool bNextRead = ReadHeaderOf(NextPath(), &oNext, &nErr);
  if (nErr == platform::fserr::kNotFound) return true;
  Header oCurrent;
  int nCurrentErr = platform::fserr::kOk;
  bool bCurrentRead = bNextRead && ReadHeaderOf(m_strPath, &oCurrent, &nCurrentErr);
  // A file that cannot be read may still be the one needed: nothing is
  // touched, and Open fails.
  if (nCurrentErr == platform::fserr::kNotFound) nCurrentErr = platform::fserr::kOk;
  if (nErr != platform::fserr::kOk || nCurrentErr != platform::fserr::kOk) {
    RFS_LOG(u"journal: reading the rotated journal's or the journal's header failed, err = %d",
            nErr != platform::fserr::kOk ? nErr : nCurrentErr);
    return false;
  }
  if (!bNextRead || !HasBase(oNext, ulBaseSize, ulBaseCrc) ||
      (bCurrentRead && HasBase(oCurrent, ulBaseSize, ulBaseCrc))) {
    // A copy of a rotation that never installed its dirinfo.json (the
    // journal holds all its records), of an older one, or torn.
    pFs->Unlink(NextPath());
    RFS_LOG_TEXT(u"journal: removed a rotated journal that belongs to no checkpoint");
    return true;
  }
  // The power cut came after the new dirinfo.json was in place and before
  // the copy was: it holds the records after that checkpoint.
  nErr = pFs->Rename(NextPath(), m_strPath);
  if (nErr != platform::fserr::kOk) {
    RFS_LOG(u"journal: taking the rotated journal failed, err = %d", nErr);
    return false;
  }
  // Should the rename not last, the next Open takes the copy again.
  nErr = pFs->SyncDirectory(ParentFolder(m_strPath));
  if (nErr != platform::fserr::kOk) RFS_LOG(u"journal: folder sync after taking the rotated journal, err = %d", nErr);
  RFS_LOG_TEXT(u"journal: took the rotated journal of an interrupted checkpoint");
  return true;
}

std::string Journal::NextPath() const { return m_strPath + ".new"; }

void Journal::ClearMark() {
  m_bMarked = false;
  m_strSinceMark.clear();
}

void Journal::FailUndurable() {
  m_bFailed = true;
  if (m_ulLastSeq > m_ulDurableSeq) m_vecFailed.emplace_back(m_ulDurableSeq + 1, m_ulLastSeq);
  m_strPending.clear();
  ClearMark();
}

void Journal::Close() {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (!m_bOpen) return;
  TakeIoTurn(lock);
  if (!m_bOpen) {
    GiveIoTurn();
    return;
  }
  if (!m_bFailed && !m_strPending.empty()) RunBatch(lock, TakePending(false));
  platform::FileHandle hFile = m_hFile;
  m_hFile = platform::kInvalidFile;
  m_bOpen = false;
  m_strPending.clear();
  ClearMark();
  lock.unlock();
  if (hFile != platform::kInvalidFile) platform::GetFileSystem()->Close(hFile);
  lock.lock();
  GiveIoTurn();
}

bool Journal::Failed() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_bFailed;
}

uint64_t Journal::SizeBytes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_ulWrittenEnd + m_strPending.size();
}

uint64_t Journal::LastSeq() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_ulLastSeq;
}

uint64_t Journal::DurableSeq() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_ulDurableSeq;
}

void Journal::TakeIoTurn(std::unique_lock<std::mutex>& lock) {
  m_cvIoDone.wait(lock, [this] { return !m_bIoRunning; });
  m_bIoRunning = true;
}

void Journal::GiveIoTurn() {
  m_bIoRunning = false;
  m_cvIoDone.notify_all();
}

Journal::Batch Journal::TakePending(bool bSync) {
  Batch oBatch;
  oBatch.strBytes.swap(m_strPending);
  oBatch.ulLastSeq = m_ulLastSeq;
  oBatch.bSync = bSync;
  return oBatch;
}

void Journal::RunBatch(std::unique_lock<std::mutex>& lock, Batch oBatch) {
  platform::FileHandle hFile = m_hFile;
  lock.unlock();
  platform::FileSystem* pFs = platform::GetFileSystem();
  int nErr = platform::WriteAll(hFile, oBatch.strBytes.data(), oBatch.strBytes.size());
  if (nErr != platform::fserr::kOk) {
    RFS_LOG(u"journal: write of %u bytes failed, err = %d", static_cast<uint32_t>(oBatch.strBytes.size()), nErr);
  } else if (oBatch.bSync) {
    nErr = pFs->Sync(hFile);
    if (nErr != platform::fserr::kOk) RFS_LOG(u"journal: sync failed, err = %d", nErr);
  }
  lock.lock();
  if (nErr != platform::fserr::kOk) {
    FailFrom(lock, m_ulDurableEnd);
    return;
  }
  m_ulWrittenEnd += oBatch.strBytes.size();
  m_ulWrittenSeq = oBatch.ulLastSeq;
  if (oBatch.bSync) {
    m_ulDurableSeq = m_ulWrittenSeq;
    m_ulDurableEnd = m_ulWrittenEnd;
  }
}

void Journal::FailFrom(std::unique_lock<std::mutex>& lock, uint64_t ulGoodEnd) {
  // Written but unsynced records fail too: after a failed sync nobody knows
  // what of them is on disk, and a record answered false must not come
  // back at the next start.
  FailUndurable();
  m_ulWrittenSeq = m_ulDurableSeq;
  m_ulWrittenEnd = ulGoodEnd;
  platform::FileHandle hFile = m_hFile;
  lock.unlock();
  platform::FileSystem* pFs = platform::GetFileSystem();
  int nErr = pFs->Truncate(hFile, ulGoodEnd);
  if (nErr == platform::fserr::kOk) nErr = pFs->Sync(hFile);
  if (nErr != platform::fserr::kOk) RFS_LOG(u"journal: cutting back after a failure failed, err = %d", nErr);
  lock.lock();
}

bool Journal::IsFailedSeq(uint64_t ulSeq) const {
  for (const auto& range : m_vecFailed) {
    if (ulSeq >= range.first && ulSeq <= range.second) return true;
  }
  return false;
}

platform::FileHandle Journal::WriteFresh(platform::FileHandle hOld, uint64_t ulBaseSize, uint32_t ulBaseCrc,
                                         uint64_t ulFirstSeq) {
  platform::FileSystem* pFs = platform::GetFileSystem();
  // Windows cannot replace a file that a handle of ours holds open.
  if (hOld != platform::kInvalidFile) pFs->Close(hOld);
  Header oHeader;
  oHeader.ulBaseSize = ulBaseSize;
  oHeader.ulBaseCrc = ulBaseCrc;
  oHeader.ulFirstSeq = ulFirstSeq;
  std::string strHeader = EncodeHeader(oHeader);
  int nErr = platform::ReplaceFileContents(m_strPath, strHeader.data(), strHeader.size());
  // The helper takes a folder that cannot be synced for a success; here the
  // new name must be durable before any record is acknowledged in it.
  if (nErr == platform::fserr::kOk) nErr = pFs->SyncDirectory(ParentFolder(m_strPath));
  if (nErr != platform::fserr::kOk) {
    RFS_LOG(u"journal: writing a fresh journal failed, err = %d", nErr);
    return platform::kInvalidFile;
  }
  platform::FileHandle hFile = platform::kInvalidFile;
  nErr = pFs->Open(m_strPath, platform::kOpenRead | platform::kOpenWrite, &hFile);
  std::string strData;
  // Reading it back checks it and leaves the position at its end.
  if (nErr == platform::fserr::kOk) nErr = ReadToEnd(hFile, &strData);
  if (nErr == platform::fserr::kOk && strData != strHeader) nErr = platform::fserr::kIo;
  if (nErr != platform::fserr::kOk) {
    RFS_LOG(u"journal: reopening a fresh journal failed, err = %d", nErr);
    if (hFile != platform::kInvalidFile) pFs->Close(hFile);
    return platform::kInvalidFile;
  }
  return hFile;
}
