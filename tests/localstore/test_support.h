// Shared pieces of the local store tests: the test user's appdata folder and
// the signed-in user of the host engine library (the faulty file system is
// roamtest::FaultFs of tests/support).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "log_capture.h"
#include "temp_dir.h"
#include "platform/fs.h"

class VirtualDirNode;

constexpr uint32_t kTestUin = 4242;  // ZeltoUin of the test run

// The test user's appdata folder below HOME (created); tests point HOME at
// a roamtest::TempHome.
std::string TestAppData();

// Sets the host engine's signed-in user.
void SetEngineUin(uint32_t ulUin);

// Whole-file helpers of the tests themselves.
void WriteTestFile(const std::string& strPath, const std::string& strContent);
std::string ReadTestFile(const std::string& strPath);
bool TestPathExists(const std::string& strPath);
// Names of the entries of a folder, sorted.
std::vector<std::string> ListFolder(const std::string& strPath);

// A compact text of a subtree: a file is name:buildtime/updatetime/fsize
// followed by * when dirty, ~ when stale and @host when it has one; a
// folder is name{children separated by spaces}.
std::string Describe(const VirtualDirNode& oEntry);
