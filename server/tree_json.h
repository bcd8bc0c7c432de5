// The JSON answer of store_user_get_tree: {"/": folder, "location": [hosts]}
// where a folder object is {"buildtime", "updatetime", "filelist" (name to
// file object), "foldertree" (name to folder object)} and a file object is
// {"buildtime", "updatetime", "fsize", "dirty", "location"}. Members are
// written in that order. Pure function; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "file_store.h"

namespace rfsd {

// hosts must not be empty. A file whose recorded location is no longer one
// of hosts (the settings changed) is given the first host.
std::string BuildTreeJson(const UserTree& tree, const std::vector<std::string>& hosts);

// {"updatetime", "fsize", "location"}: the answer to an upload.
std::string BuildUploadAnswer(const FileStamp& stamp, const std::string& strLocation);

// {"versions": [{"version", "updatetime", "fsize", "sha256" (hex),
// "current"}, ...]} in the order given (newest first).
std::string BuildVersionsAnswer(const std::vector<FileVersion>& versions);

// {"error": text}: the body of every refusal.
std::string BuildErrorAnswer(const std::string& strMessage);

// {"error": text, "quota": name, "limit": n, "used": n}: the body of a 507,
// naming the limit that was reached ("bytes", "files"; "disk" without limit
// and use). For "bytes", "versions": n, the bytes of kept versions, which
// "used" includes.
std::string BuildQuotaAnswer(const std::string& strMessage, const char* pszQuota, uint64_t nLimit,
                             uint64_t nUsed, uint64_t nVersionBytes = 0);

// What the store enforces for one user, the answer of store_limits:
// {"maxfilesize", "maxnamebytes", "maxdirpathbytes", "maxfolderdepth",
// "quotabytes", "quotafiles" (0: no limit), "usedbytes", "usedfiles" (the
// current contents), "versionbytes" (the kept versions)}, in that order.
std::string BuildLimitsAnswer(uint64_t nMaxFileBytes, const QuotaState& quota);

}  // namespace rfsd
