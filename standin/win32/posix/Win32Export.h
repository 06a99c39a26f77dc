// Symbol visibility of the POSIX Win32 layer.
#pragma once

#define WIN32COMPAT_API __attribute__((visibility("default")))
