// rfsd's handling of requests from any bytes: the input holds up to eight
// requests separated by lines "--"; each is split at line breaks into the
// method, the target (path and query), header lines "Name: value" up to an
// empty line, and the body. Each request goes to the store's command
// handlers or to the key service as the server routes it, over a real
// SQLite store in memory, new for every input so that a finding replays
// alone.
//
// A key header (ZeltoAuthKey or cookie) "VALID" is replaced by a valid key
// for the request's uin and option, so that the checks behind the key are
// reached too. Every user's password is "pw", under a hash of the cheapest
// Argon2 limits, so that the key service's checks behind the password are
// reached at fuzzing speed.
//
// Checked: every routed request is answered, a store refusal says why, and
// the files behave as a map from (uin, dir_path, name) to bytes: a download
// answers exactly what the accepted overwrites, appends and deletes left.
// An upload answer must read in the module's own parser with the file's new
// size and one of the hosts; a tree answer must load in the module's own
// tree decoder and list every file of that user at its path with its size,
// and nothing else.
#include <sodium.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/text_util.h"
#include "content_digest.h"
#include "engine/store_file_answer.h"
#include "http/http_types.h"
#include "key_service.h"
#include "localstore/virtual_dir_mgr.h"
#include "password_gate.h"
#include "service_context.h"
#include "sqlite_store.h"
#include "started_tree_request.h"
#include "store_key.h"
#include "store_service.h"
#include "wire_text.h"

namespace {

// Every user exists, with the password "pw".
class CheapUsers : public rfsd::UserStore {
 public:
  CheapUsers() {
    char hash[crypto_pwhash_STRBYTES];
    if (sodium_init() < 0 ||
        crypto_pwhash_str(hash, "pw", 2, crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN) != 0) {
      std::abort();
    }
    m_strHash = hash;
  }
  rfsd::StoreResult AddUser(uint32_t, const std::string&) override { return rfsd::StoreResult::kExists; }
  rfsd::StoreResult SetPasswordHash(uint32_t, const std::string&) override { return rfsd::StoreResult::kOk; }
  rfsd::StoreResult RevokeKeys(uint32_t) override { return rfsd::StoreResult::kOk; }
  rfsd::StoreResult GetUser(uint32_t, std::optional<rfsd::UserRecord>* pUser) override {
    *pUser = rfsd::UserRecord{m_strHash, 0};
    return rfsd::StoreResult::kOk;
  }
  rfsd::StoreResult GetKeyGeneration(uint32_t, uint32_t* pGeneration) override {
    *pGeneration = 0;
    return rfsd::StoreResult::kOk;
  }
  rfsd::StoreResult ListUsers(std::vector<uint32_t>* pUins) override {
    pUins->clear();
    return rfsd::StoreResult::kOk;
  }
  rfsd::StoreResult DeleteUser(uint32_t) override { return rfsd::StoreResult::kNotFound; }

