// Checks of the folder and file names that a store request carries, and the
// folder chain of a dir_path. Everything a user stores stays inside that
// user's own tree: names never walk up ("..") or sideways, and every name can
// be written into the tree's JSON and read back by the client. Pure
// functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rfsd {

// Clients decode the tree with json-c's default reader, which takes at most
// 31 levels of nesting; a file in a folder n levels below the root sits at
// level 2n + 4, so deeper folders would make the user's whole tree
// unreadable.
constexpr size_t kMaxFolderDepth = 13;
constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxDirPathBytes = 1024;

// Empty when dir_path is acceptable ("/", or "/" followed by names each
// ending in "/"), else the reason, meant for the client.
std::string CheckDirPath(std::string_view strDir);

// Empty when the file name is acceptable, else the reason.
std::string CheckFileName(std::string_view strName);

// The folders from the root down to strDir, each as its own dir_path:
// "/a/b/" gives "/", "/a/", "/a/b/". strDir must have passed CheckDirPath.
std::vector<std::string> FolderChain(std::string_view strDir);

// The parent of a folder in the same form ("/a/b/" gives "/a/"); empty for
// the root.
std::string ParentFolder(std::string_view strFolder);

}  // namespace rfsd
