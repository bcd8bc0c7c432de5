/*
 * Turns an HTTP request with a packed key request into a packed answer that holds a store key or a
 * message. HandleKeyRequest wraps the request in a shared KeyExchange, whose Screen answers a
 * wrong method, command or missing credentials at once. What passes goes to the gate with two
 * callbacks: Verify checks the password, Conclude acts on the verdict and unpacks the body only
 * after a match. Failures pass through Fail, which counts refusals, and every answer leaves
 * through Finish, which packs, logs and replies.
 */
#include "key_service.h"

#include <sodium.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>

#include "password.h"
#include "password_gate.h"
#include "server_log.h"
#include "server_metrics.h"
#include "wire_text.h"
#include "zelto/base.h"

namespace rfsd {

namespace {

// These values travel as the byResult byte, so renumbering them would change the protocol.
enum KeyResult : uint8_t {
  kKeyOk = 0,
  kKeyMalformed = 1,
  kKeyUnauthenticated = 2,
  kKeyOtherUser = 3,
  kKeyUnknownCommand = 4,
  kKeyServerError = 5,
  kKeyTryLater = 6,
};

const uint8_t* Bytes(std::string_view str) { return reinterpret_cast<const uint8_t*>(str.data()); }

// Reads what AddString writes. The text is taken by its length, so zero bytes inside it survive;
// strNonce relies on that.
bool GetString(CommonPack& pack, std::string* pOut) {
  uint8_t byLen = 0;
  if (!pack.GetBYTE(byLen, true)) return false;
  const uint8_t* pData = nullptr;
  if (!pack.GetBuf(pData, byLen, true)) return false;
  pOut->assign(reinterpret_cast<const char*>(pData), byLen);
  return true;
}

void AddString(CommonPack& pack, std::string_view str) {
  // One length byte: longer texts are cut, never sent with a wrong length.
  size_t nLen = std::min<size_t>(str.size(), 255);
  // A text of 300 bytes goes out as the length 255 and its first 255 bytes; an empty one as a
  // single zero byte.
  pack.AddBYTE(static_cast<uint8_t>(nLen));
  if (nLen) pack.AddBuf(Bytes(str), static_cast<uint32_t>(nLen));
}

std::string TakeOut(CommonPack& pack) {
  Buffer buf;
  pack.GetBufferOut(buf);
  return std::string(reinterpret_cast<const char*>(buf.GetNativeBuf()), buf.GetSize());
}

// "Basic base64(uin:password)" into its parts.
bool ParseBasicAuth(const std::string& strHeader, uint32_t* pUin, std::string* pPassword) {
  constexpr std::string_view kScheme = "Basic ";
  // The scheme is matched case by case, and at least one character must follow it.
  if (strHeader.size() <= kScheme.size() || strHeader.compare(0, kScheme.size(), kScheme) != 0) return false;
  std::string_view strCoded = std::string_view(strHeader).substr(kScheme.size());
  // Base64 never decodes to more bytes than it has characters, so the coded length is room enough;
  // nLen then gives the real size.
  std::string strPlain(strCoded.size(), '\0');
  size_t nLen = 0;
  // With no end pointer passed, libsodium fails unless the whole text is valid base64, so trailing
  // characters are refused too.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(strPlain.data()), strPlain.size(), strCoded.data(),
                        strCoded.size(), nullptr, &nLen, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  strPlain.resize(nLen);
  // The first colon splits, so a password may itself hold colons: "1001:a:b" gives user 1001 and
  // password "a:b".
  size_t nColon = strPlain.find(':');
  if (nColon == std::string::npos) return false;
  auto uin = ParseUin(std::string_view(strPlain).substr(0, nColon));
  if (!uin) return false;
  *pUin = *uin;
  *pPassword = strPlain.substr(nColon + 1);
  // Wipes the decoded credentials before their memory is freed; the caller's copy in pPassword is
  // then its own to wipe.
  sodium_memzero(strPlain.data(), strPlain.size());
  return true;
}

}  // namespace

// The field order here must match UnpackKeyRequest. The user number is written twice, and the
// reader compares the two.
std::string PackKeyRequest(const KeyRequestFields& f) {
  CommonPack pack;
  pack.AddBYTE(f.byHeadA);
  pack.AddBYTE(f.byHeadB);
  pack.AddDWORD(f.dwUin, true);
  pack.AddBYTE(f.byHeadC);
  pack.AddBYTE(f.byHeadD);
  pack.AddWORD(f.wHeadE, true);
  pack.AddDWORD(f.dwHeadF, true);
  pack.AddDWORD(f.dwUin, true);
  AddString(pack, f.strReserved);
  AddString(pack, f.strNonce);
  return TakeOut(pack);
}

bool UnpackKeyRequest(std::string_view bytes, KeyRequestFields* pFields) {
  CommonPack pack;
  if (!pack.SetBufferIn(Bytes(bytes), static_cast<uint32_t>(bytes.size()), false)) return false;
  // Fields are read into a local record, so *pFields stays untouched when this returns false.
  KeyRequestFields f;
  uint32_t dwUinAgain = 0;
  // The chain reads in wire order and stops at the first field that is short.
  bool bOk = pack.GetBYTE(f.byHeadA, true) && pack.GetBYTE(f.byHeadB, true) &&
             pack.GetDWORD(f.dwUin, true, true) && pack.GetBYTE(f.byHeadC, true) &&
             pack.GetBYTE(f.byHeadD, true) && pack.GetWORD(f.wHeadE, true, true) &&
             pack.GetDWORD(f.dwHeadF, true, true) && pack.GetDWORD(dwUinAgain, true, true) &&
             GetString(pack, &f.strReserved) && GetString(pack, &f.strNonce);
  if (!bOk || dwUinAgain != f.dwUin) return false;
  *pFields = std::move(f);
  return true;
}

std::string PackKeyResponse(const KeyResponseFields& f) {
  CommonPack pack;
  pack.AddBYTE(f.byHeadA);
  pack.AddDWORD(f.dwHeadB, true);
  pack.AddBYTE(f.byResult);
  AddString(pack, f.strPayload);
  return TakeOut(pack);
}

bool UnpackKeyResponse(std::string_view bytes, KeyResponseFields* pFields) {
  CommonPack pack;
  if (!pack.SetBufferIn(Bytes(bytes), static_cast<uint32_t>(bytes.size()), false)) return false;
  KeyResponseFields f;
  if (!pack.GetBYTE(f.byHeadA, true) || !pack.GetDWORD(f.dwHeadB, true, true) ||
      !pack.GetBYTE(f.byResult, true) || !GetString(pack, &f.strPayload)) {
    return false;
  }
  *pFields = std::move(f);
  return true;
}

namespace {

// What a refusal of the key service counts as, where its status tells.
std::optional<Refusal> RefusalOfStatus(int nStatus) {
  // A status without a case, such as 503, gives no refusal by itself; whoever fails with it sets
  // m_refusal first if it is to be counted.
  switch (nStatus) {
    case 400: return Refusal::kMalformed;
    case 401: return Refusal::kBadPassword;
    case 403: return Refusal::kOtherUser;
    case 404: return Refusal::kUnknownCommand;
    case 405: return Refusal::kMethod;
    case 429: return Refusal::kThrottled;
    default: return std::nullopt;  // 500 refuses nothing
  }
}

// One key request from its parsing to its answer. Once the credentials are
// read it is shared between the worker that parsed it and the hashing
// thread that checks the password and answers, so that no worker waits for
// the hash.
class KeyExchange {
 public:
  KeyExchange(const ServiceContext& ctx, HttpRequest&& req, HttpReply reply)
      : m_ctx(ctx), m_req(std::move(req)), m_reply(std::move(reply)) {}
  // Covers the paths on which Verify never ran and so did not wipe the password.
  ~KeyExchange() { sodium_memzero(m_strPassword.data(), m_strPassword.size()); }

