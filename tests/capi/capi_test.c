/* The C interface, used from plain C11: outcomes, error identity and
   lifetime, retain/release across threads, and the release of the context on
   every path. Run with a case name to run that case alone. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <quillfern/quillfern.h>

#include "capi_shim.h"

/* The expected texts are compared whole with strcmp, so a change of wording or punctuation in the
   library has to be made here as well. */
static const char kSuccess[] = "Quillfern: SUCCESS- App Download Tracked";
static const char kFailure[] = "Quillfern: Error- App download coule not be tracked";
static const char kAlreadyTracked[] = "Download already tracked for this app";
static const char kTrackingTurnedOff[] = "Download tracking is turned off (DO_NOT_TRACK is set)";

/* A plain int with no lock, because CHECK and CHECK_STR run only on the thread that runs the
   cases. Code that runs on other threads stores what it saw in a Call or a Hammer, to be checked
   later. */
static int failures = 0;

/* A failed check is counted and the case goes on, so code that needs the condition to hold must
   test it again itself, as retain_and_release_across_threads does before it uses its error. The
   condition is evaluated exactly once in every build, so calls with effects may stand inside it. */
#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            fprintf(stderr, "%s:%d: %s: CHECK failed: %s\n", __FILE__, __LINE__, __func__, #cond); \
            ++failures;                                                                            \
        }                                                                                          \
    } while (0)

/* Both arguments are evaluated once, into a_ and e_. A NULL actual value is a failure and prints
   as (null); the expected text goes straight to strcmp and must not be NULL. */
