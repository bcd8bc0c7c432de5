/*
 * Linear scans over one vector, matched by SameName, keep arrival order and repeated fields until
 * Set collapses them.
 */
#include "http_types.h"

#include <strings.h>

#include <algorithm>

namespace rfsd {

namespace {

bool SameName(std::string_view a, std::string_view b) {
  // Without the size test, "Host" would match "Hostname", and a shorter b could be read past its
  // end.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void HttpHeaders::Add(std::string strName, std::string strValue) {
  m_fields.emplace_back(std::move(strName), std::move(strValue));
}

void HttpHeaders::Set(std::string strName, std::string strValue) {
  // Must precede Add, which moves strName out; the new field therefore goes last, not into the old
  // position.
  std::erase_if(m_fields, [&](const Field& field) { return SameName(field.first, strName); });
  Add(std::move(strName), std::move(strValue));
}

// The pointer is into m_fields, so a later Add or Set can invalidate it.
const std::string* HttpHeaders::Find(std::string_view strName) const {
  auto it = std::find_if(m_fields.begin(), m_fields.end(),
                         [&](const Field& field) { return SameName(field.first, strName); });
  return it == m_fields.end() ? nullptr : &it->second;
}

std::string HttpHeaders::Get(std::string_view strName) const {
  const std::string* pValue = Find(strName);
  return pValue ? *pValue : std::string();
}

// A result above 1 reveals repeats that Find and Get hide.
size_t HttpHeaders::Count(std::string_view strName) const {
  return static_cast<size_t>(std::count_if(m_fields.begin(), m_fields.end(),
                                           [&](const Field& field) { return SameName(field.first, strName); }));
}

}  // namespace rfsd