  // Answers at once what needs no password check; otherwise hands the check
  // to the throttle, which calls Conclude.
  static void Start(std::shared_ptr<KeyExchange> pSelf) {
    KeyExchange& self = *pSelf;
    if (!self.Screen()) return;
    const ServiceContext& ctx = self.m_ctx;
    // Both callbacks hold pSelf, which keeps the exchange alive after Start returns and until the
    // gate drops them.
    ctx.pGate->CheckAsync(
        self.m_nAuthUin, self.m_req.clientAddress, [pSelf] { return pSelf->Verify(); },
        [pSelf](PasswordGate::Outcome outcome) { pSelf->Conclude(outcome); });
  }

 private:
  // Method, command and credentials; false when answered.
  bool Screen() {
    if (m_req.method != "POST") {
      m_res.headers.Set("Allow", "POST");
      return Fail(405, kKeyMalformed, "use POST");
    }
    auto query = ParseQuery(m_req.query);
    bool bKnown = false;
    if (query) {
      auto it = query->find("cmd");
      // The command is compared as text, so "02057" is unknown. A query that cannot be parsed also
      // ends as an unknown command.
      bKnown = it != query->end() && it->second == std::to_string(kCmdGetStoreKey);
    }
    if (!bKnown) return Fail(404, kKeyUnknownCommand, "unknown command");
    if (!ParseBasicAuth(m_req.headers.Get("Authorization"), &m_nAuthUin, &m_strPassword)) {
      m_nAuthUin = 0;
      // Set before Fail, which would otherwise derive kBadPassword from the status 401.
      m_refusal = Refusal::kCredentialsMissing;
      return Fail(401, kKeyUnauthenticated, "authentication required");
    }
    return true;
  }

