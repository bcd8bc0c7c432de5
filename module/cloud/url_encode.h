// Percent-encoding of query values for the cloud store's URLs.
//
// Works on bytes (the UTF-8 form of a value): letters, digits, "-", ".",
// "_", "~" and "/" stay as they are; every other byte becomes "%" and two
// upper-case hexadecimal digits. So no value can add a query key or end the
// query. Free of shared state; any thread.
#pragma once

#include <string>
#include <string_view>

std::string PercentEncode(std::string_view strValue);
