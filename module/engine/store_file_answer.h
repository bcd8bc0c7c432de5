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
