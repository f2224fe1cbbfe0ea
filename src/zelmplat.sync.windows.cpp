/* SPDX-License-Identifier: MIT */
/*
 * zelmplat.sync.windows.cpp - locks, threads and sleeping on Win32
 * (zelmplat.windows.h).
 */
#include "zelmplat.windows.h"

/* The seam's wait results are the system's own. */
static_assert(PLAT_WAIT_OBTAINED == (LONG)WAIT_OBJECT_0, "wait obtained");
static_assert(PLAT_WAIT_ABANDONED == (LONG)WAIT_ABANDONED, "wait abandoned");
static_assert(PLAT_WAIT_TIMEOUT == (LONG)WAIT_TIMEOUT, "wait timeout");
static_assert(PLAT_INFINITE == INFINITE, "infinite wait");

/* ---- Locks ------------------------------------------------------------------ */

static SRWLOCK srwText = SRWLOCK_INIT;

LONG PlatCreateMutex(HANDLE *phmtx, BOOL *pfCreated)
{
    LONG lCode = 0;
    HANDLE hmtx;

    *pfCreated = FALSE;
    hmtx = CreateMutexA(NULL, TRUE, NULL);
    if (hmtx == NULL) {
        lCode = (LONG)GetLastError();
    } else if (InterlockedCompareExchangePointer((PVOID volatile *)phmtx, hmtx, NULL) == NULL) {
        *pfCreated = TRUE;
    } else {
        /* Another thread installed its lock first: that one stands. */
        CloseHandle(hmtx);
    }
    return lCode;
}

LONG PlatWaitMutex(HANDLE hmtx, ULONG ulMilliseconds)
{
    LONG lResult;

    switch (WaitForSingleObject(hmtx, ulMilliseconds)) {
    case WAIT_OBJECT_0:
        lResult = PLAT_WAIT_OBTAINED;
        break;
    case WAIT_ABANDONED:
        lResult = PLAT_WAIT_ABANDONED;
        break;
    case WAIT_TIMEOUT:
        lResult = PLAT_WAIT_TIMEOUT;
        break;
    default:
        lResult = PLAT_WAIT_FAILED;
        break;
    }
    return lResult;
}

LONG PlatReleaseMutex(HANDLE hmtx)
{
    LONG lCode = 0;

    if (!ReleaseMutex(hmtx)) {
        lCode = (LONG)GetLastError();
    }
    return lCode;
}

void PlatEnterTextLock(void)
{
    AcquireSRWLockExclusive(&srwText);
}

void PlatLeaveTextLock(void)
{
    ReleaseSRWLockExclusive(&srwText);
}

/* ---- Shared handles ----------------------------------------------------------- */

/* The interlocked calls are full barriers: more than acquire and release. */
HANDLE PlatAtomicLoad(HANDLE *ph)
{
    return InterlockedCompareExchangePointer((PVOID volatile *)ph, NULL, NULL);
}

void PlatAtomicStore(HANDLE *ph, HANDLE h)
{
    InterlockedExchangePointer((PVOID volatile *)ph, h);
}

/* ---- Threads ------------------------------------------------------------------ */

static LONG lPinned = 0;

/*
 * The library's threads (session monitors, close senders, line writers) run its code for
 * as long as their programs run, past the end call that ended their
 * sessions: a host that frees the library after ending its sessions must
 * not unmap that code under them. So before its first thread starts, the
 * module is pinned: it stays loaded until the process ends, whatever
 * FreeLibrary is called. Pinning again does no harm.
 */
LONG PlatWinPinModule(void)
{
    LONG lCode = 0;
    HMODULE hmod = NULL;

    if (InterlockedCompareExchange(&lPinned, 0, 0) == 0) {
        if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                                (LPCSTR)&lPinned, &hmod)) {
            lCode = (LONG)GetLastError();
        } else {
            InterlockedExchange(&lPinned, 1);
        }
    }
    return lCode;
}

LONG PlatStartThread(PFNPLATTHREAD pfnStart, PVOID pArg, ULONG ulStackSize)
{
    LONG lCode;
    DWORD dwThreadId = 0;
    HANDLE hThread;

    /* A thread whose code could be unloaded under it is not started. */
    lCode = PlatWinPinModule();
    if (lCode == 0) {
        /* The system raises the stack to its own minimum. */
        hThread = CreateThread(NULL, ulStackSize, pfnStart, pArg, 0, &dwThreadId);
        if (hThread == NULL) {
            lCode = (LONG)GetLastError();
        } else {
            CloseHandle(hThread);
        }
    }
    return lCode;
}

void PlatSleep(ULONG ulMilliseconds)
{
    Sleep(ulMilliseconds);
}

/* ---- Processes that fork ---------------------------------------------------- */

/* Windows has no fork. */
void PlatWatchForks(PFNPLATFORKED pfnChild)
{
    (void)pfnChild;
}
