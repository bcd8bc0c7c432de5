// Prints the benchmark table of bench/run: one row per figure with the
// module's value, its baseline measured in the same run, their ratio, the
// target and whether it was met.
//
//   roam_bench_report RESULTS LOCAL.json INDEX.json
//
// RESULTS holds the "name value" lines of the plain benchmark programs and
// of bench/run itself; the JSON files are Google Benchmark's output (the
// median of the repetitions is used when there are several).
#include <json-c/json.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::map<std::string, double> g_mapValues;

void ReadResults(const char* pszFile) {
  std::ifstream in(pszFile);
  std::string strName;
  double dValue = 0;
  while (in >> strName >> dValue) g_mapValues[strName] = dValue;
}

double TimeInUnit(json_object* pRun, const char* pszUnit) {
  json_object* pValue = nullptr;
  json_object* pUnit = nullptr;
  if (!json_object_object_get_ex(pRun, "real_time", &pValue)) return NAN;
  double dTime = json_object_get_double(pValue);
  std::string strUnit = json_object_object_get_ex(pRun, "time_unit", &pUnit) ? json_object_get_string(pUnit) : "ns";
  auto Scale = [](const std::string& s) { return s == "s" ? 1e9 : s == "ms" ? 1e6 : s == "us" ? 1e3 : 1.0; };
  return dTime * Scale(strUnit) / Scale(pszUnit);
}

// Keys: "<run name>:<unit>" for the time, "<run name>:items" for items per
// second.
void ReadBenchmarkJson(const char* pszFile) {
  json_object* pDocument = json_object_from_file(pszFile);
  json_object* pRuns = nullptr;
  if (!pDocument || !json_object_object_get_ex(pDocument, "benchmarks", &pRuns)) {
    std::fprintf(stderr, "cannot read %s\n", pszFile);
    json_object_put(pDocument);
    return;
  }
  for (size_t i = 0; i < json_object_array_length(pRuns); ++i) {
    json_object* pRun = json_object_array_get_idx(pRuns, i);
    json_object* pName = nullptr;
    json_object* pAggregate = nullptr;
    json_object* pItems = nullptr;
    if (!json_object_object_get_ex(pRun, "run_name", &pName)) continue;
    bool bAggregate = json_object_object_get_ex(pRun, "aggregate_name", &pAggregate);
    if (bAggregate && std::string(json_object_get_string(pAggregate)) != "median") continue;
    std::string strName = json_object_get_string(pName);
    // A run that stopped with an error measured nothing: its row says
    // "not measured" instead of showing a time of 0.
    json_object* pError = nullptr;
    if (json_object_object_get_ex(pRun, "error_occurred", &pError) && json_object_get_boolean(pError)) {
      json_object* pMessage = nullptr;
      json_object_object_get_ex(pRun, "error_message", &pMessage);
      std::fprintf(stderr, "%s failed: %s\n", strName.c_str(), pMessage ? json_object_get_string(pMessage) : "");
      continue;
    }
    for (const char* pszUnit : {"ns", "us", "ms"}) g_mapValues[strName + ":" + pszUnit] = TimeInUnit(pRun, pszUnit);
    if (json_object_object_get_ex(pRun, "items_per_second", &pItems))
      g_mapValues[strName + ":items"] = json_object_get_double(pItems);
  }
  json_object_put(pDocument);
}

double Value(const std::string& strName) {
  auto it = g_mapValues.find(strName);
  return it == g_mapValues.end() ? NAN : it->second;
}

std::string Format(double dValue, const char* pszUnit) {
  if (std::isnan(dValue)) return "n/a";
  char szBuf[64];
  double dAbs = std::fabs(dValue);
  const char* pszFormat = dAbs >= 1000 ? "%.0f" : dAbs >= 100 ? "%.1f" : dAbs >= 10 ? "%.2f" : "%.3g";
  std::snprintf(szBuf, sizeof(szBuf), pszFormat, dValue);
  return std::string(szBuf) + (*pszUnit ? " " : "") + pszUnit;
}

std::string FormatCount(double dValue) {
  if (std::isnan(dValue)) return "n/a";
  char szBuf[32];
  std::snprintf(szBuf, sizeof(szBuf), "%.0f", dValue);
  return szBuf;
}

enum class Check { kAtMost, kAtLeast, kNone };

