/*
 * Builds the HTML of the web pages as strings from a user's tree, quota and file versions. Each
 * view function puts a body together from the section, row and item helpers and hands it to Page,
 * which adds the frame around it. Page inserts the body as it is, so outside text has to be
 * escaped by the helper that writes it. Links are percent-encoded by the link functions and
 * HTML-escaped where they enter an attribute. The folder tree is first indexed by path
 * (IndexBelow) and then written recursively (FolderItems).
 */
#include "web/web_views.h"

#include <algorithm>
#include <map>
#include <set>

#include "content_digest.h"
#include "store_paths.h"
#include "web/web_text.h"

namespace rfsd {

namespace {

// Holds the rules for the class names written by the functions below, which use no style
// attributes of their own; a class renamed there has to be renamed here too.
const std::string kStyle = R"(body{font-family:sans-serif;margin:0;color:#222;background:#fafafa}
header{display:flex;gap:1em;align-items:center;padding:.6em 1em;background:#234;color:#fff}
header a{color:#fff;font-weight:bold;text-decoration:none}
header .who{margin-left:auto}
header form{margin:0}
main{padding:1em;max-width:60em}
table{border-collapse:collapse}
td,th{padding:.25em .8em;text-align:left;border-bottom:1px solid #ddd}
td.num{text-align:right}
ul.tree,ul.tree ul{list-style:none;padding-left:1.4em}
ul.tree .folder>.name{font-weight:bold}
.size,.stamp{color:#555;margin-left:.8em}
.notice{background:#e6f4e6;padding:.5em}
.error{background:#fbe4e4;padding:.5em}
form.signin label{display:block;margin:.5em 0}
)";

// The title is plain text and is escaped here in both places; strBody must be finished HTML.
// Without a viewer the header shows neither user nor sign-out button, as on the sign-in page.
// Signing out is a form rather than a link, so that it goes out as a POST carrying the session's
// token.
std::string Page(const WebViewer* pViewer, const std::string& strTitle, const std::string& strBody) {
  std::string strHtml =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" +
      HtmlEscape(strTitle) +
      " - cloud files</title>"
      "<link rel=\"stylesheet\" href=\"/web/style.css\"></head>\n<body><header><a href=\"/web/\">Cloud files</a>";
  if (pViewer) {
    strHtml += "<span class=\"who\" id=\"who\">user " + std::to_string(pViewer->nUin) +
               "</span>"
               "<form method=\"post\" action=\"/web/signout\"><input type=\"hidden\" name=\"token\" value=\"" +
               HtmlEscape(pViewer->strCsrfToken) + "\"><button type=\"submit\" id=\"signout\">Sign out</button></form>";
  }
  return strHtml + "</header>\n<main><h1>" + HtmlEscape(strTitle) + "</h1>\n" + strBody + "</main></body></html>\n";
}

// Returns finished HTML, which callers must not escape again.
std::string Stamp(int64_t nSeconds) {
  return "<time class=\"stamp\" datetime=\"" + FormatStampMachine(nSeconds) + "\">" + FormatStamp(nSeconds) + "</time>";
}

// The text is rounded while data-bytes keeps the exact count: 1536 is shown as 1.5 KiB with
// data-bytes 1536.
std::string Size(uint64_t nBytes) {
  return "<span class=\"size\" data-bytes=\"" + std::to_string(nBytes) + "\">" + FormatSize(nBytes) + "</span>";
}

std::string Limit(uint64_t nUsed, uint64_t nLimit, bool bBytes) {
  std::string strUsed = bBytes ? FormatSize(nUsed) : std::to_string(nUsed);
  // A limit of zero means none; returning here also keeps the division below from dividing by
  // zero.
  if (!nLimit) return strUsed + " (no limit)";
  std::string strLimit = bBytes ? FormatSize(nLimit) : std::to_string(nLimit);
  // In floating point: nUsed * 100 may not fit.
  auto nPercent = nUsed >= nLimit ? 100 : static_cast<uint64_t>(100.0L * static_cast<long double>(nUsed) / nLimit);
  return strUsed + " of " + strLimit + " (" + std::to_string(nPercent) + "%)";
}

// The last name of a folder path: "/a/b/" gives "b".
std::string FolderName(const std::string& strFolder) {
  // The parent of "/a/b/" is "/a/" with 3 characters; of the 5 in the whole path, 5 - 3 - 1 = 1
  // remains once the closing slash is left off. Callers pass folders below the root.
  std::string strParent = ParentFolder(strFolder);
  return strFolder.substr(strParent.size(), strFolder.size() - strParent.size() - 1);
}

// Files by folder and subfolders by folder, of the part of the tree below
// strTop (a dir_path).
struct TreeIndex {
  // Keyed by folder path with its closing slash. The pointers lead into the UserTree that was
  // indexed, which must outlive the index and stay unchanged.
  std::map<std::string, std::vector<const TreeFile*>> files;
  // Parent path to the full paths of its direct subfolders. The set drops folders reported more
  // than once and keeps them in order for the page.
  std::map<std::string, std::set<std::string>> children;
};

TreeIndex IndexBelow(const UserTree& tree, const std::string& strTop) {
  TreeIndex index;
  auto AddFolder = [&](const std::string& strFolder) {
    // Registers each step of the path, so a folder known only from a file deeper down still links
    // up to strTop. For "/a/b/c/" below "/a/", "/a/b/" goes under "/a/" and "/a/b/c/" under
    // "/a/b/".
    for (const std::string& strStep : FolderChain(strFolder)) {
      // Strictly longer, so strTop is not entered as a child itself. Its closing slash keeps a
      // sibling out: "/ab/" does not begin with "/a/".
      if (strStep.size() > strTop.size() && strStep.compare(0, strTop.size(), strTop) == 0) {
        index.children[ParentFolder(strStep)].insert(strStep);
      }
    }
  };
  for (const TreeFolder& folder : tree.folders) AddFolder(folder.strPath);
  for (const TreeFile& file : tree.files) {
    // Files directly in strTop pass this test; AddFolder then adds nothing for them, but they are
    // indexed under strTop.
    if (file.strDir.compare(0, strTop.size(), strTop) != 0) continue;
    AddFolder(file.strDir);
    index.files[file.strDir].push_back(&file);
  }
  for (auto& [strDir, files] : index.files) {
    // Sorts the pointers by name, byte by byte, so capitals come before small ASCII letters.
    std::sort(files.begin(), files.end(), [](const TreeFile* a, const TreeFile* b) { return a->strName < b->strName; });
  }
  return index;
}

std::string FileItem(const TreeFile& file) {
  // The escaping after the percent-encoding is for the ampersand between the dir and name
  // parameters, which has to stand as a character reference inside the attribute.
  return "<li class=\"file\"><a class=\"name\" href=\"" + HtmlEscape(FileLink(file.strDir, file.strName)) + "\">" +
         HtmlEscape(file.strName) + "</a>" + Size(static_cast<uint64_t>(file.stamp.nSize)) +
         Stamp(file.stamp.nUpdateTime) + " <a class=\"download\" href=\"" +
         HtmlEscape(DownloadLink(file.strDir, file.strName)) + "\">download</a></li>\n";
}

// Writes subfolders first, then files, and calls itself for each subfolder. The recursion ends
// because IndexBelow enters a child under its parent, so paths grow longer at each level. The
// result is empty when strDir has neither subfolder nor file, which AppView relies on.
std::string FolderItems(const TreeIndex& index, const std::string& strDir) {
  std::string strHtml;
  if (auto it = index.children.find(strDir); it != index.children.end()) {
    for (const std::string& strChild : it->second) {
      strHtml += "<li class=\"folder\"><span class=\"name\">" + HtmlEscape(FolderName(strChild)) + "/</span><ul>\n" +
                 FolderItems(index, strChild) + "</ul></li>\n";
    }
  }
  if (auto it = index.files.find(strDir); it != index.files.end()) {
    for (const TreeFile* pFile : it->second) strHtml += FileItem(*pFile);
  }
  return strHtml;
}

// Totals of one application. nLastChange means something only when nFiles is not zero.
struct AppSummary {
  size_t nFiles = 0;
  uint64_t nBytes = 0;
  int64_t nLastChange = 0;
};

// Counts each file under the first folder below the root, the second step of its chain: a file in
// "/notes/old/" adds to "notes".
std::map<std::string, AppSummary> SummarizeApps(const UserTree& tree) {
  std::map<std::string, AppSummary> apps;
  for (const TreeFolder& folder : tree.folders) {
    std::vector<std::string> chain = FolderChain(folder.strPath);
    // The bare lookup creates a zero entry on purpose: an application that has folders but no
    // files is still listed.
    if (chain.size() > 1) apps[FolderName(chain[1])];
  }
  for (const TreeFile& file : tree.files) {
    std::vector<std::string> chain = FolderChain(file.strDir);
    // A file directly in the root belongs to no application; OverviewView lists those in a section
    // of their own.
    if (chain.size() < 2) continue;
    AppSummary& app = apps[FolderName(chain[1])];
    ++app.nFiles;
    app.nBytes += static_cast<uint64_t>(file.stamp.nSize);
    app.nLastChange = std::max(app.nLastChange, file.stamp.nUpdateTime);
  }
  return apps;
}

std::string UsageSection(const QuotaState& quota) {
  // Kept versions count against the same byte limit as current files: 600 bytes used and 200 in
  // versions, with a limit of 1000, read as 800 of 1000 (80%). The file limit is compared with
  // nUsedFiles alone.
  return "<section id=\"usage\"><h2>Usage</h2><p>Bytes: <span id=\"usage-bytes\">" +
         Limit(quota.nUsedBytes + quota.nVersionBytes, quota.limits.nMaxBytes, true) + "</span>, of which " +
         FormatSize(quota.nVersionBytes) + " in kept versions.</p><p>Files: <span id=\"usage-files\">" +
         Limit(quota.nUsedFiles, quota.limits.nMaxFiles, false) + "</span>.</p></section>\n";
}

std::string AppsSection(const UserTree& tree) {
  std::map<std::string, AppSummary> apps = SummarizeApps(tree);
  std::string strHtml = "<section><h2>Applications</h2>\n";
  if (apps.empty()) return strHtml + "<p>No files in the cloud yet.</p></section>\n";
  strHtml += "<table id=\"apps\"><tr><th>application</th><th>files</th><th>size</th><th>last change</th></tr>\n";
  for (const auto& [strApp, app] : apps) {
    // The name is encoded twice for two places: percent-encoded and escaped in the link, escaped
    // only in the visible text. Without files there is no date to show, and a zero time would read
    // as 1970, so the cell gets a dash.
    strHtml += "<tr><td><a class=\"app\" href=\"" + HtmlEscape(AppLink(strApp)) + "\">" + HtmlEscape(strApp) +
               "</a></td><td class=\"num\">" + std::to_string(app.nFiles) + "</td><td class=\"num\">" +
               Size(app.nBytes) + "</td><td>" + (app.nFiles ? Stamp(app.nLastChange) : std::string("-")) +
               "</td></tr>\n";
  }
  return strHtml + "</table></section>\n";
}

std::string VersionRow(const WebViewer& viewer, const std::string& strDir, const std::string& strName,
                       const FileVersion& version) {
  // The digest is cut to its first 16 hex digits, 8 bytes, to keep the column narrow; it helps to
  // tell versions apart but is not the full checksum.
  std::string strHtml = "<tr class=\"version\" id=\"version-" + std::to_string(version.nVersion) + "\"><td>" +
                        std::to_string(version.nVersion) + (version.bCurrent ? " (current)" : "") + "</td><td>" +
                        Size(static_cast<uint64_t>(version.nSize)) + "</td><td>" + Stamp(version.nStamp) +
                        "</td><td><code>" + DigestHex(version.strSha256).substr(0, 16) + "</code></td><td><a href=\"" +
                        HtmlEscape(DownloadLink(strDir, strName, version.nVersion)) + "\">download</a></td><td>";
  // The current version gets no restore button. The hidden fields carry folder and name
  // HTML-escaped but not percent-encoded, because the browser encodes form fields itself when it
  // posts them.
  if (!version.bCurrent) {
    strHtml +=
        "<form method=\"post\" action=\"/web/restore\">"
        "<input type=\"hidden\" name=\"dir\" value=\"" +
        HtmlEscape(strDir) +
        "\">"
        "<input type=\"hidden\" name=\"name\" value=\"" +
        HtmlEscape(strName) +
        "\">"
        "<input type=\"hidden\" name=\"version\" value=\"" +
        std::to_string(version.nVersion) +
        "\">"
        "<input type=\"hidden\" name=\"token\" value=\"" +
        HtmlEscape(viewer.strCsrfToken) +
        "\">"
        "<button type=\"submit\" class=\"restore\">restore</button></form>";
  }
  return strHtml + "</td></tr>\n";
}

}  // namespace

// Like the other link functions, returns a plain URL: the caller still has to HTML-escape it for
// an attribute.
std::string AppLink(const std::string& strApp) { return "/web/app?name=" + UrlEncode(strApp); }

std::string FileLink(const std::string& strDir, const std::string& strName) {
  return "/web/file?dir=" + UrlEncode(strDir) + "&name=" + UrlEncode(strName);
}

std::string DownloadLink(const std::string& strDir, const std::string& strName, std::optional<int64_t> nVersion) {
  std::string strLink = "/web/download?dir=" + UrlEncode(strDir) + "&name=" + UrlEncode(strName);
  // Tests whether a version was given, not its value, so version 0 would be written too. Without
  // one the link stands for the current content, as FileView uses it.
  return nVersion ? strLink + "&version=" + std::to_string(*nVersion) : strLink;
}

// After a failed attempt the form can be shown again with a message and the user number filled in;
// the password field is left empty. An empty strMessage leaves out the error paragraph.
std::string SignInView(const std::string& strFormToken, const std::string& strMessage, const std::string& strUin) {
  std::string strBody;
  if (!strMessage.empty()) strBody += "<p class=\"error\" id=\"message\">" + HtmlEscape(strMessage) + "</p>\n";
  strBody +=
      "<form class=\"signin\" method=\"post\" action=\"/web/signin\">"
      "<input type=\"hidden\" name=\"token\" value=\"" +
      HtmlEscape(strFormToken) +
      "\">"
      "<label>User number <input name=\"uin\" id=\"uin\" inputmode=\"numeric\" autocomplete=\"username\" "
      "required value=\"" +
      HtmlEscape(strUin) +
      "\"></label>"
      "<label>Password <input name=\"password\" id=\"password\" type=\"password\" "
      "autocomplete=\"current-password\" required></label>"
      "<button type=\"submit\" id=\"signin\">Sign in</button></form>\n";
  return Page(nullptr, "Sign in", strBody);
}

std::string OverviewView(const WebViewer& viewer, const UserTree& tree, const QuotaState& quota) {
  std::string strBody = UsageSection(quota) + AppsSection(tree);
  // Indexes the whole tree but uses just the files directly in the root, which AppsSection leaves
  // out of its table.
  TreeIndex root = IndexBelow(tree, "/");
  if (auto it = root.files.find("/"); it != root.files.end()) {
    strBody += "<section><h2>Files outside applications</h2><ul class=\"tree\">\n";
    for (const TreeFile* pFile : it->second) strBody += FileItem(*pFile);
    strBody += "</ul></section>\n";
  }
  return Page(&viewer, "Your cloud files", strBody);
}

std::string AppView(const WebViewer& viewer, const UserTree& tree, const std::string& strApp) {
  TreeIndex index = IndexBelow(tree, "/" + strApp + "/");
  std::string strItems = FolderItems(index, "/" + strApp + "/");
  // An application name that matches nothing in the tree gives this same message rather than an
  // error page.
  std::string strBody = strItems.empty() ? "<p>This application has no files in the cloud.</p>\n"
                                         : "<ul class=\"tree\" id=\"tree\">\n" + strItems + "</ul>\n";
  return Page(&viewer, "Application " + strApp, strBody);
}

std::string FileView(const WebViewer& viewer, const std::string& strDir, const std::string& strName,
                     const std::vector<FileVersion>& versions, std::optional<int64_t> nRestored) {
  std::string strBody;
  // Set just after a restore; otherwise the notice is left out.
  if (nRestored) {
    strBody += "<p class=\"notice\" id=\"notice\">Version " + std::to_string(*nRestored) +
               " is the current content again; every machine reads it at its next start.</p>\n";
  }
  // Looks at the first entry alone, so the caller must put the current version in front. Without
  // one the page reads as that of a deleted file: no link to current content, while each row below
  // keeps its own download and restore.
  bool bCurrent = !versions.empty() && versions.front().bCurrent;
  strBody += "<p>Folder <code>" + HtmlEscape(strDir) + "</code>. " +
             (bCurrent ? "<a id=\"download\" href=\"" + HtmlEscape(DownloadLink(strDir, strName)) +
                             "\">Download the current content</a>."
                       : std::string("The file was deleted; its kept versions can still be restored.")) +
             "</p>\n<h2>Versions</h2>\n<table id=\"versions\"><tr><th>version</th><th>size</th><th>written</th>"
             "<th>SHA-256</th><th></th><th></th></tr>\n";
  for (const FileVersion& version : versions) strBody += VersionRow(viewer, strDir, strName, version);
  return Page(&viewer, strName, strBody + "</table>\n");
}

// Takes plain text for both title and message: the message is escaped here, the title in Page.
// pViewer may be null, for an error shown to someone not signed in.
std::string ErrorView(const WebViewer* pViewer, const std::string& strTitle, const std::string& strMessage) {
  return Page(pViewer, strTitle,
              "<p class=\"error\" id=\"message\">" + HtmlEscape(strMessage) +
                  "</p>\n<p><a href=\"/web/\">Back to your files</a></p>\n");
}

// A reference to the constant above, which lives as long as the program, so the text is not copied
// per request here.
const std::string& WebStyleSheet() { return kStyle; }

}  // namespace rfsd
