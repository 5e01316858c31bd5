/* The version symbols as the dynamic loader finds them in the built library:
   their exact bytes, values and sizes. Usage: version_symbols LIBRARY */
#define _GNU_SOURCE

#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <string.h>

static const unsigned char kExpectedString[] = "@(#)PROGRAM:Quillfern  PROJECT:Quillfern-1\n";

/* The size the library's symbol table gives the symbol at `address`. */
static long symbol_size(const void* address) {
    Dl_info info;
    const ElfW(Sym)* symbol = NULL;
    if (dladdr1(address, &info, (void**)&symbol, RTLD_DL_SYMENT) == 0 || symbol == NULL) {
        return -1;
    }
    return (long)symbol->st_size;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
        return 2;
    }
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    int failures = 0;

    const double* number = dlsym(library, "QuillfernVersionNumber");
    if (number == NULL) {
        fputs("QuillfernVersionNumber is not exported\n", stderr);
        ++failures;
    } else {
        if (*number != 1.0) {
            fprintf(stderr, "QuillfernVersionNumber is %.17g, not 1.0\n", *number);
            ++failures;
        }
        if (symbol_size(number) != (long)sizeof(double)) {
            fprintf(stderr, "QuillfernVersionNumber has size %ld\n", symbol_size(number));
            ++failures;
        }
    }

    const unsigned char* text = dlsym(library, "QuillfernVersionString");
    if (text == NULL) {
        fputs("QuillfernVersionString is not exported\n", stderr);
        ++failures;
    } else {
        /* The characters, the line feed and the NUL, and nothing after. */
        long size = symbol_size(text);
        if (size != (long)sizeof kExpectedString) {
            fprintf(stderr, "QuillfernVersionString has size %ld, not %zu\n", size,
                    sizeof kExpectedString);
            ++failures;
        }
        if (memcmp(text, kExpectedString, sizeof kExpectedString) != 0) {
            fprintf(stderr, "QuillfernVersionString is \"%.*s\"\n", (int)sizeof kExpectedString,
                    (const char*)text);
            ++failures;
        }
    }

    dlclose(library);
    return failures == 0 ? 0 : 1;
}