struct Row {
  std::string strFigure;
  std::string strModule;
  std::string strBaseline;
  std::string strRatio;
  std::string strTarget;
  std::string strMet;
};

std::vector<Row> g_vecRows;

std::string Verdict(double dValue, Check eCheck, double dLimit) {
  if (eCheck == Check::kNone) return "info";
  if (std::isnan(dValue)) return "NO (not measured)";
  bool bMet = eCheck == Check::kAtMost ? dValue <= dLimit : dValue >= dLimit;
  return bMet ? "yes" : "NO";
}

// A row whose target applies to the ratio module / baseline.
void RatioRow(const std::string& strFigure, double dModule, double dBaseline, const char* pszUnit, Check eCheck,
              double dLimit) {
  double dRatio = dModule / dBaseline;
  std::string strTarget = eCheck == Check::kNone   ? "-"
                          : eCheck == Check::kAtMost ? "<= " + Format(dLimit, "x")
                                                     : ">= " + Format(dLimit, "x");
  g_vecRows.push_back({strFigure, Format(dModule, pszUnit), Format(dBaseline, pszUnit), Format(dRatio, "x"),
                       strTarget, Verdict(dRatio, eCheck, dLimit)});
}

// A row whose target applies to the module's own value.
void ValueRow(const std::string& strFigure, double dModule, double dBaseline, const char* pszUnit,
              const std::string& strRatio, Check eCheck, double dLimit) {
  std::string strTarget = (eCheck == Check::kAtMost ? "<= " : ">= ") + Format(dLimit, pszUnit);
  g_vecRows.push_back({strFigure, Format(dModule, pszUnit), Format(dBaseline, pszUnit), strRatio, strTarget,
                       Verdict(dModule, eCheck, dLimit)});
}

void BuildLocalRows() {
  double dWrite = Value("BM_StoreWriteFile/real_time:us");
  RatioRow("local write 4 KiB, existing dirty entry: StoreWriteFile vs raw create+write+close", dWrite,
           Value("BM_RawCreateWriteClose/real_time:us"), "us", Check::kNone, 0);
  RatioRow("local write 4 KiB, existing dirty entry: StoreWriteFile vs raw temp+write+rename", dWrite,
           Value("BM_RawTempWriteRename/real_time:us"), "us", Check::kAtMost, 2.0);
  RatioRow("local write 4 KiB, existing dirty entry: StoreWriteFile vs raw temp+write+fsync+rename+fsync(dir)",
           dWrite, Value("BM_RawTempWriteFsyncRename/real_time:us"), "us", Check::kNone, 0);
  // The floor of a durable write: one append of the same bytes to one file
  // and one fdatasync.
  double dAppend = Value("BM_RawAppendFdatasync/real_time/threads:1:us");
  RatioRow("local write 4 KiB, existing dirty entry: StoreWriteFile vs raw append+fdatasync to one file", dWrite,
           dAppend, "us", Check::kNone, 0);
  RatioRow("local write 4 KiB, existing dirty entry: StoreWriteFile vs raw append+fdatasync, then temp+write+rename "
           "of the cache file (the two I/Os of a journaled write)",
           dWrite, Value("BM_RawAppendFdatasyncThenReplace/real_time:us"), "us", Check::kNone, 0);
  RatioRow("local write 4 KiB, existing clean entry (index of 2,000 files): StoreWriteFile vs raw "
           "append+fdatasync to one file",
           Value("BM_StoreWriteCleanFile/real_time:us"), dAppend, "us", Check::kAtMost, 1.5);
  // The new-entry runs rebuild the index to its size before each write.
  std::string strNew100 = "BM_StoreWriteNewFile/index:100/iterations:100/real_time:us";
  std::string strNew10000 = "BM_StoreWriteNewFile/index:10000/iterations:100/real_time:us";
  RatioRow("local write 4 KiB, new entry into an index of 100 files: StoreWriteFile vs raw append+fdatasync to one "
           "file",
           Value(strNew100), dAppend, "us", Check::kAtMost, 1.5);
  RatioRow("local write 4 KiB, new entry into an index of 10,000 files: StoreWriteFile vs raw append+fdatasync to "
           "one file",
           Value(strNew10000), dAppend, "us", Check::kAtMost, 1.5);
  // A cost that grew with the index (the whole index saved for a new entry)
  // shows here as up to 100x.
  RatioRow("local write of a new entry: StoreWriteFile into an index of 10,000 vs 100 files (growth)",
           Value(strNew10000), Value(strNew100), "us", Check::kAtMost, 1.2);
  RatioRow("local write 4 KiB, existing dirty entries, different files of one app (files/s): StoreWriteFile from 8 "
           "threads at once vs from 1 thread",
           Value("BM_StoreWriteFileThreads/real_time/threads:8:items"),
           Value("BM_StoreWriteFileThreads/real_time/threads:1:items"), "/s", Check::kAtLeast, 4);
  RatioRow("local write floor (files/s): raw append+fdatasync, 8 threads sharing one file vs 1 thread (what the "
           "disk gives the row above)",
           Value("BM_RawAppendFdatasync/real_time/threads:8:items"),
           Value("BM_RawAppendFdatasync/real_time/threads:1:items"), "/s", Check::kNone, 0);
  RatioRow("local read 4 KiB from cache, batches of 64 (reads/s): StoreReadFile vs raw open+read+close",
           Value("BM_StoreReadFileBatch/real_time:items"), Value("BM_RawOpenReadClose/real_time:items"), "/s",
           Check::kAtLeast, 0.6);
}

