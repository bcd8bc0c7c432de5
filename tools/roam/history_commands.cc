/*
 * Turns a store key into HTTP commands to the cloud store and their JSON answers into output or
 * values for the caller. An entry point first gets a key, as a rule through FetchStoreKey, which
 * makes a blocking wait out of the transport's callback. The key goes into a StoreClient, which
 * names one cloud file and sends a command for it. The result comes back as a StoreAnswer whose
 * status stays 0 when no HTTP answer arrived, so a test for 200 covers that case too.
 * FetchStoreLimits can begin with a key the caller holds and fetches one only when needed.
 */
#include "history_commands.h"

#include <curl/curl.h>
#include <json-c/json.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app_path_rules.h"
#include "display_text.h"
#include "http_settings.h"
#include "http_url.h"
#include "json_output.h"
#include "key_service_transport.h"
#include "roam_index.h"
#include "server_messages.h"
#include "zelto/base.h"

const char kHistoryUsage[] =
    "usage: roam history --app ID PATH\n"
    "Lists the contents the cloud keeps of PATH of application ID, newest first:\n"
    "version number, size and stamp; the current content is marked. A deleted file's\n"
    "versions are listed too. Needs the server.\n";

const char kRestoreUsage[] =
    "usage: roam restore --app ID PATH VERSION\n"
    "Makes version VERSION (see roam history) the current content of PATH of\n"
    "application ID in the cloud, as a new write: every machine takes it at its next\n"
    "start, and the content it replaces is kept as a version in turn. Needs the server.\n";

