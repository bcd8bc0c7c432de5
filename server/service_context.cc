#include "service_context.h"

#include <httplib.h>

#include "tree_json.h"

namespace rfsd {

void Answer(httplib::Response& res, int nStatus, std::string strBody, const char* pszType) {
  res.status = nStatus;
  res.set_content(std::move(strBody), pszType);
}

void Refuse(httplib::Response& res, int nStatus, const std::string& strReason) {
  res.set_header("error", strReason);
  Answer(res, nStatus, BuildErrorAnswer(strReason), kJsonType);
}

std::string QueryOf(const httplib::Request& req) {
  size_t nMark = req.target.find('?');
  return nMark == std::string::npos ? std::string() : req.target.substr(nMark + 1);
}

}  // namespace rfsd
