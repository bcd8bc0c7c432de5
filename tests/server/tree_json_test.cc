/*
 * Pins the JSON text that BuildTreeJson makes of a UserTree and a host list. Expected texts are
 * matched character by character, so a change of key order or spacing fails here too.
 */
#include <gtest/gtest.h>
#include <json-c/json.h>

#include "store_paths.h"
#include "tree_json.h"

namespace rfsd {
namespace {

// For nDepth 2 the folders are "/", "/d/" and "/d/d/", and the file lies in "/d/d/"; nDepth 0
// leaves it in the root.
UserTree FileAtDepth(size_t nDepth) {
  UserTree tree;
  std::string strDir = "/";
  tree.folders.push_back({strDir, 1, 2});
  for (size_t i = 0; i < nDepth; ++i) {
    strDir += "d/";
    tree.folders.push_back({strDir, 1, 2});
  }
  tree.files.push_back({strDir, "f", FileStamp{1, 2, 3}, "h:1"});
  return tree;
}

// The client reads the tree with a nesting limit; the depth limit on dir_path
// must keep the deepest allowed tree readable by it.
TEST(TreeJson, DeepestAllowedTreeStaysReadable) {
  std::string strJson = BuildTreeJson(FileAtDepth(kMaxFolderDepth), {"h:1"});
  json_tokener* pTokener = json_tokener_new_ex(kClientTreeJsonDepth);
  ASSERT_NE(pTokener, nullptr);
  // json-c gives null when the text nests deeper than the tokener's limit, which is what a
  // kMaxFolderDepth set too high would cause.
  json_object* pDoc = json_tokener_parse_ex(pTokener, strJson.c_str(), static_cast<int>(strJson.size()));
  EXPECT_NE(pDoc, nullptr);
  json_object_put(pDoc);
  json_tokener_free(pTokener);
}

TEST(TreeJson, EmptyTreeHasRootStampsZeroAndTheHosts) {
  EXPECT_EQ(BuildTreeJson(UserTree(), {"a:1", "b:2"}),
            R"({"/":{"buildtime":0,"updatetime":0,"filelist":{},"foldertree":{}},"location":["a:1","b:2"]})");
}

TEST(TreeJson, UnknownLocationFallsBackToTheFirstHost) {
  UserTree tree;
  tree.folders = {{"/", 5, 6}, {"/1/", 5, 6}};
  // "gone:1" is not among the hosts and turns into "a:1"; "b:2" is, and stays although it is not
  // the first.
  tree.files = {{"/1/", "old", FileStamp{5, 6, 7}, "gone:1"}, {"/1/", "kept", FileStamp{5, 6, 7}, "b:2"}};
  std::string strJson = BuildTreeJson(tree, {"a:1", "b:2"});
  EXPECT_NE(strJson.find(R"("old":{"buildtime":5,"updatetime":6,"fsize":7,"dirty":false,"location":"a:1"})"),
            std::string::npos)
      << strJson;
  EXPECT_NE(strJson.find(R"("kept":{"buildtime":5,"updatetime":6,"fsize":7,"dirty":false,"location":"b:2"})"),
            std::string::npos)
      << strJson;
}

}  // namespace
}  // namespace rfsd
