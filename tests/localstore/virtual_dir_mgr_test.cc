// Lookups, insertion, storage hosts and the path forms of the index.
#include "localstore/virtual_dir_mgr.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <stdlib.h>

#include <set>
#include <string>

#include "common/paths.h"
#include "common/text_util.h"
#include "localstore/path_forms.h"
#include "localstore/store_host.h"
#include "native_path.h"
#include "test_support.h"

namespace {

// A new local file as Describe shows it: times 0, size 5, dirty, not stale and without a host, as
// in a.dat:0/0/5*.
VirtualDirNode NewFile(const char16_t* pszName) { return VirtualDirNode(false, pszName, 0, 0, 5, false, true); }

// Only the given separator splits. A backslash stays inside its component, so "a\b/c" has two
// parts, although the local path later treats the backslash as a separator too.
TEST(VirtualDirMgr, SplitComponentsDropsEmptyPieces) {
  struct Case {
    const char16_t* pszText;
    std::vector<std::u16string> vecParts;
  } cases[] = {
      {u"/1234/save/a.dat", {u"1234", u"save", u"a.dat"}},
      {u"//1234//save/", {u"1234", u"save"}},
      {u"a", {u"a"}},
      {u"/", {}},
      {u"", {}},
      {u"a\\b/c", {u"a\\b", u"c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(VirtualDirMgr::SplitComponents(c.pszText, u'/'), c.vecParts);
}

TEST(VirtualDirMgr, AddFileNodeBuildsTheFolderChainOnce) {
  VirtualDirMgr oMgr;
  EXPECT_EQ(oMgr.FindNode(u"/1234/save/a.dat"), nullptr);
  ASSERT_TRUE(oMgr.AddFileNode(u"/1234/save/", NewFile(u"a.dat")));
  ASSERT_TRUE(oMgr.AddFileNode(u"/1234/other/", NewFile(u"b.dat")));
  EXPECT_EQ(Describe(*oMgr.GetRoot()), "/{1234{save{a.dat:0/0/5*} other{b.dat:0/0/5*}}}");
  const VirtualDirNode& oRoot = *oMgr.GetRoot();
  EXPECT_EQ(oRoot.GetEntryName(), u"/");
  // Folders created on the way to a file start stale and not dirty; only the file itself carries
  // the local change.
  EXPECT_TRUE(oRoot.IsStale());
  EXPECT_TRUE(oRoot.GetChildren()[0]->IsStale());
  EXPECT_FALSE(oRoot.GetChildren()[0]->IsDirty());

  VirtualDirNode* pFile = oMgr.FindNode(u"/1234/save/a.dat");
  ASSERT_NE(pFile, nullptr);
  EXPECT_FALSE(pFile->IsFolder());
  // Lookups drop empty pieces as SplitComponents does, so doubled, missing or trailing slashes
  // reach the same entry. A path without any component finds nothing, not the root. Names are
  // compared with case.
  EXPECT_EQ(oMgr.FindNode(u"//1234//save/a.dat"), pFile);
  EXPECT_EQ(oMgr.FindNode(u"1234/save/a.dat/"), pFile);
  EXPECT_TRUE(oMgr.FindNode(u"/1234")->IsFolder());
  EXPECT_EQ(oMgr.FindNode(u"/"), nullptr);
  EXPECT_EQ(oMgr.FindNode(u""), nullptr);
  EXPECT_EQ(oMgr.FindNode(u"/1234/save/A.dat"), nullptr);
  EXPECT_EQ(oMgr.FindNode(u"/1234/save/a.dat/x"), nullptr);
}

// The result says whether the entry is in the tree afterwards, not whether it was added: an
// existing a.dat gives true and keeps its 1/1/1. A file cannot be put directly below the root, so
// a folder part without components fails unless the name is already there.
TEST(VirtualDirMgr, AddFileNodeOutcomes) {
  struct Case {
    const char* pszName;
    const char16_t* pszFolder;
    const char16_t* pszEntry;
    bool bResult;
    const char* pszTree;
  } cases[] = {
      {"existing entry stays as it was", u"/1/s/", u"a.dat", true, "/{1{s{a.dat:1/1/1}}}"},
      {"empty folder part", u"", u"b.dat", false, "/{1{s{a.dat:1/1/1}}}"},
      {"root folder part", u"/", u"b.dat", false, "/{1{s{a.dat:1/1/1}}}"},
      {"root folder part, name of a root child", u"/", u"1", true, "/{1{s{a.dat:1/1/1}}}"},
      {"only slashes", u"///", u"b.dat", false, "/{1{s{a.dat:1/1/1}}}"},
      {"below a file entry of the folder's name", u"/1/s/a.dat/", u"c.dat", true, "/{1{s{a.dat:1/1/1{c.dat:0/0/5*}}}}"},
  };
  for (const Case& c : cases) {
    VirtualDirMgr oMgr;
    ASSERT_TRUE(oMgr.AddFileNode(u"/1/s/", VirtualDirNode(false, u"a.dat", 1, 1, 1, false, false)));
    EXPECT_EQ(oMgr.AddFileNode(c.pszFolder, NewFile(c.pszEntry)), c.bResult) << c.pszName;
    EXPECT_EQ(Describe(*oMgr.GetRoot()), c.pszTree) << c.pszName;
  }

  // A folder part without components still leaves the root it created.
  VirtualDirMgr oEmpty;
  EXPECT_FALSE(oEmpty.AddFileNode(u"/", NewFile(u"a.dat")));
  ASSERT_NE(oEmpty.GetRoot(), nullptr);
  EXPECT_EQ(Describe(*oEmpty.GetRoot()), "/{}");
}

// With a file and a folder of one name in a folder, the lookup follows the
// first entry of the name and the existence test the last.
TEST(VirtualDirMgr, FindNodeTakesTheFirstMatchNodeExistsTheLast) {
  VirtualDirMgr oMgr;
  ASSERT_TRUE(oMgr.AddFileNode(u"/1/", NewFile(u"x")));
  VirtualDirNode* pApp = oMgr.FindNode(u"/1");
  // Added straight to the parent, because AddFileNode would follow the existing file x and never
  // create a second entry of that name.
  VirtualDirNode* pFolder = pApp->AddChild(VirtualDirNode(true, u"x", 0, 0, 0, true, false));
  pFolder->AddChild(NewFile(u"y"));

  EXPECT_FALSE(oMgr.FindNode(u"/1/x")->IsFolder());
  // FindNode enters the file x, which has no children, while NodeExists enters the folder x and
  // finds y there.
  EXPECT_EQ(oMgr.FindNode(u"/1/x/y"), nullptr);
  EXPECT_TRUE(oMgr.NodeExists(u"/1/x/y"));
  EXPECT_TRUE(oMgr.NodeExists(u"/1/x"));
  EXPECT_FALSE(oMgr.NodeExists(u"/1/z"));
  EXPECT_FALSE(oMgr.NodeExists(u"/"));
  // The file exists, so no folder is added; the walk then follows the
  // file entry x.
  ASSERT_TRUE(oMgr.AddFileNode(u"/1/x/", NewFile(u"w")));
  EXPECT_EQ(Describe(*pApp), "1{x:0/0/5*{w:0/0/5*} x{y:0/0/5*}}");
}

TEST(VirtualDirMgr, ManyFilesInOneFolder) {
  VirtualDirMgr oMgr;
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(oMgr.AddFileNode(u"/7/big/", NewFile(Utf8ToWide(std::to_string(i)).c_str())));
  // A second "5" must not add an entry: the count stays at 2000, and the child at index i is still
  // the file named i, as children keep the order in which they were added.
  ASSERT_TRUE(oMgr.AddFileNode(u"/7/big/", NewFile(u"5")));
  const VirtualDirNode* pBig = oMgr.FindNode(u"/7/big");
  ASSERT_EQ(pBig->GetChildren().size(), 2000u);
  for (int i : {0, 999, 1999}) {
    std::u16string strName = Utf8ToWide(std::to_string(i));
    EXPECT_EQ(oMgr.FindNode(u"/7/big/" + strName), pBig->GetChildren()[i].get());
  }
}

TEST(VirtualDirMgr, PickHostChoosesAmongTheKnownHosts) {
  VirtualDirMgr oMgr;
  EXPECT_EQ(oMgr.PickHost(), "");

  json_object* pOne = json_tokener_parse(R"(["only"])");
  oMgr.SetHosts(pOne);
  json_object_put(pOne);
  // Asked for after the JSON value was released, so the hosts must not depend on it.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(oMgr.PickHost(), "only");

  json_object* pMore = json_tokener_parse(R"(["a","b"])");
  oMgr.SetHosts(pMore);
  json_object_put(pMore);
  std::set<std::string> setAllowed = {"only", "a", "b"};
  // No order is expected of the picks, only that each is a known host; "only", from the earlier
  // list, remains a valid choice.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(setAllowed.count(oMgr.PickHost()), 1u);
}

// Unusable elements are skipped one by one, and the default comes in only when none is left: the
// mixed list gives just h3. Texts with a query, a user part or a space are skipped as well, while
// ports and path prefixes are kept whole.
TEST(VirtualDirMgr, SetHostsTakesNonEmptyStringsOrTheDefault) {
  const std::string strDefault = GetDefaultStoreHost();
  struct Case {
    const char* pszLocations;  // null: no value
    std::vector<std::string> vecHosts;
  } cases[] = {
      {R"(["h1","h2"])", {"h1", "h2"}},
      {R"([])", {strDefault}},
      {R"(["",""])", {strDefault}},
      {R"([null,5,{"a":1},["x"],"h3",""])", {"h3"}},
      {R"(["h6/zt/x?a=", "u@h7", "h8 h9", "h10:80", "[::1]:81", "store_1:82", "h11/base"])",
       {"h10:80", "[::1]:81", "store_1:82", "h11/base"}},
      {R"({"h":"h4"})", {strDefault}},
      {R"("h5")", {strDefault}},
      {nullptr, {strDefault}},
  };
  for (const Case& c : cases) {
    VirtualDirMgr oMgr;
    json_object* pLocations = c.pszLocations ? json_tokener_parse(c.pszLocations) : nullptr;
    oMgr.SetHosts(pLocations);
    // Releasing a null value is allowed in json-c, so the null case needs no branch.
    json_object_put(pLocations);
    EXPECT_EQ(oMgr.GetHosts(), c.vecHosts) << (c.pszLocations ? c.pszLocations : "null");
  }

  // Hosts of earlier answers stay.
  VirtualDirMgr oMgr;
  json_object* pFirst = json_tokener_parse(R"(["h1"])");
  json_object* pSecond = json_tokener_parse(R"(["h2"])");
  oMgr.SetHosts(pFirst);
  oMgr.SetHosts(pSecond);
  json_object_put(pFirst);
  json_object_put(pSecond);
  EXPECT_EQ(oMgr.GetHosts(), (std::vector<std::string>{"h1", "h2"}));
}

// A storage host is an opaque prefix of the request URL: any host name and
// path prefix is taken, nothing that would change where the request goes
// or what its request line and headers say.
TEST(StoreHost, HostTextsArePrefixesThatKeepTheUrlsShape) {
  // The rules differ before and after the first slash: "@" and complete percent escapes are
  // accepted in the path but not in the host, so h/a%20b/c passes and h%2f does not. "?" and "#"
  // are refused in both, since text appended later would land in a query or fragment. A line break
  // would add a header line. The scheme is optional, http or https in either case.
  struct Case {
    const char* pszHost;
    bool bHost;
  } cases[] = {
      {"127.0.0.1:8787", true},
      {"store-1.example.net", true},
      {"HTTPS://store.example.net:443", true},
      {"http://[::1]:9000", true},
      {"[fe80::1]", true},
      {"h:1", true},
      {"store_1:8787", true},
      {"_store._tcp.example~1", true},
      {"h/zt/x", true},
      {"h:80/", true},
      {"https://cdn.example/roam/v1", true},
      {"h/a%20b/c", true},
      {"h/a@b:c;d=e,f!$&'()*+", true},
      {"h/a%2", false},
      {"h/a%zz", false},
      {"h/a b", false},
      {"h/a\tb", false},
      {"h/a\\b", false},
      {"h/caf\xC3\xA9", false},
      {"h/a\"b", false},
      {"h/a<b>", false},
      {"h:80?x", false},
      {"h/zt?uin=1", false},
      {"h/a#f", false},
      {"h/x\r\nHost: elsewhere", false},
      {"h:123456", false},
      {"h:", false},
      {"h:8a", false},
      {"", false},
      {"http://", false},
      {":80", false},
      {"[]", false},
      {"[::1", false},
      {"h?uin=1", false},
      {"h#f", false},
      {"user@h", false},
      {"h%2f", false},
      {"h h", false},
      {"h\r\nX: y", false},
      {"ftp://h", false},
      {"h\\x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsStoreHostText(c.pszHost), c.bHost) << c.pszHost;
}

TEST(StoreHost, SettingOrDefault) {
  // Has to come before the loop, since the first call fixes the default for the rest of the
  // process. ReadStoreHostSetting, in contrast, looks at the variable each time, and an empty
  // value counts as unset.
  EXPECT_EQ(GetDefaultStoreHost(), "127.0.0.1:8787");
  struct Case {
    const char* pszValue;  // null: unset
    const char* pszHost;
  } cases[] = {
      {nullptr, "127.0.0.1:8787"},
      {"", "127.0.0.1:8787"},
      {"store.example:443", "store.example:443"},
  };
  for (const Case& c : cases) {
    if (c.pszValue)
      setenv("ZeltoStoreHost", c.pszValue, 1);
    else
      unsetenv("ZeltoStoreHost");
    EXPECT_EQ(ReadStoreHostSetting(), c.pszHost);
  }
  unsetenv("ZeltoStoreHost");
  // Read once: later changes of the setting do not move the default.
  EXPECT_EQ(GetDefaultStoreHost(), "127.0.0.1:8787");
}

TEST(PathForms, StrPathAndLocalPaths) {
  roamtest::TempHome oHome;
  EXPECT_EQ(BuildStrPath(1234, "/save/a.dat"), "/1234/save/a.dat");
  // The path is appended as it is: without a leading slash it runs into the number, so callers
  // have to supply one. The largest 32-bit value is printed unsigned.
  EXPECT_EQ(BuildStrPath(4294967295u, "x"), "/4294967295x");
  const std::string strFolder = GetUserDataPath(kTestUin) + "appdata";
  EXPECT_EQ(strFolder, NativeSeparators(oHome.Path() + "/Documents/Varnok Files/Zelto/4242/appdata"));
  EXPECT_EQ(GetAppDataFolder(kTestUin), strFolder);
  // Uin 0 has no folder, and so no local file path either.
  EXPECT_EQ(GetAppDataFolder(0), "");
  EXPECT_EQ(BuildLocalFilePath(kTestUin, u"/1234/save/a.dat"), Utf8ToWide(strFolder + NativeSeparators("/1234/save/a.dat")));
  // A backslash becomes a folder separator here, so this single component of the index turns into
  // the file b.dat in a folder a.
  EXPECT_EQ(BuildLocalFilePath(kTestUin, u"/1234/a\\b.dat"), Utf8ToWide(strFolder + NativeSeparators("/1234/a/b.dat")));
  EXPECT_EQ(BuildLocalFilePath(0, u"/1234/save/a.dat"), u"");
}

// Names in a strPath may come from the cloud: none may lead out of the
// appdata folder or cut the path short.
TEST(PathForms, UnsafeStrPathsGetNoLocalPath) {
  struct Case {
    // A string with its own length instead of a pointer, as the last case contains a NUL: built
    // from the bare literal it would end at "/1234/a" and count as safe. The 9 covers the
    // characters up to and including b.
    std::u16string strPath;
    bool bSafe;
  } cases[] = {
      {u"/1234/save/a.dat", true},
      {u"/1234/.hidden/..x/a..b", true},
      {u"/1234/../../etc/passwd", false},
      {u"/1234/..", false},
      {u"/1234\\..\\x", false},
      {u"/1234/./a", false},
      {u"/1234/a\\.", false},
      {u"/1234/a\\nb", true},
      {u"/1234/a\x01z", false},
      {u"/1234/a\nb", false},
      {std::u16string(u"/1234/a\0b", 9), false},
  };
  roamtest::TempHome oHome;
  for (const Case& c : cases) {
    // Pieces are judged between slashes of both kinds: "." and ".." are refused, while "..x" and
    // "a..b" are ordinary names. Control characters are refused, but a backslash followed by n is
    // just a separator and a letter.
    EXPECT_EQ(IsSafeStrPath(c.strPath), c.bSafe) << WideToUtf8(c.strPath);
    EXPECT_EQ(BuildLocalFilePath(kTestUin, c.strPath).empty(), !c.bSafe) << WideToUtf8(c.strPath);
  }
}

}  // namespace
