// Symbol visibility of our own calls beside the Win32 ones on Windows: a static library, nothing to export.
#pragma once

#define WIN32COMPAT_API
