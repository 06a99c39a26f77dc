// Symbol export of the image library.
#pragma once

#if defined(_WIN32)
#if defined(ZEQIMAGE_BUILDING)
#define ZEQIMAGE_API __declspec(dllexport)
#else
#define ZEQIMAGE_API __declspec(dllimport)
#endif
#else
#define ZEQIMAGE_API __attribute__((visibility("default")))
#endif