// roam through a running host (bench/running_host.sh), each row beside its
// baseline of the same run.
void BuildRunningHostRows() {
  RatioRow("roam put of one 4 KiB file --wait, through a running host vs a bare curl upload (whole processes, median)",
           Value("running_host_put_wait_ms"), Value("curl_put_ms"), "ms", Check::kAtMost, 3);
  RatioRow("roam put of one 4 KiB file (answered once durable here), through a running host vs a bare curl upload",
           Value("running_host_put_ms"), Value("curl_put_ms"), "ms", Check::kNone, 0);
  double dFiles = Value("running_host_tree_files");
  RatioRow("roam put -r --wait of 2,000 files of 4 KiB (files/s), through a running host vs libcurl multi uploading "
           "the same files",
           dFiles / Value("running_host_tree_seconds"), dFiles / Value("baseline_tree_upload_seconds"), "/s",
           Check::kAtLeast, 0.5);
  RatioRow("roam put -r of 2,000 files of 4 KiB (files/s), answered once durable here vs libcurl multi (info)",
           dFiles / Value("running_host_tree_local_seconds"), dFiles / Value("baseline_tree_upload_seconds"), "/s",
           Check::kNone, 0);
}

void BuildRows() {
  BuildLocalRows();
  BuildRunningHostRows();
  for (int nSpread : {0, 1}) {
    std::string strLayout = nSpread ? "spread 10 per folder" : "one folder";
    std::string strSuffix = "/spread:" + std::to_string(nSpread);
    RatioRow("index FindNode, 10,000 vs 100 files, " + strLayout + " (growth; folder grows 100x)",
             Value("BM_FindNode/files:10000" + strSuffix + ":ns"), Value("BM_FindNode/files:100" + strSuffix + ":ns"),
             "ns", Check::kAtMost, 100);
    RatioRow("index AddFileNode per insert, 10,000 vs 100 files, " + strLayout + " (growth)",
             1e9 / Value("BM_AddFileNode/files:10000" + strSuffix + ":items"),
             1e9 / Value("BM_AddFileNode/files:100" + strSuffix + ":items"), "ns", Check::kAtMost, 100);
  }
  RatioRow("index SaveDirInfo+LoadDirInfo, 10,000 files: module vs json-c alone writing the same document to a "
           "file and reading it back",
           Value("BM_SaveLoadDirInfo/10000/real_time:ms"), Value("BM_JsonWriteRead/10000/real_time:ms"), "ms",
           Check::kAtMost, 1.1);
  RatioRow("index SaveDirInfo alone vs LoadDirInfo alone, 10,000 files (where the time goes)",
           Value("BM_SaveDirInfo/10000/real_time:ms"), Value("BM_LoadDirInfo/10000/real_time:ms"), "ms", Check::kNone, 0);
  RatioRow("index SnapshotDirInfo (what a rotating checkpoint holds the engine lock for) vs the whole SaveDirInfo, "
           "10,000 files",
           Value("BM_SnapshotDirInfo/10000/real_time:ms"), Value("BM_SaveDirInfo/10000/real_time:ms"), "ms",
           Check::kNone, 0);
  RatioRow("tree answer of 10,000 files: ParseDirInfoJson+MergeLocalState vs bare json-c parse",
           Value("BM_TreeAnswerMerge/10000:ms"), Value("BM_JsonParse/10000:ms"), "ms", Check::kAtMost, 3.0);
  RatioRow("cloud upload 1,000 x 4 KiB (files/s): module vs libcurl multi", Value("module_upload_files_per_second"),
           Value("baseline_upload_files_per_second"), "/s", Check::kAtLeast, 0.7);
  // Where the module's upload time goes: the StoreWriteFile calls (cache
  // file and index on the caller's thread), then the network part up to the
  // last answer (with up to one 500 ms worker pass before it starts).
  RatioRow("cloud upload 1,000: seconds inside the StoreWriteFile calls vs the baseline's whole upload",
           Value("module_upload_local_write_seconds"), Value("baseline_upload_seconds"), "s", Check::kNone, 0);
  RatioRow("cloud upload 1,000: seconds from the last StoreWriteFile to the last answer vs the baseline's whole upload",
           Value("module_upload_after_writes_seconds"), Value("baseline_upload_seconds"), "s", Check::kNone, 0);
  RatioRow("cloud download 1,000 x 4 KiB (files/s): module vs libcurl multi",
           Value("module_download_files_per_second"), Value("baseline_download_files_per_second"), "/s",
           Check::kAtLeast, 0.7);
  // The physical floor of a download kept durably: libcurl multi with each
  // answer appended to one file and fdatasync'ed as it arrives.
  RatioRow("cloud download 1,000 x 4 KiB (files/s): module vs libcurl multi + raw durable append of each file "
           "(write+fdatasync)",
           Value("module_download_files_per_second"), Value("baseline_download_durable_files_per_second"), "/s",
           Check::kNone, 0);
  RatioRow("cloud download 1,000 x 4 KiB (files/s): libcurl multi + raw durable append vs libcurl multi (what "
           "keeping each file durably costs)",
           Value("baseline_download_durable_files_per_second"), Value("baseline_download_files_per_second"), "/s",
           Check::kNone, 0);
  // The totals include the warm-up (and, for the module, the tree request):
  // at most the per-host cap of 8 per process.
  double dModuleConnections = Value("module_upload_new_connections") + Value("module_download_new_connections");
  double dModuleTotal = Value("module_upload_total_connections") + Value("module_download_total_connections");
  g_vecRows.push_back({"cloud: new connections after warm-up, upload+download (in all, two processes; cap 8 per host)",
                       FormatCount(dModuleConnections) + " (" + FormatCount(dModuleTotal) + ")",
                       FormatCount(Value("baseline_new_connections")) + " (" +
                           FormatCount(Value("baseline_total_connections")) + ")",
                       "-", "= 0", Verdict(dModuleConnections, Check::kAtMost, 0)});
  ValueRow("write-to-cloud latency p50 over 200 writes (baseline: one upload request alone)",
           Value("module_write_latency_p50_ms"), Value("baseline_write_latency_p50_ms"), "ms", "-", Check::kAtMost,
           5);
  ValueRow("write-to-cloud latency p99 over 200 writes (baseline: one upload request alone)",
           Value("module_write_latency_p99_ms"), Value("baseline_write_latency_p99_ms"), "ms", "-", Check::kAtMost,
           50);
  for (const char* pszConnections : {"8", "64"}) {
    std::string strSuffix = std::string("_c") + pszConnections;
    std::string strWith = std::string(" with ") + pszConnections + " connections";
    RatioRow("server: 4 KiB downloads, keep-alive, wrk" + strWith + " (req/s): rfsd vs nginx static",
             Value("rfsd_requests_per_second" + strSuffix), Value("nginx_requests_per_second" + strSuffix), "/s",
             Check::kAtLeast, 0.8);
    RatioRow("server: 4 KiB downloads, wrk" + strWith + ", p99 latency: rfsd vs nginx static",
             Value("rfsd_p99_ms" + strSuffix), Value("nginx_p99_ms" + strSuffix), "ms", Check::kAtMost, 2);
  }
  ValueRow("server: p99 of 8 wrk connections while 2,000 idle sockets are held (baseline: without them)",
           Value("rfsd_idle_held_p99_ms"), Value("rfsd_p99_ms_c8"), "ms", "-", Check::kAtMost, 10);
  ValueRow("server: rfsd CPU time while holding 2,000 idle sockets, per second (polling would show here)",
           Value("rfsd_idle_cpu_ms_per_second"), NAN, "ms", "-", Check::kAtMost, 10);
  ValueRow("server: 4 KiB uploads, 8 connections: syncs per upload, counted (baseline: one commit per upload)",
           Value("rfsd_upload_syncs_per_put"), Value("baseline_upload_syncs_per_put"), "",
           Format(Value("rfsd_upload_syncs_per_put") / Value("baseline_upload_syncs_per_put"), "x"), Check::kAtMost,
           0.3);
  RatioRow("server: 4 KiB uploads, 8 connections (uploads/s): group commit vs one commit per upload",
           Value("rfsd_uploads_per_second"), Value("baseline_uploads_per_second"), "/s", Check::kNone, 0);
  // Where the latency goes: the durable local write on the caller's thread,
  // against the whole.
  RatioRow("write-to-cloud latency p50: inside the StoreWriteFile call vs the whole (call to answer)",
           Value("module_write_latency_call_p50_ms"), Value("module_write_latency_p50_ms"), "ms", Check::kNone, 0);
  for (const char* pszPoint : {"loaded", "whole"}) {
    bool bLoaded = std::string(pszPoint) == "loaded";
    std::string strPrefix = bLoaded ? "rss_loaded_peak_kib_" : "rss_peak_kib_";
    double dPeak = Value(strPrefix + "10000") / 1024;
    double dEmpty = Value(strPrefix + "0") / 1024;
    ValueRow(std::string("peak RSS of a host, index of 10,000 files vs empty (difference), ") +
                 (bLoaded ? "after the tree answer" : "after stop (dirinfo.json saved)"),
             dPeak - dEmpty, dEmpty, "MiB", Format(dPeak, "MiB") + " total", Check::kAtMost, 20);
  }
  // Scale-out (bench/scale_out.sh): two rfsd instances on one PostgreSQL
  // primary with a synchronous standby against one rfsd on SQLite, and
  // the CPU each side's servers spent (where a missed target's time goes).
  for (const char* pszClients : {"8", "32"}) {
    std::string strClients = pszClients;
    RatioRow("scale-out: 4 KiB uploads/s, " + strClients + " clients (a user each): 2 rfsd on PostgreSQL vs 1 rfsd on SQLite",
             Value("pg2_c" + strClients + "_uploads_per_second"), Value("sqlite_c" + strClients + "_uploads_per_second"),
             "/s", strClients == "32" ? Check::kAtLeast : Check::kNone, strClients == "32" ? 2 : 0);
    RatioRow("scale-out, " + strClients + " clients: CPU ms per second of PostgreSQL (both servers) vs of the 2 rfsd (info)",
             Value("pg2_c" + strClients + "_postgres_cpu_ms_per_s"), Value("pg2_c" + strClients + "_rfsd_cpu_ms_per_s"),
             "ms", Check::kNone, 0);
  }
}