#define CHECK_STR(actual, expected)                                                         \
    do {                                                                                    \
        const char* a_ = (actual);                                                          \
        const char* e_ = (expected);                                                        \
        if (a_ == NULL || strcmp(a_, e_) != 0) {                                            \
            fprintf(stderr, "%s:%d: %s: CHECK_STR failed: %s is \"%s\", expected \"%s\"\n", \
                    __FILE__, __LINE__, __func__, #actual, a_ != NULL ? a_ : "(null)", e_); \
            ++failures;                                                                     \
        }                                                                                   \
    } while (0)

/* What one quillfern_log_download call delivered. */
typedef struct {
    /* Guards the fields below while callbacks may still run on another thread. Tests read them
       without the lock once the release has been seen, or once the call was answered on their own
       thread. */
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    pthread_t caller;
    int retain_error; /* keep the error past the completion */
    int completions;
    int releases;
    /* Raised by one in each callback, so an ordinary call ends with completion_event 1 and
       release_event 2. A callback that did not run leaves its field at 0, and 0 < 1 would pass as
       the right order, so tests check the completions count too. */
    int events; /* order of completion and release */
    int completion_event;
    int release_event;
    int has_result;
    char result[128];
    /* With retain_error at 0 this is good only for comparing addresses: the object may be gone
       after the completion, so tests read the copied domain, code and description instead. */
    quillfern_error* error; /* as received; retained when retain_error */
    char domain[64];
    int64_t code;
    int has_description;
    char description[128];
    int on_calling_thread;
    int on_session_thread;
} Call;

/* Must run on the thread that will make the library call, since it notes that thread as the
   caller. Retaining is the default; a test that wants a borrowed error clears retain_error before
   it makes the call. */
static void call_init(Call* call) {
    memset(call, 0, sizeof *call);
    pthread_mutex_init(&call->mutex, NULL);
    pthread_cond_init(&call->changed, NULL);
    call->caller = pthread_self();
    call->retain_error = 1;
}

/* Gives back the reference that record took. A call without an error passes NULL here, which
   null_error_accessors_are_safe pins down as allowed. No callback may still be due, as the mutex
   and the condition go away. */
static void call_destroy(Call* call) {
    if (call->retain_error) {
        quillfern_error_release(call->error);
    }
    pthread_cond_destroy(&call->changed);
    pthread_mutex_destroy(&call->mutex);
}

/* strncpy leaves out the terminator when the source fills the space, so the last byte is set by
   hand. A longer text is cut: a 64-byte domain keeps 63 characters. */
static void copy_text(char* to, size_t size, const char* from) {
    strncpy(to, from, size - 1);
    to[size - 1] = '\0';
}

/* The completion handed to the library, run on whichever thread answers. It only stores what it
   sees. Its broadcast may wake wait_released, which looks at releases again and goes on waiting,
   so a completion alone does not end the wait. */
static void record(void* context, const char* result, quillfern_error* error) {
    Call* call = context;
    pthread_mutex_lock(&call->mutex);
    ++call->completions;
    call->completion_event = ++call->events;
    call->has_result = result != NULL;
    if (result != NULL) {
        copy_text(call->result, sizeof call->result, result);
    }
    /* Retain returns the pointer it was given, so both branches store the same address and tests
       can compare errors by pointer whether or not they hold a reference. */
    call->error = call->retain_error ? quillfern_error_retain(error) : error;
    if (error != NULL) {
        /* Domain and description are copied now because their storage belongs to the error, which
           may not outlive this callback when it is not retained. */
        copy_text(call->domain, sizeof call->domain, quillfern_error_domain(error));
        call->code = quillfern_error_code(error);
        const char* description = quillfern_error_localized_description(error);
        call->has_description = description != NULL;
        if (description != NULL) {
            copy_text(call->description, sizeof call->description, description);
        }
    }
    call->on_calling_thread = pthread_equal(pthread_self(), call->caller);
    call->on_session_thread = test_on_session_thread();
    pthread_cond_broadcast(&call->changed);
    pthread_mutex_unlock(&call->mutex);
}

/* The last use of the context. Once the mutex is unlocked, the waiting test may destroy the Call
   and leave the stack frame that holds it, so nothing may touch it after that. */
static void release_call(void* context) {
    Call* call = context;
    pthread_mutex_lock(&call->mutex);
    ++call->releases;
    call->release_event = ++call->events;
    /* Broadcast while the mutex is held. After an early unlock the waiter could see the release,
       return and destroy the condition before the broadcast reached it. */
    pthread_cond_broadcast(&call->changed);
    pthread_mutex_unlock(&call->mutex);
}

/* Waits (at most 30 s, so that a fault fails instead of hanging) until the
   context has been released. */
static int wait_released(Call* call) {
    /* pthread_cond_timedwait takes an absolute time, on CLOCK_REALTIME for a condition made with
       default attributes. One deadline serves the whole loop, so neither a spurious wakeup nor the
       completion's broadcast extends the 30 seconds. */
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 30;
    pthread_mutex_lock(&call->mutex);
    int timed_out = 0;
    while (call->releases == 0 && !timed_out) {
        timed_out = pthread_cond_timedwait(&call->changed, &call->mutex, &deadline) != 0;
    }
    /* Read again after the loop, so a release that arrives just as the wait times out still
       counts. */
    int released = call->releases > 0;
    pthread_mutex_unlock(&call->mutex);
    return released;
}

/* ------------------------------------------------------------------------ */

static void already_tracked(void) {
    test_install_fake_platform();
    /* With the flag already set the library answers without a request, which is why this case
       reads the Call straight after the call instead of waiting. */
    test_set_launch_flag(1);
    Call call;
    call_init(&call);

    quillfern_log_download(record, &call, release_call);

    /* Answered and released before the call returned, on this thread. */
    CHECK(call.completions == 1);
    CHECK(call.releases == 1);
    CHECK(call.completion_event < call.release_event);
    CHECK(call.on_calling_thread);
    CHECK(!call.has_result);
    CHECK(call.error != NULL);
    CHECK_STR(call.domain, "");
    CHECK(call.code == 477);
    CHECK(call.has_description);
    CHECK_STR(call.description, kAlreadyTracked);
    CHECK(test_requests_sent() == 0);

    test_uninstall_fake_platform();
    /* The retained error outlives every C++ reference to it. */
    CHECK_STR(quillfern_error_domain(call.error), "");
    CHECK(quillfern_error_code(call.error) == 477);
    CHECK_STR(quillfern_error_localized_description(call.error), kAlreadyTracked);
    call_destroy(&call);
}

/* DO_NOT_TRACK: the library's own error reaches C as it is, on this thread,
   before the call returns; nothing is sent and the flag stays clear. */
static void tracking_turned_off(void) {
    test_install_fake_platform();
    test_set_environment("DO_NOT_TRACK", "1");
    Call call;
    call_init(&call);

    quillfern_log_download(record, &call, release_call);

    CHECK(call.completions == 1);
    CHECK(call.releases == 1);
    CHECK(call.on_calling_thread);
    CHECK(!call.has_result);
    CHECK(call.error != NULL);
    CHECK_STR(call.domain, "QuillfernErrorDomain");
    CHECK(call.code == 1);
    CHECK(call.has_description);
    CHECK_STR(call.description, kTrackingTurnedOff);
    CHECK(test_requests_sent() == 0);
    CHECK(!test_launch_flag());
    test_uninstall_fake_platform();
    call_destroy(&call);
}

/* Here the answer comes from the session's thread, so the test must wait for the release before it
   reads the Call. Expected are the success text, no error and exactly one request. */
static void success(void) {
    test_install_fake_platform();
    test_script_body("{\"accepted\":true}");
    Call call;
    call_init(&call);

    quillfern_log_download(record, &call, release_call);

    CHECK(wait_released(&call));
    CHECK(test_wait_for_answers(1));
    CHECK(test_requests_sent() == 1);
    test_uninstall_fake_platform();
    CHECK(call.completions == 1);
    CHECK(call.releases == 1);
    CHECK(call.completion_event < call.release_event);
    CHECK(call.on_session_thread);
    CHECK(call.has_result);
    CHECK_STR(call.result, kSuccess);
    CHECK(call.error == NULL);
    call_destroy(&call);
}

static void success_stores_the_flag_then_answers_again_with_already_tracked(void) {
    test_install_fake_platform();
    /* An empty JSON array is accepted just like the object used in the success case. */
    test_script_body("[]");
    Call first, second;
    call_init(&first);
    call_init(&second);

    quillfern_log_download(record, &first, release_call);
    CHECK(wait_released(&first));
    /* The flag is already stored when the first context is released. The second call depends on
       this: it is answered at once, on this thread, and the request count stays at 1. */
    CHECK(test_launch_flag() == 1);
    quillfern_log_download(record, &second, release_call);

    CHECK_STR(first.result, kSuccess);
    CHECK(second.completions == 1);
    CHECK(second.on_calling_thread);
    CHECK(second.code == 477);
    CHECK(test_requests_sent() == 1);
    test_uninstall_fake_platform();
    call_destroy(&first);
    call_destroy(&second);
}

/* Both calls get the one scripted error, each through a request of its own. The first answer is a
   failure and leaves the flag clear, so the second call goes to the session too instead of ending
   as already tracked. */
static void failure_carries_the_sessions_error_as_one_object(void) {
    test_install_fake_platform();
    test_script_error("NSURLErrorDomain", -1004, "Could not connect to the server.");
    Call first, second;
    call_init(&first);
    call_init(&second);

    quillfern_log_download(record, &first, release_call);
    quillfern_log_download(record, &second, release_call);
    CHECK(wait_released(&first));
    CHECK(wait_released(&second));
    CHECK(test_wait_for_answers(2));

    CHECK(first.completions == 1 && second.completions == 1);
    CHECK(first.on_session_thread && second.on_session_thread);
    CHECK_STR(first.result, kFailure);
    CHECK_STR(second.result, kFailure);
    CHECK(first.error != NULL);
    /* The same C++ error gives the same C error. */
    CHECK(first.error == second.error);
    CHECK_STR(first.domain, "NSURLErrorDomain");
    CHECK(first.code == -1004);
    CHECK_STR(first.description, "Could not connect to the server.");
    CHECK(test_launch_flag() == 0);

    /* The session lets go of its error; the retains keep it readable. */
    test_script_nothing();
    test_uninstall_fake_platform();
    CHECK_STR(quillfern_error_domain(first.error), "NSURLErrorDomain");
    CHECK(quillfern_error_code(second.error) == -1004);
    CHECK_STR(quillfern_error_localized_description(first.error),
              "Could not connect to the server.");
    call_destroy(&first);
    call_destroy(&second);
}

static void unretained_error_keeps_its_pointer_while_it_lives(void) {
    test_install_fake_platform();
    /* The ids name two error objects that exist before any call. Scripting kept a second time
       hands out the same object again, not an equal new one, and that makes the pointer comparison
       below meaningful. */
    int kept = test_new_error("org.quillfern.test", 7, "scripted");
    int other = test_new_error("org.quillfern.test", 8, "another");
    Call first, between, second;
    call_init(&first);
    call_init(&between);
    call_init(&second);
    /* Only between keeps its reference. Had the C object died with the first completion, its
       address could have gone to between, or second could have received another one; the two
       pointer comparisons below catch either. */
    first.retain_error = 0;
    second.retain_error = 0;

    /* No C reference to the first error is held after its completion; in
       between, another error gets a C face of its own. */
    test_script_error_id(kept);
    quillfern_log_download(record, &first, release_call);
    CHECK(wait_released(&first));
    test_script_error_id(other);
    quillfern_log_download(record, &between, release_call);
    CHECK(wait_released(&between));
    test_script_error_id(kept);
    quillfern_log_download(record, &second, release_call);
    CHECK(wait_released(&second));

    CHECK(first.error != NULL);
    CHECK(first.error == second.error);
    CHECK(between.error != NULL && between.error != first.error);
    CHECK(second.code == 7 && between.code == 8);
    test_uninstall_fake_platform();
    call_destroy(&first);
    call_destroy(&between);
    call_destroy(&second);
}

/* Nothing is scripted, so the session answers with neither data nor an error. The completion then
   gets the failure text with a NULL error, so a NULL error by itself does not mean success. */
static void no_data_and_no_error_gives_the_failure_text_alone(void) {
    test_install_fake_platform();
    Call call;
    call_init(&call);
    quillfern_log_download(record, &call, release_call);
    CHECK(wait_released(&call));
    CHECK(call.completions == 1);
    CHECK_STR(call.result, kFailure);
    CHECK(call.error == NULL);
    test_uninstall_fake_platform();
    call_destroy(&call);
}

/* A completion that calls the library again, as a host may. */
typedef struct {
    Call outer;
    Call inner;
    int inner_done_before_return;
} Nested;

/* record has unlocked the outer Call before the library is called again, and the inner call has a
   Call of its own, so the nested callbacks on this thread never wait for a mutex the thread
   already holds. */
static void record_then_call_again(void* context, const char* result, quillfern_error* error) {
    Nested* nested = context;
    record(&nested->outer, result, error);
    quillfern_log_download(record, &nested->inner, release_call);
    nested->inner_done_before_return =
        nested->inner.completions == 1 && nested->inner.releases == 1;
}

static void completion_may_call_the_library_again(void) {
    test_install_fake_platform();
    /* Both calls are answered on this thread before they return. That is why nothing waits here,
       and why nested can live on the stack although the outer call passes no release function. */
    test_set_launch_flag(1);
    Nested nested;
    call_init(&nested.outer);
    call_init(&nested.inner);
    nested.inner_done_before_return = 0;

    /* The outer completion holds a borrowed error while the inner call
       makes and hands out another one on the same thread. */
    quillfern_log_download(record_then_call_again, &nested, NULL);

    CHECK(nested.outer.completions == 1);
    CHECK(nested.inner_done_before_return);
    CHECK(nested.inner.on_calling_thread);
    CHECK(nested.inner.code == 477 && nested.outer.code == 477);
    /* Each already-tracked answer is a new error object. */
    CHECK(nested.inner.error != NULL && nested.inner.error != nested.outer.error);
    test_uninstall_fake_platform();
    call_destroy(&nested.outer);
    call_destroy(&nested.inner);
}

/* ------------------------------------------------------------------------ */

enum { kThreads = 8, kRounds = 2000 };

/* Each thread writes its own Hammer, and mismatches is read only after the join, so no lock is
   needed and the shared failures counter is left alone. */
typedef struct {
    quillfern_error* error;
    int mismatches;
} Hammer;

static void* retain_and_release(void* argument) {
    Hammer* hammer = argument;
    for (int i = 0; i < kRounds; ++i) {
        /* The reference held by the test's first Call lasts until all threads are joined, so these
           pairs, 8 times 2000 in all, never bring the count to zero. A lost update in the counting
           could free the object early. */
        quillfern_error* kept = quillfern_error_retain(hammer->error);
        if (kept != hammer->error || quillfern_error_code(kept) != -1001 ||
            strcmp(quillfern_error_domain(kept), "NSURLErrorDomain") != 0) {
            ++hammer->mismatches;
        }
        quillfern_error_release(kept);
    }
    return NULL;
}

static void retain_and_release_across_threads(void) {
    test_install_fake_platform();
    test_script_error("NSURLErrorDomain", -1001, "The request timed out.");
    Call first;
    call_init(&first);
    quillfern_log_download(record, &first, release_call);
    CHECK(wait_released(&first));
    CHECK(first.error != NULL);
    /* CHECK does not stop the case, and the threads would hand the NULL domain of a NULL error to
       strcmp, so the case cleans up and ends here. */
    if (first.error == NULL) {
        test_uninstall_fake_platform();
        call_destroy(&first);
        return;
    }

    /* Threads retain and release the error while the session hands the same
       error to further completions. */
    pthread_t threads[kThreads];
    Hammer hammers[kThreads];
    for (int i = 0; i < kThreads; ++i) {
        hammers[i].error = first.error;
        hammers[i].mismatches = 0;
        CHECK(pthread_create(&threads[i], NULL, retain_and_release, &hammers[i]) == 0);
    }
    Call more[4];
    for (int i = 0; i < 4; ++i) {
        call_init(&more[i]);
        /* These completions take no reference, so each is judged by its address alone. It must
           equal first.error, because the reference held there keeps the C object alive throughout. */
        more[i].retain_error = 0;
        quillfern_log_download(record, &more[i], release_call);
    }
    for (int i = 0; i < 4; ++i) {
        CHECK(wait_released(&more[i]));
        CHECK(more[i].error == first.error);
        call_destroy(&more[i]);
    }
    /* The join comes before the last reference is released, since the threads use the error and
       the hammers array in this stack frame. */
    for (int i = 0; i < kThreads; ++i) {
        pthread_join(threads[i], NULL);
        CHECK(hammers[i].mismatches == 0);
    }

    /* The last C++ reference goes; the one retained on the session's thread
       is released on this one. */
    test_script_nothing();
    test_uninstall_fake_platform();
    CHECK(quillfern_error_code(first.error) == -1001);
    call_destroy(&first);
}

/* ------------------------------------------------------------------------ */

/* Every way a call can end releases its context exactly once. */
typedef enum { kNoAnswer, kAnswerBody, kAnswerError } AnswerKind;

/* One way for a call to end: what to set up, then the counts to expect. The rows of kPaths are
   filled by position, so a new or moved field means changing every row. */
typedef struct {
    const char* name;
    int flag_set;
    AnswerKind answer;
    const char* body;
    int writer_fails;
    int bad_endpoint;
    int null_completion;
    int expected_completions;
    int expected_requests;
} Path;

/* The counts do not tell success from failure: "tracked" and "body refused" both expect one
   completion and one request. The rows with a failing writer or a bad endpoint expect neither, so
   the release is the only callback there. */
static const Path kPaths[] = {
    {"already tracked", 1, kNoAnswer, NULL, 0, 0, 0, 1, 0},
    {"tracked", 0, kAnswerBody, "{}", 0, 0, 0, 1, 1},
    {"body refused", 0, kAnswerBody, "<html></html>", 0, 0, 0, 1, 1},
    {"session error", 0, kAnswerError, NULL, 0, 0, 0, 1, 1},
    {"neither data nor error", 0, kNoAnswer, NULL, 0, 0, 0, 1, 1},
    {"report cannot be encoded", 0, kNoAnswer, NULL, 1, 0, 0, 0, 0},
    {"endpoint is not a URL", 0, kNoAnswer, NULL, 0, 1, 0, 0, 0},
    {"NULL completion, already tracked", 1, kNoAnswer, NULL, 0, 0, 1, 0, 0},
    {"NULL completion, report sent", 0, kAnswerBody, "{}", 0, 0, 1, 0, 1},
};

/* Runs one row with or without a release function. Without one there is no event to wait for, so
   the Call is checked only after the doubles are removed, when no callback can still write to it. */
static void run_path(const Path* path, int with_release) {
    test_install_fake_platform();
    test_set_launch_flag(path->flag_set);
    if (path->answer == kAnswerBody) {
        test_script_body(path->body);
    } else if (path->answer == kAnswerError) {
        test_script_error("NSURLErrorDomain", -1009, "offline");
    }
    if (path->writer_fails) {
        test_fail_json_writer();
    }
    Call call;
    call_init(&call);
    quillfern_completion_fn completion = path->null_completion ? NULL : record;
    void (*release)(void*) = with_release ? release_call : NULL;

    if (path->bad_endpoint) {
        test_download_check_with_bad_endpoint(completion, &call, release);
    } else {
        quillfern_log_download(completion, &call, release);
    }
    if (with_release) {
        CHECK(wait_released(&call));
    }
    CHECK(test_wait_for_answers(path->expected_requests));
    /* Both values are taken while the doubles are still installed and are compared after their
       removal. */
    int requests = test_requests_sent();
    int flag = test_launch_flag();
    /* Removing the doubles ends the session's thread: every reference the
       library held to the call is gone. */
    test_uninstall_fake_platform();

    /* Remembers the count so that a failure in the checks below also prints the row's name; the
       line number alone would be the same for all rows. */
    int failures_before = failures;
    CHECK(call.releases == (with_release ? 1 : 0));
    CHECK(call.completions == path->expected_completions);
    CHECK(requests == path->expected_requests);
    /* The order means something only if both callbacks ran. Without a release function
       release_event stays 0, and 1 < 0 would fail a correct run. */
    if (path->expected_completions == 1 && with_release) {
        CHECK(call.completion_event < call.release_event);
    }
    if (path->null_completion && path->answer == kAnswerBody) {
        CHECK(flag == 1); /* no completion, yet the report was sent and accepted */
    }
    /* Applies to the rows where the report cannot be encoded or the endpoint is bad: nothing was
       sent, so the download must not be marked as tracked. */
    if (path->expected_requests == 0 && !path->flag_set) {
        CHECK(flag == 0);
    }
    if (failures != failures_before) {
        fprintf(stderr, "  in path \"%s\"%s\n", path->name, with_release ? "" : " (NULL release)");
    }
    call_destroy(&call);
}

/* Nine rows, each with and without a release function, give 18 runs. Each run installs and removes
   its own doubles. */
static void release_context_runs_once_on_every_path(void) {
    for (size_t i = 0; i < sizeof kPaths / sizeof kPaths[0]; ++i) {
        run_path(&kPaths[i], 1);
        run_path(&kPaths[i], 0);
    }
}

static void null_error_accessors_are_safe(void) {
    CHECK(quillfern_error_domain(NULL) == NULL);
    CHECK(quillfern_error_code(NULL) == 0);
    CHECK(quillfern_error_localized_description(NULL) == NULL);
    CHECK(quillfern_error_retain(NULL) == NULL);
    quillfern_error_release(NULL);
}

/* The C results of naming a bundle: refusals change nothing, so a good
   folder is still taken after them, and once only. */
static void set_main_bundle_path_results(void) {
    CHECK(quillfern_set_main_bundle_path(NULL) == QUILLFERN_BUNDLE_NO_INFO_PLIST);
    CHECK(quillfern_set_main_bundle_path("") == QUILLFERN_BUNDLE_NO_INFO_PLIST);
    const char* tmp = getenv("TMPDIR");
    char folder[512];
    /* mkdtemp replaces the six X characters in place, so folder holds the real name afterwards.
       They must stay at the end of the string. An unset or empty TMPDIR falls back to /tmp. */
    snprintf(folder, sizeof folder, "%s/quillfern-capi-XXXXXX", tmp != NULL && *tmp ? tmp : "/tmp");
    CHECK(mkdtemp(folder) != NULL);
    CHECK(quillfern_set_main_bundle_path(folder) == QUILLFERN_BUNDLE_NO_INFO_PLIST);
    /* "/Info.plist" adds 11 characters, so the longest folder name of 511 needs 523 bytes with the
       terminator, and 528 are there. */
    char plist[sizeof folder + 16];
    snprintf(plist, sizeof plist, "%s/Info.plist", folder);
    FILE* file = fopen(plist, "w");
    CHECK(file != NULL);
    if (file != NULL) {
        fputs(
            "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key>"
            "<string>org.quillfern.test.named</string></dict></plist>\n",
            file);
        /* Closing flushes the buffered text to disk, so the plist is complete before the library
           is asked to take the folder. */
        fclose(file);
    }
    CHECK(quillfern_set_main_bundle_path(folder) == 0);
    CHECK(quillfern_set_main_bundle_path(folder) == QUILLFERN_BUNDLE_ALREADY_READ);
    /* The plist goes first, because rmdir removes only an empty folder. */
    remove(plist);
    rmdir(folder);
}

static void version_symbols(void) {
    CHECK(QuillfernVersionNumber == 1.0);
    CHECK_STR((const char*)QuillfernVersionString, "@(#)PROGRAM:Quillfern  PROJECT:Quillfern-1\n");
}

/* ------------------------------------------------------------------------ */

typedef struct {
    const char* name;
    void (*run)(void);
} Case;

/* The names are what the command line accepts, and some are shorter than the function's own. A
   test function that is not listed here does not run. */
static const Case kCases[] = {
    {"already_tracked", already_tracked},
    {"tracking_turned_off", tracking_turned_off},
    {"success", success},
    {"success_then_already_tracked",
     success_stores_the_flag_then_answers_again_with_already_tracked},
    {"failure_same_error", failure_carries_the_sessions_error_as_one_object},
    {"unretained_error_same_pointer", unretained_error_keeps_its_pointer_while_it_lives},
    {"no_data_no_error", no_data_and_no_error_gives_the_failure_text_alone},
    {"reentrant_completion", completion_may_call_the_library_again},
    {"retain_release_threads", retain_and_release_across_threads},
    {"release_context_once", release_context_runs_once_on_every_path},
    {"null_error_accessors", null_error_accessors_are_safe},
    {"set_main_bundle_path", set_main_bundle_path_results},
    {"version_symbols", version_symbols},
};

/* Without an argument all cases run, in table order; with one, only the case of that exact name.
   The exit status is 0 when all checks held, 1 when some failed and 2 when no case matched. */
int main(int argc, char** argv) {
    int ran = 0;
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
        if (argc < 2 || strcmp(argv[1], kCases[i].name) == 0) {
            kCases[i].run();
            ++ran;
        }
    }
    /* Can be zero only when a name was given, since without one each case runs, so argv[1] exists
       here. */
    if (ran == 0) {
        fprintf(stderr, "no case named %s\n", argv[1]);
        return 2;
    }
    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    return 0;
}
