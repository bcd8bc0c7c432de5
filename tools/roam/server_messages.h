// What roam says when the store-key service gives no key: a refused
// credential (naming where the password came from), a server that answers
// HTTP but is no rfsd store, one that does not speak https, or none at that
// address. Pure functions; any thread.
#pragma once

#include <string>

#include "client_settings.h"
#include "key_service_transport.h"

// The exit code for the outcome (kExitRefused, kExitUnreachable) and in
// *pstrMessage the cause and the fix; kExitOk for a key.
// strPasswordSource names where the password came from; empty:
// PasswordSource(settings).
int ExplainKeyOutcome(const KeyServiceOutcome& outcome, const ClientSettings& settings, std::string* pstrMessage,
                      const std::string& strPasswordSource = std::string());
// "the server X is unreachable (detail); ..." with the hint that fits the
// detail, for a store address strServer.
std::string UnreachableMessage(const std::string& strServer, const std::string& strDetail);
// Where the password was taken from: "the password file F" or "ZeltoPassword".
std::string PasswordSource(const ClientSettings& settings);
