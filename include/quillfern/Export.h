/** @file
   Export macro and the library's identification symbols. Valid C and C++. */
#ifndef QUILLFERN_EXPORT_H
#define QUILLFERN_EXPORT_H

/** The library is built with hidden visibility; only what carries this macro is exported. */
#if defined(_WIN32)
#define QUILLFERN_EXPORT
#else
#define QUILLFERN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** The library's version number, 1.0. Constant data; readable from any thread. */
QUILLFERN_EXPORT extern const double QuillfernVersionNumber;

/** The what(1) identification text "@(#)PROGRAM:Quillfern  PROJECT:Quillfern-1\n",
   NUL-terminated. Constant data; readable from any thread. */
QUILLFERN_EXPORT extern const unsigned char QuillfernVersionString[];

#ifdef __cplusplus
}
#endif

#endif /* QUILLFERN_EXPORT_H */
