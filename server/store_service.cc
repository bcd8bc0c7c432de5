/*
 * Turns one HTTP request under a store route into one response and one log line.
 * HandleStoreRequest builds a StoreRequest for the call, whose Run lets Handle work through the
 * checks and then the command, logs the outcome and hands the response back. Each step writes its
 * result into the shared m_res, and a step that refuses fills it and returns, so nothing after it
 * runs. The order matters: the key check needs the parsed uin, and the commands rely on the path,
 * name and version that the checks put into members.
 */
#include "store_service.h"

#include <strings.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <vector>

#include "content_digest.h"
#include "server_log.h"
#include "store_paths.h"
#include "tree_json.h"
#include "wire_text.h"

namespace rfsd {

// The table pairs each path with its command and its one method. Run logs the path from its fifth
// character on, so every entry has to begin with the four characters of "/zt/".
const StoreRoute kStoreRoutes[8] = {
    {"/zt/store_file_overwrite_ex", StoreCommand::kOverwrite, "POST"},
    {"/zt/store_file_append_ex", StoreCommand::kAppend, "POST"},
    {"/zt/store_file_download", StoreCommand::kDownload, "GET"},
    {"/zt/store_file_delete", StoreCommand::kDelete, "GET"},
    {"/zt/store_user_get_tree", StoreCommand::kTree, "GET"},
    {"/zt/store_file_versions", StoreCommand::kVersions, "GET"},
    {"/zt/store_file_version_download", StoreCommand::kVersionDownload, "GET"},
    {"/zt/store_file_version_restore", StoreCommand::kVersionRestore, "POST"},
};

namespace {

// Gives the text for a key that failed. CheckKey asks only after ruling out kValid, so the empty
// string never reaches a client. Without a default label, a compiler can point out a KeyCheck
// value that has no text here.
const char* KeyCheckReason(KeyCheck eCheck) {
  switch (eCheck) {
    case KeyCheck::kMalformed: return "invalid store key";
    case KeyCheck::kForged: return "store key not valid for this user and option";
    case KeyCheck::kExpired: return "store key expired";
    case KeyCheck::kRevoked: return "store key revoked (password changed or keys revoked)";
    case KeyCheck::kValid: break;
  }
  return "";
}

// The host a client reached, when it is one of ours: the file then lives
// there from the client's point of view. Otherwise the first host.
const std::string& PickLocation(const ServiceContext& ctx, const HttpRequest& req) {
  // The result refers to an element of ctx.hosts, not to this local copy, so it stays usable after
  // the return. The match is exact: a Host that differs in letter case or carries a port not in
  // the list falls back to the first host. An empty list would make front() undefined.
  std::string strHost = req.headers.Get("Host");
  auto it = std::find(ctx.hosts.begin(), ctx.hosts.end(), strHost);
  return it != ctx.hosts.end() ? *it : ctx.hosts.front();
}

// A version number: 1 to 10^18 in canonical decimal.
std::optional<int64_t> ParseVersion(const std::string& strText) {
  // Eighteen digits at most keep the sum below within int64_t, so the loop needs no overflow
  // check. Refusing a leading zero rules out 0 and gives each number a single spelling: "42"
  // passes, "042" does not. Zero can therefore mean "no version" in m_nVersion.
  if (strText.empty() || strText.size() > 18 || strText[0] == '0') return std::nullopt;
  int64_t nValue = 0;
  for (char c : strText) {
    if (c < '0' || c > '9') return std::nullopt;
    // For "305" the value goes 3, 30, 305.
    nValue = nValue * 10 + (c - '0');
  }
  return nValue;
}

// Only the start of the header is compared, without regard to case, because a boundary parameter
// normally follows the type. The length test comes first so that a shorter header never matches.
bool IsMultipart(const HttpRequest& req) {
  std::string strType = req.headers.Get("Content-Type");
  constexpr std::string_view kMultipart = "multipart/form-data";
  return strType.size() >= kMultipart.size() &&
         ::strncasecmp(strType.data(), kMultipart.data(), kMultipart.size()) == 0;
}

// One request's handling; collects what the log line names.
class StoreRequest {
 public:
  // Keeps references only, so the context, route and request must outlive the object.
  // HandleStoreRequest uses it as a temporary within one expression, which ensures that.
  StoreRequest(const ServiceContext& ctx, const StoreRoute& route, const HttpRequest& req)
      : m_ctx(ctx), m_route(route), m_req(req) {}

