/* SPDX-License-Identifier: MIT */
/*
 * zelmplat.sync.posix.cpp - locks, threads and sleeping on POSIX
 * (zelmplat.posix.h).
 */
#include "zelmplat.posix.h"

/* Largest stack tried for a thread whose thread-local storage crowds it. */
#define PLAT_STACK_MAX (8UL * 1024UL * 1024UL)

/* Instrumented frames are much larger: never give a thread less. */
#define PLAT_SANITIZED_STACK_MIN (256UL * 1024UL)

/* The lock of the error texts. */
static pthread_mutex_t g_mtxText = PTHREAD_MUTEX_INITIALIZER;

/* The fork handler is in place before a lock of this room is first made or
 * taken (zelmplat.sync.posix.cpp, Processes that fork). */
static void PlatWatchOwnLocks(void);

/* ---- Locks --------------------------------------------------------------- */

/* A lock: the mutex first, so that its handle is the record's address; the
 * locks installed are listed, so that a forked child can make each afresh. */
typedef struct _PLATLOCK {
    pthread_mutex_t mtx;
    struct _PLATLOCK *pNext;
} PLATLOCK, *PPLATLOCK;

static PPLATLOCK g_pPlatLocks;

/* A recursive, robust mutex; 0 or the code. */
static int PlatInitLock(pthread_mutex_t *pmtx)
{
    pthread_mutexattr_t attr;
    int rc = pthread_mutexattr_init(&attr);

    if (rc != 0)
        return rc;
    rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0)
        rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (rc == 0)
        rc = pthread_mutex_init(pmtx, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc;
}

