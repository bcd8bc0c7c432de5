// The HTML of the web page's views, from data the handlers have read: pure
// functions (any thread) that escape every outside text themselves, so a
// caller never passes markup in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "file_store.h"

namespace rfsd {

// The signed-in user a page is made for: the header's user number and the
// CSRF token of its forms.
struct WebViewer {
  uint32_t nUin = 0;
  std::string strCsrfToken;
};

std::string SignInView(const std::string& strFormToken, const std::string& strMessage, const std::string& strUin);
std::string OverviewView(const WebViewer& viewer, const UserTree& tree, const QuotaState& quota);
// strApp: a folder of the root (an application's id).
std::string AppView(const WebViewer& viewer, const UserTree& tree, const std::string& strApp);
// nRestored: the version a restore just made current again.
std::string FileView(const WebViewer& viewer, const std::string& strDir, const std::string& strName,
                     const std::vector<FileVersion>& versions, std::optional<int64_t> nRestored);
// pViewer null: a page for someone not signed in.
std::string ErrorView(const WebViewer* pViewer, const std::string& strTitle, const std::string& strMessage);

// The stylesheet of every page (/web/style.css).
const std::string& WebStyleSheet();

// Links of the pages, their values percent-encoded.
std::string AppLink(const std::string& strApp);
std::string FileLink(const std::string& strDir, const std::string& strName);
std::string DownloadLink(const std::string& strDir, const std::string& strName,
                         std::optional<int64_t> nVersion = std::nullopt);

}  // namespace rfsd
