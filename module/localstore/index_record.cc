/*
 * Turns an IndexRecord into a flat byte string and back. Nothing in the bytes names a field, so
 * the encoder and decoder must visit the fields in the same order. The kind is not in the payload
 * either: it decides which fields follow the path, and the decoder is handed it separately.
 */
#include "localstore/index_record.h"

#include <cstring>

namespace {

// These bits are stored in journals, so changing a value changes how existing records read.
constexpr uint8_t kStale = 1u << 0;
constexpr uint8_t kDirty = 1u << 1;
constexpr uint8_t kUnconfirmed = 1u << 2;
constexpr uint8_t kRefused = 1u << 3;

void PutU32(std::string& strOut, uint32_t ulValue) {
  for (int i = 0; i < 4; ++i) strOut.push_back(static_cast<char>((ulValue >> (8 * i)) & 0xff));
}
void PutText(std::string& strOut, const std::string& strText) {
  PutU32(strOut, static_cast<uint32_t>(strText.size()));
  strOut += strText;
}

// A cursor over a string it only refers to, which must outlive it. m_nPos never passes the end, so
// size minus position cannot wrap.
class Reader {
 public:
  explicit Reader(const std::string& strIn) : m_str(strIn) {}
  bool U8(uint8_t* p) {
    if (m_nPos + 1 > m_str.size()) return false;
    *p = static_cast<uint8_t>(m_str[m_nPos++]);
    return true;
  }
  bool U32(uint32_t* p) {
    if (m_str.size() - m_nPos < 4) return false;
    uint32_t ulValue = 0;
    // Without the uint8_t cast, a byte such as 0xFF would sign-extend where char is signed and set
    // the higher bits too.
    for (int i = 0; i < 4; ++i) ulValue |= static_cast<uint32_t>(static_cast<uint8_t>(m_str[m_nPos + i])) << (8 * i);
    m_nPos += 4;
    *p = ulValue;
    return true;
  }
  bool I32(int32_t* p) {
    uint32_t ul = 0;
    if (!U32(&ul)) return false;
    *p = static_cast<int32_t>(ul);
    return true;
  }
  bool Text(std::string* p) {
    uint32_t ulLen = 0;
    // The length is compared with the bytes left, not added to the position, so a huge one cannot
    // wrap past the check.
    if (!U32(&ulLen) || m_str.size() - m_nPos < ulLen) return false;
    p->assign(m_str, m_nPos, ulLen);
    m_nPos += ulLen;
    return true;
  }
  bool AtEnd() const { return m_nPos == m_str.size(); }

 private:
  const std::string& m_str;
  size_t m_nPos = 0;
};

// Records that carry only the path.
bool IsRemovalKind(IndexRecordKind eKind) {
  return eKind == IndexRecordKind::kCacheRemoved || eKind == IndexRecordKind::kEntryRemoved;
}

}  // namespace

// A local write of "hi" to path "a", with no location or refusal, takes 5 + 1 + 12 + 4 + 6 = 28
// bytes; a removal of "a" takes 5.
std::string EncodeIndexRecord(const IndexRecord& oRecord) {
  std::string strOut;
  PutText(strOut, oRecord.strPath);
  if (IsRemovalKind(oRecord.eKind)) return strOut;
  uint8_t nFlags = (oRecord.bStale ? kStale : 0) | (oRecord.bDirty ? kDirty : 0) |
                   (oRecord.bUnconfirmedUpload ? kUnconfirmed : 0) | (oRecord.strRefusal.empty() ? 0 : kRefused);
  strOut.push_back(static_cast<char>(nFlags));
  PutU32(strOut, static_cast<uint32_t>(oRecord.nBuildTime));
  PutU32(strOut, static_cast<uint32_t>(oRecord.nUpdateTime));
  PutU32(strOut, static_cast<uint32_t>(oRecord.nFileSize));
  PutText(strOut, oRecord.strLocation);
  if (!oRecord.strRefusal.empty()) PutText(strOut, oRecord.strRefusal);
  if (oRecord.eKind == IndexRecordKind::kLocalWrite) PutText(strOut, oRecord.strContent);
  if (oRecord.eKind == IndexRecordKind::kDownload) {
    PutU32(strOut, oRecord.ulContentSize);
    PutU32(strOut, oRecord.ulContentCrc);
  }
  return strOut;
}

bool DecodeIndexRecord(uint8_t nKind, const std::string& strPayload, IndexRecord* pRecord) {
  // Checked before the cast; a kind added after the last one must move this upper bound.
  if (nKind < static_cast<uint8_t>(IndexRecordKind::kLocalWrite) ||
      nKind > static_cast<uint8_t>(IndexRecordKind::kEntryRemoved))
    return false;
  // Filled locally, so *pRecord stays untouched when decoding fails.
  IndexRecord oRecord;
  oRecord.eKind = static_cast<IndexRecordKind>(nKind);
  Reader oIn(strPayload);
  if (!oIn.Text(&oRecord.strPath) || oRecord.strPath.empty()) return false;
  if (!IsRemovalKind(oRecord.eKind)) {
    uint8_t nFlags = 0;
    if (!oIn.U8(&nFlags) || !oIn.I32(&oRecord.nBuildTime) || !oIn.I32(&oRecord.nUpdateTime) ||
        !oIn.I32(&oRecord.nFileSize) || !oIn.Text(&oRecord.strLocation))
      return false;
    oRecord.bStale = nFlags & kStale;
    oRecord.bDirty = nFlags & kDirty;
    oRecord.bUnconfirmedUpload = nFlags & kUnconfirmed;
    // The encoder sets this bit only for a non-empty refusal, so an empty one here means a bad
    // payload.
    if ((nFlags & kRefused) && (!oIn.Text(&oRecord.strRefusal) || oRecord.strRefusal.empty())) return false;
    if (oRecord.eKind == IndexRecordKind::kLocalWrite && !oIn.Text(&oRecord.strContent)) return false;
    if (oRecord.eKind == IndexRecordKind::kDownload &&
        (!oIn.U32(&oRecord.ulContentSize) || !oIn.U32(&oRecord.ulContentCrc)))
      return false;
  }
  if (!oIn.AtEnd()) return false;
  *pRecord = std::move(oRecord);
  return true;
}