 private:
  std::string m_strHash;
};

const CheapUsers& Users() {
  static const CheapUsers* s_pUsers = new CheapUsers;
  return *s_pUsers;
}

// No back-off: every password check of an input runs.
rfsd::PasswordGate& Gate() {
  static rfsd::PasswordGate* s_pGate = [] {
    rfsd::PasswordGate::Settings settings;
    settings.nFirstDelayMs = 0;
    settings.nMaxDelayMs = 0;
    return new rfsd::PasswordGate(settings);
  }();
  return *s_pGate;
}

const rfsd::StoreKeySigner& Signer() {
  static const rfsd::StoreKeySigner* s_pSigner =
      new rfsd::StoreKeySigner("fuzzing secret of sixteen bytes or more", 3600);
  return *s_pSigner;
}

bool NextLine(std::string_view& strInput, std::string_view* pLine) {
  if (strInput.empty()) return false;
  size_t nBreak = strInput.find('\n');
  *pLine = strInput.substr(0, nBreak);
  strInput = nBreak == std::string_view::npos ? std::string_view() : strInput.substr(nBreak + 1);
  return true;
}

// The next request's text, up to a line "--" or the end.
std::string_view NextRequest(std::string_view& strInput) {
  size_t nEnd = strInput.find("\n--\n");
  std::string_view strRequest = strInput.substr(0, nEnd);
  strInput = nEnd == std::string_view::npos ? std::string_view() : strInput.substr(nEnd + 4);
  return strRequest;
}

rfsd::HttpRequest ParseRequest(std::string_view strInput) {
  rfsd::HttpRequest req;
  std::string_view strLine;
  if (NextLine(strInput, &strLine)) req.method = std::string(strLine);
  if (NextLine(strInput, &strLine)) req.target = std::string(strLine);
  size_t nMark = req.target.find('?');
  req.path = req.target.substr(0, nMark);
  if (nMark != std::string::npos) req.query = req.target.substr(nMark + 1);
  while (NextLine(strInput, &strLine) && !strLine.empty()) {
    size_t nColon = strLine.find(':');
    if (nColon == std::string_view::npos) continue;
    std::string strValue(strLine.substr(nColon + 1));
    while (!strValue.empty() && strValue[0] == ' ') strValue.erase(0, 1);
    req.headers.Add(std::string(strLine.substr(0, nColon)), strValue);
  }
  req.body = std::string(strInput);
  return req;
}

using FileKey = std::tuple<uint32_t, std::string, std::string>;

// What the files must hold after the accepted commands so far.
class FileModel {
 public:
  void Check(const rfsd::StoreRoute& route, const rfsd::HttpRequest& req, const rfsd::HttpResponse& res) {
    auto query = rfsd::ParseQuery(req.query);
    if (!query || (res.status != 200 && res.status != 404)) return;
    auto uin = rfsd::ParseUin((*query)["uin"]);
    if (!uin) return;
    FileKey key{*uin, (*query)["dir_path"], (*query)["name"]};
    auto it = m_mapFiles.find(key);
    std::optional<int64_t> version;
    if (auto itVersion = query->find("version"); itVersion != query->end() && !itVersion->second.empty() &&
                                                 itVersion->second.size() < 19) {
      version = std::strtoll(itVersion->second.c_str(), nullptr, 10);
    }
    switch (route.eCommand) {
      case rfsd::StoreCommand::kOverwrite:
        if (res.status == 200) Written(key, req.body, res.body);
        break;
      case rfsd::StoreCommand::kAppend:
        if (res.status == 200) Written(key, (it == m_mapFiles.end() ? std::string() : it->second) + req.body, res.body);
        break;
      case rfsd::StoreCommand::kDownload:
        if (res.status == 200 && (it == m_mapFiles.end() || it->second != res.body)) __builtin_trap();
        if (res.status == 404 && it != m_mapFiles.end()) __builtin_trap();
        if (res.status == 200) CheckDigest(res);
        break;
      case rfsd::StoreCommand::kDelete:
        if (res.status == 200 && it == m_mapFiles.end()) __builtin_trap();
        if (res.status == 404 && it != m_mapFiles.end()) __builtin_trap();
        if (it != m_mapFiles.end()) m_mapFiles.erase(it);
        break;
      case rfsd::StoreCommand::kTree:
        if (res.status == 200) CheckTree(*uin, res.body);
        break;
      case rfsd::StoreCommand::kVersions:
        if (res.status == 404 && m_mapHistory.count(key)) __builtin_trap();
        break;
      case rfsd::StoreCommand::kVersionDownload:
        if (res.status == 200 && (!version || Version(key, *version) != res.body)) __builtin_trap();
        if (res.status == 200) CheckDigest(res);
        break;
      case rfsd::StoreCommand::kVersionRestore:
        if (res.status == 200) Written(key, version ? Version(key, *version) : std::string(), res.body);
        break;
      case rfsd::StoreCommand::kLimits:  // reads the user's limits; changes no file
        break;
    }
  }

 private:
  // Every content a path had is numbered from 1 on, in the order written.
  void Written(const FileKey& key, const std::string& strContent, const std::string& strAnswer) {
    CheckUpload(m_mapFiles[key] = strContent, strAnswer);
    auto& history = m_mapHistory[key];
    history[static_cast<int64_t>(history.size()) + 1] = strContent;
  }
  const std::string& Version(const FileKey& key, int64_t nVersion) const {
    auto it = m_mapHistory.find(key);
    if (it == m_mapHistory.end() || !it->second.count(nVersion)) __builtin_trap();
    return it->second.at(nVersion);
  }
  static void CheckDigest(const rfsd::HttpResponse& res) {
    const std::string* pDigest = res.headers.Find("Repr-Digest");
    if (!pDigest || *pDigest != rfsd::ReprDigest(rfsd::Sha256(res.body))) __builtin_trap();
  }

  static void CheckUpload(const std::string& strContent, const std::string& strAnswer) {
    int32_t nUpdateTime = 0, nFileSize = 0;
    std::string strLocation;
    if (!ParseStoreFileAnswer(strAnswer, nUpdateTime, nFileSize, strLocation) ||
        nFileSize != static_cast<int32_t>(strContent.size()) ||
        (strLocation != "127.0.0.1:1" && strLocation != "[::1]:2")) {
      __builtin_trap();
    }
  }

