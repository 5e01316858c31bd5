/// @file
/// Quillfern: reports a host app's installation to a download-tracking service
/// exactly once. This is the library's chief header.
#pragma once

#include <any>
#include <functional>
#include <string>

#include <quillfern/Error.h>
#include <quillfern/Export.h>

namespace quillfern {

/// Called with the outcome of one logDownload call.
///   result: empty, or a std::string message; the library passes nothing else.
///   error:  null, or the error that explains the outcome.
/// Outcomes:
///   - tracking turned off: when the environment variable DO_NOT_TRACK is set
///     to anything but the empty text or "0" (the console convention for an
///     opt-out), an empty result and an error with domain
///     "QuillfernErrorDomain", code 1 and the description "Download tracking
///     is turned off (DO_NOT_TRACK is set)"; nothing is sent, the launch flag
///     is neither read nor written (a later call made without the variable
///     reports as usual), and the handler is called on the thread that called
///     logDownload, before logDownload returns. The variable is read at every
///     call and comes first: it also answers a call whose flag is set;
///   - already tracked: empty result and an error with domain "", code 477 and
///     the description "Download already tracked for this app"; called on the
///     thread that called logDownload, before logDownload returns;
///   - tracked: "Quillfern: SUCCESS- App Download Tracked" and no error, after
///     the launch flag has been stored; called on the URL session's thread;
///   - not tracked: "Quillfern: Error- App download coule not be tracked" and
///     the error that explains it (it may be null when the exchange ended with
///     neither data nor error); called on the URL session's thread;
///   - the flag cannot be read, because the user defaults file is larger than
///     1 GiB: the failure text and an error with domain "NSCocoaErrorDomain"
///     and code 263 (NSFileReadTooLargeError); nothing is sent and the file is
///     not touched; called on the calling thread, before logDownload returns.
///
/// What "once" means:
///   - Each call made while the flag is clear sends its own report and gets
///     its own answer: calls that overlap are not merged, so two calls made
///     before the first answer arrives send two reports. Once an answer has
///     stored the flag, later calls send nothing.
///   - Each call's handler is called at most once, and exactly once unless
///     the call ends without one: a report that cannot be made (an endpoint
///     that is not a valid URL, facts that cannot be encoded) ends before
///     anything is sent, and a call still in flight when the process exits or
///     the library is unloaded is dropped without its completion.
///   - Handlers called on the URL session's thread run one at a time on that
///     one thread: a handler that blocks holds every other exchange and every
///     other handler until it returns.
using CompletionHandler = std::function<void(std::any result, ErrorPtr error)>;

namespace detail {
struct TrackerAccess;
}

/// The library's one public class. It has no state of its own: what it
/// remembers between calls and runs is the launch flag in the app's standard
/// user defaults.
class QUILLFERN_EXPORT DownloadTracker {
  public:
    /// The shared instance, created on first use under a once-only guard and
    /// never destroyed. Safe to call from any thread; every caller gets the
    /// same object.
    static DownloadTracker& sharedManager();

    /// What setMainBundlePath did.
    enum class BundlePathResult {
        named = 0,        ///< the folder's Info.plist is the main bundle's from now on
        noInfoPlist = 1,  ///< the folder holds no readable Info.plist; nothing changed
        alreadyRead = 2,  ///< the main bundle was read or named before; nothing changed
    };

    /// Names the app's bundle, for an app whose executable does not sit beside
    /// its Info.plist (a program run by an interpreter, for one): `path` is the
    /// folder that holds the Info.plist, or an application bundle App.app with
    /// Contents/Info.plist. A relative path is taken from the current folder.
    /// The Info.plist is read during the call and must be a property list (XML
    /// or binary) whose top level is a dictionary. The main bundle is read once
    /// per process, so call this before the first logDownload; from then on the
    /// bundle identifier, the report's facts, the user-defaults domain and the
    /// launch key come from this Info.plist. Callable from any thread; throws
    /// nothing.
    static BundlePathResult setMainBundlePath(const std::string& path) noexcept;

    DownloadTracker(const DownloadTracker&) = delete;
    DownloadTracker& operator=(const DownloadTracker&) = delete;

  private:
    /// The user-defaults key of the launch flag: the bundle identifier (or
    /// "BundleId" when there is none) followed by "AppLaunched".
    virtual std::string getAppLaunchKey();

  public:
    /// Reports the app's download once. Callable from any thread; it never
    /// blocks on the network and throws nothing.
    /// Ownership: the library takes the handler and keeps it until the attempt
    /// has ended, then drops it. An empty handler is allowed: the call does its
    /// work and calls nothing. When DO_NOT_TRACK turns tracking off, or the
    /// flag is already set (or cannot be read), the handler runs on the
    /// calling thread before this returns;
    /// otherwise it runs later, at most once, on the URL session's thread (see
    /// CompletionHandler for what "once" means).
    virtual void logDownload(CompletionHandler completionHandler);

  private:
    /// Gathers the report and starts the download-check request; returns
    /// before the answer arrives.
    virtual void updateDownloadOnServer(CompletionHandler completionHandler);

    DownloadTracker() noexcept;
    /// Instances are owned by the library; the shared one is never destroyed.
    virtual ~DownloadTracker();

    friend struct detail::TrackerAccess;
};

}  // namespace quillfern
