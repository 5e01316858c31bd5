// The Objective-C class DownloadTracker: a stateless NSObject subclass that
// forwards to the shared C++ tracker. Manual retain/release. Every C++ call
// made here is noexcept (see block_bridge.h). Objective-C exceptions are
// caught in the functions the C++ half calls back (the noexcept ones here);
// the host's block is called through the C++ half, which catches both kinds.
// Nothing leaves the library.
#import <quillfern/DownloadTracker+ObjC.h>

#import <Foundation/NSArray.h>
#import <Foundation/NSAutoreleasePool.h>
#import <Foundation/NSData.h>
#import <Foundation/NSDictionary.h>
#import <Foundation/NSError.h>
#import <Foundation/NSString.h>
#import <Foundation/NSThread.h>
#import <Foundation/NSValue.h>

#include <Block.h>
#include <pthread.h>

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "block_bridge.h"

// The NSError that stands for one C++ error while it lives (see
// quillfern::objc::bridgedError); its last release takes it out of the table.
@interface QuillfernBridgedError : NSError {
    const void* key_;
}
- (instancetype)initWithKey:(const void*)key
                     domain:(NSString*)domain
                       code:(NSInteger)code
                   userInfo:(NSDictionary*)userInfo;
@end

namespace {

using CompletionBlock = void (^)(id result, NSError* error);

// A new string with the characters of the UTF-8 `text`; ill-formed sequences
// become U+FFFD rather than losing the whole text.
NSString* newString(std::string_view text) {
    if (text.empty()) {
        return [[NSString alloc] init];
    }
    NSString* string = [[NSString alloc] initWithBytes:text.data()
                                                length:text.size()
                                              encoding:NSUTF8StringEncoding];
    if (string != nil) {
        return string;
    }
    std::string repaired;
    if (quillfern::objc::replaceInvalidUTF8(text, repaired)) {
        string = [[NSString alloc] initWithBytes:repaired.data()
                                          length:repaired.size()
                                        encoding:NSUTF8StringEncoding];
    }
    return string != nil ? string : [[NSString alloc] init];
}

void* newBridgedError(const quillfern::Error& error, const void* key) noexcept;
void retainObject(void* object) noexcept {
    [static_cast<id>(object) retain];
}
void releaseObject(void* object) noexcept {
    [static_cast<id>(object) release];
}

constexpr quillfern::objc::ObjectOperations kErrorOperations{&newBridgedError, &retainObject,
                                                             &releaseObject};

// The NSError that stands for `error`, owned by the caller, or nil.
NSError* newNSError(const quillfern::ErrorPtr& error) {
    return static_cast<NSError*>(quillfern::objc::bridgedError(error, kErrorOperations));
}

// The Foundation key for a C++ user-info key. The C++ keys carry the texts of
// Apple's Foundation constants; GNUstep's constants have other texts, so the
// well-known ones are translated. Others are used as they are.
NSString* newKey(const std::string& key) {
    struct KnownKey {
        std::string_view name;
        NSString* const* foundation;
    };
    static constexpr KnownKey known[] = {
        {"NSLocalizedDescription", &NSLocalizedDescriptionKey},
        {"NSLocalizedFailureReason", &NSLocalizedFailureReasonErrorKey},
        {"NSLocalizedRecoverySuggestion", &NSLocalizedRecoverySuggestionErrorKey},
        {"NSUnderlyingError", &NSUnderlyingErrorKey},
        {"NSFilePath", &NSFilePathErrorKey},
        {"NSErrorFailingURLStringKey", &NSURLErrorFailingURLStringErrorKey},
        {"NSErrorFailingURLKey", &NSURLErrorFailingURLErrorKey},
    };
    for (const KnownKey& entry : known) {
        if (entry.name == key) {
            return [*entry.foundation retain];
        }
    }
    return newString(key);
}

NSMutableDictionary* newDictionary(const std::map<std::string, std::any>& entries);

// The object for a C++ user-info value, owned by the caller; nil for a kind
// that has no Foundation counterpart. Texts, numbers, booleans, bytes, arrays,
// dictionaries and errors are converted; entries of other kinds are left out.
id newValue(const std::any& value) {
    if (const auto* text = std::any_cast<std::string>(&value)) {
        return newString(*text);
    }
    if (const auto* text = std::any_cast<const char*>(&value)) {
        return *text != nullptr ? newString(*text) : nil;
    }
    if (const auto* error = std::any_cast<quillfern::ErrorPtr>(&value)) {
        return newNSError(*error);
    }
    if (const auto* error = std::any_cast<std::shared_ptr<quillfern::Error>>(&value)) {
        return newNSError(*error);
    }
    if (const auto* flag = std::any_cast<bool>(&value)) {
        return [[NSNumber alloc] initWithBool:*flag ? YES : NO];
    }
    if (const auto* number = std::any_cast<int>(&value)) {
        return [[NSNumber alloc] initWithLongLong:*number];
    }
    if (const auto* number = std::any_cast<long>(&value)) {
        return [[NSNumber alloc] initWithLongLong:*number];
    }
    if (const auto* number = std::any_cast<long long>(&value)) {
        return [[NSNumber alloc] initWithLongLong:*number];
    }
    if (const auto* number = std::any_cast<unsigned>(&value)) {
        return [[NSNumber alloc] initWithUnsignedLongLong:*number];
    }
    if (const auto* number = std::any_cast<unsigned long>(&value)) {
        return [[NSNumber alloc] initWithUnsignedLongLong:*number];
    }
    if (const auto* number = std::any_cast<unsigned long long>(&value)) {
        return [[NSNumber alloc] initWithUnsignedLongLong:*number];
    }
    if (const auto* number = std::any_cast<double>(&value)) {
        return [[NSNumber alloc] initWithDouble:*number];
    }
    if (const auto* number = std::any_cast<float>(&value)) {
        return [[NSNumber alloc] initWithDouble:*number];
    }
    if (const auto* bytes = std::any_cast<std::vector<std::uint8_t>>(&value)) {
        return [[NSData alloc] initWithBytes:bytes->data() length:bytes->size()];
    }
    if (const auto* items = std::any_cast<std::vector<std::any>>(&value)) {
        NSMutableArray* array = [[NSMutableArray alloc] init];
        for (const std::any& item : *items) {
            id object = newValue(item);
            if (object != nil) {
                [array addObject:object];
                [object release];
            }
        }
        return array;
    }
    if (const auto* entries = std::any_cast<std::map<std::string, std::any>>(&value)) {
        return newDictionary(*entries);
    }
    return nil;
}

NSMutableDictionary* newDictionary(const std::map<std::string, std::any>& entries) {
    NSMutableDictionary* dictionary = [[NSMutableDictionary alloc] init];
    for (const auto& [name, value] : entries) {
        id object = newValue(value);
        if (object != nil) {
            NSString* key = newKey(name);
            [dictionary setObject:object forKey:key];
            [key release];
            [object release];
        }
    }
    return dictionary;
}

// A new NSError with the domain, code and user info of `error`.
void* newBridgedError(const quillfern::Error& error, const void* key) noexcept {
    NSError* made = nil;
    @try {
        NSMutableDictionary* info = newDictionary(error.userInfo());
        NSString* domain = newString(error.domain());
        made = [[QuillfernBridgedError alloc] initWithKey:key
                                                   domain:domain
                                                     code:static_cast<NSInteger>(error.code())
                                                 userInfo:info];
        [domain release];
        [info release];
    } @catch (id exception) {
        // Only a failed allocation raises here; the error then becomes nil.
    }
    return made;
}

// The result as an object, owned by the caller: an NSString for a text, nil
// for nothing (the library passes nothing else).
id newResult(const std::any& result) {
    if (const auto* text = std::any_cast<std::string>(&result)) {
        return newString(*text);
    }
    return nil;
}

// Calls the completion block. Whatever the block throws or raises passes
// through here to quillfern::objc::callCatchingAll, which drops it.
void callBlock(const void* block, void* result, void* error) {
    reinterpret_cast<CompletionBlock>(const_cast<void*>(block))(static_cast<id>(result),
                                                                static_cast<NSError*>(error));
}

void invokeBlock(const void* block, const std::any& result,
                 const quillfern::ErrorPtr& error) noexcept {
    // The URL session's thread is not an NSThread: GNUstep must know it (and
    // so that the process is multi-threaded) before any object is made on it.
    // Registering an already known thread does nothing.
    GSRegisterCurrentThread();
    // The URL session's thread has no autorelease pool of its own.
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    id object = nil;
    NSError* nsError = nil;
    @try {
        object = newResult(result);
        nsError = newNSError(error);
    } @catch (id exception) {
        // Only a failed allocation raises here; what could not be made is nil.
    }
    quillfern::objc::callCatchingAll(&callBlock, block, object, nsError);
    [nsError release];
    [object release];
    [pool release];
}

void releaseBlock(const void* block) noexcept {
    _Block_release(block);
}

constexpr quillfern::objc::BlockOperations kBlockOperations{&invokeBlock, &releaseBlock};

DownloadTracker* sharedTracker = nil;
pthread_once_t sharedTrackerOnce = PTHREAD_ONCE_INIT;

void makeSharedTracker() {
    sharedTracker = [[DownloadTracker alloc] init];
}

bool decrementWasZero(void* object) noexcept {
    return NSDecrementExtraRefCountWasZero(static_cast<id>(object)) ? true : false;
}

}  // namespace

@implementation QuillfernBridgedError

- (instancetype)initWithKey:(const void*)key
                     domain:(NSString*)domain
                       code:(NSInteger)code
                   userInfo:(NSDictionary*)userInfo {
    self = [super initWithDomain:domain code:code userInfo:userInfo];
    if (self != nil) {
        key_ = key;
    }
    return self;
}

- (oneway void)release {
    if (quillfern::objc::releaseBridged(self, key_, &decrementWasZero)) {
        [self dealloc];
    }
}

@end

@implementation DownloadTracker

+ (DownloadTracker*)sharedManager {
    pthread_once(&sharedTrackerOnce, &makeSharedTracker);
    return sharedTracker;
}

- (instancetype)init {
    self = [super init];
    return self;
}

- (void)logDownloadWithCompletionHandler:(void (^)(id result, NSError* error))completionHandler {
    const void* copy = completionHandler != nil ? _Block_copy(completionHandler) : nullptr;
    quillfern::objc::logDownload(copy, kBlockOperations);
}

@end