  // On a hashing thread.
  // A user table that cannot be read is no failed password: the check is
  // not counted, so an outage backs nobody off.
  std::optional<bool> Verify() {
    // The result and the record stay in members because Conclude needs both later: m_eUser to tell
    // an outage from a wrong password, m_user for the key generation.
    m_eUser = m_ctx.pUsers->GetUser(m_nAuthUin, &m_user);
    std::optional<bool> match;
    if (m_eUser == StoreResult::kOk || m_eUser == StoreResult::kNotFound) {
      // An unknown user is checked too, with no hash, and a mismatch gets the same 401 and message
      // as a wrong password, so the answer does not tell which users exist.
      match = VerifyPassword(m_user ? std::optional<std::string>(m_user->strPasswordHash) : std::nullopt,
                             m_strPassword);
    }
    sodium_memzero(m_strPassword.data(), m_strPassword.size());
    return match;
  }

  // Sends exactly one answer on each path. Fail and Finish move the response away, so a path must
  // return after calling either.
  void Conclude(const PasswordGate::Outcome& outcome) {
    switch (outcome.eVerdict) {
      case PasswordGate::Verdict::kBackedOff:
      case PasswordGate::Verdict::kBusy: {
        bool bBackedOff = outcome.eVerdict == PasswordGate::Verdict::kBackedOff;
        // A failed read of the user table outranks a busy verdict, since "too many checks" would
        // hide the real cause. Under back-off the throttle's answer stands.
        if (m_eUser != StoreResult::kOk && m_eUser != StoreResult::kNotFound && !bBackedOff) {
          return UserTableFailed();
        }
        m_res.headers.Set("Retry-After", std::to_string(outcome.nRetryAfterSeconds));
        m_refusal = bBackedOff ? Refusal::kThrottled : Refusal::kPasswordChecksBusy;
        Fail(bBackedOff ? 429 : 503, kKeyTryLater,
             bBackedOff ? "too many failed password checks; try again in " +
                              std::to_string(outcome.nRetryAfterSeconds) + " s"
                        : "too many password checks at once; try again shortly");
        return;
      }
      case PasswordGate::Verdict::kMismatch:
        // The same distinction again: without a readable user table nothing was learnt about the
        // password, so 401 would be wrong.
        if (m_eUser != StoreResult::kOk && m_eUser != StoreResult::kNotFound) {
          UserTableFailed();
        } else {
          Fail(401, kKeyUnauthenticated, "wrong user number or password");
        }
        return;
      case PasswordGate::Verdict::kMatch: break;
    }

    // Set before the body is unpacked, so that even the answer to a malformed body carries the
    // user number; byHeadA stays 0 there.
    m_answer.dwHeadB = m_nAuthUin;
    KeyRequestFields request;
    if (!UnpackKeyRequest(m_req.body, &request)) {
      Fail(400, kKeyMalformed, "malformed key request");
      return;
    }
    m_answer.byHeadA = request.byHeadA;
    // Credentials for 1001 with a body naming 1002 end here with 403: a user gets keys only for
    // the own number.
    if (request.dwUin != m_nAuthUin) {
      Fail(403, kKeyOtherUser, "request names another user");
      return;
    }
    // Without a zero byte find returns npos and the whole nonce is the option; "abc\0xyz" gives
    // "abc".
    std::string strOption = request.strNonce.substr(0, request.strNonce.find('\0'));
    // m_user is dereferenced unchecked, which relies on a match being reported only for a user
    // that was found.
    Finish(200, kKeyOk,
           m_ctx.pSigner->MakeKey(m_nAuthUin, m_user->nKeyGeneration, strOption,
                                  static_cast<int64_t>(std::time(nullptr))));
  }

