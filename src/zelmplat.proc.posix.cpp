/* SPDX-License-Identifier: MIT */
/*
 * zelmplat.proc.posix.cpp - class programs on POSIX (zelmplat.posix.h): the
 * command-line splitter, the start (clone child, PATH search), reference-
 * counted pidfds, waits, the forced exit and the collection of programs
 * whose handles are all closed; the environment a program gets.
 */
#include "zelmplat.posix.h"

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

/* ---- Class programs ---------------------------------------------------------- */

static BOOL PlatIsBlank(char ch)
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
    BOOL fQuoted = FALSE;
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
        fQuoted = FALSE;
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
    int fdDir;        /* the directory to start in; -1: the process's */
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
    BOOL fDenied = FALSE;

    /* The library's current directory, which the program's name and its
     * own relative names are resolved against. */
    if (pChild->fdDir >= 0 && syscall(SYS_fchdir, (long)pChild->fdDir) != 0)
        goto failed;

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
            fDenied = TRUE;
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

/*
 * Built with the X11 window backend: windows are found, asked and waited for
 * on the X display of DISPLAY only.
 */
#ifdef ZELMPLAT_X11_WINDOWS
#define PLAT_WINDOWS_ON_X TRUE
#else
#define PLAT_WINDOWS_ON_X FALSE
#endif

/*
 * What puts the common toolkits on X, for a program started in a Wayland
 * session: a program that draws on Wayland has no window the library can
 * find, ask or wait for.
 */
static const char *const s_apszPlatXToolkits[] = {
    "GDK_BACKEND=x11",                  /* GTK 3 and 4 (Firefox reads it as well) */
    "QT_QPA_PLATFORM=xcb",              /* Qt 5 and 6 */
    "SDL_VIDEODRIVER=x11",              /* SDL 2 */
    "SDL_VIDEO_DRIVER=x11",             /* SDL 3 */
    "CLUTTER_BACKEND=x11",              /* Clutter */
    "MOZ_ENABLE_WAYLAND=0",             /* Firefox, Thunderbird */
    "ELECTRON_OZONE_PLATFORM_HINT=x11", /* Electron 28 and later */
    "WINIT_UNIX_BACKEND=x11",           /* winit before 0.29 (Rust programs) */
};

#define PLAT_X_TOOLKITS (sizeof(s_apszPlatXToolkits) / sizeof(s_apszPlatXToolkits[0]))

/* Length of the name of the entry pszEntry ("NAME=VALUE"). */
static size_t PlatEnvNameLength(const char *pszEntry)
{
    const char *pchEq = strchr(pszEntry, '=');

    return pchEq != NULL ? (size_t)(pchEq - pszEntry) : strlen(pszEntry);
}

/* The value of the first entry named like pszName (to its '=') in the
 * vector ppszEnv, as getenv finds it; null when there is none. */
static const char *PlatEnvValue(char *const *ppszEnv, const char *pszName)
{
    size_t cchName = PlatEnvNameLength(pszName);
    size_t i = 0;

    for (i = 0; ppszEnv[i] != NULL; i++) {
        if (strncmp(ppszEnv[i], pszName, cchName) == 0 && ppszEnv[i][cchName] == '=')
            return ppszEnv[i] + cchName + 1;
    }
    return NULL;
}

static BOOL PlatEnvIsSet(char *const *ppszEnv, const char *pszName)
{
    const char *pszValue = PlatEnvValue(ppszEnv, pszName);

    return pszValue != NULL && *pszValue != '\0';
}

/*
 * The environment of a program: the host's environment ppszHost, as it is,
 * unless the windows are on X (fOnX), DISPLAY names a display, the host's
 * environment names a Wayland display as well (WAYLAND_DISPLAY, or
 * XDG_SESSION_TYPE=wayland) and ZELMXCC_WAYLAND is not "keep". Then every
 * toolkit variable of s_apszPlatXToolkits that the host's environment gives
 * no value (unset or empty) is put on X; a value the host (or its session)
 * gave is its choice and stays. *pppszEnv receives ppszHost itself when
 * nothing changes, else one malloc'd vector (the host's entries, as
 * pointers, then the library's), freed with free(). The host's own
 * environment is never changed. 0, or ENOMEM. Internal to this backend.
 */
