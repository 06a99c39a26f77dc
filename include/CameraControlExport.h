// Symbol export of the camera-control library: what a host may link against.
#pragma once

#if defined(_WIN32)
#if defined(CAMCTL_BUILDING)
#define CAMCTL_API __declspec(dllexport)
#else
#define CAMCTL_API __declspec(dllimport)
#endif
#else
#define CAMCTL_API __attribute__((visibility("default")))
#endif
