/*
 * zelmplat.posix.cpp - the POSIX (Linux) backend of zelmplat.h: locks,
 * threads, class programs, directories and files. The top-level window
 * calls live in zelmplat.x11.cpp or zelmplat.nowin.cpp.
 *
 * Needs Linux 5.11 or later (clone with CLONE_PIDFD, pidfd_send_signal,
 * poll and waitid on a pidfd, close_range with CLOSE_RANGE_CLOEXEC) and
 * glibc 2.34 or later (pthread_mutex_clocklock).
 *
 * Handles:
 *   lock     pointer to a malloc'd robust, recursive pthread mutex; once
 *            installed it is never destroyed (a waiter may hold it).
 *   program  pointer to a malloc'd PLATPROG: the program's pidfd, made
 *            with the process itself, and a count of references (a
 *            duplicate is one more reference, not one more descriptor).
 *            Programs are only ever signalled, waited for and collected
 *            through their pidfd, never by bare PID; their end is taken
 *            only from the pidfd becoming readable.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "zelmplat.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PLAT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PLAT_SANITIZED 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define PLAT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLAT_TSAN 1
#endif
#endif

/* Largest stack tried for a thread whose thread-local storage crowds it. */
#define PLAT_STACK_MAX (8UL * 1024UL * 1024UL)

/* Instrumented frames are much larger: never give a thread less. */
#define PLAT_SANITIZED_STACK_MIN (256UL * 1024UL)

/* Longest temporary file name handed out, without its terminator. */
#define PLAT_TEMP_NAME_MAX 260

/* Attempts at finding a temporary name nobody uses yet. */
#define PLAT_TEMP_TRIES 100

/* The lock of the error texts. */
static pthread_mutex_t g_mtxText = PTHREAD_MUTEX_INITIALIZER;

/* Stack of the child between clone and exec. */
#define PLAT_CHILD_STACK (32UL * 1024UL)

/* Stack of a thread that collects a program whose handles are all closed. */
#define PLAT_COLLECTOR_STACK (16UL * 1024UL)

/* Signals 1 .. PLAT_NSIG - 1, as the kernel counts them. */
#define PLAT_NSIG 65

#ifndef CLOSE_RANGE_CLOEXEC
#define PLAT_CLOSE_RANGE_CLOEXEC (1U << 2)
#else
#define PLAT_CLOSE_RANGE_CLOEXEC CLOSE_RANGE_CLOEXEC
#endif

/* A program handle: its pidfd, shared by every reference to it. */
typedef struct _PLATPROG {
    int fd;         /* pidfd, above the standard streams, close-on-exec */
    unsigned nRefs; /* open references; the last close collects the program */
} PLATPROG, *PPLATPROG;

#ifdef PLAT_TSAN
/* The thread sanitizer takes every clone for a fork and resets its own
 * state in the child, which here shares the parent's memory: go to the C
 * library's clone (of which clone is an alias) past it. */
extern "C" int __clone(int (*pfn)(void *), void *pStack, int nFlags, void *pArg, ...);
#define PLAT_CLONE __clone
#else
#define PLAT_CLONE clone
#endif

/* Sequence number of the temporary names of this process. */
static ULONG g_ulTempSeq = 0;

/* ---- Helpers ------------------------------------------------------------- */

static void PlatNow(struct timespec *pts)
{
    clock_gettime(CLOCK_MONOTONIC, pts);
}

static void PlatAddMilliseconds(struct timespec *pts, ULONG ulMilliseconds)
{
    pts->tv_sec += (time_t)(ulMilliseconds / 1000UL);
    pts->tv_nsec += (long)(ulMilliseconds % 1000UL) * 1000000L;
    if (pts->tv_nsec >= 1000000000L) {
        pts->tv_sec += 1;
        pts->tv_nsec -= 1000000000L;
    }
}

/* A millisecond's pause in a polling loop. */
static void PlatNap(void)
{
    struct timespec ts;

    ts.tv_sec = 0;
    ts.tv_nsec = 1000000L;
    nanosleep(&ts, NULL);
}

/* Milliseconds from now until *ptsDeadline, rounded up; 0 when passed. */
static long long PlatMillisecondsLeft(const struct timespec *ptsDeadline)
{
    struct timespec tsNow;
    long long llNanos;

    PlatNow(&tsNow);
    llNanos = (long long)(ptsDeadline->tv_sec - tsNow.tv_sec) * 1000000000LL +
              (long long)(ptsDeadline->tv_nsec - tsNow.tv_nsec);
    if (llNanos <= 0)
        return 0;
    return (llNanos + 999999LL) / 1000000LL;
}

/* ---- Locks --------------------------------------------------------------- */

