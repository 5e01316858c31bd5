// A minimal test runner for Objective-C++ tests. Cases register themselves
// with QF_TEST; the runner runs all of them, or those named on the command
// line, each inside its own autorelease pool, and prints "N passed, N failed".
#pragma once

#include <sstream>
#include <string>

namespace qftest {

using TestFunction = void (*)();

struct Registration {
    Registration(const char* name, TestFunction function);
};

// Records a failed check of the running case.
void fail(const char* file, int line, const std::string& message);

}  // namespace qftest

#define QF_TEST(name)                                                   \
    static void name();                                                 \
    static const qftest::Registration name##Registration(#name, &name); \
    static void name()

#define QF_CHECK(condition)                               \
    do {                                                  \
        if (!(condition)) {                               \
            qftest::fail(__FILE__, __LINE__, #condition); \
        }                                                 \
    } while (0)

// Checks `condition` and adds the streamed `what` to the failure message.
#define QF_CHECK_THAT(condition, what)                         \
    do {                                                       \
        if (!(condition)) {                                    \
            std::ostringstream qfMessage;                      \
            qfMessage << #condition << ": " << what;           \
            qftest::fail(__FILE__, __LINE__, qfMessage.str()); \
        }                                                      \
    } while (0)

// Ends the running case when `condition` fails (later checks would be moot).
#define QF_REQUIRE(condition)                             \
    do {                                                  \
        if (!(condition)) {                               \
            qftest::fail(__FILE__, __LINE__, #condition); \
            return;                                       \
        }                                                 \
    } while (0)
