/*
 * Drives the store's commands over HTTP, once for each engine, and checks status, headers and what
 * is stored afterwards. JSON answers are read with Json, Member and Keys, while TreeFiles and
 * WalkFolder flatten a tree answer into a map from path to size and stamp, so a test can compare a
 * whole tree at once. The refusal tests mostly share one order: store a file, keep the tree's
 * text, send requests that must fail, then compare the tree and the file with what was there
 * before.
 */
#include <json-c/json.h>

#include <functional>
#include <map>
#include <set>

#include "server_fixture.h"

namespace rfsd_test {
namespace {

// Parsed JSON, released with the object.
struct Json {
  // Text that does not parse leaves p null, so a caller must check p before handing it to Keys.
  explicit Json(const std::string& strText) : p(json_tokener_parse(strText.c_str())) {}
  // json_object_put accepts null, so a failed parse needs no special case. It gives up the one
  // reference the parse returned, and a copy of this struct would give it up twice.
  ~Json() { json_object_put(p); }
  json_object* p;
};

// The returned pointer is borrowed from pObject and lives only as long as the document does. A
// missing key, a JSON null and a null pObject all come back as nullptr.
json_object* Member(json_object* pObject, const char* pszKey) {
  json_object* pValue = nullptr;
  return json_object_object_get_ex(pObject, pszKey, &pValue) ? pValue : nullptr;
}

// json-c keeps members in the order they were added, so comparing this list with a literal checks
// the order of the members as well as their names. pObject must be a real object: the foreach
// macro reads its table without a null check.
std::vector<std::string> Keys(json_object* pObject) {
  std::vector<std::string> keys;
  json_object_object_foreach(pObject, pszKey, pValue) {
    (void)pValue;
    keys.emplace_back(pszKey);
  }
  return keys;
}

using FileInfo = std::map<std::string, int64_t>;  // fsize and updatetime of a file path

// Walks a folder object, checking that every folder and file object has
// exactly the members of the tree form, and collects the files by path.
void WalkFolder(json_object* pFolder, const std::string& strPath, std::map<std::string, FileInfo>* pFiles,
                const std::string& strHost) {
  // ASSERT_EQ needs a function that returns void, which is why the files go out through pFiles. A
  // failure here leaves only this call; the calling folder goes on with its next subfolder, and
  // the test is marked failed all the same.
  ASSERT_EQ(Keys(pFolder), (std::vector<std::string>{"buildtime", "updatetime", "filelist", "foldertree"}))
      << strPath;
  EXPECT_TRUE(json_object_is_type(Member(pFolder, "buildtime"), json_type_int));
  json_object_object_foreach(Member(pFolder, "filelist"), pszName, pFile) {
    ASSERT_EQ(Keys(pFile), (std::vector<std::string>{"buildtime", "updatetime", "fsize", "dirty", "location"}));
    // json_object_get_boolean also gives false for a missing member; the key check above rules
    // that case out.
    EXPECT_FALSE(json_object_get_boolean(Member(pFile, "dirty")));
    EXPECT_EQ(json_object_get_string(Member(pFile, "location")), strHost);
    (*pFiles)[strPath + pszName] = {{"fsize", json_object_get_int(Member(pFile, "fsize"))},
                                    {"updatetime", json_object_get_int(Member(pFile, "updatetime"))}};
  }
  // strPath ends in a slash at every depth, which lets a file name be appended directly: "/"
  // becomes "/1/", then "/1/a/", and a file x there is filed as "/1/a/x".
  json_object_object_foreach(Member(pFolder, "foldertree"), pszSub, pSub) {
    WalkFolder(pSub, strPath + pszSub + "/", pFiles, strHost);
  }
}

// An unreadable tree gives an empty map, but the failed expectation is already recorded, so a test
// that expects no files cannot pass by accident.
std::map<std::string, FileInfo> TreeFiles(const std::string& strTree, const std::string& strHost) {
  std::map<std::string, FileInfo> files;
  Json doc(strTree);
  EXPECT_NE(doc.p, nullptr) << strTree;
  if (!doc.p) return files;
  EXPECT_EQ(Keys(doc.p), (std::vector<std::string>{"/", "location"}));
  json_object* pHosts = Member(doc.p, "location");
  EXPECT_EQ(json_object_array_length(pHosts), 1u);
  EXPECT_EQ(json_object_get_string(json_object_array_get_idx(pHosts, 0)), strHost);
  WalkFolder(Member(doc.p, "/"), "/", &files, strHost);
  return files;
}

// Takes one file through its whole life, each step building on the one before: ten bytes written,
// two appended to make 12, read back, listed, deleted, then asked for again.
TEST_P(ServerTest, FiveCommandsAnswerWithExactLengths) {
  auto up = Upload(1234, "/1234/save/", "a.dat", "0123456789");
  ASSERT_TRUE(HasExactLength(up));
  EXPECT_EQ(up->status, 200);
  Json answer(up->body);
  ASSERT_NE(answer.p, nullptr) << up->body;
  EXPECT_EQ(Keys(answer.p), (std::vector<std::string>{"updatetime", "fsize", "location"}));
  EXPECT_EQ(json_object_get_int(Member(answer.p, "fsize")), 10);
  EXPECT_EQ(json_object_get_string(Member(answer.p, "location")), Host());
  int nFirstStamp = json_object_get_int(Member(answer.p, "updatetime"));
  EXPECT_GT(nFirstStamp, 0);

  auto append = Upload(1234, "/1234/save/", "a.dat", "ab", true);
  ASSERT_TRUE(HasExactLength(append));
  EXPECT_EQ(append->status, 200);
  Json appended(append->body);
  EXPECT_EQ(json_object_get_int(Member(appended.p, "fsize")), 12);
  int nSecondStamp = json_object_get_int(Member(appended.p, "updatetime"));
  // Strictly greater, however close together the two writes are; an equal stamp would hide the
  // second one from a client that compares stamps.
  EXPECT_GT(nSecondStamp, nFirstStamp);

  auto down = Get("store_file_download", 1234, "/1234/save/", "a.dat");
  ASSERT_TRUE(HasExactLength(down));
  EXPECT_EQ(down->status, 200);
  EXPECT_EQ(down->body, "0123456789ab");

  auto tree = Get("store_user_get_tree", 1234);
  ASSERT_TRUE(HasExactLength(tree));
  EXPECT_EQ(tree->status, 200);
  auto files = TreeFiles(tree->body, Host());
  // Comparing the whole map shows that there is no second file, and that the tree carries the very
  // stamp the append was answered with.
  EXPECT_EQ(files, (std::map<std::string, FileInfo>{
                       {"/1234/save/a.dat", {{"fsize", 12}, {"updatetime", nSecondStamp}}}}));

  auto del = Get("store_file_delete", 1234, "/1234/save/", "a.dat");
  ASSERT_TRUE(HasExactLength(del));
  EXPECT_EQ(del->status, 200);
  EXPECT_EQ(del->body, "");

  // A second delete is an error like a download of the missing file, not a silent success.
  for (const char* pszCommand : {"store_file_download", "store_file_delete"}) {
    auto gone = Get(pszCommand, 1234, "/1234/save/", "a.dat");
    ASSERT_TRUE(HasExactLength(gone));
    EXPECT_EQ(gone->status, 404) << pszCommand;
    EXPECT_EQ(gone->get_header_value("error"), "no such file");
  }
  // Only files are collected, so a folder left behind by the delete would not fail this.
  EXPECT_TRUE(TreeFiles(TreeText(1234), Host()).empty());
}

TEST_P(ServerTest, EveryWriteChangesTheStampAndTheTreeShowsIt) {
  int nLast = 0;
  // "two" is sent twice on purpose: a write of identical bytes must still move the stamp. As nLast
  // starts at 0, the first stamp must be positive.
  for (const char* pszData : {"one", "two", "two"}) {
    auto res = Upload(7, "/7/", "f", pszData);
    ASSERT_TRUE(res);
    Json answer(res->body);
    int nStamp = json_object_get_int(Member(answer.p, "updatetime"));
    EXPECT_GT(nStamp, nLast);
    nLast = nStamp;
  }
  // A path missing from the tree would read as 0 through operator[], which can't equal nLast after
  // three successful rises.
  EXPECT_EQ(TreeFiles(TreeText(7), Host())["/7/f"]["updatetime"], nLast);
}

TEST_P(ServerTest, NestedTreeHasTheIndexForm) {
  // Each name is also the file's content. "/1/a/b/c/" brings in a folder b that holds no file of
  // its own, and the last name puts a three-byte UTF-8 character, a space and an ampersand through
  // both the query and the JSON.
  const std::vector<std::pair<std::string, std::string>> paths = {
      {"/1/", "top"}, {"/1/a/", "x"}, {"/1/a/b/c/", "deep"}, {"/1/a/b/c/", "deep2"}, {"/2/", "\xe4\xb8\xad & space"}};
  for (const auto& [strDir, strName] : paths) {
    auto res = Upload(5, strDir.c_str(), strName.c_str(), strName);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << strDir << strName << " " << res->body;
  }
  auto files = TreeFiles(TreeText(5), Host());
  std::set<std::string> names;
  for (const auto& [strPath, info] : files) names.insert(strPath);
  EXPECT_EQ(names, (std::set<std::string>{"/1/top", "/1/a/x", "/1/a/b/c/deep", "/1/a/b/c/deep2",
                                          "/2/\xe4\xb8\xad & space"}));
  EXPECT_EQ(files["/1/a/b/c/deep2"]["fsize"], 5);
}

TEST_P(ServerTest, UsersAreIsolated) {
  ASSERT_EQ(Upload(100, "/1/", "secret", "of 100")->status, 200);
  // User 100's key, sent with another uin.
  auto res = m_pClient->Get(StoreUrl("store_file_download", 200, "/1/", "secret", kOption), KeyHeaders(Key(100)));
  ASSERT_TRUE(HasExactLength(res));
  EXPECT_EQ(res->status, 401);
  // With its own key, user 200 sees nothing of user 100.
  EXPECT_EQ(Get("store_file_download", 200, "/1/", "secret")->status, 404);
  EXPECT_TRUE(TreeFiles(TreeText(200), Host()).empty());
  // The delete is tried with the wrong key too, and the download that follows shows that the file
  // outlived it.
  auto del = m_pClient->Get(StoreUrl("store_file_delete", 200, "/1/", "secret", kOption), KeyHeaders(Key(100)));
  EXPECT_EQ(del->status, 401);
  EXPECT_EQ(Get("store_file_download", 100, "/1/", "secret")->body, "of 100");
}

TEST_P(ServerTest, RefusedKeysChangeNothing) {
  ASSERT_EQ(Upload(9, "/9/", "f", "original")->status, 200);
  // The tree's text includes sizes and stamps, so even a rewrite with the same bytes would show as
  // a difference at the end.
  std::string strTreeBefore = TreeText(9);
  rfsd::StoreKeySigner otherSecret("another secret of length", 7200);
  // Each case spoils one thing about the key, and an empty key header counts as a missing one. The
  // expired key is made 7300 seconds in the past, so it tests expiry only while the fixture's
  // signer gives keys a shorter life than that.
  const struct {
    const char* pszCase;
    httplib::Headers headers;
    const char* pszReason;
  } cases[] = {
      {"no key", {}, "missing store key"},
      {"empty key", KeyHeaders(""), "missing store key"},
      {"garbage", KeyHeaders("not a key"), "invalid store key"},
      {"other option", KeyHeaders(Key(9, "QQQQQQQQQQQQQQQQ")), "store key not valid for this user and option"},
      {"other secret", KeyHeaders(otherSecret.MakeKey(9, 0, kOption, std::time(nullptr))),
       "store key not valid for this user and option"},
      {"expired", KeyHeaders(m_pSigner->MakeKey(9, 0, kOption, std::time(nullptr) - 7300)), "store key expired"},
  };
  const char* commands[] = {"store_file_overwrite_ex", "store_file_append_ex", "store_file_delete",
                            "store_file_download", "store_user_get_tree"};
  for (const auto& c : cases) {
    for (const char* pszCommand : commands) {
      // The two commands that write a body are told apart by "_ex" in their names; a command added
      // to the list is sent with GET unless its name contains that.
      bool bPost = std::string(pszCommand).find("_ex") != std::string::npos;
      bool bTree = std::string(pszCommand) == "store_user_get_tree";
      std::string strUrl = StoreUrl(pszCommand, 9, bTree ? nullptr : "/9/", bTree ? nullptr : "f", kOption);
      auto res = bPost ? m_pClient->Post(strUrl, c.headers, "changed", "application/octet-stream")
                       : m_pClient->Get(strUrl, c.headers);
      ASSERT_TRUE(HasExactLength(res)) << c.pszCase;
      EXPECT_EQ(res->status, 401) << c.pszCase << " " << pszCommand;
      EXPECT_EQ(res->get_header_value("error"), c.pszReason) << c.pszCase;
    }
  }
  EXPECT_EQ(TreeText(9), strTreeBefore);
  EXPECT_EQ(Get("store_file_download", 9, "/9/", "f")->body, "original");
}

TEST_P(ServerTest, EitherKeyHeaderIsEnough) {
  // Each request carries just one of the two headers, so neither can lean on the other.
  for (const char* pszHeader : {"cookie", "ZeltoAuthKey"}) {
    auto res = m_pClient->Get(StoreUrl("store_user_get_tree", 3, nullptr, nullptr, kOption),
                              httplib::Headers{{pszHeader, Key(3)}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << pszHeader;
  }
}

TEST_P(ServerTest, RefusedPathsAndQueriesChangeNothing) {
  ASSERT_EQ(Upload(4, "/4/", "f", "keep")->status, 200);
  std::string strTreeBefore = TreeText(4);
  const std::string strKey = Key(4);
  // The queries are already escaped, and every one is sent with a valid key for user 4, so only
  // the query can be at fault. Names are judged after decoding: "a%2Fb" becomes "a/b" and is
  // refused for its slash. "/%FF/" is not valid UTF-8, and "uin=04" is refused although its number
  // is 4, so leading zeros are not accepted.
  const struct {
    std::string strQuery;
    int nStatus;
  } cases[] = {
      {"uin=4&dir_path=/4/../&name=f", 400},
      {"uin=4&dir_path=/4/./&name=f", 400},
      {"uin=4&dir_path=/../&name=f", 400},
      {"uin=4&dir_path=/4/&name=..", 400},
      {"uin=4&dir_path=/4/&name=.", 400},
      {"uin=4&dir_path=/4/&name=", 400},
      {"uin=4&dir_path=/4/&name=a%2Fb", 400},
      {"uin=4&dir_path=/4/&name=a%00b", 400},
      {"uin=4&dir_path=/4/&name=a%5Cb", 400},
      {"uin=4&dir_path=/4/&name=a%0Ab", 400},
      {"uin=4&dir_path=/4//x/&name=f", 400},
      {"uin=4&dir_path=4/&name=f", 400},
      {"uin=4&dir_path=/4&name=f", 400},
      {"uin=4&dir_path=&name=f", 400},
      {"uin=4&dir_path=/%FF/&name=f", 400},
      {"uin=4&dir_path=/a%09b/&name=f", 400},
      {"uin=4&name=f", 400},
      {"uin=4&dir_path=/4/", 400},
      {"uin=4&dir_path=/4/&name=f&name=g", 400},
      {"uin=4&dir_path=/4/&name=%zz", 400},
      {"uin=04&dir_path=/4/&name=f", 400},
      {"dir_path=/4/&name=f", 400},
  };
  for (const auto& c : cases) {
    auto res = m_pClient->Post("/zt/store_file_overwrite_ex?" + c.strQuery + "&option=" + kOption,
                               KeyHeaders(strKey), "changed", "application/octet-stream");
    ASSERT_TRUE(HasExactLength(res)) << c.strQuery;
    EXPECT_EQ(res->status, c.nStatus) << c.strQuery;
    EXPECT_FALSE(res->get_header_value("error").empty()) << c.strQuery;
    Json body(res->body);
    // Member gives nullptr for a body that is not JSON as well, so this also checks that the error
    // answer parses.
    EXPECT_NE(Member(body.p, "error"), nullptr) << c.strQuery;
  }
  EXPECT_EQ(TreeText(4), strTreeBefore);
  EXPECT_EQ(Get("store_file_download", 4, "/4/", "f")->body, "keep");
}

TEST_P(ServerTest, WrongMethodAndUnknownPath) {
  auto get = m_pClient->Get(StoreUrl("store_file_overwrite_ex", 4, "/4/", "f", kOption), KeyHeaders(Key(4)));
  ASSERT_TRUE(HasExactLength(get));
  EXPECT_EQ(get->status, 405);
  EXPECT_EQ(get->get_header_value("Allow"), "POST");
  auto post = m_pClient->Post(StoreUrl("store_user_get_tree", 4, nullptr, nullptr, kOption), KeyHeaders(Key(4)),
                              "", "application/octet-stream");
  EXPECT_EQ(post->status, 405);
  // Sent without a key, yet the answer is 404 and not 401: an unknown path is reported as such
  // whether or not the caller has a key.
  auto unknown = m_pClient->Get("/zt/store_everything?uin=4");
  ASSERT_TRUE(HasExactLength(unknown));
  EXPECT_EQ(unknown->status, 404);
}

TEST_P(ServerTest, OversizedBodiesAndFilesChangeNothing) {
  ASSERT_EQ(Upload(6, "/6/", "f", std::string(kMaxBody - 1, 'a'))->status, 200);
  std::string strTreeBefore = TreeText(6);
  auto big = Upload(6, "/6/", "f", std::string(kMaxBody + 1, 'b'));
  ASSERT_TRUE(HasExactLength(big));
  EXPECT_EQ(big->status, 413);
  // Aimed at a new folder, so that a refused upload leaving an empty folder behind would show in
  // the tree comparison.
  auto bigNew = Upload(6, "/6/new/", "g", std::string(kMaxBody + 1, 'b'));
  ASSERT_TRUE(bigNew);
  EXPECT_EQ(bigNew->status, 413);
  // The body is only two bytes, but the file would reach kMaxBody + 1: the limit holds for the
  // resulting file, not just for the request.
  auto grow = Upload(6, "/6/", "f", "cc", true);
  ASSERT_TRUE(HasExactLength(grow));
  EXPECT_EQ(grow->status, 413);
  EXPECT_EQ(TreeText(6), strTreeBefore);
  EXPECT_EQ(Get("store_file_download", 6, "/6/", "f")->body, std::string(kMaxBody - 1, 'a'));
  // Exactly kMaxBody is still accepted. This comes last because it replaces the content the checks
  // above compare.
  EXPECT_EQ(Upload(6, "/6/", "f", std::string(kMaxBody, 'd'))->status, 200);
}

TEST_P(ServerTest, BodyIsTakenRawWhateverItsType) {
  // A form type is what a plain client sends by default; the bytes stay as
  // they are.
  const std::string strForm = "a=1&b=%20";
  auto form = m_pClient->Post(StoreUrl("store_file_overwrite_ex", 2, "/2/", "f", kOption), KeyHeaders(Key(2)),
                              strForm, "application/x-www-form-urlencoded");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 200);
  EXPECT_EQ(Get("store_file_download", 2, "/2/", "f")->body, strForm);
  // The refusal must come before anything is stored, so the form text from the first upload is
  // still there afterwards.
  auto multipart = m_pClient->Post(StoreUrl("store_file_overwrite_ex", 2, "/2/", "f", kOption), KeyHeaders(Key(2)),
                                   "--x\r\n\r\npart\r\n--x--\r\n", "multipart/form-data; boundary=x");
  ASSERT_TRUE(HasExactLength(multipart));
  EXPECT_EQ(multipart->status, 415);
  EXPECT_EQ(Get("store_file_download", 2, "/2/", "f")->body, strForm);
}

TEST_P(ServerTest, AnswersAreNeverCompressed) {
  // The long run of one letter in both name and content makes the tree and the file compress well,
  // so a server willing to compress would have reason to. The third URL covers an error answer.
  ASSERT_EQ(Upload(8, "/8/", std::string(50, 'n').c_str(), std::string(2000, 'z'))->status, 200);
  httplib::Headers headers = KeyHeaders(Key(8));
  headers.emplace("Accept-Encoding", "gzip, deflate, br");
  for (const std::string& strUrl : {StoreUrl("store_user_get_tree", 8, nullptr, nullptr, kOption),
                                    StoreUrl("store_file_download", 8, "/8/", std::string(50, 'n').c_str(), kOption),
                                    StoreUrl("store_file_download", 8, "/8/", "missing", kOption)}) {
    auto res = m_pClient->Get(strUrl, headers);
    ASSERT_TRUE(HasExactLength(res)) << strUrl;
    EXPECT_FALSE(res->has_header("Content-Encoding")) << strUrl;
  }
}

// The TEST_P bodies above run only through this line, once for each engine that BothEngines
// supplies.
INSTANTIATE_TEST_SUITE_P(Engines, ServerTest, BothEngines(), EngineName);

}  // namespace
}  // namespace rfsd_test
