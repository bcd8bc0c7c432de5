/*
 * Talks to a file store over HTTP as one user. Download, Upload, Delete and ListFiles each call
 * EnsureKey first, which trades the password for a key and keeps it in m_strKey, then send that
 * key as a header to an address built by Url. Every request uses a new HTTP client, so no
 * connection is carried from one call to the next.
 */
#include "store_client.h"

#include <httplib.h>
#include <json-c/json.h>

#include "key_service.h"

namespace roamtest {
namespace {

// Set separately for connecting, reading and writing, so a whole request may take longer than
// this.
constexpr time_t kTimeoutSeconds = 10;

httplib::Client MakeClient(const std::string& strHostPort) {
  httplib::Client client("http://" + strHostPort);
  client.set_connection_timeout(kTimeoutSeconds);
  client.set_read_timeout(kTimeoutSeconds);
  client.set_write_timeout(kTimeoutSeconds);
  return client;
}

// Walks the tree depth first, lengthening strPath at each level. From an empty strPath, a file
// a.txt in the folder docs becomes "/docs/a.txt". A missing list, or one that is no object, counts
// as empty.
void CollectFiles(json_object* pFolder, const std::string& strPath, std::map<std::string, int64_t>* pmapFiles) {
  json_object* pFiles = nullptr;
  json_object* pFolders = nullptr;
  if (json_object_object_get_ex(pFolder, "filelist", &pFiles) && json_object_is_type(pFiles, json_type_object)) {
    json_object_object_foreach(pFiles, pszName, pFile) {
      json_object* pStamp = nullptr;
      // Without this field pStamp stays null, and json-c then yields 0 as the time.
      json_object_object_get_ex(pFile, "updatetime", &pStamp);
      (*pmapFiles)[strPath + "/" + pszName] = json_object_get_int64(pStamp);
    }
  }
  if (json_object_object_get_ex(pFolder, "foldertree", &pFolders) && json_object_is_type(pFolders, json_type_object)) {
    json_object_object_foreach(pFolders, pszName, pChild) { CollectFiles(pChild, strPath + "/" + pszName, pmapFiles); }
  }
}

}  // namespace

// Slashes are kept, so a path stays readable. A space (0x20) becomes "%20": the high four bits
// pick '2', the low four '0'. The unsigned type keeps bytes above 127 valid for isalnum and as
// table indexes.
std::string PercentEncode(const std::string& strValue) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string strOut;
  for (unsigned char ch : strValue) {
    if (isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~' || ch == '/') {
      strOut += static_cast<char>(ch);
    } else {
      strOut += '%';
      strOut += kHex[ch >> 4];
      strOut += kHex[ch & 15];
    }
  }
  return strOut;
}

StoreClient::StoreClient(std::string strHostPort, uint32_t nUin, std::string strPassword)
    : m_strHostPort(std::move(strHostPort)), m_nUin(nUin), m_strPassword(std::move(strPassword)) {}

// Asks the server only while m_strKey is empty. A failed attempt leaves it empty, so the next call
// tries again.
bool StoreClient::EnsureKey() {
  if (!m_strKey.empty()) return true;
  rfsd::KeyRequestFields fields;
  fields.byHeadA = 1;
  fields.dwUin = m_nUin;
  // Adding the character lengthens the string by one NUL byte; adding the literal "\0" would add
  // nothing.
  fields.strNonce = m_strOption + '\0';
  httplib::Client client = MakeClient(m_strHostPort);
  client.set_basic_auth(std::to_string(m_nUin), m_strPassword);
  auto res = client.Post("/cs/send?cmd=2057", rfsd::PackKeyRequest(fields), "application/octet-stream");
  rfsd::KeyResponseFields answer;
  if (!res || res->status != 200 || !rfsd::UnpackKeyResponse(res->body, &answer) || answer.byResult != 0) return false;
  m_strKey = answer.strPayload;
  return !m_strKey.empty();
}

std::string StoreClient::Url(const std::string& strCommand, const std::string& strPath) const {
  std::string strUrl = "/zt/" + strCommand + "?uin=" + std::to_string(m_nUin);
  if (!strPath.empty()) {
    size_t nSep = strPath.rfind('/');
    // "/docs/a.txt" splits into "/docs/" and "a.txt". Without a slash, npos + 1 wraps to 0, so the
    // folder is empty and the name is the whole path.
    strUrl += "&dir_path=" + PercentEncode(strPath.substr(0, nSep + 1));
    strUrl += "&name=" + PercentEncode(strPath.substr(nSep + 1));
  }
  return strUrl + "&option=" + PercentEncode(m_strOption);
}

StoreClient::Result StoreClient::Download(const std::string& strPath, std::string* pstrData) {
  if (!EnsureKey()) return Result::kError;
  httplib::Client client = MakeClient(m_strHostPort);
  auto res = client.Get(Url("store_file_download", strPath), httplib::Headers{{"ZeltoAuthKey", m_strKey}});
  if (!res) return Result::kError;
  // A missing file is told apart from a failure; *pstrData is written only on status 200.
  if (res->status == 404) return Result::kMissing;
  if (res->status != 200) return Result::kError;
  *pstrData = res->body;
  return Result::kOk;
}

bool StoreClient::Upload(const std::string& strPath, const std::string& strData) {
  if (!EnsureKey()) return false;
  httplib::Client client = MakeClient(m_strHostPort);
  auto res = client.Post(Url("store_file_overwrite_ex", strPath), httplib::Headers{{"ZeltoAuthKey", m_strKey}},
                         strData, "application/octet-stream");
  return res && res->status == 200;
}

bool StoreClient::Delete(const std::string& strPath) {
  if (!EnsureKey()) return false;
  httplib::Client client = MakeClient(m_strHostPort);
  auto res = client.Get(Url("store_file_delete", strPath), httplib::Headers{{"ZeltoAuthKey", m_strKey}});
  // Unlike Download, this does not tell a missing file from other failures.
  return res && res->status == 200;
}

bool StoreClient::ListFiles(std::map<std::string, int64_t>* pmapFiles) {
  if (!EnsureKey()) return false;
  httplib::Client client = MakeClient(m_strHostPort);
  auto res = client.Get(Url("store_user_get_tree", std::string()), httplib::Headers{{"ZeltoAuthKey", m_strKey}});
  if (!res || res->status != 200) return false;
  json_object* pDocument = json_tokener_parse(res->body.c_str());
  json_object* pRoot = nullptr;
  bool bOk = pDocument && json_object_object_get_ex(pDocument, "/", &pRoot);
  if (bOk) {
    // Cleared only once the root is found, so a failed call leaves the caller's map as it was.
    pmapFiles->clear();
    CollectFiles(pRoot, std::string(), pmapFiles);
  }
  // pRoot is borrowed from the document, so this one release, made after the walk, frees both;
  // null is accepted.
  json_object_put(pDocument);
  return bOk;
}

}  // namespace roamtest
