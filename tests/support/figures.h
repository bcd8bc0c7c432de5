// Figures that the reliability tests report (faults injected, crash
// points, operations): each is appended as one "name value" line to the
// file named by ROAM_FIGURES_FILE, when set, so that the test script can
// add them up across test processes. Any thread, any process.
#pragma once

#include <cstdint>
#include <string>

namespace roamtest {

void RecordFigure(const std::string& strName, uint64_t nValue);

}  // namespace roamtest
