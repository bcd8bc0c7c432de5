/*
 * Turns the outcome of a store-key request into an exit code and a sentence for the user.
 * ExplainKeyOutcome sorts by kind first, then tells a refusal with a reason from an answer without
 * one, and a passing refusal from a lasting one. UnreachableMessage picks its hint by looking for
 * TLS words in the error detail.
 */
#include "server_messages.h"

#include <algorithm>
#include <cctype>

#include "roam_cli.h"

namespace {

// pszWord must be given in lower case, as only the text is lowered. The text is taken by value so
// that the caller's string stays as it is.
bool Mentions(std::string strText, const char* pszWord) {
  std::transform(strText.begin(), strText.end(), strText.begin(), [](unsigned char c) { return std::tolower(c); });
  return strText.find(pszWord) != std::string::npos;
}

}  // namespace

std::string PasswordSource(const ClientSettings& settings) {
  return settings.strPasswordFile.empty() ? "ZeltoPassword" : "the password file " + settings.strPasswordFile;
}

std::string UnreachableMessage(const std::string& strServer, const std::string& strDetail) {
  std::string strText =
      "the server " + strServer + " is unreachable" + (strDetail.empty() ? "" : " (" + strDetail + ")");
  // A TLS handshake that an HTTP server answers in plain text fails this way.
  if (Mentions(strDetail, "ssl") || Mentions(strDetail, "tls")) {
    return strText + "; it does not speak https: if it is a plain-HTTP store (rfsd without TLS), name it as http://" +
           strServer.substr(strServer.find("://") == std::string::npos ? 0 : strServer.find("://") + 3) +
           " or set ZeltoHttpScheme=http";
  }
  return strText + "; check that rfsd runs at that address (--server, ZeltoStoreHost or server in the config file)";
}

int ExplainKeyOutcome(const KeyServiceOutcome& outcome, const ClientSettings& settings, std::string* pstrMessage,
                      const std::string& strPasswordSource) {
  const std::string strService = settings.KeyServiceHost();
  switch (outcome.eKind) {
    case KeyServiceOutcome::Kind::kKey:
      return kExitOk;
    // kNone shares the unreachable text and exit code.
    case KeyServiceOutcome::Kind::kUnreachable:
    case KeyServiceOutcome::Kind::kNone:
      *pstrMessage = UnreachableMessage(strService, outcome.strDetail);
      return kExitUnreachable;
    case KeyServiceOutcome::Kind::kRefused:
      break;
  }
  std::string strHttp = "HTTP " + std::to_string(outcome.nHttpStatus);
  // rfsd gives every refusal a reason in its key answer; an answer without
  // one comes from some other HTTP server.
  if (outcome.strDetail.empty()) {
    *pstrMessage = "the server " + strService + " answered the key request with " + strHttp +
                   " and no key answer: it is not an rfsd store; check --server (or ZeltoStoreHost)";
    return kExitUnreachable;
  }
  std::string strReason = strHttp + ": " + outcome.strDetail;
  // 429 (too many requests) and 503 (service unavailable) say nothing against the credential. The
  // exit code is the same as for a refused password, but the advice is to wait.
  if (outcome.nHttpStatus == 429 || outcome.nHttpStatus == 503) {
    *pstrMessage = "the store-key service at " + strService + " turned user " + std::to_string(settings.ulUin) +
                   " away for now (" + strReason + "); try again later";
    return kExitRefused;
  }
  *pstrMessage = "the store-key service at " + strService + " refused user " + std::to_string(settings.ulUin) + " (" +
                 strReason + "); check the user number and the password (from " +
                 (strPasswordSource.empty() ? PasswordSource(settings) : strPasswordSource) + ")";
  return kExitRefused;
}
