/*
 * Checks a tree of folder and file nodes in three ways: building it with constructors, setters and
 * AddChild, writing it as JSON, and decoding JSON back into it. The writing tests hold the direct
 * text writer against BuildDirInfoJson, which goes through json-c, so a change to one has to be
 * matched in the other. The decoding tests parse a text with ParseJsonDocument, take out its "/"
 * member, hand it to ParseDirInfoJson and compare the tree through the compact text of Describe.
 * References to json-c objects are released by hand with json_object_put, after the last use.
 */
#include "localstore/virtual_dir_node.h"

#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstring>
#include <string>

#include "common/text_util.h"
#include "test_support.h"

namespace {

// Takes over the caller's reference. json-c keeps the returned text inside the object, so it is
// copied into strText before json_object_put frees it. Slashes stay plain here, where json-c would
// write "\/" by default.
std::string ToText(json_object* pObject) {
  std::string strText = json_object_to_json_string_ext(pObject, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
  json_object_put(pObject);
  return strText;
}

// The caller owns the result and releases it with json_object_put.
json_object* Parse(const std::string& strText) {
  return ParseJsonDocument(strText.data(), strText.size(), kTreeJsonDepth);
}

// Describe prints a file as name:build/update/size, then "*" if dirty, "~" if stale and "@" with
// the host if there is one. A folder is its name with its children in braces, without stamps or
// flags, so the flags of the default node need checks of their own.
TEST(VirtualDirNode, ConstructorsSetTheirFields) {
  VirtualDirNode oDefault;
  EXPECT_EQ(Describe(oDefault), "{}");
  EXPECT_TRUE(oDefault.IsFolder());
  EXPECT_TRUE(oDefault.IsStale());
  EXPECT_FALSE(oDefault.IsDirty());

  // The two last arguments are stale, then dirty: false, true gives "*" here, and true, false
  // gives "~" below. Both are bool, so swapping them would still compile.
  VirtualDirNode oPlain(false, u"a.dat", 1, 2, 3, false, true);
  EXPECT_EQ(Describe(oPlain), "a.dat:1/2/3*");
  VirtualDirNode oHosted(false, u"b.dat", 4, 5, 6, "h1", true, false);
  EXPECT_EQ(Describe(oHosted), "b.dat:4/5/6~@h1");

  // The build time is not set, so 4 stays while 5/6 turns into 9/10 and the mark changes from "~"
  // to "*".
  oHosted.SetUpdateTime(9);
  oHosted.SetFileSize(10);
  oHosted.SetStale(false);
  oHosted.SetDirty(true);
  oHosted.SetHost("h2");
  EXPECT_EQ(Describe(oHosted), "b.dat:4/9/10*@h2");
}

// AddChild stores a copy of the node without its children: oFolder holds "inner", yet its copy
// comes out as "x{}". A deeper tree is therefore built through the returned pointer, which leads
// to the stored node.
TEST(VirtualDirNode, AddChildCopiesOwnFieldsAndKeepsOrder) {
  VirtualDirNode oRoot(true, u"/", 0, 0, 0, true, false);
  VirtualDirNode oFolder(true, u"x", 0, 0, 0, true, false);
  oFolder.AddChild(VirtualDirNode(false, u"inner", 0, 0, 0, true, false));
  VirtualDirNode* pFirst = oRoot.AddChild(oFolder);
  VirtualDirNode* pFile = oRoot.AddChild(VirtualDirNode(false, u"x", 1, 1, 1, "h", false, true));
  VirtualDirNode* pLast = oRoot.AddChild(VirtualDirNode(true, u"x", 0, 0, 0, true, false));
  EXPECT_EQ(Describe(oRoot), "/{x{} x:1/1/1*@h x{}}");
  // Names may repeat, even between files and folders. Of the three children called x, the plain
  // search gives the first and the search with true gives the last.
  EXPECT_EQ(oRoot.FindChild(u"x"), pFirst);
  EXPECT_EQ(oRoot.FindChild(u"x", true), pLast);
  EXPECT_NE(pFile, pFirst);
  EXPECT_EQ(oRoot.FindChild(u"y"), nullptr);
}

TEST(VirtualDirNode, WritesMembersInFormatOrder) {
  VirtualDirNode oRoot(true, u"/", 0, 0, 0, true, false);
  // Both maps are written even when empty; the decoder refuses a top folder that lacks either one.
  EXPECT_EQ(ToText(oRoot.BuildDirInfoJson()), R"({"/":{"buildtime":0,"updatetime":0,"filelist":{},"foldertree":{}}})");

  // This folder is dirty, but its JSON gets no "dirty" member; the dirty file's does. The file's
  // host and stale flag are not written either.
  VirtualDirNode* pApp = oRoot.AddChild(VirtualDirNode(true, u"1234", 7, 8, 0, true, true));
  pApp->AddChild(VirtualDirNode(true, u"save", 1, 2, 0, true, false));
  pApp->AddChild(VirtualDirNode(false, u"a.dat", 3, 4, 10, "host", true, true));
  EXPECT_EQ(ToText(pApp->FolderToJson()),
            R"({"buildtime":7,"updatetime":8,"filelist":{"a.dat":{"buildtime":3,"updatetime":4,"fsize":10,)"
            R"("dirty":true}},"foldertree":{"save":{"buildtime":1,"updatetime":2,"filelist":{},"foldertree":{}}}})");
}

// dirinfo.json is written without json-c; the text must be what json-c
// writes for the same tree, names that need escaping and repeated names
// (first place, last value) included.
TEST(VirtualDirNode, DirInfoTextIsJsonCsText) {
  // Slash escaping stays on here, unlike in ToText, so the direct writer has to produce "\/" for
  // the root's key and inside names.
  auto JsonCText = [](const VirtualDirNode& oTree) {
    json_object* pDocument = oTree.BuildDirInfoJson();
    std::string strText = json_object_to_json_string_ext(pDocument, JSON_C_TO_STRING_PLAIN);
    json_object_put(pDocument);
    return strText;
  };
  VirtualDirNode oRoot(true, u"/", 0, 0, 0, true, false);
  EXPECT_EQ(oRoot.BuildDirInfoText(), JsonCText(oRoot));

  VirtualDirNode* pApp = oRoot.AddChild(VirtualDirNode(true, u"1234", 7, 8, 0, true, true));
  pApp->AddChild(VirtualDirNode(false, u"q\"b\\s/t\x01\t\n\r\b\f\x1f.dat", 1, 2, 3, false, true));
  // Adding a key again in json-c replaces the value but keeps the position. The file "dup" thus
  // appears once, in this place, with the values 2/2/2 and the dirty mark of the later one.
  pApp->AddChild(VirtualDirNode(false, u"dup", 1, 1, 1, "h", false, false));
  // Files and folders go into separate maps, so this "dup" does not clash with the file. The later
  // folder "dup" replaces it as a whole: the text shows 7/7 and no "inner".
  pApp->AddChild(VirtualDirNode(true, u"dup", 5, 6, 0, true, false))
      ->AddChild(VirtualDirNode(false, u"inner", 9, 9, 9, false, false));
  // The last character takes two UTF-16 units, which must be joined before they become UTF-8. The
  // numbers cover a negative value and both ends of the 32-bit range.
  pApp->AddChild(VirtualDirNode(false, u"\u00e9\u4e2d\U0001f600", -1, INT32_MAX, INT32_MIN, false, false));
  pApp->AddChild(VirtualDirNode(false, u"dup", 2, 2, 2, "h", false, true));
  pApp->AddChild(VirtualDirNode(false, u"cloud-only", 3, 44, 5, "h", true, false));
  // The length 7 keeps the NUL inside the name. A json-c key is a NUL-terminated string, so this
  // name counts as "nul" and the next file's values 6/6/6 take its place.
  pApp->AddChild(VirtualDirNode(false, std::u16string(u"nul\0cut", 7), 4, 4, 4, false, false));
  pApp->AddChild(VirtualDirNode(false, u"nul", 6, 6, 6, false, false));
  pApp->AddChild(VirtualDirNode(true, u"dup", 7, 7, 0, true, false));
  pApp->AddChild(VirtualDirNode(true, u"empty", 0, 0, 0, true, false));
  VirtualDirNode oUnconfirmed(false, u"unconfirmed", 8, 8, 8, "h", false, true);
  // Set before AddChild, which copies the flag along with the other fields.
  oUnconfirmed.SetUnconfirmedUpload(true);
  pApp->AddChild(oUnconfirmed);

  EXPECT_EQ(oRoot.BuildDirInfoText(), JsonCText(oRoot));
  // Comparing the two writers would also pass if both left the flag out, so its text and its place
  // after "dirty" are checked literally.
  EXPECT_NE(oRoot.BuildDirInfoText().find(R"("unconfirmed":{"buildtime":8,"updatetime":8,"fsize":8,"dirty":true,)"
                                          R"("unconfirmedupload":true})"),
            std::string::npos);
}

// The text in pieces: each piece ends after a file entry once it holds
// nPieceBytes, together they are the whole text, and a refused piece stops
// the writing.
TEST(VirtualDirNode, DirInfoTextInPieces) {
  VirtualDirNode oRoot(true, u"/", 0, 0, 0, true, false);
  VirtualDirNode* pApp = oRoot.AddChild(VirtualDirNode(true, u"7", 1, 2, 0, true, false));
  for (int i = 0; i < 200; ++i) {
    // Every twentieth file goes into a new folder "d". The ten folders share one name, so the text
    // keeps just the last of them, with f180; the other 190 files sit directly below "7".
    VirtualDirNode* pFolder = i % 20 == 0 ? pApp->AddChild(VirtualDirNode(true, u"d", 0, 0, 0, true, false)) : nullptr;
    (pFolder ? pFolder : pApp)->AddChild(VirtualDirNode(false, u"f" + Utf8ToWide(std::to_string(i)), i, i, i, false, false));
  }
  std::vector<std::string> vecPieces;
  ASSERT_TRUE(oRoot.WriteDirInfoText(
      [&](const std::string& strPiece) {
        vecPieces.push_back(strPiece);
        return true;
      },
      256));
  // An entry such as f10 takes about 50 bytes and the 190 direct files make nearly 10,000, so
  // pieces of little more than 256 bytes must number well above ten.
  ASSERT_GT(vecPieces.size(), 10u);
  std::string strJoined;
  for (size_t i = 0; i < vecPieces.size(); ++i) {
    // The last piece holds whatever is left and may be short. The others can pass 256 by the entry
    // that filled them, for which 128 bytes are ample room.
    if (i + 1 < vecPieces.size()) {
      EXPECT_GE(vecPieces[i].size(), 256u);
      EXPECT_LT(vecPieces[i].size(), 256u + 128u);
    }
    strJoined += vecPieces[i];
  }
  EXPECT_EQ(strJoined, oRoot.BuildDirInfoText());

  int nCalls = 0;
  // The callback accepts pieces 1 and 2 and refuses the third; a count of exactly 3 shows that it
  // is not called again.
  EXPECT_FALSE(oRoot.WriteDirInfoText([&](const std::string&) { return ++nCalls < 3; }, 256));
  EXPECT_EQ(nCalls, 3);
}

// Each document's "/" folder is decoded into a root whose stale flag was
// cleared first; it must stay cleared.
TEST(VirtualDirNode, DecodingRules) {
  // Decoded files come before folders and are marked stale. Numbers and flags follow json-c's
  // conversions: "12" gives 12, true gives 1, 2.9 gives 2, an object or array gives 0, and
  // "dirty":"no" counts as true because the string is not empty. A missing or null location leaves
  // the host out, while an unusable one gives the default host.
  struct Case {
    const char* pszName;
    const char* pszDocument;
    bool bResult;
    // Not looked at when bResult is false, hence empty in those cases.
    const char* pszTree;
  } cases[] = {
      {"minimal", R"({"/":{"buildtime":1,"updatetime":2,"filelist":{},"foldertree":{}}})", true, "/{}"},
      {"files before folders in document order",
       R"({"/":{"buildtime":0,"updatetime":0,"foldertree":{"z":{"buildtime":0,"updatetime":0,"filelist":{},)"
       R"("foldertree":{}}},"filelist":{"b":{"buildtime":1,"updatetime":2,"fsize":3},)"
       R"("a":{"buildtime":4,"updatetime":5,"fsize":6,"dirty":true,"location":"h9"}}}})",
       true, "/{b:1/2/3~ a:4/5/6*~@h9 z{}}"},
      {"top without foldertree", R"({"/":{"buildtime":0,"updatetime":0,"filelist":{}}})", false, ""},
      {"top without filelist", R"({"/":{"buildtime":0,"updatetime":0,"foldertree":{}}})", false, ""},
      {"top with null updatetime", R"({"/":{"buildtime":0,"updatetime":null,"filelist":{},"foldertree":{}}})", false,
       ""},
      {"top not an object", R"({"/":[1,2]})", false, ""},
      {"top filelist an array", R"({"/":{"buildtime":0,"updatetime":0,"filelist":[],"foldertree":{}}})", false, ""},
      {"inner folder without filelist is left out alone",
       R"({"/":{"buildtime":0,"updatetime":0,"filelist":{},"foldertree":{)"
       R"("bad":{"buildtime":0,"updatetime":0,"foldertree":{}},)"
       R"("good":{"buildtime":0,"updatetime":0,"filelist":{},"foldertree":{}}}}})",
       true, "/{good{}}"},
      {"inner folders of wrong types",
       R"({"/":{"buildtime":0,"updatetime":0,"filelist":{},"foldertree":{)"
       R"("s":"text","n":null,"a":[],"t":{"buildtime":0,"updatetime":0,"filelist":{},"foldertree":7}}}})",
       true, "/{}"},
      {"foldertree not an object", R"({"/":{"buildtime":0,"updatetime":0,"filelist":{},"foldertree":"x"}})", false,
       ""},
      {"file without fsize skipped, siblings stay",
       R"({"/":{"buildtime":0,"updatetime":0,"filelist":{"x":{"buildtime":1,"updatetime":2},)"
       R"("y":{"buildtime":1,"updatetime":2,"fsize":null},"z":{"buildtime":1,"updatetime":2,"fsize":3}},)"
       R"("foldertree":{}}})",
       true, "/{z:1/2/3~}"},
      {"file values of wrong types",
       R"({"/":{"buildtime":0,"updatetime":0,"filelist":{"s":"text","n":null,"a":[1],)"
       R"("loc":{"buildtime":1,"updatetime":2,"fsize":3,"location":5},)"
       R"("ok":{"buildtime":1,"updatetime":2,"fsize":3,"location":null}},"foldertree":{}}})",
       true, "/{loc:1/2/3~@127.0.0.1:8787 ok:1/2/3~}"},
      // A host the client cannot use is unknown, not a deleted file.
      {"file whose location cannot begin a URL kept on the default host",
       R"({"/":{"buildtime":0,"updatetime":0,"filelist":{"bad":{"buildtime":1,"updatetime":2,"fsize":3,)"
       R"("location":"u@h/zt?x="},"ok":{"buildtime":1,"updatetime":2,"fsize":3,"location":"h:1"},)"
       R"("svc":{"buildtime":1,"updatetime":2,"fsize":3,"location":"store_1:8787/base"}},)"
       R"("foldertree":{}}})",
       true, "/{bad:1/2/3~@127.0.0.1:8787 ok:1/2/3~@h:1 svc:1/2/3~@store_1:8787/base}"},
      {"empty keys: file kept, folder skipped",
       R"({"/":{"buildtime":0,"updatetime":0,"filelist":{"":{"buildtime":1,"updatetime":1,"fsize":1}},)"
       R"("foldertree":{"":{"buildtime":0,"updatetime":0,"filelist":{},"foldertree":{}}}}})",
       true, "/{:1/1/1~}"},
      {"lenient integers and booleans",
       R"({"/":{"buildtime":"5","updatetime":0,"filelist":{"f":{"buildtime":"12","updatetime":true,)"
       R"("fsize":2.9,"dirty":1},"g":{"buildtime":{},"updatetime":[],"fsize":"x","dirty":"no"}},)"
       R"("foldertree":{}}})",
       true, "/{f:12/1/2*~ g:0/0/0*~}"},
      {"non-ASCII names", R"({"/":{"buildtime":0,"updatetime":0,"filelist":{},"foldertree":{)"
                          "\"caf\xC3\xA9\":{\"buildtime\":0,\"updatetime\":0,\"filelist\":{\"\xE6\x97\xA5.dat\":"
                          R"({"buildtime":1,"updatetime":2,"fsize":3}},"foldertree":{}}}}})",
       true, "/{caf\xC3\xA9{\xE6\x97\xA5.dat:1/2/3~}}"},
  };
  for (const Case& c : cases) {
    json_object* pDocument = Parse(c.pszDocument);
    ASSERT_NE(pDocument, nullptr) << c.pszName;
    json_object* pRootJson = nullptr;
    // pRootJson is borrowed from pDocument and stays null if the key is missing, so the document
    // must outlive the decoding.
    json_object_object_get_ex(pDocument, "/", &pRootJson);
    VirtualDirNode oRoot;
    // A new node starts out stale, so without this the check below could not tell whether decoding
    // left the flag alone.
    oRoot.SetStale(false);
    EXPECT_EQ(oRoot.ParseDirInfoJson(pRootJson), c.bResult) << c.pszName;
    if (c.bResult) {
      EXPECT_EQ(Describe(oRoot), c.pszTree) << c.pszName;
      EXPECT_FALSE(oRoot.IsStale()) << c.pszName;
    }
    json_object_put(pDocument);
  }
}

TEST(VirtualDirNode, DecodedFoldersKeepStampsAndDirtyFlag) {
  json_object* pDocument = Parse(
      R"({"/":{"buildtime":3,"updatetime":4,"dirty":true,"filelist":{},"foldertree":{)"
      R"("a":{"buildtime":5,"updatetime":6,"dirty":true,"filelist":{},"foldertree":{}},)"
      R"("b":{"buildtime":7,"updatetime":8,"filelist":{},"foldertree":{}}}}})");
  ASSERT_NE(pDocument, nullptr);
  json_object* pRootJson = nullptr;
  json_object_object_get_ex(pDocument, "/", &pRootJson);
  // Starts as a file with another name and a size of 9, to show that decoding overwrites what the
  // node held before.
  VirtualDirNode oRoot(false, u"old", 1, 1, 9, false, false);
  ASSERT_TRUE(oRoot.ParseDirInfoJson(pRootJson));
  // Released before the checks on purpose: the tree must not refer to the document's memory.
  json_object_put(pDocument);

  EXPECT_TRUE(oRoot.IsFolder());
  EXPECT_EQ(oRoot.GetEntryName(), u"/");
  EXPECT_EQ(oRoot.GetBuildTime(), 3);
  EXPECT_EQ(oRoot.GetUpdateTime(), 4);
  EXPECT_EQ(oRoot.GetFileSize(), 0);
  EXPECT_TRUE(oRoot.IsDirty());
  ASSERT_EQ(oRoot.GetChildren().size(), 2u);
  const VirtualDirNode& oA = *oRoot.GetChildren()[0];
  const VirtualDirNode& oB = *oRoot.GetChildren()[1];
  EXPECT_EQ(oA.GetBuildTime(), 5);
  EXPECT_EQ(oA.GetUpdateTime(), 6);
  EXPECT_TRUE(oA.IsDirty());
  // Folders below the root come out stale, while the root keeps the flag it had.
  EXPECT_TRUE(oA.IsStale());
  EXPECT_FALSE(oB.IsDirty());
  EXPECT_FALSE(oRoot.ParseDirInfoJson(nullptr));
}

// White space around the text is fine, but a second value, other text or a NUL byte after it is
// refused, as is a raw NUL inside a string. Those inputs are built with an explicit length, since
// a plain literal would end at the NUL.
TEST(ParseJsonDocument, AcceptsExactlyOneText) {
  struct Case {
    std::string strText;
    bool bValid;
  } cases[] = {
      {R"({"a":1})", true},
      {"  {\"a\":1}\r\n\t ", true},
      {R"({"a":1} x)", false},
      {R"({"a":1}{})", false},
      {std::string("{}\0", 3), false},
      {std::string("{\"a\":\"x\0y\"}", 11), false},
      {R"({"a":)", false},
      {"", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    json_object* pDocument = ParseJsonDocument(c.strText.data(), c.strText.size(), 8);
    EXPECT_EQ(pDocument != nullptr, c.bValid) << c.strText;
    // json_object_put accepts null, so the refused cases need no branch.
    json_object_put(pDocument);
  }
  EXPECT_EQ(ParseJsonDocument(nullptr, 4, 8), nullptr);
}

// The innermost value counts as a level too: 7 objects around the 1 fill the limit of 8, while 8
// objects would need 9 levels and are refused.
TEST(ParseJsonDocument, LimitsTheNesting) {
  auto Nested = [](int nLevels) {
    std::string strText;
    for (int i = 0; i < nLevels; ++i) strText += "{\"a\":";
    strText += "1";
    for (int i = 0; i < nLevels; ++i) strText += "}";
    return strText;
  };
  for (int nLevels : {1, 7, 8, 100}) {
    std::string strText = Nested(nLevels);
    json_object* pDocument = ParseJsonDocument(strText.data(), strText.size(), 8);
    EXPECT_EQ(pDocument != nullptr, nLevels < 8) << nLevels;
    json_object_put(pDocument);
  }
}

}  // namespace
