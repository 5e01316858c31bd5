/** @file
 * Quillfern's Objective-C face: the class DownloadTracker for Objective-C
 * and Objective-C++ callers (library QuillfernObjC). It forwards to the C++
 * core in <quillfern/DownloadTracker.h> and behaves exactly like it.
 *
 * On GNUstep, compile with clang: -fobjc-runtime=gcc -fblocks plus the flags
 * of `gnustep-config --objc-flags`. Memory management is manual
 * (retain/release); the library uses no ARC. */
#ifndef QUILLFERN_DOWNLOAD_TRACKER_OBJC_H
#define QUILLFERN_DOWNLOAD_TRACKER_OBJC_H

#import <Foundation/NSObject.h>

#include <quillfern/Export.h>

@class NSError;

/** Reports the host app's download to the tracking service once per
 * installation. Instances have no state of their own: every instance,
 * including the shared one, reads and writes the same launch flag. */
QUILLFERN_EXPORT
@interface DownloadTracker : NSObject

/** The shared instance, created on first use and never released. Safe to read
 * from any thread; every caller gets the same object. */
@property(class, nonatomic, readonly) DownloadTracker* sharedManager;

/** Reports the download unless the launch flag says it has been reported.
 * The library copies the block on entry and releases its copy once it is
 * done with it. The block is called once per call that starts an attempt:
 *   - tracking turned off (the environment variable DO_NOT_TRACK is set to
 *     anything but @"" or @"0", checked first at every call): result nil,
 *     error domain @"QuillfernErrorDomain", code 1, description "Download
 *     tracking is turned off (DO_NOT_TRACK is set)"; nothing is sent and the
 *     launch flag is neither read nor written; on the calling thread, before
 *     this method returns;
 *   - already tracked: result nil, error domain @"", code 477, description
 *     "Download already tracked for this app"; on the calling thread, before
 *     this method returns;
 *   - tracked: result @"Quillfern: SUCCESS- App Download Tracked", error nil,
 *     after the flag has been stored;
 *   - not tracked: result @"Quillfern: Error- App download coule not be
 *     tracked" and the error that explains it (which may be nil).
 * The last two run on the URL session's thread, one block at a time: a
 * block that blocks holds every other exchange until it returns. A user
 * defaults file too large to be read (over 1 GiB) sends nothing and gives the
 * failure text with NSCocoaErrorDomain code 263, on the calling thread. Each
 * call made while the flag is clear sends its own report; a call in flight
 * when the process exits or the library is unloaded gets no call of its
 * block. result is an NSString or
 * nil; error is an NSError, the same object whenever the same library error
 * is delivered. Both are released after the block returns, so retain what
 * must outlive it. A nil block is allowed: the call does its work and calls
 * nothing.
 * With libBlocksRuntime (GNUstep on Linux), copying a block does not retain
 * the Objective-C objects it captures: keep them alive until it has run. */
- (void)logDownloadWithCompletionHandler:(void (^)(id result, NSError* error))completionHandler;

@end

#endif /* QUILLFERN_DOWNLOAD_TRACKER_OBJC_H */
