// A minimal Objective-C host app that links the face the way a host does
// (QuillfernObjC alone). It reports its download with a block that lives on
// a stack frame which has returned by the time the answer comes, and prints
// what it was told and which block runtime the program uses.
#import <quillfern/DownloadTracker+ObjC.h>

#import <Foundation/Foundation.h>

#include <dlfcn.h>
#include <pthread.h>

#include <cstdio>
#include <string>

namespace {

pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t answered = PTHREAD_COND_INITIALIZER;
bool done = false;
std::string report;

const char* utf8(NSString* text) {
    return text != nil ? [text UTF8String] : "(none)";
}

__attribute__((noinline)) void startReport(pthread_t mainThread) {
    const std::string tag = "stack-block";
    const int number = 42;
    [[DownloadTracker sharedManager] logDownloadWithCompletionHandler:^(id result, NSError* error) {
      std::string text = "captured=" + tag + "/" + std::to_string(number);
      text += "\nthread=";
      text += pthread_equal(pthread_self(), mainThread) ? "caller" : "other";
      text += "\nresult=";
      text +=
          [result isKindOfClass:[NSString class]] ? utf8(result) : (result == nil ? "(none)" : "?");
      if (error != nil) {
          text += "\nerror.domain=";
          text += utf8([error domain]);
          text += "\nerror.code=" + std::to_string(static_cast<long long>([error code]));
          text += "\nerror.description=";
          text += utf8([error localizedDescription]);
      } else {
          text += "\nerror=(none)";
      }
      pthread_mutex_lock(&mutex);
      report = text;
      done = true;
      pthread_cond_signal(&answered);
      pthread_mutex_unlock(&mutex);
    }];
}

__attribute__((noinline)) void overwriteTheStack() {
    volatile unsigned char scratch[16384];
    for (std::size_t i = 0; i < sizeof scratch; ++i) {
        scratch[i] = 0xA5;
    }
}

}  // namespace

int main() {
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    Dl_info where{};
    void* copy = dlsym(RTLD_DEFAULT, "_Block_copy");
    std::printf("block_copy_from=%s\n",
                copy != nullptr && dladdr(copy, &where) != 0 ? where.dli_fname : "?");

    startReport(pthread_self());
    overwriteTheStack();

    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 90;
    pthread_mutex_lock(&mutex);
    while (!done) {
        if (pthread_cond_timedwait(&answered, &mutex, &deadline) != 0) {
            break;
        }
    }
    const bool gotAnswer = done;
    const std::string text = report;
    pthread_mutex_unlock(&mutex);
    [pool release];
    if (!gotAnswer) {
        std::puts("no answer");
        return 3;
    }
    std::puts(text.c_str());
    return 0;
}
