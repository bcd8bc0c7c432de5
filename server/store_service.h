// The cloud file store's commands under /zt/: the five the module uses and
// four for people and tools (the versions of a file, one version's bytes,
// the restore of one, the limits the store enforces for the user). Each request names the
// user (uin), carries that user's store key (ZeltoAuthKey header, else the
// cookie header, whose whole value is the key) bound to its option value,
// and for the file commands a dir_path and a name inside the user's tree.
// Checks run in this order, and a refused request changes nothing:
//   405 wrong method; 400 bad query or uin; 401 missing, forged, revoked or
//   expired key; 400 bad dir_path or name; 415 a multipart upload (the body
//   must be the file's bytes); 413 body or resulting file over the limit;
//   409 a file where a folder of that name is, or the other way round; 507
//   over the user's byte or file quota, or the disk full; 404 no such file
//   (or version); 500 storage failure, or content that no longer matches
//   its SHA-256 (never sent). Downloads carry the content's digest as
//   Repr-Digest.
// Called on the HTTP layer's worker threads; blocks while the store commits
// and answers before it returns; no state of its own.
#pragma once

#include "service_context.h"

namespace rfsd {

enum class StoreCommand {
  kOverwrite,
  kAppend,
  kDownload,
  kDelete,
  kTree,
  kVersions,
  kVersionDownload,
  kVersionRestore,
  kLimits,
};

struct StoreRoute {
  const char* pszPath;
  StoreCommand eCommand;
  const char* pszMethod;  // the one method the command takes
};

// The routes, in a fixed order.
extern const StoreRoute kStoreRoutes[9];

void HandleStoreRequest(const ServiceContext& ctx, const StoreRoute& route, HttpRequest&& req, HttpReply reply);

}  // namespace rfsd
