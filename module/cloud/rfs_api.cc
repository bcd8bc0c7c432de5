// RfsApi: the key pair, the commands, their URLs and header blocks, and the
// start of a request.
#include "cloud/rfs_api.h"

#include <cstring>
#include <string_view>
#include <utility>

#include "cloud/answer_limits.h"
#include "cloud/url_encode.h"
#include "cloud/zl_http.h"
#include "common/engine_wrapper.h"
#include "common/fixed_log_texts.h"
#include "common/log.h"
#include "common/text_util.h"

namespace {

// Query values are ASCII once encoded.
void AppendQueryValue(std::u16string& strUrl, const char16_t* pszKey, std::string_view strValue) {
  // The key literal brings its own "&" and "=" and goes in unencoded; only the value is encoded,
  // so a "&" inside a file name cannot start another query field.
  strUrl += pszKey;
  for (char c : PercentEncode(strValue)) strUrl += static_cast<char16_t>(c);
}

// The key as it may stand in a header line: up to its first control byte.
// A line break in it would otherwise start header lines of its own.
std::string_view HeaderSafeKey(const std::string& strKey) {
  // The cast to unsigned lets bytes from 0x80 up pass even where char is signed. For "ab\r\ncd"
  // the loop stops with nEnd at 2 and the result is "ab".
  size_t nEnd = 0;
  while (nEnd < strKey.size() && static_cast<unsigned char>(strKey[nEnd]) >= 0x20 && strKey[nEnd] != 0x7f) ++nEnd;
  // The view points into strKey, so it may be used only while that string lives unchanged.
  return std::string_view(strKey.data(), nEnd);
}

}  // namespace

// Both halves change under one lock, so BuildUrl and GetKey never see the key of one pair with the
// option of another.
void RfsApi::SetKey(std::string strOption, std::string strKey) {
  CriticalSectionLock lock(m_csKey);
  m_strKey = std::move(strKey);
  m_strOption = std::move(strOption);
}

// Either pointer may be null when the caller wants just the other half.
void RfsApi::GetKey(std::string* pstrOption, std::string* pstrKey) {
  CriticalSectionLock lock(m_csKey);
  if (pstrOption) *pstrOption = m_strOption;
  if (pstrKey) *pstrKey = m_strKey;
}

bool RfsApi::StoreFileOverwrite(std::string strHost, const char* pstrDir, const char* pstrName, const uint8_t* pData,
                                uint32_t ulDataLen, IRfsApiCallback* pCallback, uint32_t* pnRequestId) {
  return StartCommand(std::move(strHost), "store_file_overwrite_ex", true, true, pstrDir, pstrName, pData, ulDataLen,
                      pCallback, pnRequestId);
}

// Differs from StoreFileOverwrite in the command word alone.
bool RfsApi::StoreFileAppend(std::string strHost, const char* pstrDir, const char* pstrName, const uint8_t* pData,
                             uint32_t ulDataLen, IRfsApiCallback* pCallback, uint32_t* pnRequestId) {
  return StartCommand(std::move(strHost), "store_file_append_ex", true, true, pstrDir, pstrName, pData, ulDataLen,
                      pCallback, pnRequestId);
}

bool RfsApi::StoreFileDownload(std::string strHost, const char* pstrDir, const char* pstrName,
                               IRfsApiCallback* pCallback, uint32_t* pnRequestId) {
  return StartCommand(std::move(strHost), "store_file_download", true, false, pstrDir, pstrName, nullptr, 0,
                      pCallback, pnRequestId);
}

// The delete goes out as a GET without a body, and as a file command its answer gets the file
// limit.
bool RfsApi::StoreFileDelete(std::string strHost, const char* pstrDir, const char* pstrName,
                             IRfsApiCallback* pCallback, uint32_t* pnRequestId) {
  return StartCommand(std::move(strHost), "store_file_delete", true, false, pstrDir, pstrName, nullptr, 0, pCallback,
                      pnRequestId);
}

// With bFileCommand false, the missing directory and name are accepted and the answer is held to
// the tree limit.
bool RfsApi::StoreUserGetTree(std::string strHost, IRfsApiCallback* pCallback, uint32_t* pnRequestId) {
  return StartCommand(std::move(strHost), "store_user_get_tree", false, false, nullptr, nullptr, nullptr, 0,
                      pCallback, pnRequestId);
}