  HttpResponse Run() {
    Handle();
    // Skipping four characters logs "/zt/store_file_delete" as "store_file_delete". Values that
    // came from the client pass through LogText before they enter the line.
    std::string strLine = LogText(m_req.clientAddress) + " " + (m_route.pszPath + 4);
    // The optional parts show how far Handle got: a request refused for its method or uin has none
    // of them, while a bad path is still logged because Handle stores it before checking it.
    if (m_nUin) strLine += " uin=" + std::to_string(m_nUin);
    if (!m_strDir.empty()) strLine += " dir=" + LogText(m_strDir);
    if (!m_strName.empty()) strLine += " name=" + LogText(m_strName);
    if (m_nVersion) strLine += " version=" + std::to_string(m_nVersion);
    // Status and size have to be read before m_res is moved out at the end.
    strLine += " -> " + std::to_string(m_res.status) + " " + std::to_string(m_res.body.size()) + " bytes";
    if (!m_strReason.empty()) strLine += " (" + m_strReason + ")";
    LogLine(strLine);
    return std::move(m_res);
  }

 private:
  // Records the reason for the log as well as the response. The qualified call below reaches the
  // namespace function; without the qualifier the name would find this member.
  void Refuse(int nStatus, const std::string& strReason) {
    m_strReason = strReason;
    rfsd::Refuse(m_res, nStatus, strReason);
  }

  void Handle() {
    if (m_req.method != m_route.pszMethod) {
      m_res.headers.Set("Allow", m_route.pszMethod);
      return Refuse(405, std::string("use ") + m_route.pszMethod);
    }
    // No value means that the query could not be parsed. The pointers that Param returns point
    // into this map, so they are valid only while Handle runs, which is why the path and name are
    // copied into members.
    auto query = ParseQuery(m_req.query);
    if (!query) return Refuse(400, "malformed query (bad escape or repeated key)");
    // A null result means the key is absent, which differs from a key with an empty value: a
    // missing dir_path gets its own message, while an empty one goes on to CheckDirPath.
    auto Param = [&](const char* pszKey) -> const std::string* {
      auto it = query->find(pszKey);
      return it == query->end() ? nullptr : &it->second;
    };
    const std::string* pUin = Param("uin");
    auto uin = pUin ? ParseUin(*pUin) : std::nullopt;
    if (!uin) return Refuse(400, "missing or bad uin");
    // Must be set before CheckKey, which looks up the key generation of this user and checks the
    // key against the same number.
    m_nUin = *uin;

    // CheckKey has already filled the response when it returns false. It comes before the path
    // checks, so a caller without a valid key learns nothing about them.
    if (!CheckKey(Param("option"))) return;

    bool bFileCommand = m_route.eCommand != StoreCommand::kTree;
    if (bFileCommand) {
      const std::string* pDir = Param("dir_path");
      const std::string* pName = Param("name");
      if (!pDir) return Refuse(400, "missing dir_path");
      if (!pName) return Refuse(400, "missing name");
      m_strDir = *pDir;
      m_strName = *pName;
      std::string strReason = CheckDirPath(m_strDir);
      // The name is checked only when the path passed, so the reason always describes the first
      // problem found.
      if (strReason.empty()) strReason = CheckFileName(m_strName);
      if (!strReason.empty()) return Refuse(400, strReason);
    }
    if (m_route.eCommand == StoreCommand::kVersionDownload || m_route.eCommand == StoreCommand::kVersionRestore) {
      const std::string* pVersion = Param("version");
      auto version = pVersion ? ParseVersion(*pVersion) : std::nullopt;
      if (!version) return Refuse(400, "missing or bad version");
      // Stays 0 for the other commands. StoreFailed uses that to choose between "no such file" and
      // "no such file or version".
      m_nVersion = *version;
    }

    switch (m_route.eCommand) {
      case StoreCommand::kOverwrite: return Upload(false);
      case StoreCommand::kAppend: return Upload(true);
      case StoreCommand::kDownload: return Download();
      case StoreCommand::kDelete: return Delete();
      case StoreCommand::kTree: return Tree();
      case StoreCommand::kVersions: return Versions();
      case StoreCommand::kVersionDownload: return VersionDownload();
      case StoreCommand::kVersionRestore: return Restore();
    }
  }