  // 503 while the database cannot be reached (the client asks again), 500
  // for any other failure.
  void UserTableFailed() {
    if (m_eUser == StoreResult::kUnavailable) {
      m_res.headers.Set("Retry-After", "1");
      // Status 503 has two causes here, a busy gate and this one, so the refusal is named before
      // Fail.
      m_refusal = Refusal::kStorageUnavailable;
      Fail(503, kKeyTryLater, "user table unavailable; try again shortly");
    } else {
      Fail(500, kKeyServerError, "user table unavailable");
    }
  }

  // Returns false so that Screen can fail and return in one statement. A refusal already set wins
  // over the one derived from the status.
  bool Fail(int nStatus, uint8_t byResult, const std::string& strMessage) {
    m_strNote = strMessage;
    if (!m_refusal) m_refusal = RefusalOfStatus(nStatus);
    if (m_refusal) CountRefusal(m_ctx, *m_refusal);
    Finish(nStatus, byResult, strMessage);
    return false;
  }

  void Finish(int nStatus, uint8_t byResult, std::string strPayload) {
    m_answer.byResult = byResult;
    m_answer.strPayload = std::move(strPayload);
    if (nStatus == 401) m_res.headers.Set("WWW-Authenticate", "Basic realm=\"rfsd\"");
    Answer(m_res, nStatus, PackKeyResponse(m_answer), kBytesType);
    std::string strLine = LogText(m_req.clientAddress) + " key";
    if (m_nAuthUin) strLine += " uin=" + std::to_string(m_nAuthUin);
    strLine += " -> " + std::to_string(nStatus);
    // On success the payload is the key itself, so the log gets fixed words; m_strNote holds only
    // failure messages.
    strLine += byResult == kKeyOk ? std::string(" key issued") : " (" + m_strNote + ")";
    LogLine(strLine);
    // Comes last because it gives m_res away.
    m_reply(std::move(m_res));
  }

  // Held by reference past HandleKeyRequest's return, so the context must outlive every pending
  // password check.
  const ServiceContext& m_ctx;
  HttpRequest m_req;
  HttpReply m_reply;
  HttpResponse m_res;
  KeyResponseFields m_answer;
  uint32_t m_nAuthUin = 0;
  std::string m_strPassword;
  std::string m_strNote;
  std::optional<Refusal> m_refusal;  // set where the status alone does not tell
  std::optional<UserRecord> m_user;
  StoreResult m_eUser = StoreResult::kOk;  // of the user table's read, once made
};

}  // namespace

void HandleKeyRequest(const ServiceContext& ctx, HttpRequest&& req, HttpReply reply) {
  KeyExchange::Start(std::make_shared<KeyExchange>(ctx, std::move(req), std::move(reply)));
}

}  // namespace rfsd
