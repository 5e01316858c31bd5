// A host program built against the library from outside its source tree. Its
// launch flag is preset, so the library answers at once with the
// already-tracked error and nothing goes to the network. Built with
// QUILLFERN_EXPECTED_VERSION, the version of the project it was built from.
#include <dlfcn.h>

#include <quillfern/DownloadTracker.h>
#include <quillfern/Version.h>
#include <quillfern/quillfern.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

int main() {
    int calls = 0;
    bool hadResult = true;
    std::string domain;
    long long code = 0;
    std::string description;
    std::thread::id thread;

    quillfern::DownloadTracker::sharedManager().logDownload(
        [&](std::any result, quillfern::ErrorPtr error) {
            ++calls;
            hadResult = result.has_value();
            thread = std::this_thread::get_id();
            if (error) {
                domain = error->domain();
                code = error->code();
                description = error->localizedDescription();
            }
        });

    if (calls != 1) {
        std::fprintf(stderr, "the handler ran %d times before logDownload returned, not once\n",
                     calls);
        return 1;
    }
    if (hadResult || !domain.empty() || code != 477 ||
        description != "Download already tracked for this app" ||
        thread != std::this_thread::get_id()) {
        std::fprintf(stderr, "unexpected answer: result %d, domain \"%s\", code %lld, \"%s\"\n",
                     hadResult, domain.c_str(), code, description.c_str());
        return 1;
    }
    // The call above read the main bundle, so it can no longer be named.
    if (quillfern::DownloadTracker::setMainBundlePath(".") !=
        quillfern::DownloadTracker::BundlePathResult::alreadyRead) {
        std::fputs("setMainBundlePath named a bundle after the first report\n", stderr);
        return 1;
    }
    if (QuillfernVersionNumber != 1.0 ||
        std::strcmp(reinterpret_cast<const char*>(QuillfernVersionString),
                    "@(#)PROGRAM:Quillfern  PROJECT:Quillfern-1\n") != 0) {
        std::fputs("unexpected version symbols\n", stderr);
        return 1;
    }
    // The headers' version is the project's, in both forms.
    const std::string version = std::to_string(QUILLFERN_VERSION_MAJOR) + "." +
                                std::to_string(QUILLFERN_VERSION_MINOR) + "." +
                                std::to_string(QUILLFERN_VERSION_PATCH);
    if (version != QUILLFERN_VERSION_STRING ||
        std::strcmp(QUILLFERN_VERSION_STRING, QUILLFERN_EXPECTED_VERSION) != 0) {
        std::fprintf(stderr, "version macros give %s and \"%s\", not %s\n", version.c_str(),
                     QUILLFERN_VERSION_STRING, QUILLFERN_EXPECTED_VERSION);
        return 1;
    }

    // Which library file answered, so that the test can tell the installed
    // one from the build tree's. Linked statically, the function lives in the
    // executable itself, which dlsym cannot see unless it exports it.
    Dl_info info{};
#ifdef QUILLFERN_CONSUMER_STATIC
    void* symbol = reinterpret_cast<void*>(&quillfern_log_download);
#else
    void* symbol = dlsym(RTLD_DEFAULT, "quillfern_log_download");
#endif
    if (symbol == nullptr || dladdr(symbol, &info) == 0 || info.dli_fname == nullptr) {
        std::fputs("cannot tell which library was loaded\n", stderr);
        return 1;
    }
    std::printf("already tracked: code %lld, \"%s\"\nlibrary: %s\n", code, description.c_str(),
                info.dli_fname);
    return 0;
}
