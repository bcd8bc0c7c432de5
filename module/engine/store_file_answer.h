// The cloud store's answer to an upload: {"updatetime", "fsize", "location"}.
// Free of state; any thread.
#pragma once

#include <cstdint>
#include <string>

// Sets nUpdateTime and nFileSize to 0, then reads the three members; false
// (location untouched) when the text is not a JSON object holding all three
// with the location as a text that is empty or names a storage host
// (IsStoreHostText). The stamps are read as json-c reads integers.
bool ParseStoreFileAnswer(const std::string& strAnswer, int32_t& nUpdateTime, int32_t& nFileSize,
                          std::string& strLocation);
