/*
 * Plays the storage service over a local HTTP server, with its files kept in a map. A request goes
 * through Serve, which parses it, has Apply change the map and build the response, records the
 * request and then, if its command is held, blocks the handler until a release. Tests steer this
 * from their own thread with canned answers and holds, and look at the recorded requests. Server
 * threads and test threads share all of that state under m_mutex, and m_cvChanged signals new
 * requests, releases and closing. Update times come from one rising counter, so a later change has
 * a higher stamp.
 */
#include "fake_cloud_store.h"

#include <json-c/json.h>

#include <algorithm>

namespace enginetest {
namespace {

// Returns -1 for a character that is no hex digit, which PercentDecode uses as its validity test.
int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

std::string PercentDecode(const std::string& strText) {
  std::string strOut;
  for (size_t i = 0; i < strText.size(); ++i) {
    // Needs two hex digits after the sign: "%2F" gives 2 * 16 + 15 = 47, a slash. An incomplete or
    // invalid escape such as "%2" at the end is copied as it stands, and so is a plus sign.
    if (strText[i] == '%' && i + 2 < strText.size() && HexValue(strText[i + 1]) >= 0 &&
        HexValue(strText[i + 2]) >= 0) {
      strOut.push_back(static_cast<char>(HexValue(strText[i + 1]) * 16 + HexValue(strText[i + 2])));
      i += 2;
    } else {
      strOut.push_back(strText[i]);
    }
  }
  return strOut;
}

std::map<std::string, std::string> ParseQuery(const std::string& strTarget) {
  std::map<std::string, std::string> mapQuery;
  size_t nQuery = strTarget.find('?');
  if (nQuery == std::string::npos) return mapQuery;
  std::string strQuery = strTarget.substr(nQuery + 1);
  size_t nStart = 0;
  // For "a=1&b=2" (7 characters) nStart goes 0, 4, 8 and the loop ends. It may equal the size
  // after a trailing '&'; the pair is then empty and is skipped.
  while (nStart <= strQuery.size()) {
    size_t nEnd = strQuery.find('&', nStart);
    if (nEnd == std::string::npos) nEnd = strQuery.size();
    std::string strPair = strQuery.substr(nStart, nEnd - nStart);
    size_t nEq = strPair.find('=');
    // Decoding comes after the split, so an escaped '&' or '=' inside a value does not cut it. A
    // repeated name keeps its last value.
    if (nEq != std::string::npos) mapQuery[strPair.substr(0, nEq)] = PercentDecode(strPair.substr(nEq + 1));
    nStart = nEnd + 1;
  }
  return mapQuery;
}

roamtest::TestResponse Json(const std::string& strBody) {
  roamtest::TestResponse oResponse;
  oResponse.strBody = strBody;
  oResponse.strContentType = "application/json";
  return oResponse;
}

roamtest::TestResponse Status(int nStatus) {
  roamtest::TestResponse oResponse;
  oResponse.nStatus = nStatus;
  return oResponse;
}

// The folder object at the end of the path's folder chain, created on the way.
json_object* FolderFor(json_object* pRoot, const std::string& strDir) {
  // The result is borrowed: json_object_object_add hands a new child to its parent, and releasing
  // the document frees it. pRoot must already have its "foldertree" object.
  json_object* pFolder = pRoot;
  size_t nStart = 0;
  while (nStart < strDir.size()) {
    size_t nEnd = strDir.find('/', nStart);
    if (nEnd == std::string::npos) nEnd = strDir.size();
    std::string strPart = strDir.substr(nStart, nEnd - nStart);
    nStart = nEnd + 1;
    // Leading and doubled slashes give empty parts: "/123/cfg/" walks "", "123", "cfg" and ends in
    // cfg. With no parts at all the root is returned.
    if (strPart.empty()) continue;
    json_object* pTree = json_object_object_get(pFolder, "foldertree");
    json_object* pChild = json_object_object_get(pTree, strPart.c_str());
    if (!pChild) {
      pChild = json_object_new_object();
      json_object_object_add(pChild, "buildtime", json_object_new_int(0));
      json_object_object_add(pChild, "updatetime", json_object_new_int(0));
      json_object_object_add(pChild, "filelist", json_object_new_object());
      json_object_object_add(pChild, "foldertree", json_object_new_object());
      json_object_object_add(pTree, strPart.c_str(), pChild);
    }
    pFolder = pChild;
  }
  return pFolder;
}

}  // namespace

FakeCloudStore::FakeCloudStore() {
  for (const char* pszCommand : {kTree, kUpload, kDownload, kDelete}) {
    std::string strCommand = pszCommand;
    // The handler keeps its own copy of the command name but refers to this object, so the
    // destructor stops the server before the members go.
    m_server.Handle("/zt/" + strCommand, [this, strCommand](const roamtest::RecordedRequest& oRequest) {
      return Serve(strCommand, oRequest);
    });
  }
}

FakeCloudStore::~FakeCloudStore() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapHeld.clear();
    // Lets go of handlers that wait in Serve, and of those about to wait, before the server is
    // stopped.
    m_bClosing = true;
  }
  m_cvChanged.notify_all();
  m_server.Stop();
}