LONG PlatChildEnvironment(char **ppszHost, BOOL fOnX, char ***pppszEnv)
{
    char **ppszEnv = NULL;
    const char *pszKeep = NULL;
    const char *pszSession = NULL;
    BOOL afAdd[PLAT_X_TOOLKITS];
    size_t cHost = 0;
    size_t cAdd = 0;
    size_t cOut = 0;
    size_t i = 0;
    size_t j = 0;
    BOOL fDrop = FALSE;

    *pppszEnv = ppszHost;
    if (!fOnX || ppszHost == NULL || !PlatEnvIsSet(ppszHost, "DISPLAY"))
        return 0;
    pszKeep = PlatEnvValue(ppszHost, "ZELMXCC_WAYLAND");
    if (pszKeep != NULL && strcmp(pszKeep, "keep") == 0)
        return 0;
    pszSession = PlatEnvValue(ppszHost, "XDG_SESSION_TYPE");
    if (!PlatEnvIsSet(ppszHost, "WAYLAND_DISPLAY") &&
        (pszSession == NULL || strcmp(pszSession, "wayland") != 0))
        return 0;

    for (j = 0; j < PLAT_X_TOOLKITS; j++) {
        afAdd[j] = !PlatEnvIsSet(ppszHost, s_apszPlatXToolkits[j]);
        if (afAdd[j])
            cAdd++;
    }
    if (cAdd == 0)
        return 0;
    while (ppszHost[cHost] != NULL)
        cHost++;
    if (cHost > SIZE_MAX / sizeof(char *) - PLAT_X_TOOLKITS - 1)
        return ENOMEM;
    ppszEnv = (char **)malloc((cHost + cAdd + 1) * sizeof(char *));
    if (ppszEnv == NULL)
        return ENOMEM;

    /* The host's entries, less the empty ones that are replaced. */
    for (i = 0; i < cHost; i++) {
        fDrop = FALSE;
        for (j = 0; j < PLAT_X_TOOLKITS && !fDrop; j++) {
            size_t cchName = PlatEnvNameLength(s_apszPlatXToolkits[j]);
            fDrop = afAdd[j] && strncmp(ppszHost[i], s_apszPlatXToolkits[j], cchName) == 0 &&
                    ppszHost[i][cchName] == '=';
        }
        if (!fDrop)
            ppszEnv[cOut++] = ppszHost[i];
    }
    for (j = 0; j < PLAT_X_TOOLKITS; j++) {
        if (afAdd[j])
            ppszEnv[cOut++] = (char *)s_apszPlatXToolkits[j];
    }
    ppszEnv[cOut] = NULL;
    *pppszEnv = ppszEnv;
    return 0;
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
    char **ppszHostEnv = environ;
    char **ppszEnv = NULL;
    char *pbStack = NULL;
    uintptr_t uStackTop = 0;
    PPLATPROG pProg = NULL;
    PLATCHILD child;
    sigset_t sigAll;
    sigset_t sigOld;
    pid_t pid = -1;
    int fdPid = -1;
    int fdHigh = -1;
    int fdDir = -1;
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
    lRC = PlatChildEnvironment(ppszHostEnv, PLAT_WINDOWS_ON_X, &ppszEnv);
    if (lRC != 0)
        goto done;
    pbStack = (char *)malloc(PLAT_CHILD_STACK);
    pProg = PlatNewProgram();
    if (pbStack == NULL || pProg == NULL) {
        lRC = ENOMEM;
        goto done;
    }
    lRC = PlatPosixCwdDescriptor(&fdDir);
    if (lRC != 0)
        goto done;
    uStackTop = ((uintptr_t)pbStack + PLAT_CHILD_STACK) & ~(uintptr_t)63;

    child.ppszArgs = ppszArgs;
    child.ppszEnv = ppszEnv;
    child.ppszPaths = ppszPaths;
    child.fdDir = fdDir;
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
    if (fdDir >= 0)
        close(fdDir);
    free(pProg);
    free(pbStack);
    if (ppszEnv != ppszHostEnv)
        free(ppszEnv);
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
 * stopped or ignores SIGTERM, and its end is waited for up to
 * PLAT_KILL_WAIT ms: ETIMEDOUT when it outlives that (a process that the
 * system holds in an uninterruptible sleep). Only the pidfd is signalled
 * and polled: the signals cannot reach a process that is not the program.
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
        if (PlatPollEnd(fd, (long long)PLAT_KILL_GRACE))
            return 0;
    }
    lRC = PlatSignalProgram(fd, SIGKILL);
    if (lRC == 0 && !PlatPollEnd(fd, (long long)PLAT_KILL_WAIT))
        lRC = ETIMEDOUT;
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
    if (rc == 0 && si.si_pid == 0 &&
        PlatPosixStartThread(PlatCollectLater, pProg, PLAT_COLLECTOR_STACK) == 0)
        return;
    /* Collected, or collected elsewhere (ECHILD); a program that no thread
     * can wait for is left as it is. */
    close(pProg->fd);
    free(pProg);
}

