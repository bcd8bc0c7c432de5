// Dispatch of named API calls by name, and routing of results and events
// that the host delivers to OnResult.
//
// No lock: the tables belong to the platform, and the host must not deliver
// calls, results and table changes for the same table at the same time.
// Event handlers' counts and flags belong to the dispatching thread.
#pragma once

#include <cstdint>

#include "zelto/zelto_platform.h"

// Looks the call's name up in the table and runs its dispatcher; 0 when the
// name is unknown or nothing was dispatched.
uintptr_t DispatchApiCallByName(ApiTable* pTable, IZeltoApiCall* pCall);

// Routes a result by kind: 1 and 2 to the stub of its cookie in the result
// table of that kind (a one-shot stub is deleted and erased after it ran),
// 4 to the handlers of its event name; other kinds are ignored.
void RouteApiResult(IZeltoPlatform* pPlatform, IZeltoApiResult* pResult);

// Flags a handler removed (flag 8). One that no dispatch holds is deleted at
// once; one held by a running dispatch is skipped by the rest of it and
// deleted when its last dispatch ends. Deleting it in the middle would leave
// the dispatch's copy of the list pointing at freed memory.
void MarkEventHandlerRemoved(IZeltoPlatform* pPlatform, const char* pszEventName, EventHandler* pHandler);

// Deletes a handler flagged removed from an event name's list; the last
// handler of a name also unregisters the event with the host.
void RemoveEventHandler(IZeltoPlatform* pPlatform, const char* pszEventName, EventHandler* pHandler);
