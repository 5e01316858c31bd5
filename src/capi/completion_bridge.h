// The bridge between a C completion (function, context, release) and the
// library's CompletionHandler.
#pragma once

#include <quillfern/DownloadTracker.h>
#include <quillfern/quillfern.h>

namespace quillfern::capi {

// A handler bound to a holder of `context`. Calling it converts the result to
// a C text (a std::string's bytes; NULL for anything else) and the error to
// its one quillfern_error, and calls `completion` unless it is NULL. When the
// last copy of the handler is gone, `release_context(context)` runs, once.
// The context is released exactly once also when this throws (out of memory).
CompletionHandler makeCompletionHandler(quillfern_completion_fn completion, void* context,
                                        void (*release_context)(void* context));

}  // namespace quillfern::capi
