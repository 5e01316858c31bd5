/* A host that is not laid out as an app folder, as an interpreter is: it
   names its bundle (or not) and reports through the descriptor completion.
   Runs its arguments in order:
     set PATH   quillfern_set_main_bundle_path(PATH); prints "set N"
     log        quillfern_log_download over a pipe; prints the record read
                ("record <line>") and then "end" once the pipe is closed */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <quillfern/quillfern.h>

static int log_download(void) {
    int ends[2];
    if (pipe(ends) != 0) {
        perror("pipe");
        return 1;
    }
    quillfern_log_download(quillfern_fd_completion, (void*)(intptr_t)ends[1], quillfern_fd_close);
    char buffer[8192];
    size_t filled = 0;
    for (;;) {
        ssize_t got = read(ends[0], buffer + filled, sizeof buffer - 1 - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        filled += (size_t)got;
        if (filled == sizeof buffer - 1) {
            break;
        }
    }
    close(ends[0]);
    buffer[filled] = '\0';
    printf("record %s", buffer);
    printf("end\n");
    return 0;
}

int main(int argc, char** argv) {
    setvbuf(stdout, NULL, _IONBF, 0);
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "set") == 0 && i + 1 < argc) {
            printf("set %d\n", quillfern_set_main_bundle_path(argv[++i]));
        } else if (strcmp(argv[i], "log") == 0) {
            if (log_download() != 0) {
                return 1;
            }
        } else {
            fprintf(stderr, "named_host: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    return 0;
}
