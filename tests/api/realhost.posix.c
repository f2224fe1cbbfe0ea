/* SPDX-License-Identifier: MIT */
/*
 * realhost.c - hosts written the way real ones are, each loading the shared
 * library with dlopen and bringing host services of its own:
 *
 *   realhost dlclose LIB PROBE DIR   start and end sessions, unload the
 *                                    library, live on for a second
 *   realhost stdin LIB DIR N         read N numbered lines from standard
 *                                    input while a class program reads its
 *                                    own standard input
 *   realhost sigpipe LIB             standard error is a pipe nobody reads;
 *                                    a failing call prints its line
 *   realhost stall LIB DIR           standard error is a full pipe that its
 *                                    reader does not read for a while:
 *                                    calls do not wait for it
 *   realhost signals HOW LIB PROBE DIR
 *                                    HOW is ignore (SIGCHLD ignored), reap
 *                                    (a handler collects every child) or
 *                                    block (every signal blocked in every
 *                                    thread); programs end by themselves
 *                                    and are told by X messages (DISPLAY)
 *   realhost storm LIB PROBE DIR N   8 threads start, activate and end N
 *                                    sessions each while their programs
 *                                    end at random; nothing may be left
 *                                    behind and no program told twice
 *                                    (DISPLAY)
 *
 * Prints "ok" and exits 0 when everything held; else prints what failed.
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifdef REALHOST_X11
#include <xcb/xcb.h>
#endif

#include "zelmws.h"
#include "zelmxcc.h"

typedef ULONG(ZELMAPI *PFNSTART)(HWND, ULONG, SIMWSOBJ, ULONG, PSZ, PSZ, PSZ, PVOID, PPVOID);
typedef ULONG(ZELMAPI *PFNEND)(PVOID);
typedef ULONG(ZELMAPI *PFNSET)(PVOID);

static PFNSTART pfnStart;
static PFNEND pfnEnd;
static PFNSET pfnSet;
static int nFailed;
static long lBlocksInUse; /* memory blocks handed out and not yet freed */

/* ---- Host services: every object is an external one with a few bytes ---- */

static const char acData[] = "bytes of a real host's object";

ULONG SimOpsAllocMem(ULONG ulSize, PPVOID ppBlock, PRCSTRUCT pRc)
{
    *ppBlock = malloc(ulSize ? ulSize : 1);
    if (*ppBlock != NULL)
        __atomic_add_fetch(&lBlocksInUse, 1, __ATOMIC_RELAXED);
    return pRc->ulRC = (*ppBlock == NULL);
}

ULONG SimOpsFreeMem(PVOID pBlock, PRCSTRUCT pRc)
{
    if (pBlock != NULL)
        __atomic_sub_fetch(&lBlocksInUse, 1, __ATOMIC_RELAXED);
    free(pBlock);
    return pRc->ulRC = 0;
}

ULONG SimWsQueryObj(SIMWSOBJ hWsObj, ULONG ulMode, ULONG ulAttr, PVOID pValue, PRCSTRUCT pRc)
{
    PSIMBUFFERSTRUCT pBuf = (PSIMBUFFERSTRUCT)pValue;

    (void)hWsObj;
    (void)ulMode;
    switch (ulAttr) {
    case 25:
        *(SIMOBJ *)pValue = 0;
        return 0;
    case 8:
        *(PSZ *)pValue = NULL;
        return 0;
    case 19:
        if (SimOpsAllocMem(sizeof(acData) - 1, (PPVOID)&pBuf->pucBuffer, pRc) != 0)
            return 1;
        memcpy(pBuf->pucBuffer, acData, sizeof(acData) - 1);
        pBuf->ulSize = sizeof(acData) - 1;
        return 0;
    default:
        return 99;
    }
}

ULONG SimWsStoreObj(SIMWSOBJ hWsObj, ULONG ulClassId, ULONG ulMode, ULONG ulAttr, PVOID pValue,
                    ULONG ulFlags, PRCSTRUCT pRc)
{
    (void)hWsObj;
    (void)ulClassId;
    (void)ulMode;
    (void)ulAttr;
    (void)pValue;
    (void)ulFlags;
    (void)pRc;
    return 55;
}

/* ---- Helpers -------------------------------------------------------------- */

static void Check(int fOk, const char *pszWhat)
{
    if (!fOk) {
        printf("FAILED: %s\n", pszWhat);
        fflush(stdout);
        nFailed++;
    }
}

