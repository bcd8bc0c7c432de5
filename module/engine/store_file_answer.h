// The cloud store's answer to an upload: {"updatetime", "fsize", "location"}.
// Free of state; any thread.
#pragma once

#include <cstdint>
#include <string>

// Sets nUpdateTime and nFileSize to 0, then reads the three members; false
// (location untouched) when the text is not a JSON object holding all
// three, the stamps not null. A location that is not a text naming a storage host
// (IsStoreHostText) reads as empty: unknown. The stamps are read as json-c
// reads integers.
bool ParseStoreFileAnswer(const std::string& strAnswer, int32_t& nUpdateTime, int32_t& nFileSize,
                          std::string& strLocation);

// A refusal of an upload that another try cannot change, as the text the
// index keeps: the store's reason (its "error"), the HTTP status and the
// limit where the answer names one ("limit"), printable ASCII only; empty
// for any other answer. Final: 413 (the file is over the store's size
// limit), 400 (a path the store does not take), 409 (a folder of that name
// in the cloud), 415. Not final: 507 (a quota or a full disk; space may be
// freed), 401, 5xx and failures without an answer (status 0).
std::string FinalUploadRefusal(int32_t nHttpStatus, const std::string& strBody);
