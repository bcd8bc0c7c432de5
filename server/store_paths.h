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

// A file in a folder n levels below the root sits at JSON nesting level
// 2n + 4 of the tree answer. Clients decode the tree with a nesting limit of
// kClientTreeJsonDepth; the folder limit keeps every tree this server can
// build well inside it, so one deep file can never make a user's whole tree
// unreadable.
constexpr size_t kMaxFolderDepth = 256;
constexpr int kClientTreeJsonDepth = 2 * 2048 + 5;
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
