// Symbol export of the class library (narrow string, semaphore).
#pragma once

#if defined(_WIN32)
#if defined(CLASSLIB_BUILDING)
#define CLASSLIB_API __declspec(dllexport)
#else
#define CLASSLIB_API __declspec(dllimport)
#endif
#else
#define CLASSLIB_API __attribute__((visibility("default")))
#endif
