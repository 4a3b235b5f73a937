/* Marks the declarations that form Morvel's public API. The library is built with hidden
 * visibility, so only what carries MORVEL_API is visible outside the shared library;
 * everything else stays internal to it. Usable from C and C++. */
#ifndef MORVEL_EXPORT_H
#define MORVEL_EXPORT_H

#if defined(__GNUC__) || defined(__clang__)
#define MORVEL_API __attribute__((visibility("default")))
#else
#define MORVEL_API
#endif

#endif
