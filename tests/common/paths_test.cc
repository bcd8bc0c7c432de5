#include "common/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "common/text_util.h"
#include "native_path.h"
#include "platform/dynlib.h"

namespace {

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    const char* old = getenv(name);
    m_bHad = old != nullptr;
    if (old) m_old = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (m_bHad)
      setenv(m_name.c_str(), m_old.c_str(), 1);
    else
      unsetenv(m_name.c_str());
  }

 private:
  std::string m_name, m_old;
  bool m_bHad = false;
};

TEST(Paths, BinPathHasOneTrailingSeparator) {
  struct Case {
    const char* value;
    const char16_t* expected;
  } cases[] = {
      {"/opt/host/bin", u"/opt/host/bin/"},
      {"/opt/host/bin/", u"/opt/host/bin/"},
      {"C:\\Host\\bin\\", u"C:/Host/bin/"},
      {"\\\\server\\share", u"/server/share/"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("ZeltoBinPath", c.value);
    EXPECT_EQ(GetBinPath(), NativeSeparators(c.expected)) << c.value;
  }
}

TEST(Paths, BinPathFallsBackToTheModuleFolder) {
  ScopedEnv env("ZeltoBinPath", nullptr);
  std::u16string strPath = GetBinPath();
  ASSERT_FALSE(strPath.empty());
#ifndef _WIN32
  EXPECT_EQ(strPath.front(), u'/');
#endif
  EXPECT_EQ(strPath.back(), char16_t(platform::kPathSeparator));
  ScopedEnv tooLong("ZeltoBinPath", std::string(300, 'x').c_str());
  EXPECT_EQ(GetBinPath(), strPath);
}

TEST(Paths, UserDataRootUnderDocuments) {
  std::string strHome = testing::TempDir() + "paths_home";
  ScopedEnv home("HOME", strHome.c_str());
  ScopedEnv xdg("XDG_DOCUMENTS_DIR", nullptr);
  EXPECT_EQ(GetDocumentsPath(), NativeSeparators(strHome + "/Documents/"));
  EXPECT_EQ(GetUserDataPath(4294967295u), NativeSeparators(strHome + "/Documents/Varnok Files/Zelto/4294967295/"));
  EXPECT_EQ(GetUserDataPath(0), NativeSeparators(strHome + "/Documents/Varnok Files/Zelto/0/"));

#ifndef _WIN32  // Windows takes the Documents folder from the shell
  ScopedEnv docs("XDG_DOCUMENTS_DIR", (strHome + "/Docs").c_str());
  EXPECT_EQ(GetUserDataPath(12), strHome + "/Docs/Varnok Files/Zelto/12/");
#endif
}

// The folder found at a start stays until the next start, also when it was
// none: a relative folder setting at the start still means no user folder
// after it has become usable.
TEST(Paths, TheResolvedUserFolderHoldsUntilTheNextResolve) {
#ifdef _WIN32
  // Windows takes the folder itself from its setting, else from the shell.
  const char* pszSetting = "ZeltoDocumentsDir";
  const std::string kBelow = "/";
#else
  const char* pszSetting = "HOME";
  const std::string kBelow = "/Documents/";
#endif
  auto DataPath = [&](const std::string& strFolder) {
    return NativeSeparators(strFolder + kBelow + "Varnok Files/Zelto/7/");
  };
  std::string strHome = testing::TempDir() + "paths_resolved_home";
  std::string strOther = testing::TempDir() + "paths_other_home";
  ScopedEnv xdg("XDG_DOCUMENTS_DIR", nullptr);
  ScopedEnv home(pszSetting, strHome.c_str());
  ResolveUserFolder();
  setenv(pszSetting, strOther.c_str(), 1);
  EXPECT_EQ(GetUserDataPath(7), DataPath(strHome));
  ResolveUserFolder();
  EXPECT_EQ(GetUserDataPath(7), DataPath(strOther));
  // The answer kept between calls is one user's: another user's comes
  // in between.
  EXPECT_EQ(GetUserDataPath(8), NativeSeparators(strOther + kBelow + "Varnok Files/Zelto/8/"));
  EXPECT_EQ(GetUserDataPath(7), DataPath(strOther));

#ifndef _WIN32  // Windows falls back to the shell's folder
  setenv(pszSetting, "relative-home", 1);
  ResolveUserFolder();
  setenv(pszSetting, strHome.c_str(), 1);
  EXPECT_EQ(GetUserDataPath(7), "");
#else
  setenv(pszSetting, strHome.c_str(), 1);
#endif
  ResolveUserFolder();
  EXPECT_EQ(GetUserDataPath(7), DataPath(strHome));
}

TEST(Paths, EngineLibraryPathIsFixedAtLoad) {
  std::u16string strAtLoad = GetEngineLibraryPath();
  ScopedEnv env("ZeltoBinPath", "/elsewhere");
  EXPECT_EQ(GetEngineLibraryPath(), strAtLoad);
  EXPECT_NE(strAtLoad.find(NativeSeparators(u"/coreserviceengine" PLATFORM_LIBRARY_SUFFIX)), std::u16string::npos);
}

}  // namespace
