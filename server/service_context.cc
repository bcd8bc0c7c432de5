#include "service_context.h"

#include "tree_json.h"

namespace rfsd {

void Answer(ServiceAnswer& answer, int nStatus, std::string strBody, const char* pszType) {
  answer.nStatus = nStatus;
  answer.strBody = std::move(strBody);
  answer.strContentType = pszType;
}

void Refuse(ServiceAnswer& answer, int nStatus, const std::string& strReason) {
  answer.headers.emplace_back("error", strReason);
  Answer(answer, nStatus, BuildErrorAnswer(strReason), kJsonType);
}

std::string QueryOf(std::string_view strTarget) {
  size_t nMark = strTarget.find('?');
  return nMark == std::string_view::npos ? std::string() : std::string(strTarget.substr(nMark + 1));
}

}  // namespace rfsd