static void SleepMs(long lMs)
{
    struct timespec ts;

    ts.tv_sec = lMs / 1000;
    ts.tv_nsec = (lMs % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

/* Milliseconds since *pts (CLOCK_MONOTONIC). */
static long MsSince(const struct timespec *pts)
{
    struct timespec tsNow;

    clock_gettime(CLOCK_MONOTONIC, &tsNow);
    return (tsNow.tv_sec - pts->tv_sec) * 1000L + (tsNow.tv_nsec - pts->tv_nsec) / 1000000L;
}

static void *Load(const char *pszLib)
{
    void *pLib = dlopen(pszLib, RTLD_NOW | RTLD_LOCAL);

    if (pLib == NULL) {
        printf("FAILED: dlopen: %s\n", dlerror());
        exit(1);
    }
    pfnStart = (PFNSTART)dlsym(pLib, "SimOpsStartClass");
    pfnEnd = (PFNEND)dlsym(pLib, "SimOpsEndClass");
    pfnSet = (PFNSET)dlsym(pLib, "SimOpsSetClass");
    if (pfnStart == NULL || pfnEnd == NULL || pfnSet == NULL) {
        printf("FAILED: dlsym\n");
        exit(1);
    }
    return pLib;
}

static PVOID Start(const char *pszProgram, const char *pszDir, HWND hwnd, ULONG ulMsg)
{
    PVOID hSession = NULL;
    ULONG ulRC = pfnStart(hwnd, ulMsg, (SIMWSOBJ)1, 0, (PSZ)pszProgram, (PSZ)pszDir, NULL, NULL,
                          &hSession);

    if (ulRC != ZELMXCC_OK || hSession == NULL) {
        printf("FAILED: start [%s]: rc=%lu\n", pszProgram, (unsigned long)ulRC);
        nFailed++;
        return NULL;
    }
    return hSession;
}

/* Child processes of this one in state ch ('Z'), or of any state (0). */
static int CountChildren(char ch)
{
    DIR *pDir = opendir("/proc");
    struct dirent *pEnt;
    char achPath[300];
    char achStat[512];
    int nCount = 0;

    if (pDir == NULL)
        return -1;
    while ((pEnt = readdir(pDir)) != NULL) {
        FILE *pf;
        char *pch;
        char chState = 0;
        long lPpid = 0;

        if (pEnt->d_name[0] < '0' || pEnt->d_name[0] > '9')
            continue;
        snprintf(achPath, sizeof(achPath), "/proc/%s/stat", pEnt->d_name);
        pf = fopen(achPath, "r");
        if (pf == NULL)
            continue;
        if (fgets(achStat, sizeof(achStat), pf) != NULL && (pch = strrchr(achStat, ')')) != NULL &&
            sscanf(pch + 1, " %c %ld", &chState, &lPpid) == 2 && lPpid == (long)getpid() &&
            (ch == 0 || chState == ch))
            nCount++;
        fclose(pf);
    }
    closedir(pDir);
    return nCount;
}

static int WaitChildren(char ch, int nWanted, long lMs)
{
    long l;

    for (l = 0; l < lMs && CountChildren(ch) != nWanted; l += 10)
        SleepMs(10);
    return CountChildren(ch) == nWanted;
}

#ifdef REALHOST_X11
/* The host's window for the library's messages, on DISPLAY, and the
 * messages' atom; the host ends when there is no display. */
static xcb_connection_t *OpenMessageWindow(xcb_window_t *pWnd, xcb_atom_t *pAtomMsg)
{
    xcb_connection_t *pConn = xcb_connect(NULL, NULL);
    xcb_screen_t *pScreen;
    xcb_intern_atom_reply_t *pAtom;

    if (xcb_connection_has_error(pConn)) {
        printf("FAILED: no display\n");
        exit(1);
    }
    pScreen = xcb_setup_roots_iterator(xcb_get_setup(pConn)).data;
    *pWnd = xcb_generate_id(pConn);
    xcb_create_window(pConn, XCB_COPY_FROM_PARENT, *pWnd, pScreen->root, 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, pScreen->root_visual, 0, NULL);
    pAtom = xcb_intern_atom_reply(pConn, xcb_intern_atom(pConn, 0, 15, "ZELMXCC_MESSAGE"), NULL);
    *pAtomMsg = pAtom != NULL ? pAtom->atom : XCB_NONE;
    free(pAtom);
    xcb_flush(pConn);
    return pConn;
}
#endif

/* ---- dlclose ---------------------------------------------------------------- */

static void RunDlclose(const char *pszLib, const char *pszProbe, const char *pszDir)
{
    char achProgram[2048];
    PVOID ahSessions[4];
    void *pLib = Load(pszLib);
    int i;

    snprintf(achProgram, sizeof(achProgram), "\"%s\" --forever", pszProbe);
    for (i = 0; i < 4; i++)
        ahSessions[i] = Start(achProgram, pszDir, NULL, 0);
    SleepMs(100);
    for (i = 0; i < 4; i++)
        Check(ahSessions[i] != NULL && pfnEnd(ahSessions[i]) == 0, "end");
    Check(dlclose(pLib) == 0, "dlclose");
    SleepMs(1000);
    Check(WaitChildren(0, 0, 5000), "every program collected");
}

/* ---- stdin ------------------------------------------------------------------ */

static void RunStdin(const char *pszLib, const char *pszDir, long lLines)
{
    char achLine[64];
    char achWanted[64];
    long lGot = 0;
    PVOID hSession;

    Load(pszLib);
    /* A class program that reads its standard input to the end. */
    hSession = Start("/bin/sh -c \"exec cat >/dev/null\"", pszDir, NULL, 0);
    while (fgets(achLine, sizeof(achLine), stdin) != NULL) {
        snprintf(achWanted, sizeof(achWanted), "%ld\n", lGot + 1);
        if (strcmp(achLine, achWanted) != 0) {
            printf("FAILED: line %ld is %s", lGot + 1, achLine);
            nFailed++;
            break;
        }
        lGot++;
    }
    Check(lGot == lLines, "every line read by the host");
    Check(hSession != NULL && pfnEnd(hSession) == 0, "end");
    Check(WaitChildren(0, 0, 5000), "every program collected");
}

/* ---- SIGPIPE ------------------------------------------------------------------ */

static void RunSigpipe(const char *pszLib)
{
    int afd[2];
    sigset_t sigMaskBefore, sigMaskAfter, sigPending;
    struct sigaction saBefore, saAfter;
    ULONG ulRC;

    Load(pszLib);
    if (pipe(afd) != 0) {
        printf("FAILED: pipe\n");
        exit(1);
    }
    close(afd[0]);
    dup2(afd[1], 2);
    close(afd[1]);
    sigprocmask(SIG_BLOCK, NULL, &sigMaskBefore);
    sigaction(SIGPIPE, NULL, &saBefore);

    /* No handle variable: refused with its line on standard error. */
    ulRC = pfnStart(NULL, 0, (SIMWSOBJ)1, 0, (PSZ) "x", NULL, NULL, NULL, NULL);
    Check(ulRC == ZELMXCC_RC_INVALID_PARAM, "the call returns its code");
    ulRC = pfnEnd(NULL);
    Check(ulRC == ZELMXCC_OK, "the next call goes on");

    sigprocmask(SIG_BLOCK, NULL, &sigMaskAfter);
    sigaction(SIGPIPE, NULL, &saAfter);
    sigpending(&sigPending);
    Check(sigismember(&sigMaskAfter, SIGPIPE) == sigismember(&sigMaskBefore, SIGPIPE),
          "the signal mask is as it was");
    Check(saAfter.sa_handler == saBefore.sa_handler, "SIGPIPE's action is as it was");
    Check(!sigismember(&sigPending, SIGPIPE), "no SIGPIPE left pending");
}

/* ---- A standard error that stalls -------------------------------------------- */

/* Longest a call may take while standard error stalls: the library waits
 * about a second for it; a call that waits for the reader never returns. */
#define STALL_CALL_MS 10000L

typedef struct _STALLSET {
    struct timespec tsStart;
    long lMs;              /* how long the set call took, -1 while it runs */
} STALLSET;

static void *StallSetThread(void *pv)
{
    STALLSET *pSet = (STALLSET *)pv;

    clock_gettime(CLOCK_MONOTONIC, &pSet->tsStart);
    pfnSet(NULL);
    __atomic_store_n(&pSet->lMs, MsSince(&pSet->tsStart), __ATOMIC_RELEASE);
    return NULL;
}

/* Everything the pipe holds into pcOut (cbOut bytes, terminated); the
 * number of bytes read. */
static size_t DrainPipe(int fd, char *pcOut, size_t cbOut)
{
    size_t cbGot = 0;
    ssize_t cb;
    int nFlags = fcntl(fd, F_GETFL);

    fcntl(fd, F_SETFL, nFlags | O_NONBLOCK);
    for (;;) {
        cb = read(fd, pcOut + cbGot, cbOut - 1 - cbGot);
        if (cb <= 0)
            break;
        cbGot += (size_t)cb;
        if (cbGot == cbOut - 1)
            cbGot = 0; /* only the end counts */
    }
    fcntl(fd, F_SETFL, nFlags);
    pcOut[cbGot] = '\0';
    return cbGot;
}

/* Standard error is a full pipe whose reader does not read: failing calls
 * lose their lines and return, another thread's call is not held up, and
 * once the pipe has been drained the lines come again. */
static void RunStall(const char *pszLib, const char *pszDir)
{
    static char achRead[1 << 20];
    int afd[2];
    int nFlagsBefore;
    char achFill[4096];
    struct timespec tsStart;
    pthread_t thSet;
    STALLSET set;
    PVOID hSession = NULL;
    ULONG ulRC;
    long lMs;

    Load(pszLib);
    if (pipe(afd) != 0 || dup2(afd[1], 2) != 2) {
        printf("FAILED: pipe\n");
        exit(1);
    }
    close(afd[1]);
    /* Fill it through a descriptor of its own, so that standard error's
     * open file keeps its flags. */
    {
        char achPath[64];
        int fdFill;

        snprintf(achPath, sizeof(achPath), "/proc/self/fd/%d", 2);
        fdFill = open(achPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fdFill < 0) {
            printf("FAILED: open the pipe again: %s\n", strerror(errno));
            exit(1);
        }
        memset(achFill, 'x', sizeof(achFill));
        while (write(fdFill, achFill, sizeof(achFill)) > 0) {
        }
        while (write(fdFill, achFill, 1) > 0) {
        }
        close(fdFill);
    }
    nFlagsBefore = fcntl(2, F_GETFL);

    /* A start refused for its arguments, and one whose program cannot be
     * started, each with its line. */
    clock_gettime(CLOCK_MONOTONIC, &tsStart);
    ulRC = pfnStart(NULL, 0, (SIMWSOBJ)1, 0, (PSZ) "x", NULL, NULL, NULL, NULL);
    lMs = MsSince(&tsStart);
    Check(ulRC == ZELMXCC_RC_INVALID_PARAM, "the refused start returns its code");
    if (lMs > STALL_CALL_MS) {
        printf("FAILED: the refused start took %ld ms\n", lMs);
        nFailed++;
    }

    set.lMs = -1;
    clock_gettime(CLOCK_MONOTONIC, &tsStart);
    if (pthread_create(&thSet, NULL, StallSetThread, &set) != 0) {
        printf("FAILED: pthread_create\n");
        exit(1);
    }
    ulRC = pfnStart(NULL, 0, (SIMWSOBJ)1, 0, (PSZ) "/nonexistent/zxc-no-program", (PSZ)pszDir,
                    NULL, NULL, &hSession);
    lMs = MsSince(&tsStart);
    Check(ulRC == ZELMXCC_RC_START_ERROR && hSession == NULL,
          "the start of a missing program returns its code");
    if (lMs > STALL_CALL_MS) {
        printf("FAILED: the failing start took %ld ms\n", lMs);
        nFailed++;
    }
    /* The set call asked for the API lock while the start held it. */
    while (__atomic_load_n(&set.lMs, __ATOMIC_ACQUIRE) < 0 && MsSince(&tsStart) < 40000L)
        SleepMs(10);
    lMs = __atomic_load_n(&set.lMs, __ATOMIC_ACQUIRE);
    if (lMs < 0 || lMs > STALL_CALL_MS) {
        printf("FAILED: the set call of another thread took %ld ms\n", lMs);
        nFailed++;
        exit(1);
    }
    pthread_join(thSet, NULL);
    Check(fcntl(2, F_GETFL) == nFlagsBefore, "standard error's flags are as they were");

    /* Drained, the pipe takes the lines of later calls again. */
    DrainPipe(afd[0], achRead, sizeof(achRead));
    ulRC = pfnStart(NULL, 0, (SIMWSOBJ)1, 0, (PSZ) "x", NULL, NULL, NULL, NULL);
    Check(ulRC == ZELMXCC_RC_INVALID_PARAM, "a later start returns its code");
    ulRC = pfnStart(NULL, 0, (SIMWSOBJ)1, 0, (PSZ) "/nonexistent/zxc-no-program", (PSZ)pszDir,
                    NULL, NULL, &hSession);
    Check(ulRC == ZELMXCC_RC_START_ERROR, "a later failing start returns its code");
    DrainPipe(afd[0], achRead, sizeof(achRead));
    Check(strcmp(achRead, "Invalid input parameter\nError in start session: rc=2\n") == 0,
          "later lines arrive whole and in order");
    if (nFailed)
        printf("read after draining: \"%s\"\n", achRead);
    close(afd[0]);
}

/* ---- Hosts that handle their children --------------------------------------- */

static void ReapEveryChild(int nSig)
{
    int nErr = errno;

    (void)nSig;
    while (waitpid(-1, NULL, WNOHANG) > 0) {
    }
    errno = nErr;
}

#ifdef REALHOST_X11
#define SIG_QUICK   150   /* programs that end by themselves at once */
#define SIG_RUNNING 4     /* programs that run until their end call */

static void RunSignals(const char *pszHow, const char *pszLib, const char *pszProbe,
                       const char *pszDir)
{
    static int anCount[SIG_QUICK];
    PVOID ahQuick[SIG_QUICK];
    PVOID ahRunning[SIG_RUNNING];
    long alRunningPid[SIG_RUNNING];
    char achProgram[2048];
    char achReport[1024];
    char achLine[1100];
    xcb_connection_t *pConn;
    xcb_window_t wnd;
    xcb_atom_t atomMsg;
    xcb_generic_event_t *pEvent;
    struct sigaction sa;
    sigset_t sigAll;
    pid_t pidBystander;
    int nReceived = 0;
    int nUnexpected = 0;
    long lWaited = 0;
    int i;

    memset(&sa, 0, sizeof(sa));
    sigemptyset(&sa.sa_mask);
    if (strcmp(pszHow, "ignore") == 0) {
        sa.sa_handler = SIG_IGN;
        sigaction(SIGCHLD, &sa, NULL);
    } else if (strcmp(pszHow, "reap") == 0) {
        sa.sa_handler = ReapEveryChild;
        sa.sa_flags = SA_RESTART;
        sigaction(SIGCHLD, &sa, NULL);
    } else {
        sigfillset(&sigAll);
        sigprocmask(SIG_BLOCK, &sigAll, NULL);
    }

    /* A process of the host's own that nothing of the library may touch. */
    pidBystander = fork();
    if (pidBystander == 0) {
        for (;;)
            pause();
    }

    pConn = OpenMessageWindow(&wnd, &atomMsg);

    Load(pszLib);
    for (i = 0; i < SIG_RUNNING; i++) {
        FILE *pf;
        snprintf(achReport, sizeof(achReport), "%s/running-%s-%d", pszDir, pszHow, i);
        unlink(achReport);
        snprintf(achProgram, sizeof(achProgram), "\"%s\" --record \"%s\" --forever", pszProbe,
                 achReport);
        ahRunning[i] = Start(achProgram, pszDir, (HWND)(uintptr_t)wnd, 5000 + i);
        alRunningPid[i] = 0;
        for (lWaited = 0; lWaited < 20000 && access(achReport, F_OK) != 0; lWaited += 5)
            SleepMs(5);
        pf = fopen(achReport, "r");
        while (pf != NULL && fgets(achLine, sizeof(achLine), pf) != NULL) {
            if (strncmp(achLine, "pid=", 4) == 0)
                alRunningPid[i] = atol(achLine + 4);
        }
        if (pf != NULL)
            fclose(pf);
        unlink(achReport);
        snprintf(achLine, sizeof(achLine), "%s.inputs", achReport);
        unlink(achLine);
        Check(alRunningPid[i] > 0, "a running program reported");
    }
    snprintf(achProgram, sizeof(achProgram), "\"%s\"", pszProbe);
    for (i = 0; i < SIG_QUICK; i++)
        ahQuick[i] = Start(achProgram, pszDir, (HWND)(uintptr_t)wnd, 1000 + i);

    /* Each program that ended by itself is told once; wait a little more
     * for any second message. */
    for (lWaited = 0; lWaited < 30000 && nReceived < SIG_QUICK; lWaited += 5) {
        while ((pEvent = xcb_poll_for_event(pConn)) != NULL) {
            xcb_client_message_event_t *pMsg = (xcb_client_message_event_t *)pEvent;
            if ((pEvent->response_type & 0x7f) == XCB_CLIENT_MESSAGE && pMsg->type == atomMsg) {
                uint32_t ul = pMsg->data.data32[0];
                if (ul >= 1000 && ul < 1000 + SIG_QUICK) {
                    if (anCount[ul - 1000]++ == 0)
                        nReceived++;
                } else {
                    nUnexpected++;
                }
            }
            free(pEvent);
        }
        SleepMs(5);
    }
    SleepMs(300);
    while ((pEvent = xcb_poll_for_event(pConn)) != NULL) {
        xcb_client_message_event_t *pMsg = (xcb_client_message_event_t *)pEvent;
        if ((pEvent->response_type & 0x7f) == XCB_CLIENT_MESSAGE && pMsg->type == atomMsg) {
            uint32_t ul = pMsg->data.data32[0];
            if (ul >= 1000 && ul < 1000 + SIG_QUICK)
                anCount[ul - 1000]++;
            else
                nUnexpected++;
        }
        free(pEvent);
    }
    for (i = 0; i < SIG_QUICK; i++) {
        if (anCount[i] != 1) {
            printf("FAILED: program %d told %d times\n", i, anCount[i]);
            nFailed++;
        }
    }
    Check(nUnexpected == 0, "no message for a running program");

    for (i = 0; i < SIG_RUNNING; i++) {
        Check(kill((pid_t)alRunningPid[i], 0) == 0, "a running program still runs");
        Check(ahRunning[i] != NULL && pfnEnd(ahRunning[i]) == 0, "end of a running program");
    }
    for (i = 0; i < SIG_QUICK; i++)
        Check(ahQuick[i] != NULL && pfnEnd(ahQuick[i]) == 0, "end of an ended program");
    for (i = 0; i < SIG_RUNNING; i++) {
        for (lWaited = 0; lWaited < 20000 && kill((pid_t)alRunningPid[i], 0) == 0; lWaited += 5)
            SleepMs(5);
        Check(kill((pid_t)alRunningPid[i], 0) != 0, "the end call stopped its program");
    }
    Check(WaitChildren('Z', 0, 5000), "no zombie left");
    Check(WaitChildren(0, 1, 5000), "only the host's own child is left");
    Check(kill(pidBystander, 0) == 0 && CountChildren('Z') == 0, "the host's own child lives");
    kill(pidBystander, SIGKILL);
    while (waitpid(pidBystander, NULL, 0) < 0 && errno == EINTR) {
    }
    xcb_disconnect(pConn);
}

/* ---- A storm of sessions from many threads ----------------------------------- */

#define STORM_THREADS 8
#define STORM_MSG_BASE 20000
#define STORM_MSG_FIRST 19999 /* the session before the storm */

typedef struct _STORMTHREAD {
    pthread_t tid;
    int nIndex;
    int nCycles;
    unsigned uSeed;
    const char *pszProbe;
    const char *pszDir;
    xcb_window_t wnd;
    long lEndSpread; /* the end call comes 0 to lEndSpread - 1 ms after the start */
    int nFailures;
    int iCycle;      /* where the thread is, for the watchdog: the cycle ... */
    int nStep;       /* ... and its step (STORM_STEP_...) */
} STORMTHREAD;

/* The steps of a cycle, as the watchdog names them. */
enum { STORM_STEP_START, STORM_STEP_PAUSE, STORM_STEP_SET, STORM_STEP_END, STORM_STEP_DONE };
static const char *const apszStormSteps[] = {"start", "pause", "set", "end", "done"};

/* The storm gives up, saying where every thread stands, after this long:
 * well before the test's own time limit, so that the report is seen. */
#define STORM_WATCHDOG_MS 90000L

/* The longest spread of the end calls: a program sleeps at most 19 ms. */
#define STORM_SPREAD_MAX_MS 100L

/* Whether a folder entry counts: not . or .. */
static int IsCounted(const char *pszName)
{
    return strcmp(pszName, ".") != 0 && strcmp(pszName, "..") != 0;
}

/* Counted entries of a directory (-1 when it cannot be read); each one is
 * printed when fPrint is set. */
static int CountEntries(const char *pszDir, int fPrint)
{
    DIR *pDir = opendir(pszDir);
    struct dirent *pEnt;
    int nCount = 0;

    if (pDir == NULL)
        return -1;
    while ((pEnt = readdir(pDir)) != NULL) {
        if (IsCounted(pEnt->d_name)) {
            nCount++;
            if (fPrint)
                printf("FAILED: left in the folder: %s\n", pEnt->d_name);
        }
    }
    closedir(pDir);
    return nCount;
}

/* Waits up to lMs for the directory pszDir to hold nWanted counted
 * entries; whether it does. */
static int WaitEntries(const char *pszDir, int nWanted, long lMs)
{
    long lWaited;

    for (lWaited = 0; lWaited < lMs && CountEntries(pszDir, 0) != nWanted; lWaited += 10)
        SleepMs(10);
    return CountEntries(pszDir, 0) == nWanted;
}

/* The process's descriptors and what each one is, one "fd:target" after
 * the other, into pszOut (cbOut bytes). */
static void DescribeFds(char *pszOut, size_t cbOut)
{
    DIR *pDir = opendir("/proc/self/fd");
    struct dirent *pEnt;
    char achPath[64];
    char achTarget[128];
    size_t cch = 0;
    ssize_t cb;

    pszOut[0] = '\0';
    while (pDir != NULL && (pEnt = readdir(pDir)) != NULL) {
        if (!IsCounted(pEnt->d_name) || atoi(pEnt->d_name) == dirfd(pDir))
            continue;
        snprintf(achPath, sizeof(achPath), "/proc/self/fd/%.16s", pEnt->d_name);
        cb = readlink(achPath, achTarget, sizeof(achTarget) - 1);
        achTarget[cb > 0 ? cb : 0] = '\0';
        if (cch < cbOut)
            cch += (size_t)snprintf(pszOut + cch, cbOut - cch, " %s:%s", pEnt->d_name, achTarget);
    }
    if (pDir != NULL)
        closedir(pDir);
}

/* Rounds of start, activate and end; each program sleeps 0 to 19 ms and is
 * ended at a random moment of a spread twice as long as a program takes
 * here (a loaded machine starts it slowly), so that many end by themselves
 * first. Every session has a message number of its own. */
static void *StormThread(void *pv)
{
    STORMTHREAD *pThread = (STORMTHREAD *)pv;
    char achProgram[2048];
    int i;

    for (i = 0; i < pThread->nCycles; i++) {
        PVOID hSession = NULL;
        ULONG ulMsg = STORM_MSG_BASE + (ULONG)(pThread->nIndex * pThread->nCycles + i);
        ULONG ulRC;

        __atomic_store_n(&pThread->iCycle, i, __ATOMIC_RELAXED);
        __atomic_store_n(&pThread->nStep, STORM_STEP_START, __ATOMIC_RELAXED);
        snprintf(achProgram, sizeof(achProgram), "\"%s\" --sleep %d", pThread->pszProbe,
                 (int)(rand_r(&pThread->uSeed) % 20));
        ulRC = pfnStart((HWND)(uintptr_t)pThread->wnd, ulMsg, (SIMWSOBJ)1, 0, (PSZ)achProgram,
                        (PSZ)pThread->pszDir, NULL, NULL, &hSession);
        if (ulRC != ZELMXCC_OK || hSession == NULL) {
            pThread->nFailures++;
            continue;
        }
        __atomic_store_n(&pThread->nStep, STORM_STEP_PAUSE, __ATOMIC_RELAXED);
        SleepMs((long)rand_r(&pThread->uSeed) % pThread->lEndSpread);
        __atomic_store_n(&pThread->nStep, STORM_STEP_SET, __ATOMIC_RELAXED);
        if (pfnSet(hSession) != ZELMXCC_OK)
            pThread->nFailures++;
        __atomic_store_n(&pThread->nStep, STORM_STEP_END, __ATOMIC_RELAXED);
        if (pfnEnd(hSession) != ZELMXCC_OK)
            pThread->nFailures++;
    }
    __atomic_store_n(&pThread->nStep, STORM_STEP_DONE, __ATOMIC_RELAXED);
    return NULL;
}

/* Counts the library's messages that have arrived into anCount. */
static void TakeMessages(xcb_connection_t *pConn, xcb_atom_t atomMsg, int *anCount, int nMsgs,
                         int *pnUnexpected)
{
    xcb_generic_event_t *pEvent;

    while ((pEvent = xcb_poll_for_event(pConn)) != NULL) {
        xcb_client_message_event_t *pMsg = (xcb_client_message_event_t *)pEvent;
        if ((pEvent->response_type & 0x7f) == XCB_CLIENT_MESSAGE && pMsg->type == atomMsg) {
            uint32_t ul = pMsg->data.data32[0];
            if (ul >= STORM_MSG_BASE && ul < STORM_MSG_BASE + (uint32_t)nMsgs)
                anCount[ul - STORM_MSG_BASE]++;
            else
                (*pnUnexpected)++;
        }
        free(pEvent);
    }
}

/* The storm has taken far too long: say where each thread stands and what
 * the process's children are doing, then end the process. */
static void StormStalled(STORMTHREAD *aThreads)
{
    char achPath[64];
    char achLine[512];
    DIR *pDir;
    struct dirent *pEnt;
    FILE *pf;
    int i;

    printf("FAILED: the storm stalled (end calls spread over %ld ms)\n", aThreads[0].lEndSpread);
    for (i = 0; i < STORM_THREADS; i++) {
        int nStep = __atomic_load_n(&aThreads[i].nStep, __ATOMIC_RELAXED);
        printf("thread %d: cycle %d of %d, %s\n", i, __atomic_load_n(&aThreads[i].iCycle, __ATOMIC_RELAXED),
               aThreads[i].nCycles, apszStormSteps[nStep]);
    }
    /* Each thread's children, with their state. */
    pDir = opendir("/proc/self/task");
    while (pDir != NULL && (pEnt = readdir(pDir)) != NULL) {
        if (pEnt->d_name[0] == '.')
            continue;
        snprintf(achPath, sizeof(achPath), "/proc/self/task/%.16s/children", pEnt->d_name);
        pf = fopen(achPath, "r");
        if (pf != NULL && fgets(achLine, sizeof(achLine), pf) != NULL)
            printf("task %s has children: %s\n", pEnt->d_name, achLine);
        if (pf != NULL)
            fclose(pf);
    }
    if (pDir != NULL)
        closedir(pDir);
    fflush(stdout);
    _exit(1);
}

static void *NoWork(void *pv)
{
    return pv;
}

/* Waits up to lMs for the library's message ulMsg; other messages are
 * dropped. */
static int WaitMessage(xcb_connection_t *pConn, xcb_atom_t atomMsg, uint32_t ulMsg, long lMs)
{
    xcb_generic_event_t *pEvent;
    long lWaited;
    int fGot = 0;

    for (lWaited = 0; lWaited < lMs && !fGot; lWaited += 5) {
        while ((pEvent = xcb_poll_for_event(pConn)) != NULL) {
            xcb_client_message_event_t *pMsg = (xcb_client_message_event_t *)pEvent;
            if ((pEvent->response_type & 0x7f) == XCB_CLIENT_MESSAGE && pMsg->type == atomMsg &&
                pMsg->data.data32[0] == ulMsg)
                fGot = 1;
            free(pEvent);
        }
        if (!fGot)
            SleepMs(5);
    }
    return fGot;
}

static void RunStorm(const char *pszLib, const char *pszProbe, const char *pszDir, int nCycles)
{
    STORMTHREAD aThreads[STORM_THREADS];
    xcb_connection_t *pConn;
    xcb_window_t wnd;
    xcb_atom_t atomMsg;
    char achProgram[2048];
    int *anCount;
    int nMsgs = STORM_THREADS * nCycles;
    int nUnexpected = 0;
    int nTold = 0;
    struct timespec tsStart;
    long lEndSpread;
    int nFdsBefore;
    char achFdsBefore[2048];
    char achFdsAfter[2048];
    int nThreadsBefore;
    pthread_t tidFirst;
    int nJoined = 0;
    PVOID hSession;
    int i;

    /* The inputs files go into the test's folder, which must be empty at
     * the end. A sanitizer's runtime may start a thread of its own with the
     * first thread of the process: one thread made and joined first lets
     * it do so before the count. */
    setenv("TMPDIR", pszDir, 1);
    if (pthread_create(&tidFirst, NULL, NoWork, NULL) != 0 || pthread_join(tidFirst, NULL) != 0) {
        printf("FAILED: pthread_create\n");
        exit(1);
    }
    nThreadsBefore = CountEntries("/proc/self/task", 0);
    anCount = (int *)calloc((size_t)nMsgs, sizeof(int));
    if (anCount == NULL) {
        printf("FAILED: no memory\n");
        exit(1);
    }
    pConn = OpenMessageWindow(&wnd, &atomMsg);

    /* One session first, so that what the library keeps for its life (its
     * X connection) is there before the count. */
    Load(pszLib);
    snprintf(achProgram, sizeof(achProgram), "\"%s\"", pszProbe);
    /* ... and it measures how long a program takes here. */
    clock_gettime(CLOCK_MONOTONIC, &tsStart);
    hSession = Start(achProgram, pszDir, (HWND)(uintptr_t)wnd, STORM_MSG_FIRST);
    Check(hSession != NULL && pfnSet(hSession) == 0, "first session");
    Check(WaitMessage(pConn, atomMsg, STORM_MSG_FIRST, 20000), "first session told");
    lEndSpread = 2 * MsSince(&tsStart) + 20;
    /* The first session also opens the library's X connection and pages
     * everything in: on a slow moment it takes far longer than the rest
     * will, and the storm's length grows with the spread. */
    if (lEndSpread > STORM_SPREAD_MAX_MS)
        lEndSpread = STORM_SPREAD_MAX_MS;
    Check(hSession != NULL && pfnEnd(hSession) == 0, "first session ended");
    Check(WaitChildren(0, 0, 5000), "first program collected");
    /* A program is collected before its last handle is closed: the count
     * waits for the first session's monitor to be gone as well. */
    Check(WaitEntries("/proc/self/task", nThreadsBefore, 5000), "first monitor done");
    nFdsBefore = CountEntries("/proc/self/fd", 0);
    DescribeFds(achFdsBefore, sizeof(achFdsBefore));

    for (i = 0; i < STORM_THREADS; i++) {
        aThreads[i].nIndex = i;
        aThreads[i].nCycles = nCycles;
        aThreads[i].uSeed = (unsigned)(i * 7919 + 17);
        aThreads[i].pszProbe = pszProbe;
        aThreads[i].pszDir = pszDir;
        aThreads[i].wnd = wnd;
        aThreads[i].lEndSpread = lEndSpread;
        aThreads[i].nFailures = 0;
        aThreads[i].iCycle = 0;
        aThreads[i].nStep = STORM_STEP_START;
        if (pthread_create(&aThreads[i].tid, NULL, StormThread, &aThreads[i]) != 0) {
            printf("FAILED: pthread_create\n");
            exit(1);
        }
    }
    /* Messages are taken while the threads run, so that the server never
     * holds back on a full connection. */
    clock_gettime(CLOCK_MONOTONIC, &tsStart);
    while (nJoined < STORM_THREADS) {
        TakeMessages(pConn, atomMsg, anCount, nMsgs, &nUnexpected);
        if (pthread_tryjoin_np(aThreads[nJoined].tid, NULL) == 0) {
            nJoined++;
            continue;
        }
        SleepMs(5);
        if (MsSince(&tsStart) > STORM_WATCHDOG_MS)
            StormStalled(aThreads);
    }
    for (i = 0; i < STORM_THREADS; i++) {
        if (aThreads[i].nFailures != 0) {
            printf("FAILED: thread %d: %d calls failed\n", i, aThreads[i].nFailures);
            nFailed++;
        }
    }
    SleepMs(500);
    TakeMessages(pConn, atomMsg, anCount, nMsgs, &nUnexpected);
    for (i = 0; i < nMsgs; i++) {
        if (anCount[i] > 0)
            nTold++;
        if (anCount[i] > 1) {
            printf("FAILED: session %d told %d times\n", i, anCount[i]);
            nFailed++;
        }
    }
    Check(nUnexpected == 0, "no message that no session asked for");
    /* About half the programs end before their end call: some must have
     * been told, or the messages never arrived at all. */
    Check(nTold > 0, "programs that ended by themselves were told");

    Check(WaitChildren(0, 0, 5000), "every program collected");
    if (!WaitEntries("/proc/self/fd", nFdsBefore, 5000)) {
        DescribeFds(achFdsAfter, sizeof(achFdsAfter));
        printf("FAILED: %d descriptors before, %d after\nbefore:%s\nafter:%s\n", nFdsBefore,
               CountEntries("/proc/self/fd", 0), achFdsBefore, achFdsAfter);
        nFailed++;
    }
    if (CountEntries(pszDir, 1) != 0)
        nFailed++;
    /* The monitors have seen their programs end: none is left running. */
    Check(WaitEntries("/proc/self/task", nThreadsBefore, 5000), "no thread of the library left");
    Check(__atomic_load_n(&lBlocksInUse, __ATOMIC_RELAXED) == 0, "every memory block freed");
    free(anCount);
    xcb_disconnect(pConn);
}
#endif

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "dlclose") == 0) {
        RunDlclose(argv[2], argv[3], argv[4]);
    } else if (argc == 5 && strcmp(argv[1], "stdin") == 0) {
        RunStdin(argv[2], argv[3], atol(argv[4]));
    } else if (argc == 3 && strcmp(argv[1], "sigpipe") == 0) {
        RunSigpipe(argv[2]);
    } else if (argc == 4 && strcmp(argv[1], "stall") == 0) {
        RunStall(argv[2], argv[3]);
#ifdef REALHOST_X11
    } else if (argc == 6 && strcmp(argv[1], "signals") == 0) {
        RunSignals(argv[2], argv[3], argv[4], argv[5]);
    } else if (argc == 6 && strcmp(argv[1], "storm") == 0) {
        RunStorm(argv[2], argv[3], argv[4], atoi(argv[5]));
#endif
    } else {
        fprintf(stderr, "usage: see realhost.c\n");
        return 2;
    }
    printf("%s\n", nFailed ? "failed" : "ok");
    return nFailed ? 1 : 0;
}