void FakeCloudStore::PutFile(const std::string& strPath, const std::string& strData, bool bWithLocation) {
  std::lock_guard<std::mutex> lock(m_mutex);
  StoredFile& oFile = m_mapFiles[strPath];
  oFile.strData = strData;
  oFile.nUpdateTime = ++m_nLastStamp;
  // The build time is set once: a file put at stamp 5 and again at stamp 8 has build time 5 and
  // update time 8.
  if (!oFile.nBuildTime) oFile.nBuildTime = oFile.nUpdateTime;
  oFile.bWithLocation = bWithLocation;
}

void FakeCloudStore::KeepStale(const std::string& strPath) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Takes effect in Apply, at each tree request that has no canned answer.
  m_vecKeepStale.push_back(strPath);
}

std::optional<std::string> FakeCloudStore::File(const std::string& strPath) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_mapFiles.find(strPath);
  if (it == m_mapFiles.end()) return std::nullopt;
  return it->second.strData;
}

int32_t FakeCloudStore::UpdateTime(const std::string& strPath) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_mapFiles.find(strPath);
  return it == m_mapFiles.end() ? 0 : it->second.nUpdateTime;
}

void FakeCloudStore::SetAnswer(const std::string& strCommand, roamtest::TestResponse oResponse,
                               const std::string& strPath) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // An empty path makes the answer count for the whole command; one set for a specific path goes
  // before it.
  m_mapAnswers[strCommand][strPath] = std::move(oResponse);
}

void FakeCloudStore::ClearAnswer(const std::string& strCommand, const std::string& strPath) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_mapAnswers[strCommand].erase(strPath);
}

void FakeCloudStore::Hold(const std::string& strCommand) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_mapHeld[strCommand] = true;
}

void FakeCloudStore::HoldNoMore(const std::string& strCommand) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Requests that are already waiting stay held, since the release count does not change; only
  // later ones pass.
  m_mapHeld.erase(strCommand);
}

void FakeCloudStore::ReleaseHeld(const std::string& strCommand) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_mapHeld.erase(strCommand);
    // A count instead of a flag: a waiter compares it with the number it noted on arrival, so a
    // new Hold straight after this release cannot catch it again.
    ++m_mapReleases[strCommand];
  }
  m_cvChanged.notify_all();
}

std::vector<StoreRequest> FakeCloudStore::Requests(const std::string& strCommand) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<StoreRequest> vecOut;
  for (const StoreRequest& oRequest : m_vecRequests) {
    if (oRequest.strCommand == strCommand) vecOut.push_back(oRequest);
  }
  return vecOut;
}

bool FakeCloudStore::WaitFor(const std::string& strCommand, size_t nCount) const {
  std::unique_lock<std::mutex> lock(m_mutex);
  // Counts the requests recorded since the store was created, held ones included, not those that
  // arrive after this call. Gives up with false after 10 seconds.
  return m_cvChanged.wait_for(lock, std::chrono::seconds(10), [&] {
    return std::count_if(m_vecRequests.begin(), m_vecRequests.end(), [&](const StoreRequest& oRequest) {
             return oRequest.strCommand == strCommand;
           }) >= static_cast<std::ptrdiff_t>(nCount);
  });
}

std::string FakeCloudStore::UploadAnswer(int32_t nUpdateTime, int32_t nSize, const std::string& strLocation) {
  return "{\"updatetime\":" + std::to_string(nUpdateTime) + ",\"fsize\":" + std::to_string(nSize) +
         ",\"location\":\"" + strLocation + "\"}";
}

roamtest::TestResponse FakeCloudStore::Serve(const std::string& strCommand, const roamtest::RecordedRequest& oHttp) {
  StoreRequest oRequest;
  oRequest.strCommand = strCommand;
  std::map<std::string, std::string> mapQuery = ParseQuery(oHttp.strTarget);
  oRequest.strDir = mapQuery["dir_path"];
  oRequest.strName = mapQuery["name"];
  oRequest.strOption = mapQuery["option"];
  oRequest.strUin = mapQuery["uin"];
  oRequest.strAuthKey = oHttp.Header("ZeltoAuthKey").value_or("");
  oRequest.strBody = oHttp.strBody;
  // Applied, then recorded together with the hold decision: once WaitFor
  // sees the request, the store has changed, and a HoldNoMore that follows
  // cannot free an answer that was to be held.
  roamtest::TestResponse oResponse = Apply(oRequest);
  bool bHeld = false;
  uint64_t nReleases = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecRequests.push_back(oRequest);
    bHeld = m_mapHeld.count(strCommand) != 0;
    // Noted under the same lock as the hold decision, so a release that comes before the wait
    // below begins is still seen: noted 0, now 1, no wait.
    nReleases = m_mapReleases[strCommand];
  }
  m_cvChanged.notify_all();
  if (bHeld) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cvChanged.wait(lock, [&] { return m_bClosing || m_mapReleases[strCommand] != nReleases; });
  }
  return oResponse;
}

