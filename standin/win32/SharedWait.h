// Waiting for another process to change a word of shared memory, without polling; our own calls, not Win32's.
#pragma once

#include "Win32.h"
#include "Win32Export.h"

// A waiter sleeps until the word no longer holds expected, a waker wakes it, or the time runs
// out; a waker that changed the word wakes every waiter. The name identifies the word among
// processes where the platform needs one (Windows: a named semaphore of that name; Linux: a
// futex on the word itself, the name unused; other systems: a wait in steps of a millisecond).
// The caller keeps a flag of its waiters next to the word and calls WakeSharedWord only when it
// is set, so that a waker pays nothing while nobody waits. Spurious returns may happen: the
// waiter looks at the word again.
//
// Threads: any thread of any process that maps the word.

// WAIT_OBJECT_0 when woken or the word differs from expected, WAIT_TIMEOUT when milliseconds
// passed first (INFINITE: no limit).
WIN32COMPAT_API DWORD WaitOnSharedWord(volatile LONG* word, LONG expected, LPCSTR name, DWORD milliseconds);
// Wakes every waiter on word (Linux), or hands out waiters wake-ups (Windows, where a surplus
// makes later waits return once more).
WIN32COMPAT_API void WakeSharedWord(volatile LONG* word, LPCSTR name, LONG waiters);
