// How a final refusal of an upload is kept: the store's answer read into
// the reason, the journal's entry record, and the "refused" member of
// dirinfo.json (only for a dirty file of this machine's own index).
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <string>

#include "engine/store_file_answer.h"
#include "localstore/index_record.h"
#include "localstore/virtual_dir_node.h"

namespace {

TEST(UploadRefusalTest, OnlyFinalAnswersAreRefusals) {
  struct Case {
    int32_t nStatus;
    const char* pszBody;
    const char* pszExpected;  // "" for not final
  } cases[] = {
      {413, R"({"error":"body exceeds the size limit"})", "body exceeds the size limit (HTTP 413)"},
      {413, R"({"error":"file would exceed the size limit","limit":8388608})",
       "file would exceed the size limit (HTTP 413, limit 8388608 bytes)"},
      {400, R"({"error":"bad name"})", "bad name (HTTP 400)"},
      {409, R"({"error":"a folder of that name"})", "a folder of that name (HTTP 409)"},
      {415, "", "refused by the store (HTTP 415)"},
      {413, "not json", "refused by the store (HTTP 413)"},
      {413, R"({"error":"a\u0001b\nc","limit":-5})", "abc (HTTP 413)"},
      {413, R"({"error":7,"limit":"9"})", "refused by the store (HTTP 413)"},
      {507, R"({"error":"byte quota reached","quota":"bytes","limit":10,"used":9})", ""},
      {401, R"({"error":"expired key"})", ""},
      {500, R"({"error":"storage failure"})", ""},
      {503, "", ""},
      {0, "", ""},
      {200, "{}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.nStatus) + " " + c.pszBody);
    EXPECT_EQ(FinalUploadRefusal(c.nStatus, c.pszBody), c.pszExpected);
  }
}

TEST(UploadRefusalTest, TheJournalRecordKeepsTheReason) {
  IndexRecord oRecord;
  oRecord.strPath = "/1001/big.bin";
  oRecord.nFileSize = 9;
  oRecord.bDirty = true;
  std::string strPlain = EncodeIndexRecord(oRecord);
  oRecord.strRefusal = "too large (HTTP 413)";
  std::string strRefused = EncodeIndexRecord(oRecord);
  // A record without a refusal keeps the bytes it always had.
  EXPECT_EQ(strRefused.size(), strPlain.size() + 4 + oRecord.strRefusal.size());

  IndexRecord oBack;
  ASSERT_TRUE(DecodeIndexRecord(static_cast<uint8_t>(IndexRecordKind::kEntryState), strRefused, &oBack));
  EXPECT_EQ(oBack.strRefusal, "too large (HTTP 413)");
  EXPECT_TRUE(oBack.bDirty);
  ASSERT_TRUE(DecodeIndexRecord(static_cast<uint8_t>(IndexRecordKind::kEntryState), strPlain, &oBack));
  EXPECT_EQ(oBack.strRefusal, "");
  // A flag without its text is a damaged record.
  strRefused.resize(strRefused.size() - oRecord.strRefusal.size() - 4);
  EXPECT_FALSE(DecodeIndexRecord(static_cast<uint8_t>(IndexRecordKind::kEntryState), strRefused, &oBack));
}

// The index's two writers agree, and a reader takes the mark only from
// this machine's own dirinfo.json and only for a dirty file.
TEST(UploadRefusalTest, DirInfoKeepsTheMarkOfADirtyFile) {
  VirtualDirNode oRoot;
  VirtualDirNode oFile(false, u"big.bin", 0, 0, 9, std::string(), false, true);
  oFile.SetRefusal("too large \"quoted\" / (HTTP 413)");
  oRoot.AddChild(oFile);
  oRoot.AddChild(VirtualDirNode(false, u"plain.txt", 0, 0, 3, std::string(), false, true));
  std::string strText = oRoot.BuildDirInfoText();
  json_object* pJson = oRoot.BuildDirInfoJson();
  EXPECT_EQ(strText, json_object_to_json_string_ext(pJson, JSON_C_TO_STRING_PLAIN));
  json_object_put(pJson);
  EXPECT_EQ(strText.find("refused"), strText.rfind("refused"));

  struct Case {
    const char* pszName;
    std::string strText;
    bool bLocalState;
    const char* pszExpected;
  } cases[] = {
      {"saved index", strText, true, "too large \"quoted\" / (HTTP 413)"},
      {"tree answer", strText, false, ""},
      {"clean file",
       R"({"/":{"buildtime":0,"updatetime":0,"filelist":{"big.bin":{"buildtime":0,"updatetime":0,"fsize":9,"dirty":false,"refused":"x"}},"foldertree":{}}})",
       true, ""},
      {"not a text",
       R"({"/":{"buildtime":0,"updatetime":0,"filelist":{"big.bin":{"buildtime":0,"updatetime":0,"fsize":9,"dirty":true,"refused":true}},"foldertree":{}}})",
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pszName);
    json_object* pDoc = ParseJsonDocument(c.strText.data(), c.strText.size(), kTreeJsonDepth);
    ASSERT_NE(pDoc, nullptr);
    json_object* pSlash = nullptr;
    ASSERT_TRUE(json_object_object_get_ex(pDoc, "/", &pSlash));
    VirtualDirNode oLoaded;
    ASSERT_TRUE(c.bLocalState ? oLoaded.ParseDirInfoJson(pSlash) : oLoaded.ParseTreeAnswerJson(pSlash));
    json_object_put(pDoc);
    VirtualDirNode* pBig = oLoaded.FindChild(u"big.bin");
    ASSERT_NE(pBig, nullptr);
    EXPECT_EQ(pBig->GetRefusal(), c.pszExpected);
    if (VirtualDirNode* pPlain = oLoaded.FindChild(u"plain.txt")) {
      EXPECT_FALSE(pPlain->IsRefused());
    }
  }
}

}  // namespace