LONG PlatCreateMutex(HANDLE *phmtx, BOOL *pfCreated)
{
    LONG lRC = 0;
    PPLATLOCK pLock = NULL;
    HANDLE hExpected = NULL;

    *pfCreated = FALSE;
    if (__atomic_load_n(phmtx, __ATOMIC_ACQUIRE) != NULL)
        return 0;

    PlatWatchOwnLocks();
    pLock = (PPLATLOCK)malloc(sizeof(*pLock));
    if (pLock == NULL)
        return ENOMEM;

    lRC = PlatInitLock(&pLock->mtx);
    if (lRC != 0) {
        free(pLock);
        return lRC;
    }

    lRC = pthread_mutex_lock(&pLock->mtx);
    if (lRC != 0) {
        pthread_mutex_destroy(&pLock->mtx);
        free(pLock);
        return lRC;
    }

    if (__atomic_compare_exchange_n(phmtx, &hExpected, (HANDLE)&pLock->mtx, FALSE,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        *pfCreated = TRUE;
        pLock->pNext = __atomic_load_n(&g_pPlatLocks, __ATOMIC_ACQUIRE);
        while (!__atomic_compare_exchange_n(&g_pPlatLocks, &pLock->pNext, pLock, TRUE,
                                            __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        }
    } else {
        /* Another thread was first: its lock stands, ours goes. */
        pthread_mutex_unlock(&pLock->mtx);
        pthread_mutex_destroy(&pLock->mtx);
        free(pLock);
    }
    return 0;
}

#ifdef PLAT_TSAN
/*
 * The thread sanitizer does not see pthread_mutex_clocklock: a lock taken
 * through it would look unheld, and its release a fault. Under it a
 * bounded wait tries the lock until the deadline instead.
 */
static int PlatLockUntil(pthread_mutex_t *pmtx, const struct timespec *ptsDeadline)
{
    int rc = 0;

    for (;;) {
        rc = pthread_mutex_trylock(pmtx);
        if (rc != EBUSY)
            return rc;
        if (PlatMillisecondsLeft(ptsDeadline) == 0)
            return ETIMEDOUT;
        PlatNap();
    }
}
#else
static int PlatLockUntil(pthread_mutex_t *pmtx, const struct timespec *ptsDeadline)
{
    return pthread_mutex_clocklock(pmtx, CLOCK_MONOTONIC, ptsDeadline);
}
#endif

LONG PlatWaitMutex(HANDLE hmtx, ULONG ulMilliseconds)
{
    LONG lRC = PLAT_WAIT_FAILED;
    pthread_mutex_t *pmtx = (pthread_mutex_t *)hmtx;
    struct timespec tsDeadline;
    int rc = 0;

    if (pmtx == NULL)
        return PLAT_WAIT_FAILED;

    if (ulMilliseconds == PLAT_INFINITE) {
        rc = pthread_mutex_lock(pmtx);
    } else {
        PlatNow(&tsDeadline);
        PlatAddMilliseconds(&tsDeadline, ulMilliseconds);
        rc = PlatLockUntil(pmtx, &tsDeadline);
    }

    switch (rc) {
    case 0:
        lRC = PLAT_WAIT_OBTAINED;
        break;
    case EOWNERDEAD:
        /* Its holder ended without giving it back: we hold it now. */
        if (pthread_mutex_consistent(pmtx) == 0) {
            lRC = PLAT_WAIT_ABANDONED;
        } else {
            pthread_mutex_unlock(pmtx);
            lRC = PLAT_WAIT_FAILED;
        }
        break;
    case ETIMEDOUT:
        lRC = PLAT_WAIT_TIMEOUT;
        break;
    default:
        lRC = PLAT_WAIT_FAILED;
        break;
    }
    return lRC;
}

LONG PlatReleaseMutex(HANDLE hmtx)
{
    if (hmtx == NULL)
        return EINVAL;
    return pthread_mutex_unlock((pthread_mutex_t *)hmtx);
}

void PlatEnterTextLock(void)
{
    PlatWatchOwnLocks();
    pthread_mutex_lock(&g_mtxText);
}

void PlatLeaveTextLock(void)
{
    pthread_mutex_unlock(&g_mtxText);
}

/* ---- Processes that fork ---------------------------------------------------- */

static pthread_once_t g_oncePlatFork = PTHREAD_ONCE_INIT;
static PFNPLATFORKED g_pfnPlatForkChild;

/* In the child: every lock afresh and free (threads of the parent's that
 * the child does not have may have held them), then the caller's routine.
 * A lock's handle stays what it was. */
static void PlatForkChild(void)
{
    PFNPLATFORKED pfnChild = __atomic_load_n(&g_pfnPlatForkChild, __ATOMIC_ACQUIRE);
    PPLATLOCK pLock;

    pthread_mutex_init(&g_mtxText, NULL);
    for (pLock = g_pPlatLocks; pLock != NULL; pLock = pLock->pNext)
        PlatInitLock(&pLock->mtx);
    if (pfnChild != NULL)
        pfnChild();
}

static void PlatForkInit(void)
{
    pthread_atfork(NULL, NULL, PlatForkChild);
}

static void PlatWatchOwnLocks(void)
{
    pthread_once(&g_oncePlatFork, PlatForkInit);
}

void PlatWatchForks(PFNPLATFORKED pfnChild)
{
    PlatWatchOwnLocks();
    __atomic_store_n(&g_pfnPlatForkChild, pfnChild, __ATOMIC_RELEASE);
}

/* ---- Shared handles ----------------------------------------------------------- */

HANDLE PlatAtomicLoad(HANDLE *ph)
{
    return __atomic_load_n(ph, __ATOMIC_ACQUIRE);
}

void PlatAtomicStore(HANDLE *ph, HANDLE h)
{
    __atomic_store_n(ph, h, __ATOMIC_RELEASE);
}

/* ---- Threads --------------------------------------------------------------- */

/* PlatStartThread; the backend's other files start their threads through
 * this name (zelmplat.posix.h). */
LONG PlatPosixStartThread(PFNPLATTHREAD pfnStart, PVOID pArg, ULONG ulStackSize)
{
    LONG lRC = 0;
    pthread_attr_t attr;
    pthread_t tid;
    size_t cbStack = (size_t)ulStackSize;
    size_t cbMin = PTHREAD_STACK_MIN;
    long lSysMin = sysconf(_SC_THREAD_STACK_MIN);
    long lPage = sysconf(_SC_PAGESIZE);

    if (lSysMin > 0 && (size_t)lSysMin > cbMin)
        cbMin = (size_t)lSysMin;
#ifdef PLAT_SANITIZED
    if (cbMin < PLAT_SANITIZED_STACK_MIN)
        cbMin = PLAT_SANITIZED_STACK_MIN;
#endif
    /* The system takes its thread record and the thread-local storage of
     * every loaded module out of the stack it is given: the minimum comes
     * on top of what the caller asked for, not instead of it. */
    cbStack += cbMin;
    /* The system rounds an odd size down: round it up to whole pages. */
    if (lPage > 0 && cbStack % (size_t)lPage != 0)
        cbStack += (size_t)lPage - cbStack % (size_t)lPage;

    lRC = pthread_attr_init(&attr);
    if (lRC != 0)
        return lRC;
    lRC = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    /* A host with much thread-local storage needs more: double the stack
     * until the thread can be made. */
    for (;;) {
        if (lRC == 0)
            lRC = pthread_attr_setstacksize(&attr, cbStack);
        if (lRC == 0)
            lRC = pthread_create(&tid, &attr, pfnStart, pArg);
        if (lRC != EINVAL || cbStack >= PLAT_STACK_MAX)
            break;
        cbStack *= 2;
        lRC = 0;
    }
    pthread_attr_destroy(&attr);
    return lRC;
}

LONG PlatStartThread(PFNPLATTHREAD pfnStart, PVOID pArg, ULONG ulStackSize)
{
    return PlatPosixStartThread(pfnStart, pArg, ulStackSize);
}

void PlatSleep(ULONG ulMilliseconds)
{
    struct timespec ts;

    ts.tv_sec = (time_t)(ulMilliseconds / 1000UL);
    ts.tv_nsec = (long)(ulMilliseconds % 1000UL) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