roamtest::TestResponse FakeCloudStore::Apply(const StoreRequest& oRequest) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto itAnswers = m_mapAnswers.find(oRequest.strCommand);
  if (itAnswers != m_mapAnswers.end()) {
    // The request's own path is tried first, then the command-wide entry. A canned answer returns
    // before the files are touched, so an upload that is made to fail stores nothing.
    for (const std::string& strKey : {oRequest.Path(), std::string()}) {
      auto it = itAnswers->second.find(strKey);
      if (it != itAnswers->second.end()) return it->second;
    }
  }
  const std::string strPath = oRequest.Path();
  if (oRequest.strCommand == kTree) {
    for (const std::string& strStale : m_vecKeepStale) {
      auto it = m_mapFiles.find(strStale);
      // A fresh stamp per tree makes the file look newer than whatever update time the engine took
      // from an earlier answer.
      if (it != m_mapFiles.end()) it->second.nUpdateTime = ++m_nLastStamp;
    }
    return Json(TreeAnswer());
  }
  if (oRequest.strCommand == kUpload) {
    StoredFile& oFile = m_mapFiles[strPath];
    oFile.strData = oRequest.strBody;
    oFile.nUpdateTime = ++m_nLastStamp;
    if (!oFile.nBuildTime) oFile.nBuildTime = oFile.nUpdateTime;
    // An upload gives the file a location, even if PutFile had left it out.
    oFile.bWithLocation = true;
    return Json(UploadAnswer(oFile.nUpdateTime, static_cast<int32_t>(oFile.strData.size()), Host()));
  }
  // Only download and delete get this far, and both need an existing file.
  auto it = m_mapFiles.find(strPath);
  if (it == m_mapFiles.end()) return Status(404);
  if (oRequest.strCommand == kDownload) {
    roamtest::TestResponse oResponse;
    oResponse.strBody = it->second.strData;
    return oResponse;
  }
  m_mapFiles.erase(it);
  return Status(200);
}

// The caller holds m_mutex, which is not taken again here.
std::string FakeCloudStore::TreeAnswer() {
  json_object* pDocument = json_object_new_object();
  json_object* pRoot = json_object_new_object();
  json_object_object_add(pRoot, "buildtime", json_object_new_int(0));
  json_object_object_add(pRoot, "updatetime", json_object_new_int(m_nLastStamp));
  json_object_object_add(pRoot, "filelist", json_object_new_object());
  json_object_object_add(pRoot, "foldertree", json_object_new_object());
  for (const auto& [strPath, oFile] : m_mapFiles) {
    size_t nSlash = strPath.rfind('/');
    // "/123/a.dat" splits at index 4 into "/123/" and "a.dat". Without a slash, npos + 1 wraps to
    // 0, so the file lands in the root under its whole name.
    json_object* pFolder = FolderFor(pRoot, strPath.substr(0, nSlash + 1));
    json_object* pFile = json_object_new_object();
    json_object_object_add(pFile, "buildtime", json_object_new_int(oFile.nBuildTime));
    json_object_object_add(pFile, "updatetime", json_object_new_int(oFile.nUpdateTime));
    json_object_object_add(pFile, "fsize", json_object_new_int(static_cast<int32_t>(oFile.strData.size())));
    json_object_object_add(pFile, "dirty", json_object_new_boolean(false));
    // Left out, not written empty, for a file without a location.
    if (oFile.bWithLocation) json_object_object_add(pFile, "location", json_object_new_string(Host().c_str()));
    json_object_object_add(json_object_object_get(pFolder, "filelist"), strPath.substr(nSlash + 1).c_str(), pFile);
  }
  json_object_object_add(pDocument, "/", pRoot);
  json_object* pHosts = json_object_new_array();
  json_object_array_add(pHosts, json_object_new_string(Host().c_str()));
  json_object_object_add(pDocument, "location", pHosts);
  // The text belongs to pDocument, so it is copied before the release below, which frees the whole
  // tree with it.
  std::string strText = json_object_to_json_string_ext(pDocument, JSON_C_TO_STRING_PLAIN);
  json_object_put(pDocument);
  return strText;
}

}  // namespace enginetest
