// The directory manager's tree requests through the cloud client.
//
// The local store owns the seam (ITreeRequester, ITreeAnswerSink) and knows
// nothing of the cloud client; this requester joins the two. RfsApi
// answers the IRfsApiCallback given with a request on the HTTP library's
// thread; the requester passes the answer to the sink of its latest
// request, so one requester serves one manager (the engine's). It lives
// until the process ends, since RfsApi may answer until its own tear-down.
#pragma once

#include "localstore/tree_requester.h"

ITreeRequester* GetCloudTreeRequester();
