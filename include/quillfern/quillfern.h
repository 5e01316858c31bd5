/** @file
   Quillfern's C interface: report the host app's installation once, from C or
   from any language with a C foreign-function interface.

   Valid C (C99 and later) and C++. Every function here may be called from any
   thread, never throws and never writes to a log or console. */
#ifndef QUILLFERN_QUILLFERN_H
#define QUILLFERN_QUILLFERN_H

#include <stdint.h>

/* The export macro and the version symbols QuillfernVersionNumber and
   QuillfernVersionString. */
#include <quillfern/Export.h>

#ifdef __cplusplus
extern "C" {
#endif

/** An error object: a domain, a code and a user-info map.

   It is the very error the library made or received from the platform: the
   same underlying error always yields the same quillfern_error pointer, so
   errors may be compared by address.

   Ownership: an error handed to a completion is borrowed for the duration of
   that call. Call quillfern_error_retain to keep it longer, and balance every
   retain with one quillfern_error_release. Retain and release may be called
   from any thread, also concurrently on the same error. The object is
   immutable, so the accessors below are safe from any thread while the caller
   holds it (borrowed or retained). */
typedef struct quillfern_error quillfern_error;

/** The error's domain as NUL-terminated UTF-8 (the library's own
   already-tracked error has the empty domain ""). The text belongs to the
   error and stays valid while the error is held; do not free it. A domain
   with an embedded NUL appears cut at that NUL. NULL when `error` is NULL. */
QUILLFERN_EXPORT const char* quillfern_error_domain(const quillfern_error* error);

/** The error's code. 0 when `error` is NULL. */
QUILLFERN_EXPORT int64_t quillfern_error_code(const quillfern_error* error);

/** The text stored under the localized-description key of the error's user
   info, as NUL-terminated UTF-8 owned by the error (valid while the error is
   held; do not free it; cut at an embedded NUL). NULL when the error has no
   such text, or when `error` is NULL. */
QUILLFERN_EXPORT const char* quillfern_error_localized_description(const quillfern_error* error);

/** Takes one more reference to `error` and returns it (NULL for NULL). Only
   valid on an error the caller holds: borrowed in a completion or retained
   before. */
QUILLFERN_EXPORT quillfern_error* quillfern_error_retain(quillfern_error* error);

/** Drops one reference taken with quillfern_error_retain. After the last one
   the pointer must not be used. NULL is ignored. Never call it for the
   borrowed reference of a completion. */
QUILLFERN_EXPORT void quillfern_error_release(quillfern_error* error);

/** The outcome of one quillfern_log_download call.
     context: the `context` given to quillfern_log_download, unchanged.
     result:  NUL-terminated UTF-8 valid only during this call, or NULL for no
              result. The library passes "Quillfern: SUCCESS- App Download
              Tracked", "Quillfern: Error- App download coule not be tracked"
              or NULL (tracking turned off, already tracked). Copy it to keep
              it.
     error:   NULL, or the error that explains the outcome, borrowed for this
              call (see quillfern_error). */
typedef void (*quillfern_completion_fn)(void* context, const char* result, quillfern_error* error);

/** Reports the app's download once. Returns without waiting for the network.

   Outcomes, each delivered by one call of `completion`:
     - the environment variable DO_NOT_TRACK is set to anything but "" or "0"
       (checked first, at every call): result NULL and an error with domain
       "QuillfernErrorDomain", code 1 and the description "Download tracking
       is turned off (DO_NOT_TRACK is set)"; nothing is sent and the launch
       flag is neither read nor written; called on the calling thread, before
       this function returns;
     - the launch flag is already set: result NULL and an error with domain "",
       code 477 and the description "Download already tracked for this app";
       called on the calling thread, before this function returns;
     - the launch flag cannot be read, because the user defaults file is
       larger than 1 GiB: the failure text and an error with domain
       "NSCocoaErrorDomain" and code 263; nothing is sent; called on the
       calling thread, before this function returns;
     - the service accepted the report: the success text and no error, after
       the launch flag has been stored;
     - it did not: the failure text and the error that explains it (NULL when
       the exchange ended with neither data nor error).
   The last two are called later, on the library's network thread, never on a
   main thread of the library's choosing. That thread runs every exchange and
   every such completion, one at a time: a completion that blocks holds all
   the others until it returns.

   "Once": each call made while the flag is clear sends its own report and
   gets its own answer (overlapping calls are not merged); once the flag is
   stored, later calls send nothing. `completion` runs at most once per call.
   Two failures end a call before anything is sent and without calling
   `completion`: an endpoint that is not a valid URL and a report that cannot
   be encoded. A call still in flight when the process exits or the library
   is unloaded is dropped: it gets neither its completion nor
   `release_context`. A NULL `completion` calls nothing, but the report is
   still sent.

   Ownership of `context`: the library keeps it until it is done with the
   call, then runs `release_context(context)` once, on whichever thread drops
   the call last: after `completion` has returned, or, on a path that ends
   without a completion, when that path ends; never for a call dropped at
   exit or unload. `release_context` may be NULL (then nothing runs). Neither
   function pointer may throw or unwind. */
QUILLFERN_EXPORT void quillfern_log_download(quillfern_completion_fn completion, void* context,
                                             void (*release_context)(void* context));

/* Results of quillfern_set_main_bundle_path other than 0. */
#define QUILLFERN_BUNDLE_NO_INFO_PLIST 1 /**< the folder holds no readable Info.plist */
#define QUILLFERN_BUNDLE_ALREADY_READ 2  /**< the main bundle was read or named before */

/** Names the app's bundle, for an app whose executable does not sit beside its
   Info.plist (a program run by an interpreter, for one): `path` is the folder
   that holds the Info.plist, or an application bundle App.app with
   Contents/Info.plist; a relative path is taken from the current folder. The
   Info.plist is read during the call and must be a property list (XML or
   binary) whose top level is a dictionary. From then on the bundle
   identifier, the report's facts, the user-defaults domain and the launch key
   come from it. The main bundle is read once per process: call this before
   the first quillfern_log_download.

   Returns 0 when the folder's Info.plist is the main bundle's from now on;
   QUILLFERN_BUNDLE_NO_INFO_PLIST when the folder holds no readable Info.plist
   (or `path` is NULL or empty), and QUILLFERN_BUNDLE_ALREADY_READ when the
   main bundle was read or named before in this process; both change
   nothing. */
QUILLFERN_EXPORT int quillfern_set_main_bundle_path(const char* path);

/** A completion that writes the outcome to a file descriptor, for bindings
   that must not run code of their own on the library's thread: call
     quillfern_log_download(quillfern_fd_completion, (void*)(intptr_t)fd,
                            quillfern_fd_close);
   with the write end of a pipe, and read the other end.

   The outcome is one line of UTF-8 JSON ending in "\n" (strings escape any
   line feed, so the line feed ends the record):
     {"result":TEXT-OR-null,"error":null}
     {"result":TEXT-OR-null,"error":{"domain":TEXT,"code":INTEGER,
                                     "description":TEXT-OR-null}}
   with the members in this order and no blanks. Bytes of a text that are not
   valid UTF-8 appear as U+FFFD. A record of at most PIPE_BUF bytes is written
   with a single write(), so that it arrives whole also on a descriptor
   shared with other writers; a longer one is written in as many writes as it
   takes, and other records of this function wait until it is out, so that
   records of this function never interleave.
   Interrupted and partial writes are resumed; on a non-blocking descriptor the
   write waits until the descriptor takes more. The write never raises SIGPIPE:
   when the reading end is closed the record is dropped. Any other write error
   drops the rest of the record. */
QUILLFERN_EXPORT void quillfern_fd_completion(void* context, const char* result,
                                              quillfern_error* error);

/** A release_context for quillfern_fd_completion: closes the descriptor
   (void*)(intptr_t)fd. With it, the reader sees the end of the stream after
   the record, or without a record when the call ended without a completion
   (see quillfern_log_download). */
QUILLFERN_EXPORT void quillfern_fd_close(void* context);

#ifdef __cplusplus
}
#endif

#endif /* QUILLFERN_QUILLFERN_H */