namespace {

constexpr uint16_t kCmdGetStoreKey = 2057;
// A version list or a version's bytes: a file is at most 8 MiB.
constexpr size_t kMaxAnswerBytes = 64u << 20;

void Say(const std::string& strText) { std::fprintf(stderr, "roam: %s\n", strText.c_str()); }

std::string FileName(uint32_t ulAppId, const std::string& strPath) {
  return "app " + std::to_string(ulAppId) + " " + strPath;
}

// The option a store key is bound to: 16 random capital letters, as the
// module makes it.
std::string NewOption() {
  // Capital letters need no URL escape, and StoreClient::Call relies on that: it puts the option
  // into the query as it is.
  std::random_device random;
  std::string strOption;
  for (int i = 0; i < 16; ++i) strOption += static_cast<char>('A' + random() % 26);
  return strOption;
}

// The length goes in front as a single byte, so strText may hold at most 255 bytes.
void AddText(CommonPack& pack, const std::string& strText) {
  pack.AddBYTE(static_cast<uint8_t>(strText.size()));
  pack.AddBuf(reinterpret_cast<const uint8_t*>(strText.data()), static_cast<uint32_t>(strText.size()));
}

// The order of the Add calls is the layout of the request. The user number goes in twice, and the
// option is sent with a closing NUL that its length byte counts: 16 letters give a length of 17.
std::vector<uint8_t> PackKeyRequest(uint32_t ulUin, const std::string& strOption) {
  CommonPack pack;
  pack.AddBYTE(13);
  pack.AddBYTE(1);
  pack.AddDWORD(ulUin, true);
  pack.AddBYTE(0);
  pack.AddBYTE(1);
  pack.AddWORD(0, true);
  pack.AddDWORD(0, true);
  pack.AddDWORD(ulUin, true);
  AddText(pack, std::string());
  AddText(pack, strOption + '\0');
  Buffer buf;
  pack.GetBufferOut(buf);
  return std::vector<uint8_t>(buf.GetNativeBuf(), buf.GetNativeBuf() + buf.GetSize());
}

// The key of an answer whose result byte is 0; empty otherwise.
std::string KeyOfAnswer(const std::vector<uint8_t>& vecAnswer) {
  CommonPack pack;
  uint8_t byHead = 0, byResult = 1, byLen = 0;
  uint32_t dwHead = 0;
  const uint8_t* pKey = nullptr;
  // The reads run in the order of the fields and stop at the first that fails, so a short answer
  // ends here just as one with a nonzero result byte does.
  if (!pack.SetBufferIn(vecAnswer.data(), static_cast<uint32_t>(vecAnswer.size()), false) ||
      !pack.GetBYTE(byHead, true) || !pack.GetDWORD(dwHead, true, true) || !pack.GetBYTE(byResult, true) ||
      byResult != 0 || !pack.GetBYTE(byLen, true) || !pack.GetBuf(pKey, byLen, true)) {
    return std::string();
  }
  // GetBuf only sets a pointer, so the bytes are copied while pack and vecAnswer both still exist.
  // The explicit length keeps a NUL inside the key.
  return std::string(reinterpret_cast<const char*>(pKey), byLen);
}

// The option has to be the one the key was requested with, since Call sends both in the same
// request.
struct StoreKey {
  std::string strKey;
  std::string strOption;
};

// A store key from the key service; kExitOk, or the exit code after saying
// why there is none (unless bSilent).
int FetchStoreKey(const ClientSettings& settings, StoreKey* pKey, const std::string& strPasswordSource = "",
                  bool bSilent = false) {
  pKey->strOption = NewOption();
  // The callback holds its own share of the promise, so the promise lasts as long as the callback
  // does, even when the wait below has given up. The callback may run once at most: a second
  // set_value would throw.
  auto pAnswer = std::make_shared<std::promise<std::vector<uint8_t>>>();
  std::future<std::vector<uint8_t>> answer = pAnswer->get_future();
  HttpKeyServiceTransport transport(settings.KeyServiceHost(), settings.ulUin, settings.password);
  bool bSent = transport.Send(kCmdGetStoreKey, PackKeyRequest(settings.ulUin, pKey->strOption),
                              [pAnswer](bool, std::vector<uint8_t> vecAnswer) { pAnswer->set_value(std::move(vecAnswer)); });
  // The test of bSent comes first, so a request that was not sent is not waited for. It ends with
  // the same message and exit code as a timeout.
  if (!bSent || answer.wait_for(std::chrono::milliseconds(settings.nStartTimeoutMs)) != std::future_status::ready) {
    if (!bSilent)
      Say("no answer from the store-key service at " + settings.KeyServiceHost() + " within " +
          std::to_string(settings.nStartTimeoutMs) + " ms");
    return kExitTimeout;
  }
  std::vector<uint8_t> vecAnswer = answer.get();
  // Read only after the answer has arrived, because the outcome belongs to the request that just
  // ended. The callback's own success flag is ignored; this outcome and the key bytes decide.
  KeyServiceOutcome outcome = transport.LastOutcome();
  pKey->strKey = KeyOfAnswer(vecAnswer);
  if (outcome.eKind == KeyServiceOutcome::Kind::kKey && pKey->strKey.empty()) {
    // A 200 that carries no key answer is some other HTTP server's.
    outcome.eKind = KeyServiceOutcome::Kind::kRefused;
    outcome.strDetail.clear();
  }
  std::string strMessage;
  // The callers test the returned code as a condition, so kExitOk has to stay zero.
  int nCode = ExplainKeyOutcome(outcome, settings, &strMessage, strPasswordSource);
  if (nCode != kExitOk && !bSilent) Say(strMessage);
  return nCode;
}

// There are three cases: no answer (bAnswered false, nStatus 0, strError from libcurl), a 200 with
// its body, and any other status with strError taken from the body if it names a reason. After a
// broken transfer strBody may hold part of an answer.
struct StoreAnswer {
  bool bAnswered = false;
  long nStatus = 0;
  std::string strBody;
  std::string strError;  // why there is no answer, or the refusal's reason
};

size_t CollectBody(char* pData, size_t nSize, size_t nCount, void* pUser) {
  auto* pBody = static_cast<std::string*>(pUser);
  // Checked before the append, so the body never grows past kMaxAnswerBytes (67108864). Returning
  // 0 for a chunk with data makes libcurl stop the transfer with a write error, which Call reports
  // as no answer.
  if (pBody->size() + nSize * nCount > kMaxAnswerBytes) return 0;
  pBody->append(pData, nSize * nCount);
  return nSize * nCount;
}

std::string Escaped(CURL* pCurl, const std::string& strValue) {
  // For a length of 0 libcurl measures the string itself, so an empty value still comes out empty.
  // A slash is escaped as well: "/480/save/" becomes "%2F480%2Fsave%2F".
  char* psz = curl_easy_escape(pCurl, strValue.data(), static_cast<int>(strValue.size()));
  std::string strOut = psz ? psz : "";
  curl_free(psz);
  return strOut;
}

// One of rfsd's file commands for the cloud name of strPath.
class StoreClient {
 public:
  StoreClient(const ClientSettings& settings, StoreKey key, uint32_t ulAppId, const std::string& strPath)
      : m_settings(settings), m_key(std::move(key)) {
    // The cloud name of an application's path: "/<app id><path>".
    std::string strFull = "/" + std::to_string(ulAppId) + strPath;
    // Application 480 with "/save/a.dat" gives "/480/save/a.dat", which splits into the folder
    // "/480/save/" and the name "a.dat". Application 0 with "/", used for commands about the whole
    // user, gives the folder "/0/" and an empty name.
    size_t nSlash = strFull.rfind('/');
    m_strDir = strFull.substr(0, nSlash + 1);
    m_strName = strFull.substr(nSlash + 1);
  }

