/*
 * Stores each accepted send with its callback and lets a test complete the newest one with a reply
 * built byte by byte. Answered sends stay in the list, so indexes and the count cover all accepted
 * sends, and answering twice calls the same callback twice.
 */
#include "key_service.h"

#include <utility>

namespace enginetest {
namespace {

// A GetKeyResponse: head byte, a 4-byte word, byResult, the key's length
// byte and the key.
std::vector<uint8_t> KeyAnswer(uint8_t byResult, const std::string& strPayload) {
  // The explicit length 5 keeps the zero bytes of the literal. KeyAnswer(0, "ab") gives 07 00 00
  // 00 01 00 02 61 62.
  std::string strAnswer = std::string("\x07\x00\x00\x00\x01", 5) + static_cast<char>(byResult) +
                          static_cast<char>(strPayload.size()) + strPayload;
  return std::vector<uint8_t>(strAnswer.begin(), strAnswer.end());
}

constexpr size_t kOptionBytes = 17;  // 16 characters and a zero byte

}  // namespace

bool KeyService::Send(uint16_t, std::vector<uint8_t> vecBody, Done fnDone) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_bRefuse) return false;
  m_vecSent.push_back({std::move(vecBody), std::move(fnDone)});
  return true;
}

bool KeyService::AnswerKey(const std::string& strKey) { return AnswerLatest(true, KeyAnswer(0, strKey)); }
bool KeyService::AnswerRefused() { return AnswerLatest(true, KeyAnswer(2, "no")); }
bool KeyService::AnswerFailed() { return AnswerLatest(false, {}); }

bool KeyService::AnswerLatest(bool bOk, std::vector<uint8_t> vecAnswer) {
  Done fnDone;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_vecSent.empty()) return false;
    // Copied out so that the callback runs unlocked and may itself call Send.
    fnDone = m_vecSent.back().fnDone;
  }
  fnDone(bOk, std::move(vecAnswer));
  return true;
}

size_t KeyService::SendCount() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_vecSent.size();
}

std::string KeyService::OptionOf(size_t nIndex) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (nIndex >= m_vecSent.size()) return std::string();
  const std::vector<uint8_t>& vecBody = m_vecSent[nIndex].vecBody;
  if (vecBody.size() < kOptionBytes) return std::string();
  // The option is the body's tail: a 20-byte body yields bytes 3 to 18.
  return std::string(vecBody.end() - kOptionBytes, vecBody.end() - 1);
}

void KeyService::SetRefuse(bool bRefuse) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bRefuse = bRefuse;
}

}  // namespace enginetest