bool RfsApi::StartCommand(std::string strHost, const char* pstrCmd, bool bFileCommand, bool bPost,
                          const char* pstrDir, const char* pstrName, const uint8_t* pData, uint32_t ulDataLen,
                          IRfsApiCallback* pCallback, uint32_t* pnRequestId) {
  std::string strHeader;
  // Built before the lock below is taken, since BuildUrl takes m_csKey itself to copy the key
  // pair.
  std::u16string strUrl = BuildUrl(std::move(strHost), pstrCmd, pstrDir, pstrName, &strHeader);
  if (bFileCommand) {
    // BuildUrl leaves out a null directory or name and still returns a URL, so both pointers need
    // their own test here.
    if (strUrl.empty() || !pstrDir || !pstrName) {
      RFS_LOG_TEXT(fixed_log::kFileCommandNoUrl);
      return false;
    }
  } else if (strUrl.empty()) {
    RFS_LOG_TEXT(fixed_log::kTreeRequestNoUrl);
    return false;
  }

  const AnswerLimits& oLimits = GetAnswerLimits();
  auto* pUserData =
      new DownloadUserdata{this, pCallback, 0, bFileCommand ? oLimits.ulMaxFileBytes : oLimits.ulMaxTreeBytes};
  {
    // Held until the record is listed: a completion on the event thread
    // waits here and then finds the record with its id.
    CriticalSectionLock lock(m_csKey);
    bool bStarted = bPost ? DoPost(strUrl, strHeader, pData, ulDataLen, pUserData)
                          : DoGet(strUrl, strHeader, pUserData);
    if (bStarted) {
      // Written while the lock is held: a completion must take m_csKey before it reports, so the
      // caller's id is in place before its callback can run.
      if (pnRequestId) *pnRequestId = pUserData->nRequestId;
      m_listUserData.push_back(pUserData);
      return true;
    }
  }
  if (bPost) {
    RFS_LOG_TEXT(fixed_log::kPostNotStarted);
  } else {
    RFS_LOG_TEXT(fixed_log::kGetNotStarted);
  }
  // Not started, so no completion will ever see the record.
  delete pUserData;
  return false;
}

// With user 7, command "store_file_delete", directory "a" and name "b", the host is followed by
// "/zt/store_file_delete?uin=7&dir_path=a&name=b&option=" and the option.
std::u16string RfsApi::BuildUrl(std::string strHost, const char* pstrCmd, const char* pstrDir, const char* pstrName,
                                std::string* pstrHeader) {
  std::u16string strUrl;
  uint32_t ulUin = static_cast<uint32_t>(EngineGetUin());
  if (ulUin == 0 || !pstrCmd) return strUrl;

  strUrl = Utf8ToWide(strHost);
  strUrl += u"/zt/";
  strUrl += Utf8ToWide(pstrCmd);
  strUrl += u"?uin=";
  strUrl += Utf8ToWide(ULongToString(ulUin));
  if (pstrDir) AppendQueryValue(strUrl, u"&dir_path=", pstrDir);
  if (pstrName) AppendQueryValue(strUrl, u"&name=", pstrName);

  std::string strOption;
  std::string strKey;
  {
    // One copy of both strings keeps the option in the URL and the key in the headers from the
    // same pair, even if SetKey runs meanwhile.
    CriticalSectionLock lock(m_csKey);
    strOption = m_strOption;
    strKey = m_strKey;
  }
  // Going through c_str() ends the option at its first zero byte, so the zero after its 16 letters
  // is not encoded into the URL.
  AppendQueryValue(strUrl, u"&option=", std::string_view(strOption.c_str()));

  // The key travels only in these header lines, never in the URL or a log.
  if (pstrHeader) {
    std::string strHeaderKey(HeaderSafeKey(strKey));
    if (strHeaderKey.size() != strKey.size()) RFS_LOG_TEXT(u"store key cut at a control byte");
    *pstrHeader = "cookie: " + strHeaderKey + "\r\n" + "Expect:\r\n" + "ZeltoAuthKey: " + strHeaderKey;
  }

  RFS_LOG(u"strUrl=%s", strUrl.c_str());
  return strUrl;
}

bool RfsApi::DoGet(const std::u16string& strUrl, const std::string& strHeader, DownloadUserdata* pUserData) {
  if (!pUserData) return false;
  ZLHttpCallback onComplete = BindFunctor(&RfsApi::OnHttpResponse, pUserData);
  std::string strUrlUtf8 = WideToUtf8(strUrl);
  // StartCommand holds m_csKey during this call, so a completion that comes at once cannot look at
  // the record before its id is stored.
  pUserData->nRequestId = zlAsyncGet(strUrlUtf8.c_str(), strHeader.c_str(), onComplete, ZLHttpCallback(),
                                     static_cast<int32_t>(pUserData->ulMaxBodyLen));
  return pUserData->nRequestId != 0;
}

bool RfsApi::DoPost(const std::u16string& strUrl, const std::string& strHeader, const uint8_t* pData,
                    uint32_t ulDataLen, DownloadUserdata* pUserData) {
  if (!pUserData) return false;
  ZLHttpCallback onComplete = BindFunctor(&RfsApi::OnHttpResponse, pUserData);
  std::string strUrlUtf8 = WideToUtf8(strUrl);
  pUserData->nRequestId = zlAsyncPost(strUrlUtf8.c_str(), strHeader.c_str(), pData, ulDataLen, onComplete,
                                      ZLHttpCallback(), static_cast<int32_t>(pUserData->ulMaxBodyLen));
  // An id of 0 means that the library did not start the request; StartCommand then frees the
  // record.
  return pUserData->nRequestId != 0;
}
