// One finished HTTP exchange as the completion sees it (the ZLHTTPRESPONSE
// handle). The event thread fills it while the transfer runs and only reads
// it from then on; it lives until the completion has returned.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

struct ZLHttpResponse {
  // 0 when the exchange failed below HTTP (no answer, time-out, cut short).
  int32_t nStatusCode = 0;
  std::string strBody;
  // Lower-case names; a repeated header keeps its last value.
  std::map<std::string, std::string, std::less<>> mapHeaders;
  // The empty line that ends the head of the last answer has arrived. A
  // connection that ends inside the head leaves it false, and the exchange
  // counts as failed even where the transfer library reports success.
  bool bHeadComplete = false;

  // Value of the header named strName in any case, or null.
  const char* FindHeader(std::string_view strName) const;

  // Takes one raw header line of the answer: a status line starts a new
  // header set (interim 1xx answers), "Name: value" stores the trimmed
  // value, the empty line completes the head.
  void AddHeaderLine(std::string_view strLine);

  // Forgets what a failed exchange collected.
  void Clear();

  // A complete answer whose body does not match the SHA-256 its
  // Repr-Digest header names fails like a broken exchange (status 0, no
  // body), with "error: digest mismatch" as its only header, so that the
  // caller's log says why. No header, or no sha-256 in it: unchanged.
  // True when the answer was refused.
  bool RefuseOnDigestMismatch();
};
