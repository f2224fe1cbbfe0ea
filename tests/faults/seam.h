/* SPDX-License-Identifier: MIT */
/*
 * seam.h - the platform seam as the fault suite sees it. Every call of
 * seamcalls.h is wrapped: it is counted, and it goes to the real backend
 * unless its fault record says that this call fails. A few extras go
 * beyond a failed call: a made-up set of top-level windows, a planted
 * temporary name, the inputs file deleted just before the start. Some
 * calls write an event to a log (seamcalls.h says which).
 */
#ifndef SEAM_H
#define SEAM_H

#include <functional>
#include <mutex>
#ifndef _WIN32
#include <pthread.h>
#endif
#include <string>
#include <thread>
#include <vector>

#include "zelmxccint.h"

/* One identifier per seam call: SEAM_PlatWaitMutex, ... */
enum SEAMCALL {
#define SEAM_CALL(ret, name, params, args, fail, via, log) SEAM_##name,
#include "seamcalls.h"
#undef SEAM_CALL
    SEAM_CALLS
};

/* Which threads' calls a fault record and a count look at, relative to the
 * test's thread (the one that last called SeamReset). */
enum SEAMTHREADS {
    SEAM_ANY_THREAD,
    SEAM_TEST_THREAD,  /* the test's own: the exported calls it makes */
    SEAM_OTHER_THREADS /* the rest: the monitors */
};

#define SEAM_EVERY (-1) /* nTimes: every call from the first failed one on */

/* The failure of one call: of the calls on the chosen threads, counted from
 * the moment it is set, the nAt-th fails, and so do the next ones up to
 * nTimes in all (SEAM_EVERY: all of them), with the code lCode. */
struct SeamFault {
    int nAt = 0; /* 0: none */
    int nTimes = 1;
    LONG lCode = 0;
    SEAMTHREADS threads = SEAM_TEST_THREAD;
    int nSeen = 0;   /* matching calls since it was set */
    int nFailed = 0; /* calls it failed */
};

struct FakeWindow {
    ULONG ulHwnd;
    ULONG ulProcId;
    BOOL fVisible;
};

#ifdef _WIN32
/* The suite's own lock. Behind std::mutex, winpthreads makes an event the
 * first time two threads meet at a mutex and keeps it until the mutex is
 * destroyed, here never: the handle count that the tests compare would grow
 * by one at a moment that depends on timing. A slim lock makes no handle. */
struct SeamLock {
    SRWLOCK srw = SRWLOCK_INIT;
    void lock() { AcquireSRWLockExclusive(&srw); }
    void unlock() { ReleaseSRWLockExclusive(&srw); }
};
#else
typedef std::mutex SeamLock;
#endif

/* The calling thread, as the system numbers it. Not std::this_thread: on
 * Windows its first use in a thread that the library made (a monitor) makes
 * a thread record of mingw's threads library there, with a thread handle
 * and an event that outlive the thread, which the tests would take for
 * handles left by the library. */
#ifdef _WIN32
typedef DWORD SEAMTHREADID;
#define SeamThisThread() GetCurrentThreadId()
#define SeamSameThread(a, b) ((a) == (b))
#else
typedef pthread_t SEAMTHREADID;
#define SeamThisThread() pthread_self()
#define SeamSameThread(a, b) (pthread_equal((a), (b)) != 0)
#endif

struct SeamState {
    SeamLock mtx;
    SEAMTHREADID idTest;
    std::vector<std::string> events; /* "close 2", "sleep 100", "kill", "post 9 1234", ... */

    SeamFault aFaults[SEAM_CALLS];
    int anCalls[SEAM_CALLS] = {};    /* calls since the reset, every thread */
    int anCallsTest[SEAM_CALLS] = {};  /* of them, on the test's thread */

    /* Extras. */
    std::string sTempName; /* non-empty: the next temporary name */
    bool fDeleteInputsBeforeStart = false;
    std::vector<ULONG> writes;              /* the length of every write that was made */
    std::function<void(void)> fnDuringEnum; /* runs inside the next window walk */
    bool fFakeWindows = false;
    std::vector<FakeWindow> windows;
};

extern SeamState g_seam;

/* Back to the real backend, no fault, no extra, counts at 0, an empty log;
 * the calling thread is the test's thread from now on. */
void SeamReset(void);

/* Set the fault record of one call (replacing what it held). */
void SeamFail(SEAMCALL call, int nAt, LONG lCode, int nTimes = 1,
              SEAMTHREADS threads = SEAM_TEST_THREAD);
/* Clear the fault record of one call. */
void SeamHeal(SEAMCALL call);
/* How many calls the fault record of call has failed so far. */
int SeamFailed(SEAMCALL call);

/* Calls since the reset, on the given threads. */
int SeamCalls(SEAMCALL call, SEAMTHREADS threads = SEAM_ANY_THREAD);
/* Name of a call: "PlatWaitMutex". */
const char *SeamCallName(SEAMCALL call);
/* Whether the call's contract knows a failure at all (seamcalls.h: not NEVER). */
bool SeamCanFail(SEAMCALL call);

/* Made-up top-level windows, topmost first, instead of the real ones. */
void SeamFakeWindows(const std::vector<FakeWindow> &windows);

void SeamLog(const std::string &event);
std::vector<std::string> SeamEvents(void);
std::string SeamHwndText(HWND hwnd);

#endif /* SEAM_H */
