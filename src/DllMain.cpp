// Entry point of the Windows DLL: the library has no start-up or shutdown work of its own.
#include "Win32.h"

// Loading and unloading need nothing: no module registration, no per-process or per-thread
// state. Returning TRUE lets every attach succeed.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
