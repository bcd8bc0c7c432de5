// Text and path helpers shared by the whole module.
//
// UTF-16 texts are std::u16string. The converters are strict: a null input
// or invalid input gives the empty text. NormalizePath turns both separators
// into the native one ('/', on Windows '\\') and then collapses doubled
// separators pairwise (a run of n becomes ceil(n/2)). Free of shared state; any thread.
#pragma once

#include <cstdint>
#include <string>

std::u16string Utf8ToWide(const char* pszUtf8);
std::u16string Utf8ToWide(const std::string& strUtf8);
std::string WideToUtf8(const char16_t* pszWide);
std::string WideToUtf8(const std::u16string& strWide);

void NormalizePath(std::u16string& strPath);

// Splits at the last '/' or '\': the folder keeps the separator. False (and
// both outputs untouched) when there is no separator.
bool SplitPath(std::string strPath, std::string& strFolder, std::string& strName);

std::string ULongToString(uint32_t ulValue);
