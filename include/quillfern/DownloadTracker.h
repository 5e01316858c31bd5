/// @file
/// Quillfern: reports a host app's installation to a download-tracking service
/// exactly once. This is the library's chief header.
#pragma once

#include <any>
#include <functional>

#include <quillfern/Error.h>
#include <quillfern/Export.h>

namespace quillfern {

/// Called with the outcome of one logDownload call.
///   result: empty, or a std::string message; the library passes nothing else.
///   error:  null, or the error that explains the outcome.
/// Outcomes:
///   - already tracked: empty result and an error with domain "", code 477 and
///     the description "Download already tracked for this app"; called on the
///     thread that called logDownload, before logDownload returns;
///   - tracked: "Quillfern: SUCCESS- App Download Tracked" and no error, after
///     the launch flag has been stored; called on the URL session's thread;
///   - not tracked: "Quillfern: Error- App download coule not be tracked" and
///     the error that explains it (it may be null when the exchange ended with
///     neither data nor error); called on the URL session's thread.
/// For every call that starts an attempt the handler is called exactly once.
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
    /// work and calls nothing. When the flag is already set the handler runs on
    /// the calling thread before this returns; otherwise it runs later, once,
    /// on the URL session's thread.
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
