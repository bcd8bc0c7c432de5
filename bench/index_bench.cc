// Directory index speed: lookups and inserts over trees of 100, 1,000 and
// 10,000 files (all in one folder, or spread ten to a folder), saving and
// loading dirinfo.json with 10,000 files, and the handling of a tree answer
// of 10,000 files (decode and merge with the tree in memory) beside json-c
// parsing the same bytes alone.
#include <benchmark/benchmark.h>
#include <json-c/json.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/text_util.h"
#include "localstore/tree_requester.h"
#include "localstore/virtual_dir_mgr.h"
#include "platform/window.h"

namespace {

constexpr uint32_t kUin = 4242;
constexpr int kFilesPerFolder = 10;
constexpr int kAnswerFiles = 10000;
constexpr char kHost[] = "127.0.0.1:1";

// One file of a generated tree: its folder part and name, and its full
// index path.
struct TreeFile {
  std::u16string strFolder;
  std::u16string strName;
  std::u16string strPath;
};

std::vector<TreeFile> MakeFiles(int nFiles, bool bSpread) {
  std::vector<TreeFile> vecFiles;
  vecFiles.reserve(static_cast<size_t>(nFiles));
  for (int i = 0; i < nFiles; ++i) {
    char szFolder[32];
    char szName[32];
    if (bSpread) {
      std::snprintf(szFolder, sizeof(szFolder), "/7/d%04d/", i / kFilesPerFolder);
    } else {
      std::snprintf(szFolder, sizeof(szFolder), "/7/one/");
    }
    std::snprintf(szName, sizeof(szName), "f%05d.dat", i);
    TreeFile file{Utf8ToWide(szFolder), Utf8ToWide(szName), {}};
    file.strPath = file.strFolder + file.strName;
    vecFiles.push_back(std::move(file));
  }
  return vecFiles;
}

void AddAll(VirtualDirMgr& oMgr, const std::vector<TreeFile>& vecFiles) {
  for (const TreeFile& file : vecFiles) {
    VirtualDirNode oEntry(false, file.strName, 1700000000, 1700000001, 4096, kHost, false, false);
    oMgr.AddFileNode(file.strFolder, oEntry);
  }
}

void BM_FindNode(benchmark::State& state) {
  std::vector<TreeFile> vecFiles = MakeFiles(static_cast<int>(state.range(0)), state.range(1) != 0);
  VirtualDirMgr oMgr;
  AddAll(oMgr, vecFiles);
  // Visits the files in a scattered order, so no lookup is helped by the
  // one before it.
  size_t i = 0;
  const size_t nStep = 7919 % vecFiles.size() ? 7919 : 1;
  for (auto _ : state) {
    VirtualDirNode* pNode = oMgr.FindNode(vecFiles[i].strPath);
    if (!pNode) state.SkipWithError("entry not found");
    benchmark::DoNotOptimize(pNode);
    i = (i + nStep) % vecFiles.size();
  }
  state.SetItemsProcessed(state.iterations());
}

// Builds the whole tree with AddFileNode each iteration: the cost per insert
// shows whether a large folder makes inserts slower.
void BM_AddFileNode(benchmark::State& state) {
  std::vector<TreeFile> vecFiles = MakeFiles(static_cast<int>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    auto pMgr = std::make_unique<VirtualDirMgr>();
    AddAll(*pMgr, vecFiles);
    state.PauseTiming();
    pMgr.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(vecFiles.size()));
}

void BM_SaveLoadDirInfo(benchmark::State& state) {
  VirtualDirMgr oMgr;
  AddAll(oMgr, MakeFiles(static_cast<int>(state.range(0)), true));
  for (auto _ : state) {
    if (!oMgr.SaveDirInfo() || !oMgr.LoadDirInfo()) state.SkipWithError("dirinfo.json save or load failed");
  }
}

// The two halves alone: the save (text, temporary file, two fsyncs, rename)
// and the load (read, json-c parse, tree).
void BM_SaveDirInfo(benchmark::State& state) {
  VirtualDirMgr oMgr;
  AddAll(oMgr, MakeFiles(static_cast<int>(state.range(0)), true));
  for (auto _ : state) {
    if (!oMgr.SaveDirInfo()) state.SkipWithError("dirinfo.json save failed");
  }
}

// What a checkpoint by rotation holds the engine lock for: the document's
// bytes rendered into memory, no file work.
void BM_SnapshotDirInfo(benchmark::State& state) {
  VirtualDirMgr oMgr;
  AddAll(oMgr, MakeFiles(static_cast<int>(state.range(0)), true));
  DirInfoSnapshot oSnapshot;
  for (auto _ : state) {
    if (!oMgr.SnapshotDirInfo(&oSnapshot)) state.SkipWithError("dirinfo.json snapshot failed");
    benchmark::DoNotOptimize(oSnapshot.strText.data());
  }
}

void BM_LoadDirInfo(benchmark::State& state) {
  VirtualDirMgr oMgr;
  AddAll(oMgr, MakeFiles(static_cast<int>(state.range(0)), true));
  if (!oMgr.SaveDirInfo()) state.SkipWithError("dirinfo.json save failed");
  for (auto _ : state) {
    if (!oMgr.LoadDirInfo()) state.SkipWithError("dirinfo.json load failed");
  }
}

// The same document written and read by json-c alone (no fsync, no tree).
void BM_JsonWriteRead(benchmark::State& state) {
  VirtualDirMgr oMgr;
  AddAll(oMgr, MakeFiles(static_cast<int>(state.range(0)), true));
  json_object* pDocument = oMgr.GetRoot()->BuildDirInfoJson();
  std::string strFile = roambench::Setting("HOME") + "/plain.json";
  for (auto _ : state) {
    json_object_to_file_ext(strFile.c_str(), pDocument, JSON_C_TO_STRING_PLAIN);
    json_object* pRead = json_object_from_file(strFile.c_str());
    if (!pRead) state.SkipWithError("json-c read failed");
    json_object_put(pRead);
  }
  json_object_put(pDocument);
}

// A tree answer as the store sends it, for files spread ten to a folder.
std::string MakeTreeAnswer(int nFiles) {
  std::string strText = "{\"/\":{\"buildtime\":1700000000,\"updatetime\":1700000001,\"filelist\":{},"
                        "\"foldertree\":{\"7\":{\"buildtime\":1700000000,\"updatetime\":1700000001,"
                        "\"filelist\":{},\"foldertree\":{";
  char szBuf[256];
  for (int i = 0; i < nFiles; ++i) {
    if (i % kFilesPerFolder == 0) {
      if (i) strText += "}},";
      std::snprintf(szBuf, sizeof(szBuf),
                    "\"d%04d\":{\"buildtime\":1700000000,\"updatetime\":1700000001,\"foldertree\":{},\"filelist\":{",
                    i / kFilesPerFolder);
      strText += szBuf;
    } else {
      strText += ",";
    }
    std::snprintf(szBuf, sizeof(szBuf),
                  "\"f%05d.dat\":{\"buildtime\":1700000000,\"updatetime\":1700000001,\"fsize\":4096,"
                  "\"dirty\":false,\"location\":\"%s\"}",
                  i, kHost);
    strText += szBuf;
  }
  strText += "}}}}}},\"location\":[\"";
  strText += kHost;
  strText += "\"]}";
  return strText;
}

// Stands in for the cloud client: every tree request starts, as request 1.
class StartedTreeRequest : public ITreeRequester {
 public:
  bool StoreUserGetTree(std::string, ITreeAnswerSink*, uint32_t* pnRequestId) override {
    *pnRequestId = 1;
    return true;
  }
};

intptr_t StatusWndProc(platform::HWND hWnd, uint32_t nMsg, uintptr_t wParam, intptr_t lParam) {
  return platform::DefWindowProc(hWnd, nMsg, wParam, lParam);
}

void MarkFetched(VirtualDirNode* pNode) {
  pNode->SetStale(false);
  for (const auto& pChild : pNode->GetChildren()) MarkFetched(pChild.get());
}

void BM_TreeAnswerMerge(benchmark::State& state) {
  std::string strAnswer = MakeTreeAnswer(static_cast<int>(state.range(0)));
  auto pData = reinterpret_cast<const uint8_t*>(strAnswer.data());
  auto ulLen = static_cast<uint32_t>(strAnswer.size());
  // Only the answer of the latest tree request counts: request 1, started
  // for a window that takes the status messages.
  static constexpr char kStatusClass[] = "roam_bench_status";
  platform::WNDCLASS wc;
  wc.lpszClassName = kStatusClass;
  wc.lpfnWndProc = &StatusWndProc;
  platform::RegisterClass(wc);
  platform::HWND hWnd = platform::CreateWindow(kStatusClass);
  StartedTreeRequest oRequester;
  VirtualDirMgr oMgr;
  oMgr.SetTreeRequester(&oRequester);
  if (!oMgr.RequestTree(hWnd)) state.SkipWithError("the tree request did not start");
  // The first answer finds no tree; every later one merges with the tree
  // the one before left, as on a restart of the roaming system.
  oMgr.OnTreeAnswer(1, false, pData, ulLen);
  if (!oMgr.FindNode(u"/7/d0000/f00000.dat")) state.SkipWithError("the tree answer was not taken");
  // Every file as if fetched here once, so that each merge compares stamps
  // against a local copy instead of leaving the cloud-only entries stale.
  MarkFetched(oMgr.GetRoot());
  for (auto _ : state) oMgr.OnTreeAnswer(1, false, pData, ulLen);
  VirtualDirNode* pNode = oMgr.FindNode(u"/7/d0000/f00000.dat");
  if (!pNode || pNode->IsStale()) state.SkipWithError("the merge did not keep the local state");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(ulLen));
  platform::DestroyWindow(hWnd);
  platform::UnregisterClass(kStatusClass);
}

void BM_JsonParse(benchmark::State& state) {
  std::string strAnswer = MakeTreeAnswer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    json_object* pDocument = json_tokener_parse(strAnswer.c_str());
    if (!pDocument) state.SkipWithError("json-c parse failed");
    json_object_put(pDocument);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(strAnswer.size()));
}

void TreeSizes(benchmark::internal::Benchmark* pBench) {
  for (int nSpread : {0, 1}) {
    for (int nFiles : {100, 1000, 10000}) pBench->Args({nFiles, nSpread});
  }
  pBench->ArgNames({"files", "spread"});
}

BENCHMARK(BM_FindNode)->Apply(TreeSizes);
BENCHMARK(BM_AddFileNode)->Apply(TreeSizes);
BENCHMARK(BM_SaveLoadDirInfo)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveDirInfo)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SnapshotDirInfo)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadDirInfo)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_JsonWriteRead)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TreeAnswerMerge)->Arg(kAnswerFiles)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonParse)->Arg(kAnswerFiles)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  roambench::ScratchDir home("index");
  roambench::SetHostSettings(home.Path(), kUin, false);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
