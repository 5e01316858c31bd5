/* Test seam for the C tests: platform doubles behind plain C functions. */
#ifndef QUILLFERN_TESTS_CAPI_SHIM_H
#define QUILLFERN_TESTS_CAPI_SHIM_H

#include <stdint.h>

#include <quillfern/quillfern.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Installs fresh platform doubles (bundle "org.quillfern.test.capi", empty
   defaults, a fake session that answers on its own thread with no body and
   no error) until test_uninstall_fake_platform. */
void test_install_fake_platform(void);
/* Waits for the session's thread to finish and removes the doubles. */
void test_uninstall_fake_platform(void);

/* The launch flag in the fake defaults. */
void test_set_launch_flag(int set);
int test_launch_flag(void);

/* A variable of the fake environment (empty at first); NULL removes it. */
void test_set_environment(const char* name, const char* value);

/* What the fake session answers from now on: a body (with no error) ... */
void test_script_body(const char* body);
/* ... or no body and one error object, the same for every answer ... */
void test_script_error(const char* domain, int64_t code, const char* description);
/* ... or no body and the error made by test_new_error with this id ... */
void test_script_error_id(int id);
/* ... or no body and no error. Drops any scripted error. */
void test_script_nothing(void);

/* A new error object kept by the shim until the doubles are removed; its id. */
int test_new_error(const char* domain, int64_t code, const char* description);

/* Makes the JSON writer fail, so that the report cannot be encoded. */
void test_fail_json_writer(void);

/* Requests the fake session has been given. */
int test_requests_sent(void);
/* Waits until the session has answered `count` requests; 0 on time-out. */
int test_wait_for_answers(int count);
/* 1 when called on the fake session's callback thread. */
int test_on_session_thread(void);

/* The download check with an endpoint that is not a URL, with a completion
   bridged like quillfern_log_download's. */
void test_download_check_with_bad_endpoint(quillfern_completion_fn completion, void* context,
                                           void (*release_context)(void* context));

#ifdef __cplusplus
}
#endif

#endif /* QUILLFERN_TESTS_CAPI_SHIM_H */