  bool CheckKey(const std::string* pOption) {
    std::string strKey = m_req.headers.Get("ZeltoAuthKey");
    // The cookie header counts only when ZeltoAuthKey is absent or empty; a bad ZeltoAuthKey is
    // not retried with the cookie.
    if (strKey.empty()) strKey = m_req.headers.Get("cookie");
    if (strKey.empty()) {
      Refuse(401, "missing store key");
      return false;
    }
    // Read for every request, so that a password change or a revocation
    // (also by the admin command, in another process) takes effect at once.
    uint32_t nGeneration = 0;
    // A failed read refuses the request with a storage error instead of a 401, so an outage does
    // not tell the client that its key is bad.
    if (StoreResult eRead = m_ctx.pUsers->GetKeyGeneration(m_nUin, &nGeneration); eRead != StoreResult::kOk) {
      StoreFailed(eRead);
      return false;
    }
    // A missing option is checked as an empty one, so a key bound to some other option value does
    // not pass by leaving the parameter out.
    KeyCheck eCheck = m_ctx.pSigner->CheckKey(strKey, m_nUin, pOption ? *pOption : std::string(),
                                              static_cast<int64_t>(std::time(nullptr)), nGeneration);
    if (eCheck != KeyCheck::kValid) {
      Refuse(401, KeyCheckReason(eCheck));
      return false;
    }
    return true;
  }

  // Returns true when the result was an error and the response is already filled, so callers have
  // to return at once. On kOk it leaves m_res alone.
  bool StoreFailed(StoreResult eResult) {
    switch (eResult) {
      case StoreResult::kOk: return false;
      case StoreResult::kNotFound: Refuse(404, m_nVersion ? "no such file or version" : "no such file"); break;
      case StoreResult::kCorrupt:
        Refuse(500, "digest mismatch: the stored content no longer matches its SHA-256");
        break;
      case StoreResult::kTooLarge:
        Refuse(413, "file would exceed the size limit of " + std::to_string(m_ctx.nMaxBody) + " bytes");
        break;
      case StoreResult::kConflict:
        Refuse(409, "a file and a folder may not share a name: the name, or a folder on the path, is taken by the other kind");
        break;
      case StoreResult::kOverByteQuota:
      case StoreResult::kOverFileQuota:
      case StoreResult::kDiskFull: RefuseFull(eResult); break;
      case StoreResult::kUnavailable:
        // Whether a change went in is unknown; the client tries again.
        m_res.headers.Set("Retry-After", "1");
        Refuse(503, "storage unavailable; try again shortly");
        break;
      default: Refuse(500, "storage failure"); break;
    }
    return true;
  }

  // 507, with the limit that was reached in the body.
  void RefuseFull(StoreResult eResult) {
    if (eResult == StoreResult::kDiskFull) {
      m_strReason = "the server's disk is full";
    } else {
      // The user's figures are read only on this path, after the write was refused, to tell the
      // client how full the quota is.
      QuotaState quota;
      m_ctx.pFiles->GetQuota(m_nUin, &quota);
      bool bBytes = eResult == StoreResult::kOverByteQuota;
      uint64_t nLimit = bBytes ? quota.limits.nMaxBytes : quota.limits.nMaxFiles;
      uint64_t nUsed = bBytes ? quota.nUsedBytes : quota.nUsedFiles;
      // Kept versions count towards the byte quota. With 700 bytes in current files and 250 in
      // versions, "used" is 950 and "versions" 250. The file quota takes nUsedFiles as it is.
      if (bBytes) nUsed += quota.nVersionBytes;
      m_strReason = bBytes ? "byte quota reached: this user's files may hold at most " + std::to_string(nLimit) +
                                 " bytes, kept versions included (they are dropped, oldest first, before a "
                                 "write is refused)"
                           : "file quota reached: this user may keep at most " + std::to_string(nLimit) + " files";
      // The same text goes into the header, the JSON body and, through m_strReason, the log line.
      // The member Refuse is not used because a 507 has a body of its own shape.
      m_res.headers.Set("error", m_strReason);
      return Answer(m_res, 507,
                    BuildQuotaAnswer(m_strReason, bBytes ? "bytes" : "files", nLimit, nUsed, quota.nVersionBytes),
                    kJsonType);
    }
    m_res.headers.Set("error", m_strReason);
    // The zeros are placeholders: BuildQuotaAnswer leaves out limit and use for "disk".
    Answer(m_res, 507, BuildQuotaAnswer(m_strReason, "disk", 0, 0), kJsonType);
  }

