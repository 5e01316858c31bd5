// The C++ half of the Objective-C face. Every C++ operation that can throw
// runs here, behind a noexcept function: on the GCC Objective-C runtime a C++
// exception cannot be caught in Objective-C++ code. The Objective-C half
// supplies its object operations as plain function pointers.
#pragma once

#include <any>
#include <string>
#include <string_view>

#include <quillfern/Error.h>

namespace quillfern::objc {

// What the Objective-C half does with one copied completion block.
struct BlockOperations {
    // Calls the block with the outcome.
    void (*invoke)(const void* block, const std::any& result, const ErrorPtr& error) noexcept;
    // Releases the block copy.
    void (*release)(const void* block) noexcept;
};

// Calls `call(block, result, error)` and drops whatever it throws: C++
// exceptions and, caught here as foreign exceptions, Objective-C ones. Only
// code built by the C++ compiler can catch both on this runtime.
void callCatchingAll(void (*call)(const void* block, void* result, void* error), const void* block,
                     void* result, void* error) noexcept;

// Calls logDownload on the shared C++ tracker with a completion handler bound
// to `block`, a block copy whose ownership passes to the library. The handler
// and its copies share one holder of the block; `operations.release` runs
// exactly once, when the last of them is dropped, or before this returns when
// no handler could be made. A null `block` starts the call without a handler.
void logDownload(const void* block, const BlockOperations& operations) noexcept;

// What the Objective-C half does with the objects that stand for errors.
struct ObjectOperations {
    // A new object for `error`, owned by the caller, that passes `key` to
    // releaseBridged; null when none can be made.
    void* (*make)(const Error& error, const void* key) noexcept;
    void (*retain)(void* object) noexcept;
    void (*release)(void* object) noexcept;
};

// The object that stands for `error`, with one reference for the caller, or
// null for a null `error`. While that object lives, every later call for the
// same error, from any thread, returns it again; the object keeps the error
// alive and the library holds no reference to the object itself.
void* bridgedError(const ErrorPtr& error, const ObjectOperations& operations) noexcept;

// For the bridged object's -release: drops one reference with
// `decrementWasZero`, serialised with the lookups of bridgedError so that none
// can revive an object that is losing its last reference, and then forgets the
// object. True when the caller must deallocate it.
bool releaseBridged(void* object, const void* key,
                    bool (*decrementWasZero)(void* object) noexcept) noexcept;

// Writes `text` to `out` with every ill-formed UTF-8 sequence replaced by
// U+FFFD. False when memory runs out.
bool replaceInvalidUTF8(std::string_view text, std::string& out) noexcept;

}  // namespace quillfern::objc
