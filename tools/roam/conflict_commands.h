// roam conflicts: the conflicts the module recorded (conflicts.json beside
// the index), and --clear, which removes the kept local copies and empties
// the record. Reads and writes the files directly: no host is started.
// Calling thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "roam_cli.h"

int RunConflicts(const RoamInvocation& invocation, const ClientSettings& settings);
// The number of recorded conflicts of the user (0 when there is no record).
size_t CountRecordedConflicts(uint32_t ulUin);
// The app and path of each recorded conflict, in the record's order.
std::vector<std::pair<uint32_t, std::string>> RecordedConflictFiles(uint32_t ulUin);