LONG PlatCreateMutex(HANDLE *phmtx, BOOL *pfCreated)
{
    LONG lRC = 0;
    pthread_mutexattr_t attr;
    pthread_mutex_t *pmtx = NULL;
    HANDLE hExpected = NULL;

    *pfCreated = FALSE;
    if (__atomic_load_n(phmtx, __ATOMIC_ACQUIRE) != NULL)
        return 0;

    pmtx = (pthread_mutex_t *)malloc(sizeof(*pmtx));
    if (pmtx == NULL)
        return ENOMEM;

    lRC = pthread_mutexattr_init(&attr);
    if (lRC != 0) {
        free(pmtx);
        return lRC;
    }
    lRC = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (lRC == 0)
        lRC = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (lRC == 0)
        lRC = pthread_mutex_init(pmtx, &attr);
    pthread_mutexattr_destroy(&attr);
    if (lRC != 0) {
        free(pmtx);
        return lRC;
    }

    lRC = pthread_mutex_lock(pmtx);
    if (lRC != 0) {
        pthread_mutex_destroy(pmtx);
        free(pmtx);
        return lRC;
    }

    if (__atomic_compare_exchange_n(phmtx, &hExpected, (HANDLE)pmtx, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
        *pfCreated = TRUE;
    } else {
        /* Another thread was first: its lock stands, ours goes. */
        pthread_mutex_unlock(pmtx);
        pthread_mutex_destroy(pmtx);
        free(pmtx);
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
    pthread_mutex_lock(&g_mtxText);
}

void PlatLeaveTextLock(void)
{
    pthread_mutex_unlock(&g_mtxText);
}

/* ---- Threads --------------------------------------------------------------- */

LONG PlatStartThread(PFNPLATTHREAD pfnStart, PVOID pArg, ULONG ulStackSize)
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

void PlatSleep(ULONG ulMilliseconds)
{
    struct timespec ts;

    ts.tv_sec = (time_t)(ulMilliseconds / 1000UL);
    ts.tv_nsec = (long)(ulMilliseconds % 1000UL) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

/* ---- Class programs ---------------------------------------------------------- */

static bool PlatIsBlank(char ch)
{
    return ch == ' ' || ch == '\t';
}

/*
 * Split pszText into arguments by the command-line rules: blanks and tabs
 * separate; double quotes group and are dropped; 2n backslashes before a
 * quote give n backslashes and the quote groups, 2n+1 give n backslashes
 * and a literal quote; other backslashes are literal. pszExtra, when not
 * null, follows as one more argument, as it is. The result is one malloc'd
 * block, a null-terminated vector followed by the texts, freed with free();
 * *pnTextArgs receives the number of arguments that came from pszText.
 * Null (errno ENOMEM) when out of memory. Internal to this backend.
 */
char **PlatSplitCommandLine(PSZ pszText, PSZ pszExtra, int *pnTextArgs)
{
    const char *pch = pszText != NULL ? pszText : "";
    size_t cchText = strlen(pch);
    size_t cchExtra = pszExtra != NULL ? strlen(pszExtra) : 0;
    size_t cArgsMax = cchText / 2 + 3;
    size_t cbChars = cchText + cchExtra + 2;
    char **ppszArgs = NULL;
    char *pchOut = NULL;
    int nArgs = 0;
    bool fQuoted = false;
    size_t cBackslashes = 0;

    *pnTextArgs = 0;
    if (cchText > SIZE_MAX / 4 || cchExtra > SIZE_MAX / 4) {
        errno = ENOMEM;
        return NULL;
    }
    ppszArgs = (char **)malloc(cArgsMax * sizeof(char *) + cbChars);
    if (ppszArgs == NULL) {
        errno = ENOMEM;
        return NULL;
    }
    pchOut = (char *)(ppszArgs + cArgsMax);

    for (;;) {
        while (PlatIsBlank(*pch))
            pch++;
        if (*pch == '\0')
            break;

        ppszArgs[nArgs++] = pchOut;
        fQuoted = false;
        while (*pch != '\0' && (fQuoted || !PlatIsBlank(*pch))) {
            if (*pch == '\\') {
                cBackslashes = 0;
                while (pch[cBackslashes] == '\\')
                    cBackslashes++;
                if (pch[cBackslashes] == '"') {
                    memset(pchOut, '\\', cBackslashes / 2);
                    pchOut += cBackslashes / 2;
                    pch += cBackslashes;
                    if (cBackslashes % 2 != 0) {
                        *pchOut++ = '"';
                        pch++;
                    }
                } else {
                    memset(pchOut, '\\', cBackslashes);
                    pchOut += cBackslashes;
                    pch += cBackslashes;
                }
            } else if (*pch == '"') {
                fQuoted = !fQuoted;
                pch++;
            } else {
                *pchOut++ = *pch++;
            }
        }
        *pchOut++ = '\0';
    }
    *pnTextArgs = nArgs;

    if (pszExtra != NULL) {
        ppszArgs[nArgs++] = pchOut;
        memcpy(pchOut, pszExtra, cchExtra + 1);
    }
    ppszArgs[nArgs] = NULL;
    return ppszArgs;
}

/*
 * What the parent hands the child between clone and exec. The child shares
 * the parent's memory (the parent is suspended until the exec or the
 * child's end) and writes nErr when it cannot run the program.
 */
typedef struct _PLATCHILD {
    char **ppszArgs;  /* the argument vector */
    char **ppszEnv;   /* the environment */
    char **ppszPaths; /* where to look for the program, in order */
    int nErr;         /* errno of the failed step, 0 while none */
} PLATCHILD, *PPLATCHILD;

/*
 * The child, from clone to exec. It runs in the parent's memory on a stack
 * of its own, so it does only what is safe there: system calls, made
 * directly (the sanitizers' wrappers would change the parent's state), no
 * allocation, no locks, no instrumentation. Every signal is blocked when it
 * starts.
 */
__attribute__((no_sanitize("address", "thread", "undefined"))) static int
PlatChildMain(void *pv)
{
    PPLATCHILD pChild = (PPLATCHILD)pv;
    unsigned long aulOld[4];
    unsigned long aulDefault[4] = {0, 0, 0, 0};
    unsigned long ulNoSignals = 0;
    long lFd = -1;
    int nSig = 0;
    int nErr = 0;
    int i = 0;
    bool fDenied = false;

    /* Standard input reads nothing: the host's input stays the host's. */
    lFd = syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY);
    if (lFd < 0)
        goto failed;
    if (lFd != 0) {
        if (syscall(SYS_dup3, lFd, 0L, 0L) < 0)
            goto failed;
        syscall(SYS_close, lFd);
    }

    /* Only the standard streams go to the program: the rest are closed by
     * the exec, after the parent has resumed. */
    if (syscall(SYS_close_range, 3U, ~0U, PLAT_CLOSE_RANGE_CLOEXEC) != 0 &&
        syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
        goto failed;

    /* Every signal with its default action: an exec resets handled signals
     * by itself, ignored ones it keeps. A handler of the host must not run
     * here either once signals are unblocked. Only what is not the default
     * is changed. The kernel's record starts with the handler everywhere,
     * and all zeros is the default action with no flags and no mask. */
    for (nSig = 1; nSig < PLAT_NSIG; nSig++) {
        if (nSig == SIGKILL || nSig == SIGSTOP)
            continue;
        if (syscall(SYS_rt_sigaction, (long)nSig, NULL, aulOld, sizeof(ulNoSignals)) != 0)
            continue;
        if (aulOld[0] != 0)
            syscall(SYS_rt_sigaction, (long)nSig, aulDefault, NULL, sizeof(ulNoSignals));
    }

    /* A session of its own, away from the host's terminal. Last: the new
     * session may give the child a scheduling group of its own, where it
     * can wait for the processor while the parent waits for its exec. */
    if (syscall(SYS_setsid) < 0)
        goto failed;
    if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &ulNoSignals, NULL, sizeof(ulNoSignals)) != 0)
        goto failed;

    /* The search of the command processor: a place where the program is
     * not, or may not be looked at, lets the search go on; any other
     * failure ends it. */
    nErr = ENOENT;
    for (i = 0; pChild->ppszPaths[i] != NULL; i++) {
        syscall(SYS_execve, pChild->ppszPaths[i], pChild->ppszArgs, pChild->ppszEnv);
        nErr = errno;
        if (nErr == EACCES) {
            fDenied = true;
        } else if (nErr != ENOENT && nErr != ENOTDIR && nErr != ESTALE && nErr != ENODEV &&
                   nErr != ETIMEDOUT) {
            break;
        }
    }
    if (fDenied && (nErr == ENOENT || nErr == ENOTDIR || nErr == ESTALE || nErr == ENODEV ||
                    nErr == ETIMEDOUT))
        nErr = EACCES;
    *(volatile int *)&pChild->nErr = nErr != 0 ? nErr : ENOEXEC;
    return 127;

failed:
    nErr = errno;
    *(volatile int *)&pChild->nErr = nErr != 0 ? nErr : EINVAL;
    return 127;
}

/*
 * The places to try for the program pszName, as the command processor
 * looks for it: the name itself when it holds a slash, else each directory
 * of PATH (an empty entry is the current directory). One malloc'd block, a
 * null-terminated vector followed by the texts. Null (errno) on failure.
 */
static char **PlatProgramPaths(const char *pszName)
{
    const char *pszPath = NULL;
    const char *pch = NULL;
    const char *pchEnd = NULL;
    size_t cchName = strlen(pszName);
    size_t cchPath = 0;
    size_t cDirs = 1;
    size_t cbBlock = 0;
    char **ppszPaths = NULL;
    char *pchOut = NULL;
    size_t i = 0;

    if (cchName == 0) {
        errno = ENOENT;
        return NULL;
    }
    if (strchr(pszName, '/') != NULL) {
        pszPath = NULL;
        cDirs = 1;
    } else {
        pszPath = getenv("PATH");
        if (pszPath == NULL)
            pszPath = "/bin:/usr/bin";
        cchPath = strlen(pszPath);
        for (pch = pszPath; *pch != '\0'; pch++) {
            if (*pch == ':')
                cDirs++;
        }
    }
    if (cchPath > SIZE_MAX / 4 || cchName > SIZE_MAX / 4 || cDirs > SIZE_MAX / 4 / (cchName + 2)) {
        errno = ENOMEM;
        return NULL;
    }
    cbBlock = (cDirs + 1) * sizeof(char *) + cchPath + cDirs * (cchName + 2);
    ppszPaths = (char **)malloc(cbBlock);
    if (ppszPaths == NULL) {
        errno = ENOMEM;
        return NULL;
    }
    pchOut = (char *)(ppszPaths + cDirs + 1);

    if (pszPath == NULL) {
        ppszPaths[0] = pchOut;
        memcpy(pchOut, pszName, cchName + 1);
        ppszPaths[1] = NULL;
        return ppszPaths;
    }
    pch = pszPath;
    for (i = 0; i < cDirs; i++) {
        pchEnd = strchr(pch, ':');
        if (pchEnd == NULL)
            pchEnd = pch + strlen(pch);
        ppszPaths[i] = pchOut;
        if (pchEnd > pch) {
            memcpy(pchOut, pch, (size_t)(pchEnd - pch));
            pchOut += pchEnd - pch;
            *pchOut++ = '/';
        }
        memcpy(pchOut, pszName, cchName + 1);
        pchOut += cchName + 1;
        pch = *pchEnd == ':' ? pchEnd + 1 : pchEnd;
    }
    ppszPaths[cDirs] = NULL;
    return ppszPaths;
}

/* Collect the program of pidfd fd, which has ended or is about to; one
 * that something of the host's collected already is gone as well. */
static void PlatCollect(int fd)
{
    siginfo_t si;

    memset(&si, 0, sizeof(si));
    while (waitid((idtype_t)P_PIDFD, (id_t)fd, &si, WEXITED) != 0 && errno == EINTR) {
    }
}

/* A new program handle for pidfd fd, with one reference; null when out of
 * memory. */
static PPLATPROG PlatNewProgram(void)
{
    PPLATPROG pProg = (PPLATPROG)malloc(sizeof(PLATPROG));

    if (pProg != NULL) {
        pProg->fd = -1;
        pProg->nRefs = 1;
    }
    return pProg;
}

LONG PlatStartProgram(PSZ pszCommandLine, PSZ pszProgram, PSZ pszInputs, HANDLE *phProc,
                      ULONG *pulProcId)
{
    LONG lRC = 0;
    char **ppszArgs = NULL;
    char **ppszPaths = NULL;
    char *pbStack = NULL;
    uintptr_t uStackTop = 0;
    PPLATPROG pProg = NULL;
    PLATCHILD child;
    sigset_t sigAll;
    sigset_t sigOld;
    pid_t pid = -1;
    int fdPid = -1;
    int fdHigh = -1;
    int nErr = 0;

    /* Arguments go as a vector here; the assembled line is for backends
     * that hand over a command line. */
    (void)pszCommandLine;

    *phProc = NULL;
    *pulProcId = 0;

    ppszArgs = PlatSplitCommandLine(pszProgram, pszInputs, &nErr);
    if (ppszArgs == NULL) {
        lRC = ENOMEM;
        goto done;
    }
    if (nErr == 0) {
        lRC = ENOENT;
        goto done;
    }
    /* Everything the child needs is made here: it may not allocate. */
    ppszPaths = PlatProgramPaths(ppszArgs[0]);
    if (ppszPaths == NULL) {
        lRC = errno;
        goto done;
    }
    pbStack = (char *)malloc(PLAT_CHILD_STACK);
    pProg = PlatNewProgram();
    if (pbStack == NULL || pProg == NULL) {
        lRC = ENOMEM;
        goto done;
    }
    uStackTop = ((uintptr_t)pbStack + PLAT_CHILD_STACK) & ~(uintptr_t)63;

    child.ppszArgs = ppszArgs;
    child.ppszEnv = environ;
    child.ppszPaths = ppszPaths;
    child.nErr = 0;

    /*
     * The process and its pidfd in one step, so that the program is never
     * known by its bare PID alone (a host that collects every child could
     * take it, and its PID could be another's, before a pidfd were opened
     * by PID). The child shares the memory until its exec, as with vfork,
     * and starts with every signal blocked, so that no handler of the host
     * runs in it.
     */
    sigfillset(&sigAll);
    pthread_sigmask(SIG_SETMASK, &sigAll, &sigOld);
    pid = PLAT_CLONE(PlatChildMain, (void *)uStackTop,
                     CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &child, &fdPid);
    nErr = errno;
    pthread_sigmask(SIG_SETMASK, &sigOld, NULL);
    if (pid < 0) {
        lRC = nErr;
        goto done;
    }

    /* The child has exec'd or ended: what it wrote is in place. */
    nErr = *(volatile int *)&child.nErr;
    if (nErr == 0 && fdPid <= 2) {
        /* None of the library's descriptors sits on a standard stream of
         * the host's, even one the host has closed. */
        fdHigh = fcntl(fdPid, F_DUPFD_CLOEXEC, 3);
        if (fdHigh < 0) {
            nErr = errno;
            syscall(SYS_pidfd_send_signal, fdPid, SIGKILL, NULL, 0);
        } else {
            close(fdPid);
            fdPid = fdHigh;
        }
    }
    if (nErr != 0) {
        /* It did not become the program, or cannot be kept: it has ended
         * (or is ending), and is collected now. */
        PlatCollect(fdPid);
        close(fdPid);
        lRC = nErr;
        goto done;
    }

    pProg->fd = fdPid;
    *phProc = (HANDLE)pProg;
    *pulProcId = (ULONG)pid;
    pProg = NULL;

done:
    free(pProg);
    free(pbStack);
    free(ppszPaths);
    free(ppszArgs);
    return lRC;
}

/* Another reference to the same handle: every reference is closed on its
 * own, and the program is collected at the close of the last one. */
LONG PlatDuplicateProgram(HANDLE hProc, HANDLE *phDup)
{
    *phDup = NULL;
    if (hProc == NULL)
        return EBADF;
    __atomic_add_fetch(&((PPLATPROG)hProc)->nRefs, 1, __ATOMIC_RELAXED);
    *phDup = hProc;
    return 0;
}

/* The pidfd of a program handle. Internal to this backend. */
int PlatProgramDescriptor(HANDLE hProc)
{
    return hProc != NULL ? ((PPLATPROG)hProc)->fd : -1;
}

/*
 * Wait for the program's end on its pidfd: readable once it has ended,
 * whoever collects it. At most nMilliseconds, or without end when negative.
 * TRUE when it has ended. Interrupted and failed waits are tried again: the
 * end is only ever taken from the pidfd.
 */
static BOOL PlatPollEnd(int fd, long long llMilliseconds)
{
    struct pollfd pfd;
    struct timespec tsDeadline;
    long long llLeft = llMilliseconds;
    int rc = 0;

    if (llMilliseconds >= 0) {
        PlatNow(&tsDeadline);
        PlatAddMilliseconds(&tsDeadline, (ULONG)llMilliseconds);
    }
    for (;;) {
        pfd.fd = fd;
        pfd.events = POLLIN;
        pfd.revents = 0;
        rc = poll(&pfd, 1, llLeft < 0 ? -1 : (llLeft > INT_MAX ? INT_MAX : (int)llLeft));
        if (rc > 0) {
            if (pfd.revents & POLLNVAL)
                return FALSE;
            if (pfd.revents & (POLLIN | POLLHUP))
                return TRUE;
        }
        if (rc < 0 && errno != EINTR) {
            /* Out of resources for the moment: ask again shortly. */
            PlatNap();
        }
        if (llMilliseconds >= 0) {
            llLeft = PlatMillisecondsLeft(&tsDeadline);
            if (llLeft == 0)
                return FALSE;
        }
    }
}

BOOL PlatWaitProgram(HANDLE hProc, ULONG ulMilliseconds)
{
    if (hProc == NULL)
        return FALSE;
    /* The program is not collected here: until its last handle is closed
     * it keeps its process identifier, so that nothing else can take it
     * while a session still names it. */
    return PlatPollEnd(((PPLATPROG)hProc)->fd,
                       ulMilliseconds == PLAT_INFINITE ? -1LL : (long long)ulMilliseconds);
}

/* Send nSignal through the pidfd: 0, or errno (ESRCH, the program has
 * ended, counts as sent). */
static LONG PlatSignalProgram(int fd, int nSignal)
{
    if (syscall(SYS_pidfd_send_signal, fd, nSignal, NULL, 0) != 0 && errno != ESRCH)
        return errno;
    return 0;
}

/*
 * SIGTERM first, so that the program's own exit runs (a program without a
 * handler ends at once); SIGCONT with it, since a stopped program would
 * only handle it once resumed. When the pidfd does not report its end
 * within PLAT_KILL_GRACE ms, SIGKILL, which also ends a program that stays
 * stopped or ignores SIGTERM. Only the pidfd is signalled and polled: the
 * signals cannot reach a process that is not the program.
 */
LONG PlatKillProgram(HANDLE hProc)
{
    LONG lRC = 0;
    int fd;

    if (hProc == NULL)
        return EBADF;
    fd = ((PPLATPROG)hProc)->fd;
    lRC = PlatSignalProgram(fd, SIGTERM);
    if (lRC == 0) {
        PlatSignalProgram(fd, SIGCONT);
        if (!PlatPollEnd(fd, (long long)PLAT_KILL_GRACE))
            lRC = PlatSignalProgram(fd, SIGKILL);
    } else {
        lRC = PlatSignalProgram(fd, SIGKILL);
    }
    return lRC;
}

/* Thread that waits for a program whose last handle was closed while it
 * still ran, collects it and lets its handle go. */
static PLATTHREADRC PlatCollectLater(PVOID pArg)
{
    PPLATPROG pProg = (PPLATPROG)pArg;

    PlatPollEnd(pProg->fd, -1);
    PlatCollect(pProg->fd);
    close(pProg->fd);
    free(pProg);
    return 0;
}

/*
 * Close one reference. At the last one the program is collected, so that
 * nothing is left of it: at once when it has ended, else by a thread of its
 * own whenever it ends; the caller never waits for it.
 */
void PlatCloseProgram(HANDLE hProc)
{
    PPLATPROG pProg = (PPLATPROG)hProc;
    siginfo_t si;
    int rc = 0;

    if (pProg == NULL || __atomic_sub_fetch(&pProg->nRefs, 1, __ATOMIC_ACQ_REL) != 0)
        return;
    for (;;) {
        memset(&si, 0, sizeof(si));
        rc = waitid((idtype_t)P_PIDFD, (id_t)pProg->fd, &si, WEXITED | WNOHANG);
        if (rc == 0 || errno != EINTR)
            break;
    }
    if (rc == 0 && si.si_pid == 0 && PlatStartThread(PlatCollectLater, pProg, PLAT_COLLECTOR_STACK) == 0)
        return;
    /* Collected, or collected elsewhere (ECHILD); a program that no thread
     * can wait for is left as it is. */
    close(pProg->fd);
    free(pProg);
}

/* Longest wait for standard error to take a line, ms. */
#define PLAT_LINE_WAIT_MS 1000

/* Set once standard error did not take a line in time: until it takes one
 * again, a line is only offered, not waited for. */
static int g_fStderrStalled;

/* Kinds of standard error, for the write. */
#define PLAT_STDERR_OTHER  0
#define PLAT_STDERR_SOCKET 1
#define PLAT_STDERR_FIFO   2

/* One write of the line that does not block, without touching the host's
 * file status flags (which its other threads, or other processes sharing
 * the open file, rely on): a socket is sent to without waiting; a pipe or
 * FIFO is written to with RWF_NOWAIT where the system honours it. Anything
 * else (a terminal, a file) has just been found writable, and a line below
 * PIPE_BUF then goes in at once. Returns what write returns. */
static ssize_t PlatWriteLineNoWait(int fd, const char *pch, size_t cch, int nKind)
{
    struct iovec iov;
    ssize_t cbWritten = -1;

    if (nKind == PLAT_STDERR_SOCKET)
        return send(fd, pch, cch, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (nKind != PLAT_STDERR_FIFO) {
        do {
            cbWritten = write(fd, pch, cch);
        } while (cbWritten < 0 && errno == EINTR);
        return cbWritten;
    }
    iov.iov_base = (void *)pch;
    iov.iov_len = cch;
    do {
        cbWritten = pwritev2(fd, &iov, 1, -1, RWF_NOWAIT);
    } while (cbWritten < 0 && errno == EINTR);
    if (cbWritten < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS ||
                          errno == ESPIPE)) {
        do {
            cbWritten = write(fd, pch, cch);
        } while (cbWritten < 0 && errno == EINTR);
    }
    return cbWritten;
}

/* One line on standard error, as one write, or not at all. Standard error
 * has PLAT_LINE_WAIT_MS to become writable (none while it is known to be
 * stalled); a line it does not take by then is lost, and so is the rest of
 * a line cut short. A reader that has gone raises no SIGPIPE here, and the
 * host's handling of it stays as it was. The caller holds no lock of the
 * library's text. */
void PlatWriteErrorLine(PSZ pszText)
{
    char achLine[512];
    size_t cch = strlen(pszText);
    ssize_t cbWritten = -1;
    sigset_t sigPipe;
    sigset_t sigOld;
    sigset_t sigPending;
    struct timespec tsNone;
    struct timespec tsDeadline;
    struct stat st;
    struct pollfd pfd;
    long long llLeft;
    bool fPendingBefore = false;
    int nKind = PLAT_STDERR_OTHER;
    BOOL fStalled = __atomic_load_n(&g_fStderrStalled, __ATOMIC_RELAXED);
    int nReady = 0;
    int nErrSaved = errno;

    /* At most PIPE_BUF bytes: a pipe takes them whole or not at all, so
     * that a line never mixes with what other threads write. */
    if (cch > sizeof(achLine) - 2)
        cch = sizeof(achLine) - 2;
    memcpy(achLine, pszText, cch);
    achLine[cch++] = '\n';
    if (fstat(STDERR_FILENO, &st) == 0) {
        if (S_ISSOCK(st.st_mode))
            nKind = PLAT_STDERR_SOCKET;
        else if (S_ISFIFO(st.st_mode))
            nKind = PLAT_STDERR_FIFO;
    }

    sigemptyset(&sigPipe);
    sigaddset(&sigPipe, SIGPIPE);
    sigemptyset(&sigPending);
    sigpending(&sigPending);
    fPendingBefore = sigismember(&sigPending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &sigPipe, &sigOld);

    PlatNow(&tsDeadline);
    if (!fStalled)
        PlatAddMilliseconds(&tsDeadline, PLAT_LINE_WAIT_MS);
    for (;;) {
        llLeft = PlatMillisecondsLeft(&tsDeadline);
        pfd.fd = STDERR_FILENO;
        pfd.events = POLLOUT;
        pfd.revents = 0;
        nReady = poll(&pfd, 1, (int)llLeft);
        if (nReady < 0 && errno == EINTR && llLeft > 0)
            continue;
        if (nReady <= 0 || (pfd.revents & POLLNVAL) != 0)
            break;
        /* Writable, or an error that the write reports. */
        cbWritten = PlatWriteLineNoWait(STDERR_FILENO, achLine, cch, nKind);
        /* Someone else filled it between the poll and the write: wait on. */
        if (cbWritten < 0 && errno == EAGAIN && PlatMillisecondsLeft(&tsDeadline) > 0) {
            PlatNap();
            continue;
        }
        break;
    }
    if (nReady == 0 || (cbWritten < 0 && errno == EAGAIN))
        __atomic_store_n(&g_fStderrStalled, 1, __ATOMIC_RELAXED);
    else if (cbWritten > 0 && fStalled)
        __atomic_store_n(&g_fStderrStalled, 0, __ATOMIC_RELAXED);

    /* A SIGPIPE that the write raised is taken away before the mask comes
     * back; one that was pending before is the host's and stays. */
    if (!fPendingBefore) {
        sigemptyset(&sigPending);
        sigpending(&sigPending);
        if (sigismember(&sigPending, SIGPIPE) == 1) {
            tsNone.tv_sec = 0;
            tsNone.tv_nsec = 0;
            while (sigtimedwait(&sigPipe, NULL, &tsNone) < 0 && errno == EINTR) {
            }
        }
    }
    pthread_sigmask(SIG_SETMASK, &sigOld, NULL);
    errno = nErrSaved;
}

/* ---- Directories, drives and files ----------------------------------------- */

/* Append the path pszPath, component by component, to the normalised
 * absolute path pcWork[0..*pcch) ("/" or "/a/b"); ".." never goes above "/". */
static void PlatAppendPath(char *pcWork, size_t *pcch, const char *pszPath)
{
    const char *pch = pszPath;
    const char *pchEnd = NULL;
    size_t cch = *pcch;
    size_t cchPart = 0;

    while (*pch != '\0') {
        while (*pch == '/')
            pch++;
        pchEnd = pch;
        while (*pchEnd != '\0' && *pchEnd != '/')
            pchEnd++;
        cchPart = (size_t)(pchEnd - pch);

        if (cchPart == 0 || (cchPart == 1 && pch[0] == '.')) {
            /* nothing */
        } else if (cchPart == 2 && pch[0] == '.' && pch[1] == '.') {
            if (cch > 1) {
                while (pcWork[cch - 1] != '/')
                    cch--;
                if (cch > 1)
                    cch--;
            }
        } else {
            if (cch > 1)
                pcWork[cch++] = '/';
            memcpy(pcWork + cch, pch, cchPart);
            cch += cchPart;
        }
        pch = pchEnd;
    }
    *pcch = cch;
}

PSZ PlatFullPath(PSZ pcOut, PSZ pszPath, ULONG ulLimit)
{
    PSZ pszResult = NULL;
    const char *pszIn = pszPath != NULL ? pszPath : "";
    char *pszCwd = NULL;
    char *pcWork = NULL;
    size_t cchCwd = 0;
    size_t cch = 0;

    if (pcOut == NULL)
        return NULL;

    if (pszIn[0] != '/') {
        pszCwd = getcwd(NULL, 0);
        if (pszCwd == NULL || pszCwd[0] != '/')
            goto done;
        cchCwd = strlen(pszCwd);
    }

    pcWork = (char *)malloc(cchCwd + strlen(pszIn) + 3);
    if (pcWork == NULL)
        goto done;
    pcWork[0] = '/';
    cch = 1;
    if (pszCwd != NULL)
        PlatAppendPath(pcWork, &cch, pszCwd);
    PlatAppendPath(pcWork, &cch, pszIn);
    pcWork[cch] = '\0';

    if (cch + 1 <= (size_t)ulLimit) {
        memcpy(pcOut, pcWork, cch + 1);
        pszResult = pcOut;
    }

done:
    free(pcWork);
    free(pszCwd);
    return pszResult;
}

PSZ PlatGetCwd(PSZ pcOut, ULONG ulLimit)
{
    if (pcOut == NULL || ulLimit == 0)
        return NULL;
    return getcwd(pcOut, (size_t)ulLimit);
}

int PlatChangeDir(PSZ pszDir)
{
    if (pszDir == NULL)
        return -1;
    return chdir(pszDir);
}

int PlatGetDrive(void)
{
    return 0;
}

int PlatChangeDrive(int nDrive)
{
    (void)nDrive;
    return -1;
}

/* A few random characters for a temporary name into pcOut. */
static void PlatRandomChars(char *pcOut, size_t cch, ULONG ulSeq)
{
    static const char achAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char abRandom[16];
    struct timespec ts;
    unsigned long long ullMix = 0;
    size_t i = 0;

    if (cch > sizeof(abRandom))
        cch = sizeof(abRandom);
    if (getrandom(abRandom, cch, GRND_NONBLOCK) != (ssize_t)cch) {
        /* No randomness yet: the clock has to do. */
        clock_gettime(CLOCK_REALTIME, &ts);
        ullMix = (unsigned long long)ts.tv_nsec * 6364136223846793005ULL ^
                 (unsigned long long)ts.tv_sec ^ ((unsigned long long)ulSeq << 32);
        for (i = 0; i < cch; i++) {
            ullMix = ullMix * 6364136223846793005ULL + 1442695040888963407ULL;
            abRandom[i] = (unsigned char)(ullMix >> 56);
        }
    }
    for (i = 0; i < cch; i++)
        pcOut[i] = achAlphabet[abRandom[i] % (sizeof(achAlphabet) - 1)];
    pcOut[cch] = '\0';
}

PSZ PlatTempName(PSZ pcOut)
{
    char achDir[PATH_MAX];
    char achName[PLAT_TEMP_NAME_MAX + 64];
    char achRandom[8];
    const char *pszEnv = getenv("TMPDIR");
    size_t cchDir = 0;
    ULONG ulSeq = 0;
    struct stat st;
    int cchName = 0;
    int nTry = 0;

    if (pcOut == NULL)
        return NULL;
    if (pszEnv == NULL || pszEnv[0] == '\0')
        pszEnv = "/tmp";

    if (pszEnv[0] == '/') {
        cchDir = strlen(pszEnv);
        if (cchDir >= sizeof(achDir))
            return NULL;
        memcpy(achDir, pszEnv, cchDir + 1);
    } else {
        if (PlatFullPath(achDir, (PSZ)pszEnv, sizeof(achDir)) == NULL)
            return NULL;
        cchDir = strlen(achDir);
    }
    while (cchDir > 0 && achDir[cchDir - 1] == '/')
        cchDir--;
    achDir[cchDir] = '\0';
    if (cchDir > PLAT_TEMP_NAME_MAX)
        return NULL;

    for (nTry = 0; nTry < PLAT_TEMP_TRIES; nTry++) {
        ulSeq = __atomic_add_fetch(&g_ulTempSeq, 1, __ATOMIC_RELAXED);
        PlatRandomChars(achRandom, 6, ulSeq);
        cchName = snprintf(achName, sizeof(achName), "%s/zelmxcc-%ld-%lu-%s", achDir,
                           (long)getpid(), (unsigned long)ulSeq, achRandom);
        if (cchName < 0 || cchName > PLAT_TEMP_NAME_MAX)
            return NULL;
        /* Anything of that name, even a dangling link, rules it out. */
        if (lstat(achName, &st) != 0) {
            memcpy(pcOut, achName, (size_t)cchName + 1);
            return pcOut;
        }
    }
    return NULL;
}

int PlatCreateNewFile(PSZ pszName)
{
    int fd;
    int fdHigh;
    int nErr;

    if (pszName == NULL) {
        errno = EINVAL;
        return -1;
    }
    fd = open(pszName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 && fd <= 2) {
        /* A host that runs with a standard stream closed must not find the
         * inputs file where its messages go. */
        fdHigh = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        nErr = errno;
        if (fdHigh < 0)
            unlink(pszName);
        close(fd);
        fd = fdHigh;
        errno = nErr;
    }
    return fd;
}

LONG PlatWriteFile(int fd, const void *pData, ULONG ulLength)
{
    ssize_t cbWritten;

    do {
        cbWritten = write(fd, pData, (size_t)ulLength);
    } while (cbWritten < 0 && errno == EINTR);
    return (LONG)cbWritten;
}

int PlatCloseFile(int fd)
{
    /* The descriptor is gone whatever close reports (Linux): no retry. */
    return close(fd) == 0 ? 0 : -1;
}

/* An open file can be deleted here: the program need not have ended. */
int PlatRemoveFile(PSZ pszName, HANDLE hProcEnding)
{
    (void)hProcEnding;
    return unlink(pszName);
}
