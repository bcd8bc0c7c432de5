// The installed layout: cmake --install into a temporary prefix, then the
// roam of that prefix, with no ZeltoBinPath and no library path, roams a
// file through rfsd and back. Its programs and libraries find each other
// through $ORIGIN alone, so the build folder plays no part.
#include <sys/stat.h>

#include <filesystem>

#include "e2e_fixture.h"

namespace {

class InstalledLayoutTest : public RoamE2eTest {
 protected:
  // roam of the prefix on a machine; its output in *pstrOut.
  int InstalledRoam(const std::string& strMachine, const std::vector<std::string>& vecArgs, std::string* pstrOut,
                    const std::string& strStdin = "") {
    ChildOptions options;
    options.vecArgs = {m_strPrefix + "/bin/roam"};
    options.vecArgs.insert(options.vecArgs.end(), vecArgs.begin(), vecArgs.end());
    for (const auto& setting : MachineEnv(strMachine))
      if (setting.first != "ZeltoBinPath") options.vecSetEnv.push_back(setting);
    options.vecUnsetEnv = {"ZeltoBinPath",    "LD_LIBRARY_PATH", "XDG_DOCUMENTS_DIR", "XDG_STATE_HOME",
                           "XDG_CONFIG_HOME", "ZeltoKeyService", "ZeltoPasswordFile"};
    options.strStdin = strStdin;
    // Apart from stdout: a slow start's "waiting" note must not mix with
    // the file's bytes. Kept in the test's folder for a look.
    options.strStderrFile = m_strDir + "/roam-" + strMachine + ".stderr";
    std::string strError;
    int nCode = RunChild(options, 60000, pstrOut, &strError);
    EXPECT_EQ(strError, "");
    return nCode;
  }
  std::string m_strPrefix;
};

TEST_F(InstalledLayoutTest, RoamFromAnInstalledPrefixRoamsAFile) {
  m_strPrefix = m_strDir + "/prefix";
  ChildOptions install;
  install.vecArgs = {ROAM_CMAKE_COMMAND, "--install", ROAM_BUILD_DIR, "--prefix", m_strPrefix};
  install.bStderrToStdout = true;
  std::string strOut, strError;
  ASSERT_EQ(RunChild(install, 120000, &strOut, &strError), 0) << strError << strOut;

  // What a user finds there: the program, its completion and its man page.
  for (const char* pszFile : {"/bin/roam", "/share/bash-completion/completions/roam", "/share/man/man1/roam.1"})
    EXPECT_TRUE(std::filesystem::exists(m_strPrefix + pszFile)) << pszFile;
  EXPECT_EQ(InstalledRoam("a", {"--version"}, &strOut), 0) << strOut;
  // The run-time search path is the program's own folder, not the build's.
  if (std::filesystem::exists("/usr/bin/readelf")) {
    for (const char* pszFile : {"/roam", "/libzeltoclient.so", "/libappdataroam.so"}) {
      ChildOptions readelf;
      readelf.vecArgs = {"/usr/bin/readelf", "-d", m_strPrefix + "/lib/appdataroam" + pszFile};
      ASSERT_EQ(RunChild(readelf, 60000, &strOut, &strError), 0) << strError;
      EXPECT_NE(strOut.find("[$ORIGIN]"), std::string::npos) << pszFile << strOut;
      EXPECT_EQ(strOut.find(ROAM_BIN_DIR), std::string::npos) << pszFile << strOut;
    }
  }

  std::string strLocal = m_strDir + "/note.txt";
  WriteFileBytes(strLocal, BytesOf("from an installed roam"));
  ASSERT_EQ(InstalledRoam("a", {"put", "--app", "7", "/note.txt", strLocal}, &strOut), 0) << strOut;
  EXPECT_EQ(InstalledRoam("b", {"get", "--app", "7", "/note.txt"}, &strOut), 0) << strOut;
  EXPECT_EQ(strOut, "from an installed roam");
}

}  // namespace
