// The tree answer of rfsd as the module reads it: decoded with the module's
// own codec, every stored file comes back with its size, stamp and storage
// location, in its folders.
#include <json-c/json.h>

#include "localstore/virtual_dir_node.h"
#include "server_fixture.h"

namespace rfsd_test {
namespace {

// Follows one child name per level and gives nullptr as soon as a level is missing; an empty path
// gives pNode itself.
const VirtualDirNode* Walk(const VirtualDirNode* pNode, std::initializer_list<const char16_t*> path) {
  for (const char16_t* pszName : path) {
    if (!pNode) return nullptr;
    pNode = pNode->FindChild(pszName);
  }
  return pNode;
}

TEST_F(SqliteServerTest, TreeAnswerDecodesWithTheModuleCodec) {
  ASSERT_TRUE(Upload(9, "/9/a/b/", "deep.dat", "0123456789"));
  ASSERT_TRUE(Upload(9, "/9/", "top.dat", "xyz"));
  // Uploaded as user 9 but under /77/, so the first folder need not match the user. The escaped
  // bytes are the UTF-8 form of U+4E2D, looked up below as UTF-16, and the name carries a space
  // and an ampersand.
  ASSERT_TRUE(Upload(9, "/77/\xe4\xb8\xad/", "n a&me", "1"));

  std::string strTree = TreeText(9);
  ASSERT_FALSE(strTree.empty());
  json_object* pDoc = ParseJsonDocument(strTree.data(), strTree.size(), kTreeJsonDepth);
  ASSERT_NE(pDoc, nullptr);
  json_object* pRoot = nullptr;
  json_object* pHosts = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(pDoc, "/", &pRoot));
  ASSERT_TRUE(json_object_object_get_ex(pDoc, "location", &pHosts));
  ASSERT_EQ(json_object_array_length(pHosts), 1u);
  EXPECT_EQ(json_object_get_string(json_object_array_get_idx(pHosts, 0)), Host());

  VirtualDirNode root;
  ASSERT_TRUE(root.ParseDirInfoJson(pRoot));
  // pRoot and pHosts are borrowed from pDoc, as json_object_object_get_ex adds no reference, so
  // neither may be used after this release.
  json_object_put(pDoc);

  const VirtualDirNode* pDeep = Walk(&root, {u"9", u"a", u"b", u"deep.dat"});
  ASSERT_NE(pDeep, nullptr);
  EXPECT_FALSE(pDeep->IsFolder());
  EXPECT_EQ(pDeep->GetFileSize(), 10);
  EXPECT_GT(pDeep->GetUpdateTime(), 0);
  EXPECT_GT(pDeep->GetBuildTime(), 0);
  EXPECT_EQ(pDeep->GetHost(), Host());
  EXPECT_FALSE(pDeep->IsDirty());
  EXPECT_TRUE(pDeep->IsStale());

  const VirtualDirNode* pTop = Walk(&root, {u"9", u"top.dat"});
  ASSERT_NE(pTop, nullptr);
  EXPECT_EQ(pTop->GetFileSize(), 3);
  // The walk to deep.dat has already passed through this folder, so the result can be dereferenced
  // without a check.
  EXPECT_TRUE(Walk(&root, {u"9", u"a"})->IsFolder());

  const VirtualDirNode* pName = Walk(&root, {u"77", u"\u4e2d", u"n a&me"});
  ASSERT_NE(pName, nullptr);
  EXPECT_EQ(pName->GetFileSize(), 1);
}

}  // namespace
}  // namespace rfsd_test
