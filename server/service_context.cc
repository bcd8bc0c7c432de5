/*
 * Fills in the answers of the request handlers; Refuse ends in Answer but counts nothing, so a
 * handler reports the refusal to the metrics separately, through CountRefusal.
 */
#include "service_context.h"

#include "server_metrics.h"
#include "tree_json.h"

namespace rfsd {

void Answer(HttpResponse& res, int nStatus, std::string strBody, const char* pszType) {
  res.status = nStatus;
  res.body = std::move(strBody);
  res.headers.Set("Content-Type", pszType);
}

void Refuse(HttpResponse& res, int nStatus, const std::string& strReason) {
  res.headers.Set("error", strReason);
  Answer(res, nStatus, BuildErrorAnswer(strReason), kJsonType);
}

void CountRefusal(const ServiceContext& ctx, Refusal eRefusal) {
  // Without metrics this does nothing, so callers need no check.
  if (ctx.pMetrics) ctx.pMetrics->CountRefusal(eRefusal);
}

}  // namespace rfsd
