// Symbol export of the simulated frame-grabber library.
#pragma once

#if defined(_WIN32)
#if defined(SAPSIM_BUILDING)
#define SAPSIM_API __declspec(dllexport)
#else
#define SAPSIM_API __declspec(dllimport)
#endif
#else
#define SAPSIM_API __attribute__((visibility("default")))
#endif
