// rfsd's commands besides serve: init, which makes a new, empty store, and
// the user commands (add, passwd, del, show, quota, revoke-keys, list),
// which work on an existing store only: a data folder or database without
// one is refused with how to make one, so a mistyped --data-dir never
// leaves an empty store behind. Each command prints its result on stdout
// and failures on stderr ("rfsd: ..."), and returns the exit code.
//
// The store opening is shared with serve. Main thread only (they read the
// terminal).
#pragma once

#include <memory>
#include <string>

#include "command_line.h"
#include "file_store.h"
#include "sqlite_store.h"

namespace rfsd {

// Prints "rfsd: <message>" on stderr (after the buffered log) and gives
// kExitFailed.
int Fail(const std::string& strMessage);

// The store the settings name: PostgreSQL with a database URL, else SQLite
// in the data folder, which is made private (0700, its files 0600). With
// bCreate a missing store is made (the data folder too); without, it is
// refused. Null with the message printed and the exit code in *pnExit.
std::unique_ptr<Storage> OpenStore(const Settings& settings, SqliteStore::Role eRole, bool bCreate, int* pnExit);

int RunInit(const Settings& settings);
int RunUserCommand(const ParsedCommand& command);

}  // namespace rfsd
