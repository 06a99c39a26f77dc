// Symbol export of the reader library: what a reader links against.
#pragma once

#if defined(_WIN32)
#if defined(CAMCTL_READER_BUILDING)
#define CAMCTL_READER_API __declspec(dllexport)
#else
#define CAMCTL_READER_API __declspec(dllimport)
#endif
#else
#define CAMCTL_READER_API __attribute__((visibility("default")))
#endif