  // The client's reading of the tree answer holds exactly the user's files.
  void CheckTree(uint32_t nUin, const std::string& strAnswer) const {
    VirtualDirMgr oMgr;
    fuzz::StartTreeRequest(oMgr, 1);
    oMgr.OnTreeAnswer(1, false, reinterpret_cast<const uint8_t*>(strAnswer.data()),
                      static_cast<uint32_t>(strAnswer.size()));
    if (!oMgr.GetRoot()) __builtin_trap();
    size_t nFiles = 0;
    for (const auto& [key, strContent] : m_mapFiles) {
      if (std::get<0>(key) != nUin) continue;
      ++nFiles;
      VirtualDirNode* pNode = oMgr.FindNode(Utf8ToWide(std::get<1>(key) + std::get<2>(key)));
      if (!pNode || pNode->IsFolder() || pNode->GetFileSize() != static_cast<int32_t>(strContent.size())) {
        __builtin_trap();
      }
    }
    if (CountFiles(*oMgr.GetRoot()) != nFiles) __builtin_trap();
  }

  static size_t CountFiles(const VirtualDirNode& oFolder) {
    size_t nCount = 0;
    for (const auto& pChild : oFolder.GetChildren()) nCount += pChild->IsFolder() ? CountFiles(*pChild) : 1;
    return nCount;
  }

  std::map<FileKey, std::string> m_mapFiles;
  std::map<FileKey, std::map<int64_t, std::string>> m_mapHistory;
};

// The handler's answer, which may come from another thread; exactly one.
template <typename Handle>
rfsd::HttpResponse AnswerOf(Handle&& fnHandle) {
  auto pPromise = std::make_shared<std::promise<rfsd::HttpResponse>>();
  auto pCalls = std::make_shared<std::atomic<int>>(0);
  std::future<rfsd::HttpResponse> answer = pPromise->get_future();
  fnHandle([pPromise, pCalls](rfsd::HttpResponse response) {
    if (pCalls->fetch_add(1) != 0) __builtin_trap();
    pPromise->set_value(std::move(response));
  });
  return answer.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  std::string strError;
  std::unique_ptr<rfsd::SqliteStore> pStore = rfsd::SqliteStore::Open(":memory:", &strError);
  if (!pStore) std::abort();
  rfsd::ServiceContext ctx;
  ctx.pFiles = pStore.get();
  ctx.pUsers = const_cast<CheapUsers*>(&Users());
  ctx.pSigner = &Signer();
  ctx.pGate = &Gate();
  ctx.hosts = {"127.0.0.1:1", "[::1]:2"};
  ctx.nMaxBody = 4096;
  FileModel model;

  std::string_view strInput(reinterpret_cast<const char*>(pData), nSize);
  for (int nRequest = 0; nRequest < 8 && !strInput.empty(); ++nRequest) {
    rfsd::HttpRequest req = ParseRequest(NextRequest(strInput));
    for (const char* pszKeyHeader : {"ZeltoAuthKey", "cookie"}) {
      const std::string* pKey = req.headers.Find(pszKeyHeader);
      if (!pKey || *pKey != "VALID") continue;
      auto query = rfsd::ParseQuery(req.query);
      if (!query) continue;
      auto uin = rfsd::ParseUin((*query)["uin"]);
      req.headers.Set(pszKeyHeader, Signer().MakeKey(uin ? *uin : 0, 0, (*query)["option"], std::time(nullptr)));
    }
    const rfsd::StoreRoute* pRoute = nullptr;
    for (const rfsd::StoreRoute& route : rfsd::kStoreRoutes) {
      if (req.path == route.pszPath) pRoute = &route;
    }
    if (pRoute) {
      rfsd::HttpRequest copy = req;
      rfsd::HttpResponse res =
          AnswerOf([&](rfsd::HttpReply reply) { rfsd::HandleStoreRequest(ctx, *pRoute, std::move(copy), reply); });
      // Answered, and a refusal says why.
      if (res.status < 200 || res.status > 599) __builtin_trap();
      if (res.status != 200 && !res.headers.Find("error")) __builtin_trap();
      model.Check(*pRoute, req, res);
    } else if (req.path == rfsd::kKeyServicePath) {
      rfsd::HttpResponse res =
          AnswerOf([&](rfsd::HttpReply reply) { rfsd::HandleKeyRequest(ctx, std::move(req), reply); });
      if (res.status < 200 || res.status > 599) __builtin_trap();
      rfsd::KeyResponseFields answer;
      if (!rfsd::UnpackKeyResponse(res.body, &answer) || (answer.byResult == 0) != (res.status == 200)) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
