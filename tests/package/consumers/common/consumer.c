/* A C host program built against the library from outside its source tree,
   through the C interface. Its launch flag is preset, so the answer comes at
   once with the already-tracked error. */
#define _GNU_SOURCE

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <quillfern/quillfern.h>

typedef struct {
    int calls;
    int had_result;
    char domain[32];
    long long code;
    char description[64];
} Seen;

static void completion(void* context, const char* result, quillfern_error* error) {
    Seen* seen = context;
    ++seen->calls;
    seen->had_result = result != NULL;
    if (error != NULL) {
        const char* description = quillfern_error_localized_description(error);
        snprintf(seen->domain, sizeof seen->domain, "%s", quillfern_error_domain(error));
        snprintf(seen->description, sizeof seen->description, "%s",
                 description != NULL ? description : "(none)");
        seen->code = (long long)quillfern_error_code(error);
    }
}

static int releases = 0;

static void release_context(void* context) {
    (void)context;
    ++releases;
}

int main(void) {
    Seen seen;
    memset(&seen, 0, sizeof seen);
    quillfern_log_download(completion, &seen, release_context);

    if (seen.calls != 1 || releases != 1) {
        fprintf(stderr, "completion ran %d times and release %d times, not once each\n", seen.calls,
                releases);
        return 1;
    }
    if (seen.had_result || strcmp(seen.domain, "") != 0 || seen.code != 477 ||
        strcmp(seen.description, "Download already tracked for this app") != 0) {
        fprintf(stderr, "unexpected answer: domain \"%s\", code %lld, \"%s\"\n", seen.domain,
                seen.code, seen.description);
        return 1;
    }
    /* The call above read the main bundle, so it can no longer be named. */
    if (quillfern_set_main_bundle_path(".") != QUILLFERN_BUNDLE_ALREADY_READ) {
        fputs("quillfern_set_main_bundle_path named a bundle after the first report\n", stderr);
        return 1;
    }
    if (QuillfernVersionNumber != 1.0) {
        fputs("unexpected version number\n", stderr);
        return 1;
    }

    /* Linked statically, the function lives in the executable itself, which
       dlsym cannot see unless it exports it. */
    Dl_info info;
#ifdef QUILLFERN_CONSUMER_STATIC
    void* symbol = (void*)(uintptr_t)&quillfern_log_download;
#else
    void* symbol = dlsym(RTLD_DEFAULT, "quillfern_log_download");
#endif
    if (symbol == NULL || dladdr(symbol, &info) == 0 || info.dli_fname == NULL) {
        fputs("cannot tell which library was loaded\n", stderr);
        return 1;
    }
    printf("already tracked: code %lld, \"%s\"\nlibrary: %s\n", seen.code, seen.description,
           info.dli_fname);
    return 0;
}