  void Upload(bool bAppend) {
    // A multipart form would store its part headers and boundaries as the
    // file's content.
    if (IsMultipart(m_req)) return Refuse(415, "the body must be the raw file content");
    // A body of exactly nMaxBody bytes is accepted. This looks at the body alone; for an append
    // the size of the resulting file matters too, so Write passes the same limit to the store,
    // whose kTooLarge also becomes a 413.
    if (m_req.body.size() > m_ctx.nMaxBody)
      return Refuse(413, "body exceeds the size limit of " + std::to_string(m_ctx.nMaxBody) + " bytes");
    Write(m_req.body, bAppend);
  }

  // The shared end of uploads and restores. The data is only a view, so the request body or the
  // restored content behind it must stay alive until WriteFile returns.
  void Write(std::string_view data, bool bAppend) {
    // One choice serves both the stored record and the answer, so the client is told the same
    // location that was handed to the store.
    const std::string& strLocation = PickLocation(m_ctx, m_req);
    FileStamp stamp;
    if (StoreFailed(m_ctx.pFiles->WriteFile(m_nUin, m_strDir, m_strName, data, bAppend, m_ctx.nMaxBody, strLocation,
                                            &stamp))) {
      return;
    }
    Answer(m_res, 200, BuildUploadAnswer(stamp, strLocation), kJsonType);
  }

  void Download() {
    std::string strContent, strDigest;
    if (StoreFailed(m_ctx.pFiles->ReadFile(m_nUin, m_strDir, m_strName, &strContent, &strDigest))) return;
    SendContent(std::move(strContent), strDigest);
  }

  // Takes the content by value so that callers can move a large file in, and the body takes it
  // over without another copy.
  void SendContent(std::string strContent, const std::string& strDigest) {
    m_res.headers.Set("Repr-Digest", ReprDigest(strDigest));
    Answer(m_res, 200, std::move(strContent), kBytesType);
  }

  void Versions() {
    std::vector<FileVersion> versions;
    if (StoreFailed(m_ctx.pFiles->ListVersions(m_nUin, m_strDir, m_strName, &versions))) return;
    Answer(m_res, 200, BuildVersionsAnswer(versions), kJsonType);
  }

  void VersionDownload() {
    std::string strContent, strDigest;
    if (StoreFailed(m_ctx.pFiles->ReadVersion(m_nUin, m_strDir, m_strName, m_nVersion, &strContent, &strDigest))) {
      return;
    }
    SendContent(std::move(strContent), strDigest);
  }

  // A new write of the version's bytes, as an overwrite with this body
  // would be: a new stamp that every machine's next tree load sees, and the
  // content it replaces kept as a version.
  void Restore() {
    std::string strContent;
    if (StoreFailed(m_ctx.pFiles->ReadVersion(m_nUin, m_strDir, m_strName, m_nVersion, &strContent, nullptr))) {
      return;
    }
    // Goes straight to Write, so the request's own body is neither checked nor used. The size
    // limit still applies through the store, and the client receives the same answer as after an
    // upload.
    Write(strContent, false);
  }

  void Delete() {
    if (StoreFailed(m_ctx.pFiles->DeleteFile(m_nUin, m_strDir, m_strName))) return;
    Answer(m_res, 200, std::string(), kBytesType);
  }

  void Tree() {
    UserTree tree;
    if (StoreFailed(m_ctx.pFiles->GetTree(m_nUin, &tree))) return;
    Answer(m_res, 200, BuildTreeJson(tree, m_ctx.hosts), kJsonType);
  }

  const ServiceContext& m_ctx;
  const StoreRoute& m_route;
  const HttpRequest& m_req;
  HttpResponse m_res;
  uint32_t m_nUin = 0;
  int64_t m_nVersion = 0;  // of the version commands
  std::string m_strDir;
  std::string m_strName;
  std::string m_strReason;
};

}  // namespace

// Answers on the calling thread before it returns. The request is not moved from: StoreRequest
// refers to it until Run is done.
void HandleStoreRequest(const ServiceContext& ctx, const StoreRoute& route, HttpRequest&& req, HttpReply reply) {
  reply(StoreRequest(ctx, route, req).Run());
}

}  // namespace rfsd