// A one-shot roam put with no running host (bench/oneshot_put.sh): the
// whole process, against the same key fetch and upload by libcurl alone.
void BuildOneShotRows() {
  double dModule = Value("module_oneshot_put_ms");
  double dBaseline = Value("baseline_oneshot_put_ms");
  ValueRow("roam put one-shot, no running host: 4 KiB, whole process, median (baseline: libcurl key fetch + one "
           "upload, whole process)",
           dModule, dBaseline, "ms", Format(dModule / dBaseline, "x"), Check::kAtMost, 400);
}

void PrintTable() {
  const char* apszHeads[] = {"figure", "module", "baseline", "ratio", "target", "met?"};
  std::printf("| %s | %s | %s | %s | %s | %s |\n", apszHeads[0], apszHeads[1], apszHeads[2], apszHeads[3],
              apszHeads[4], apszHeads[5]);
  std::printf("| --- | ---: | ---: | ---: | ---: | --- |\n");
  for (const Row& row : g_vecRows) {
    std::printf("| %s | %s | %s | %s | %s | %s |\n", row.strFigure.c_str(), row.strModule.c_str(),
                row.strBaseline.c_str(), row.strRatio.c_str(), row.strTarget.c_str(), row.strMet.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s RESULTS [BENCHMARK.json...]\n", argv[0]);
    return 2;
  }
  ReadResults(argv[1]);
  for (int i = 2; i < argc; ++i) ReadBenchmarkJson(argv[i]);
  BuildRows();
  BuildOneShotRows();
  PrintTable();
  return 0;
}
