/*
 * Writes and reads control messages: a line of words separated by spaces, optionally ending in a
 * ":N" word that announces N raw bytes after the newline. Escaping keeps spaces, newlines and
 * colons out of the words, so a line can be split before anything is decoded. On the reading side,
 * Feed collects bytes however they were cut up, and Next takes one message at a time from
 * m_nStart, where the unread part begins.
 */
#include "control_protocol.h"

#include <charconv>

namespace {

// ':' is included so that an ordinary word never looks like a payload size, and '%' so that
// escapes stay unambiguous.
bool NeedsEscape(unsigned char c) { return c <= 0x20 || c >= 0x7f || c == '%' || c == ':'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The payload size of a ":N" word; false for any other word.
bool PayloadSize(const std::string& strWord, size_t* pnSize) {
  if (strWord.size() < 2 || strWord[0] != ':') return false;
  const char* pEnd = strWord.data() + strWord.size();
  auto [pStop, ec] = std::from_chars(strWord.data() + 1, pEnd, *pnSize);
  // The digits must fill the word: ":12x" stops early, and a number too large for size_t sets ec.
  return ec == std::errc() && pStop == pEnd;
}

}  // namespace

std::string EscapeControlWord(const std::string& strWord) {
  static const char kHex[] = "0123456789ABCDEF";
  // An empty word would vanish between two spaces. A lone '%' cannot be mistaken for it, since
  // other escapes are three characters long.
  if (strWord.empty()) return "%";
  std::string strOut;
  strOut.reserve(strWord.size());
  for (unsigned char c : strWord) {
    if (NeedsEscape(c)) {
      strOut += '%';
      strOut += kHex[c >> 4];
      strOut += kHex[c & 15];
    } else {
      strOut += static_cast<char>(c);
    }
  }
  return strOut;
}

bool UnescapeControlWord(const std::string& strWord, std::string* pstrOut) {
  pstrOut->clear();
  if (strWord == "%") return true;  // the empty word
  for (size_t i = 0; i < strWord.size(); ++i) {
    if (strWord[i] != '%') {
      *pstrOut += strWord[i];
      continue;
    }
    int nHigh = i + 1 < strWord.size() ? HexValue(strWord[i + 1]) : -1;
    int nLow = i + 2 < strWord.size() ? HexValue(strWord[i + 2]) : -1;
    if (nHigh < 0 || nLow < 0) return false;
    *pstrOut += static_cast<char>(nHigh * 16 + nLow);
    i += 2;
  }
  return true;
}

// The words "put" and "a b" with the payload "xyz" become "put a%20b :3", a newline, then xyz as
// it is.
std::string EncodeControlMessage(const ControlMessage& message) {
  std::string strOut;
  for (size_t i = 0; i < message.vecWords.size(); ++i) {
    if (i) strOut += ' ';
    strOut += EscapeControlWord(message.vecWords[i]);
  }
  if (message.bHasPayload) {
    if (!message.vecWords.empty()) strOut += ' ';
    strOut += ':' + std::to_string(message.strPayload.size());
  }
  strOut += '\n';
  if (message.bHasPayload) strOut += message.strPayload;
  return strOut;
}

ControlMessage MakeControlMessage(std::vector<std::string> vecWords) {
  ControlMessage message;
  message.vecWords = std::move(vecWords);
  return message;
}

ControlMessage MakeControlMessage(std::vector<std::string> vecWords, std::string strPayload) {
  ControlMessage message = MakeControlMessage(std::move(vecWords));
  message.strPayload = std::move(strPayload);
  message.bHasPayload = true;
  return message;
}

void ControlReader::Feed(const char* pData, size_t nSize) {
  // The part already handed out goes once it is the larger one, so that a
  // long stream of messages costs no copy of the rest per message.
  if (m_nStart > 0 && m_nStart >= m_strBuffer.size() / 2) {
    m_strBuffer.erase(0, m_nStart);
    m_nStart = 0;
  }
  m_strBuffer.append(pData, nSize);
}

// kNeedMore and kMalformed leave m_nStart and *pMessage alone. A partial message is therefore
// parsed again from its start after the next Feed, and a malformed one is not skipped.
ControlReader::Result ControlReader::Next(ControlMessage* pMessage) {
  size_t nEol = m_strBuffer.find('\n', m_nStart);
  size_t nUnread = m_strBuffer.size() - m_nStart;
  // Without this limit, a line that never ends would make the buffer grow without bound.
  if (nEol == std::string::npos) return nUnread > kControlMaxLineBytes ? Result::kMalformed : Result::kNeedMore;
  if (nEol - m_nStart > kControlMaxLineBytes) return Result::kMalformed;
  std::vector<std::string> vecRaw;
  size_t nPos = m_nStart;
  while (nPos <= nEol) {
    size_t nSpace = m_strBuffer.find(' ', nPos);
    if (nSpace == std::string::npos || nSpace > nEol) nSpace = nEol;
    if (nSpace > nPos) vecRaw.push_back(m_strBuffer.substr(nPos, nSpace - nPos));
    nPos = nSpace + 1;
  }
  size_t nPayload = 0;
  bool bHasPayload = !vecRaw.empty() && PayloadSize(vecRaw.back(), &nPayload);
  // The writer escapes ':' in ordinary words, so a raw one in front here is a broken size, not
  // text.
  if (!bHasPayload && !vecRaw.empty() && vecRaw.back()[0] == ':') return Result::kMalformed;
  // Tested before waiting for the payload, so an oversized one is refused as soon as it is
  // announced.
  if (nPayload > kControlMaxPayloadBytes) return Result::kMalformed;
  if (bHasPayload && m_strBuffer.size() - (nEol + 1) < nPayload) return Result::kNeedMore;
  ControlMessage message;
  if (bHasPayload) vecRaw.pop_back();
  for (const std::string& strRaw : vecRaw) {
    std::string strWord;
    if (!UnescapeControlWord(strRaw, &strWord)) return Result::kMalformed;
    message.vecWords.push_back(std::move(strWord));
  }
  if (bHasPayload) {
    message.strPayload = m_strBuffer.substr(nEol + 1, nPayload);
    message.bHasPayload = true;
  }
  m_nStart = nEol + 1 + nPayload;
  if (m_nStart == m_strBuffer.size()) {
    m_strBuffer.clear();
    m_nStart = 0;
  }
  *pMessage = std::move(message);
  return Result::kMessage;
}
