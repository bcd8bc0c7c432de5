// Run-time libraries, environment variables and the Documents folder.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "platform/dynlib.h"
#include "platform/env.h"
#include "test_util.h"

namespace {

using namespace platform;

TEST(DynlibTest, LoadsRealLibraryAndResolvesExport) {
  LibraryHandle hLib = LoadLibrary(TINY_LIB_PATH);
  ASSERT_NE(hLib, nullptr) << LastLibraryError();
  // The lookup gives an untyped address, so the cast must match the export's real signature. The
  // pointer may be called only until FreeLibrary.
  auto pfnAnswer = reinterpret_cast<int (*)()>(GetProcAddress(hLib, "platform_test_answer"));
  ASSERT_NE(pfnAnswer, nullptr);
  EXPECT_EQ(pfnAnswer(), 42);
  EXPECT_EQ(GetProcAddress(hLib, "no_such_export"), nullptr);
  FreeLibrary(hLib);
}

// A path must name a loadable file itself. Each refusal gives a null handle and leaves a message
// in LastLibraryError.
TEST(DynlibTest, RefusesWhatCannotBeLoaded) {
  roamtest::TempDir dir;
  const std::string cases[] = {
      dir.Path("missing.so"),
      dir.Path(""),          // a folder
      "libplatform_none.so",  // a bare name would be searched for, not opened
      "",
  };
  for (const std::string& strPath : cases) {
    SCOPED_TRACE(strPath);
    EXPECT_EQ(LoadLibrary(strPath), nullptr);
    EXPECT_FALSE(LastLibraryError().empty());
  }
  // Null handles are accepted: the lookup finds nothing and freeing does nothing, so callers can
  // clean up after a failed load without a check.
  EXPECT_EQ(GetProcAddress(nullptr, "platform_test_answer"), nullptr);
  FreeLibrary(nullptr);
}

// Gives the test below an address inside the program's own code.
int CodeOfTheProgram() { return 1; }

// GetLibraryFolderOf finds the loaded module that contains an address and returns its folder. An
// address outside any module, like that of a stack variable, gives an empty string.
TEST(DynlibTest, FolderOfLoadedCode) {
  LibraryHandle hLib = LoadLibrary(TINY_LIB_PATH);
  ASSERT_NE(hLib, nullptr) << LastLibraryError();
  const std::filesystem::path pathLib(TINY_LIB_PATH);
  // /proc/self/exe is a link to the running program, so it is resolved before its folder is taken.
  // The "linked library" case expects the code of LoadLibrary to be in that same folder.
  const std::string strBin = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  int nLocal = 0;
  struct Case {
    const char* pszName;
    const void* pAddress;
    std::string strExpected;
  } cases[] = {
      {"loaded library", GetProcAddress(hLib, "platform_test_answer"), pathLib.parent_path().string()},
      {"program", reinterpret_cast<const void*>(&CodeOfTheProgram), strBin},
      {"linked library", reinterpret_cast<const void*>(&LoadLibrary), strBin},
      {"stack address", &nLocal, ""},
      {"null", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    EXPECT_EQ(GetLibraryFolderOf(c.pAddress), c.strExpected);
  }
  // Freed after the loop, because the first case needs the library still mapped at that address.
  FreeLibrary(hLib);
}

// Sets or clears environment variables for one test and puts them back.
class EnvTest : public ::testing::Test {
 protected:
  // Values are saved before anything is changed. XDG_CONFIG_HOME is then cleared so that a setting
  // of the machine cannot lead GetDocumentsFolder to a real user-dirs file.
  void SetUp() override {
    ASSERT_FALSE(m_dir.Path().empty());
    Save("HOME");
    Save("XDG_DOCUMENTS_DIR");
    Save("XDG_CONFIG_HOME");
    unsetenv("XDG_CONFIG_HOME");
  }
  // Runs even when a test stops at a failed ASSERT. A variable that was unset is removed again,
  // not set to an empty string, because the two mean different things to GetEnvironmentVariable.
  void TearDown() override {
    for (auto& [strName, optValue] : m_vecSaved) {
      if (optValue) {
        setenv(strName.c_str(), optValue->c_str(), 1);
      } else {
        unsetenv(strName.c_str());
      }
    }
  }
  // A test that changes another variable must call this first, or the change leaks into later
  // tests. The value is copied at once, since a later setenv may invalidate the pointer from
  // getenv.
  void Save(const char* pszName) {
    const char* psz = getenv(pszName);
    m_vecSaved.emplace_back(pszName, psz ? std::optional<std::string>(psz) : std::nullopt);
  }

  roamtest::TempDir m_dir;
  // Name and former value; nullopt means the variable was not set.
  std::vector<std::pair<std::string, std::optional<std::string>>> m_vecSaved;
};

// An unset variable gives false and leaves the output alone, while an empty one gives true and an
// empty string. The name used is one that SetUp saves.
TEST_F(EnvTest, GetEnvironmentVariable) {
  std::string str = "untouched";
  unsetenv("XDG_DOCUMENTS_DIR");
  EXPECT_FALSE(GetEnvironmentVariable("XDG_DOCUMENTS_DIR", &str));
  EXPECT_EQ(str, "untouched");
  setenv("XDG_DOCUMENTS_DIR", "", 1);
  EXPECT_TRUE(GetEnvironmentVariable("XDG_DOCUMENTS_DIR", &str));
  EXPECT_EQ(str, "");
  setenv("XDG_DOCUMENTS_DIR", "/some/where", 1);
  EXPECT_TRUE(GetEnvironmentVariable("XDG_DOCUMENTS_DIR", &str));
  EXPECT_EQ(str, "/some/where");
}

// An absolute XDG_DOCUMENTS_DIR is taken without its trailing separator; an empty or relative one
// is passed over for Documents below HOME. Each case expects a different folder, so none can pass
// on a folder made by an earlier one.
TEST_F(EnvTest, DocumentsFolderIsNamedAndCreated) {
  struct Case {
    const char* pszName;
    std::optional<std::string> optHome;
    std::optional<std::string> optXdg;
    std::string strExpected;
  } cases[] = {
      {"home", m_dir.Path("h1"), std::nullopt, m_dir.Path("h1/Documents")},
      {"home with trailing separator", m_dir.Path("h2/"), std::nullopt, m_dir.Path("h2/Documents")},
      {"empty xdg falls back to home", m_dir.Path("h3"), "", m_dir.Path("h3/Documents")},
      {"xdg wins", m_dir.Path("h4"), m_dir.Path("docs/here/"), m_dir.Path("docs/here")},
      {"relative xdg falls back to home", m_dir.Path("h5"), "docs", m_dir.Path("h5/Documents")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    // Both branches are cast to void to give the conditional one type. Clearing matters as much as
    // setting, or a case would inherit the variables of the one before.
    c.optHome ? (void)setenv("HOME", c.optHome->c_str(), 1) : (void)unsetenv("HOME");
    c.optXdg ? (void)setenv("XDG_DOCUMENTS_DIR", c.optXdg->c_str(), 1) : (void)unsetenv("XDG_DOCUMENTS_DIR");
    std::string strPath;
    ASSERT_TRUE(GetDocumentsFolder(&strPath));
    EXPECT_EQ(strPath, c.strExpected);
    EXPECT_TRUE(std::filesystem::is_directory(strPath));
    EXPECT_TRUE(GetDocumentsFolder(&strPath));  // an existing folder is fine
  }
}

#ifndef _WIN32
// The value must be quoted and either absolute or begin with $HOME as a whole word. With the home
// "/home/u/", "$HOME/Docs" becomes "/home/u/Docs" without a doubled separator. Lines that do not
// fit are skipped, and the last good one counts.
TEST(UserDirsTest, DocumentsLineIsParsed) {
  struct Case {
    const char* pszName;
    std::string strText;
    std::string strHome;
    // nullopt means that the call returns false and leaves the output as it was.
    std::optional<std::string> optExpected;
  } cases[] = {
      {"$HOME path", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", "/home/u", "/home/u/Dokumente"},
      {"home with trailing separator", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"", "/home/u/", "/home/u/Docs"},
      {"$HOME alone", "XDG_DOCUMENTS_DIR=\"$HOME\"", "/home/u", "/home/u"},
      {"absolute path", "XDG_DOCUMENTS_DIR=\"/srv/docs\"", "/home/u", "/srv/docs"},
      {"spaces, comments and other dirs",
       "# written by hand\n  XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       " XDG_DOCUMENTS_DIR = \"$HOME/My Documents\"  \n",
       "/home/u", "/home/u/My Documents"},
      {"escaped quote", "XDG_DOCUMENTS_DIR=\"$HOME/a\\\"b\"", "/home/u", "/home/u/a\"b"},
      {"last line wins", "XDG_DOCUMENTS_DIR=\"/one\"\nXDG_DOCUMENTS_DIR=\"/two\"", "/home/u", "/two"},
      {"relative path ignored", "XDG_DOCUMENTS_DIR=\"docs\"", "/home/u", std::nullopt},
      {"unquoted ignored", "XDG_DOCUMENTS_DIR=$HOME/docs", "/home/u", std::nullopt},
      {"unterminated quote ignored", "XDG_DOCUMENTS_DIR=\"$HOME/docs", "/home/u", std::nullopt},
      {"$HOME without a home", "XDG_DOCUMENTS_DIR=\"$HOME/docs\"", "", std::nullopt},
      {"$HOMEX is no $HOME", "XDG_DOCUMENTS_DIR=\"$HOMEX/docs\"", "/home/u", std::nullopt},
      {"commented out", "#XDG_DOCUMENTS_DIR=\"/srv/docs\"", "/home/u", std::nullopt},
      {"longer key", "XDG_DOCUMENTS_DIRS=\"/srv/docs\"", "/home/u", std::nullopt},
      {"empty file", "", "/home/u", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    std::string strDir = "untouched";
    EXPECT_EQ(ParseUserDirsDocuments(c.strText, c.strHome, &strDir), c.optExpected.has_value());
    // One comparison covers both outcomes: the parsed folder on success, the untouched text on
    // failure.
    EXPECT_EQ(strDir, c.optExpected.value_or("untouched"));
  }
}

// The user-dirs file below HOME (or XDG_CONFIG_HOME) names the folder;
// the variable still comes first, a missing file falls back to Documents.
TEST_F(EnvTest, DocumentsFolderFromTheUserDirsFile) {
  std::string strHome = m_dir.Path("u");
  std::filesystem::create_directories(strHome + "/.config");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before GetDocumentsFolder reads it.
  std::ofstream(strHome + "/.config/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Papiere\"\n";
  setenv("HOME", strHome.c_str(), 1);
  unsetenv("XDG_DOCUMENTS_DIR");
  std::string strPath;
  ASSERT_TRUE(GetDocumentsFolder(&strPath));
  EXPECT_EQ(strPath, strHome + "/Papiere");
  EXPECT_TRUE(std::filesystem::is_directory(strPath));

  // The file below HOME still exists, so getting "elsewhere" shows that XDG_CONFIG_HOME replaces
  // HOME/.config and is not merely searched after it.
  std::string strConfig = m_dir.Path("cfg");
  std::filesystem::create_directories(strConfig);
  std::ofstream(strConfig + "/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"" << m_dir.Path("elsewhere") << "\"\n";
  setenv("XDG_CONFIG_HOME", strConfig.c_str(), 1);
  ASSERT_TRUE(GetDocumentsFolder(&strPath));
  EXPECT_EQ(strPath, m_dir.Path("elsewhere"));

  setenv("XDG_DOCUMENTS_DIR", m_dir.Path("var").c_str(), 1);
  ASSERT_TRUE(GetDocumentsFolder(&strPath));
  EXPECT_EQ(strPath, m_dir.Path("var"));

  // With a config folder that does not exist, the result is HOME/Documents and not Papiere: the
  // file in HOME/.config is not tried as a second choice.
  unsetenv("XDG_DOCUMENTS_DIR");
  setenv("XDG_CONFIG_HOME", m_dir.Path("no-such-config").c_str(), 1);
  ASSERT_TRUE(GetDocumentsFolder(&strPath));
  EXPECT_EQ(strPath, strHome + "/Documents");
}
#endif

// Covers three kinds of failure: no variable set, no absolute name to use, and a name already
// taken by a file. strPath is shared by all the calls, so the last check shows that none of them
// wrote to it.
TEST_F(EnvTest, DocumentsFolderFailures) {
  std::string strPath = "untouched";
  unsetenv("XDG_DOCUMENTS_DIR");
  unsetenv("HOME");
  EXPECT_FALSE(GetDocumentsFolder(&strPath));
  // A relative name would put the folder below the working directory.
  const std::filesystem::path oldWork = std::filesystem::current_path();
  std::filesystem::create_directories(m_dir.Path("work"));
  // The working directory becomes an empty folder, so anything created from a relative name would
  // show up in the is_empty check. The setting belongs to the whole process and is put back
  // afterwards.
  std::filesystem::current_path(m_dir.Path("work"));
  struct Case {
    const char* pszHome;  // null: unset
    // Null here also means unset. "~/x" fails because the tilde is not expanded, which leaves a
    // relative path.
    const char* pszXdg;
  } cases[] = {{"home", nullptr}, {"", "docs"}, {nullptr, "./docs"}, {"home", "docs"}, {"~/x", nullptr}};
  for (const Case& c : cases) {
    c.pszHome ? (void)setenv("HOME", c.pszHome, 1) : (void)unsetenv("HOME");
    c.pszXdg ? (void)setenv("XDG_DOCUMENTS_DIR", c.pszXdg, 1) : (void)unsetenv("XDG_DOCUMENTS_DIR");
    EXPECT_FALSE(GetDocumentsFolder(&strPath)) << (c.pszHome ? c.pszHome : "-") << " " << (c.pszXdg ? c.pszXdg : "-");
  }
  EXPECT_TRUE(std::filesystem::is_empty(m_dir.Path("work")));
  std::filesystem::current_path(oldWork);
  unsetenv("XDG_DOCUMENTS_DIR");
  // A file where the folder should be.
  std::filesystem::create_directories(m_dir.Path("home"));
  // A regular file occupies the name, so the folder can neither be found nor created, although
  // HOME is absolute.
  std::ofstream(m_dir.Path("home/Documents")) << "x";
  setenv("HOME", m_dir.Path("home").c_str(), 1);
  EXPECT_FALSE(GetDocumentsFolder(&strPath));
  EXPECT_EQ(strPath, "untouched");
}

// On Windows a root is a drive letter with a colon and a separator, or exactly two leading
// separators and a name. "C:x" and "\x" still depend on the current folder or drive, so they count
// as relative. Elsewhere a leading slash decides.
TEST(PathTest, AbsolutePathsStartAtARoot) {
  struct Case {
    const char* pszPath;
    bool bAbsolute;
  } cases[] = {
#ifdef _WIN32
      {"C:\\Users\\a", true},
      {"c:/x", true},
      {"Z:\\", true},
      {"\\\\server\\share\\x", true},
      {"//server/share", true},
      {"\\\\?\\C:\\x", true},
      {"C:x", false},  // the current folder of drive C:
      {"C:", false},
      {"\\x", false},  // the root of the current drive
      {"/x", false},
      {"\\\\\\x", false},
      {"1:\\x", false},
#else
      {"/", true},
      {"/home/a", true},
      {"C:\\x", false},
      {"~/x", false},
#endif
      {"", false},
      {"docs", false},
      {"./docs", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsAbsolutePath(c.pszPath), c.bAbsolute) << c.pszPath;
}

#ifdef _WIN32
// ZeltoDocumentsDir names the Documents folder only when it is absolute: a
// relative one is passed over for the shell's folder, so nothing lands
// below the working directory.
class ZeltoDocumentsDirTest : public EnvTest {
 protected:
  // The base class comes first with its own saves; its TearDown then restores this variable too,
  // from the same list.
  void SetUp() override {
    EnvTest::SetUp();
    Save("ZeltoDocumentsDir");
  }
};

TEST_F(ZeltoDocumentsDirTest, TakenOnlyWhenAbsolute) {
  // An empty value removes the variable on Windows, so strShell holds the shell's own folder to
  // compare with below.
  _putenv_s("ZeltoDocumentsDir", "");
  std::string strShell;
  ASSERT_TRUE(GetDocumentsFolder(&strShell));
  EXPECT_TRUE(IsAbsolutePath(strShell)) << strShell;

  // The trailing backslash is dropped from the result, while the slash inside the path stays as
  // given.
  setenv("ZeltoDocumentsDir", m_dir.Path("mine/docs\\").c_str(), 1);
  std::string strPath;
  ASSERT_TRUE(GetDocumentsFolder(&strPath));
  EXPECT_EQ(strPath, m_dir.Path("mine/docs"));
  EXPECT_TRUE(std::filesystem::is_directory(strPath));

  const std::filesystem::path oldWork = std::filesystem::current_path();
  std::filesystem::create_directories(m_dir.Path("work"));
  std::filesystem::current_path(m_dir.Path("work"));
  // The call succeeds with the shell's folder instead of failing. "C:docs" belongs here because,
  // without a separator after the colon, it depends on the current folder of that drive.
  for (const char* pszRelative : {"docs", ".\\docs", "C:docs"}) {
    setenv("ZeltoDocumentsDir", pszRelative, 1);
    EXPECT_TRUE(GetDocumentsFolder(&strPath)) << pszRelative;
    EXPECT_EQ(strPath, strShell) << pszRelative;
  }
  EXPECT_TRUE(std::filesystem::is_empty(m_dir.Path("work")));
  std::filesystem::current_path(oldWork);
}
#endif

}  // namespace