  // Sends one request and blocks until it ends. strExtraQuery is appended unchanged, so it must
  // begin with "&" and be escaped already, as in "&version=7".
  StoreAnswer Call(const char* pszCommand, const std::string& strExtraQuery, bool bPost) {
    StoreAnswer answer;
    std::unique_ptr<CURL, void (*)(CURL*)> pCurl(curl_easy_init(), curl_easy_cleanup);
    if (!pCurl) {
      answer.strError = "the HTTP client could not be set up";
      return answer;
    }
    // Slashes at the end of the configured host are dropped because the path added below brings
    // its own.
    std::string strHost = m_settings.strStoreHost;
    while (!strHost.empty() && strHost.back() == '/') strHost.pop_back();
    std::string strUrl = zlhttp::ResolveRequestUrl(
        strHost + "/zt/" + pszCommand + "?uin=" + std::to_string(m_settings.ulUin) + "&dir_path=" +
            Escaped(pCurl.get(), m_strDir) + "&name=" + Escaped(pCurl.get(), m_strName) + "&option=" +
            m_key.strOption + strExtraQuery,
        zlhttp::GetHttpSettings().strScheme);
    // The key up to its first control byte, so that a broken key service
    // cannot add header lines.
    std::string strKey = m_key.strKey.substr(0, FirstControlByte(m_key.strKey));
    // libcurl does not copy this list, so it has to live until the transfer is over. "Expect:"
    // without a value removes that header, so no request waits for a 100 Continue.
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> pHeaders(
        curl_slist_append(curl_slist_append(nullptr, ("ZeltoAuthKey: " + strKey).c_str()), "Expect:"),
        curl_slist_free_all);
    const zlhttp::HttpSettings& http = zlhttp::GetHttpSettings();
    CURL* p = pCurl.get();
    curl_easy_setopt(p, CURLOPT_URL, strUrl.c_str());
    // Limits the request to these two schemes. Redirects are not followed, as is libcurl's
    // default, so a 301 comes back as a status of its own and counts as a failure.
    curl_easy_setopt(p, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which could disturb other threads of the
    // process.
    curl_easy_setopt(p, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(p, CURLOPT_HTTPHEADER, pHeaders.get());
    if (bPost) {
      curl_easy_setopt(p, CURLOPT_POST, 1L);
      // The command's parameters are all in the query. Without an empty body set here, libcurl
      // would read the POST data from stdin.
      curl_easy_setopt(p, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(p, CURLOPT_POSTFIELDSIZE, 0L);
    }
    curl_easy_setopt(p, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(http.nConnectTimeoutMs));
    curl_easy_setopt(p, CURLOPT_TIMEOUT_MS, static_cast<long>(http.nTimeoutMs));
    if (!http.strCaFile.empty()) curl_easy_setopt(p, CURLOPT_CAINFO, http.strCaFile.c_str());
    curl_easy_setopt(p, CURLOPT_WRITEFUNCTION, &CollectBody);
    curl_easy_setopt(p, CURLOPT_WRITEDATA, &answer.strBody);
    // CURLE_OK means only that an HTTP answer came, with whatever status; 404 and 500 arrive here
    // as successes and are told apart by nStatus.
    CURLcode eResult = curl_easy_perform(p);
    if (eResult != CURLE_OK) {
      answer.strError = curl_easy_strerror(eResult);
      return answer;
    }
    answer.bAnswered = true;
    curl_easy_getinfo(p, CURLINFO_RESPONSE_CODE, &answer.nStatus);
    if (answer.nStatus != 200) answer.strError = ReasonOf(answer.strBody);
    return answer;
  }

  // The exit code for an answer that is not a 200, after saying why.
  int Explain(const StoreAnswer& answer, const std::string& strWhat) const {
    if (!answer.bAnswered) {
      Say(UnreachableMessage(m_settings.strStoreHost, answer.strError));
      return kExitUnreachable;
    }
    // The reason is text from the server, so it is escaped before it reaches the terminal.
    Say(strWhat + ": HTTP " + std::to_string(answer.nStatus) +
        (answer.strError.empty() ? "" : " (" + EscapeForTerminal(answer.strError) + ")"));
    return answer.nStatus == 401 ? kExitRefused : kExitFailed;
  }

 private:
  // The index of the first control byte, or the size when there is none, so that substr(0, index)
  // is then the whole text. "abc\r\nd" gives 3 and leaves "abc". The cast matters where char is
  // signed: bytes from 0x80 up would be negative and count as below 0x20.
  static size_t FirstControlByte(const std::string& strText) {
    for (size_t i = 0; i < strText.size(); ++i) {
      if (static_cast<unsigned char>(strText[i]) < 0x20 || strText[i] == 0x7f) return i;
    }
    return strText.size();
  }
  // The "error" text of a refusal's {"error": reason}.
  static std::string ReasonOf(const std::string& strBody) {
    // A body that is not JSON, such as a proxy's HTML page, leaves the reason empty, and Explain
    // then shows the status alone. pError belongs to pDoc, so its text is copied before pDoc is
    // released.
    json_object* pDoc = json_tokener_parse(strBody.c_str());
    json_object* pError = nullptr;
    std::string strReason;
    if (pDoc && json_object_object_get_ex(pDoc, "error", &pError)) strReason = json_object_get_string(pError);
    json_object_put(pDoc);
    return strReason;
  }

  // Held by reference: the settings must outlive the client. The key is the client's own.
  const ClientSettings& m_settings;
  StoreKey m_key;
  std::string m_strDir;
  std::string m_strName;
};

// Checks everything the command line can get wrong before any request is made. nArgs must be at
// least 1, since the path is read from the first argument once the count matches.
bool NeedAppAndPath(const RoamInvocation& invocation, size_t nArgs) {
  // Tests whether an ID was given, not its value.
  if (!invocation.ulAppId) {
    Say(invocation.strCommand + " needs --app ID");
    return false;
  }
  if (invocation.vecArgs.size() != nArgs) {
    Say("wrong number of arguments; see roam " + invocation.strCommand + " --help");
    return false;
  }
  const std::string& strPath = invocation.vecArgs[0];
  // Refuses "/", "/a/" and "/a//b". StoreClient splits at the last slash, so a path that ends in
  // one would give an empty file name.
  if (strPath.size() < 2 || strPath[0] != '/' || strPath.back() == '/' || strPath.find("//") != std::string::npos) {
    Say("PATH must start with '/' and name a file: " + EscapeForTerminal(strPath));
    return false;
  }
  if (std::string strProblem = AppPathProblem(strPath); !strProblem.empty()) {
    Say(strProblem);
    return false;
  }
  return true;
}

// A version number: 1 to 10^18 in decimal.
bool ParseVersion(const std::string& strText, int64_t* pnVersion) {
  // Eighteen digits are at most 999999999999999999, which fits int64_t, so the loop needs no
  // overflow check. Refusing a leading zero rules out 0 itself and second spellings such as "07".
  if (strText.empty() || strText.size() > 18 || strText[0] == '0') return false;
  int64_t nValue = 0;
  for (char c : strText) {
    if (c < '0' || c > '9') return false;
    nValue = nValue * 10 + (c - '0');
  }
  *pnVersion = nValue;
  return true;
}

// A missing member reads as 0 and cannot be told from a real 0.
int64_t MemberInt(json_object* pObject, const char* pszKey) {
  json_object* pValue = nullptr;
  return json_object_object_get_ex(pObject, pszKey, &pValue) ? json_object_get_int64(pValue) : 0;
}

}  // namespace

int CheckStoreCredential(const ClientSettings& settings, const std::string& strPasswordSource) {
  // Only the exit code matters here; the key is dropped. The fetch is not silent, so a refusal has
  // been explained by the time this returns.
  StoreKey key;
  return FetchStoreKey(settings, &key, strPasswordSource);
}

bool FetchCloudStamps(const ClientSettings& settings, std::map<std::pair<uint32_t, std::string>, int64_t>* pmapStamps) {
  StoreKey key;
  if (FetchStoreKey(settings, &key) != kExitOk) return false;
  // The tree command takes the user's whole tree; its folder keys are not read.
  StoreClient client(settings, key, 0, "/");
  // The map is touched only after the whole answer has been parsed, so a failure leaves it as it
  // was. On success entries are added or overwritten, and what the caller had there for other
  // files stays.
  StoreAnswer answer = client.Call("store_user_get_tree", "", false);
  std::vector<RoamIndexEntry> vecEntries;
  if (answer.nStatus != 200 || !ParseRoamIndex(answer.strBody, &vecEntries)) return false;
  for (const RoamIndexEntry& entry : vecEntries) (*pmapStamps)[{entry.ulAppId, entry.strPath}] = entry.nUpdateTime;
  return true;
}

bool FetchStoreLimits(const ClientSettings& settings, const std::string& strHeldOption, const std::string& strHeldKey,
                      StoreLimits* pLimits) {
  StoreAnswer answer;
  // The held key saves a key fetch, which costs the key service a password
  // hash: most of a command's time. A store that does not answer is not
  // asked again.
  bool bHeld = !strHeldOption.empty() && !strHeldKey.empty();
  if (bHeld) {
    answer = StoreClient(settings, StoreKey{strHeldKey, strHeldOption}, 0, "/").Call("store_limits", "", false);
    if (!answer.bAnswered) return false;
  }
  // Only a 401 leads to a second try with a fresh key; a held key answered with 500, for example,
  // ends in false below. This fetch is silent because a caller can do without limits.
  if (!bHeld || answer.nStatus == 401) {
    StoreKey key;
    if (FetchStoreKey(settings, &key, "", true) != kExitOk) return false;
    answer = StoreClient(settings, key, 0, "/").Call("store_limits", "", false);
  }
  if (answer.nStatus != 200) return false;
  json_object* pDoc = json_tokener_parse(answer.strBody.c_str());
  json_object* pSize = nullptr;
  // Some other server's 200: no limits known.
  bool bLimits = pDoc && json_object_is_type(pDoc, json_type_object) &&
                 json_object_object_get_ex(pDoc, "maxfilesize", &pSize);
  // maxfilesize alone decides whether this is an answer with limits. The other members may be
  // missing and then read as 0, which means no bound. When false is returned, pLimits is
  // unchanged.
  if (bLimits) {
    pLimits->nMaxFileSize = MemberInt(pDoc, "maxfilesize");
    pLimits->nMaxNameBytes = MemberInt(pDoc, "maxnamebytes");
    pLimits->nMaxDirPathBytes = MemberInt(pDoc, "maxdirpathbytes");
    pLimits->nMaxFolderDepth = MemberInt(pDoc, "maxfolderdepth");
  }
  json_object_put(pDoc);
  return bLimits;
}

int RunHistory(const RoamInvocation& invocation, const ClientSettings& settings) {
  if (!NeedAppAndPath(invocation, 1)) return kExitUsage;
  uint32_t ulAppId = *invocation.ulAppId;
  const std::string& strPath = invocation.vecArgs[0];
  StoreKey key;
  if (int nCode = FetchStoreKey(settings, &key)) return nCode;
  StoreClient client(settings, key, ulAppId, strPath);
  StoreAnswer answer = client.Call("store_file_versions", "", false);
  // Handled ahead of Explain because here a 404 means that the file has no versions, which
  // deserves a plainer message.
  if (answer.nStatus == 404) {
    Say("the cloud keeps no content of " + FileName(ulAppId, EscapeForTerminal(strPath)));
    return kExitFailed;
  }
  if (answer.nStatus != 200) return client.Explain(answer, "the cloud did not list the versions");
  json_object* pDoc = json_tokener_parse(answer.strBody.c_str());
  json_object* pList = nullptr;
  // pList and the items taken from it are borrowed from pDoc, so each path below releases pDoc
  // only after its last use of them. Releasing a null pDoc, after a failed parse, does nothing.
  if (!pDoc || !json_object_object_get_ex(pDoc, "versions", &pList) || !json_object_is_type(pList, json_type_array)) {
    json_object_put(pDoc);
    Say("the cloud's list of versions could not be read");
    return kExitFailed;
  }
  if (invocation.bJson) {
    json_object* pOut = json_object_new_array();
    // The order is that of the answer; nothing here sorts. An empty list prints an empty array and
    // still counts as success.
    for (size_t i = 0; i < json_object_array_length(pList); ++i) {
      json_object* pItem = json_object_array_get_idx(pList, i);
      json_object* pCurrent = nullptr;
      json_object* pVersion = json_object_new_object();
      AddJsonInt(pVersion, "version", MemberInt(pItem, "version"));
      AddJsonInt(pVersion, "size", MemberInt(pItem, "fsize"));
      AddJsonInt(pVersion, "updatetime", MemberInt(pItem, "updatetime"));
      AddJsonBool(pVersion, "current",
                  json_object_object_get_ex(pItem, "current", &pCurrent) && json_object_get_boolean(pCurrent));
      // The array takes over pVersion, and the result object takes over the array, so
      // PrintJsonAndRelease frees them all. pDoc is a separate tree and needs its own release.
      json_object_array_add(pOut, pVersion);
    }
    json_object* pResult = JsonFileRef(ulAppId, strPath);
    json_object_object_add(pResult, "versions", pOut);
    PrintJsonAndRelease(pResult);
    json_object_put(pDoc);
    return kExitOk;
  }
  std::printf("%8s %10s  %-19s  %s\n", "VERSION", "SIZE", "UPDATED", "STATE");
  for (size_t i = 0; i < json_object_array_length(pList); ++i) {
    json_object* pItem = json_object_array_get_idx(pList, i);
    json_object* pCurrent = nullptr;
    bool bCurrent = json_object_object_get_ex(pItem, "current", &pCurrent) && json_object_get_boolean(pCurrent);
    std::printf("%8lld %10lld  %-19s  %s\n", static_cast<long long>(MemberInt(pItem, "version")),
                static_cast<long long>(MemberInt(pItem, "fsize")), FormatStamp(MemberInt(pItem, "updatetime")).c_str(),
                bCurrent ? "current" : "kept");
  }
  json_object_put(pDoc);
  return kExitOk;
}

int RunRestore(const RoamInvocation& invocation, const ClientSettings& settings) {
  if (!NeedAppAndPath(invocation, 2)) return kExitUsage;
  int64_t nVersion = 0;
  // The count check above guarantees that this second argument exists. A bad number is refused
  // before any key is fetched.
  if (!ParseVersion(invocation.vecArgs[1], &nVersion)) {
    Say("VERSION is a version number from roam history, not " + EscapeForTerminal(invocation.vecArgs[1]));
    return kExitUsage;
  }
  uint32_t ulAppId = *invocation.ulAppId;
  const std::string& strPath = invocation.vecArgs[0];
  StoreKey key;
  if (int nCode = FetchStoreKey(settings, &key)) return nCode;
  StoreClient client(settings, key, ulAppId, strPath);
  StoreAnswer answer = client.Call("store_file_version_restore", "&version=" + std::to_string(nVersion), true);
  if (answer.nStatus == 404) {
    Say("the cloud keeps no version " + std::to_string(nVersion) + " of " + FileName(ulAppId, EscapeForTerminal(strPath)));
    return kExitFailed;
  }
  if (answer.nStatus != 200) return client.Explain(answer, "the cloud did not restore the version");
  json_object* pDoc = json_tokener_parse(answer.strBody.c_str());
  // The 200 already says that the restore was done, so a body that cannot be parsed only makes the
  // size and stamp print from 0; the command still succeeds.
  int64_t nSize = pDoc ? MemberInt(pDoc, "fsize") : 0;
  int64_t nStamp = pDoc ? MemberInt(pDoc, "updatetime") : 0;
  json_object_put(pDoc);
  std::printf("restored %s to version %lld (%lld bytes, now stamped %s)\n",
              FileName(ulAppId, EscapeForTerminal(strPath)).c_str(), static_cast<long long>(nVersion),
              static_cast<long long>(nSize), FormatStamp(nStamp).c_str());
  return kExitOk;
}
