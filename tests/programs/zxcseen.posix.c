/* SPDX-License-Identifier: MIT */
/*
 * zxcseen - what a real program did, seen from inside it (POSIX): a
 * library that the tests preload into real programs from the system
 * (LD_PRELOAD=libzxcseen.so, with ZXCSEEN_LOG naming a log file), which
 * changes nothing of what the program does and appends one line per event:
 *
 *   PID start     the program has been loaded (the first line is the
 *                 program's own; children that inherit the preload add
 *                 lines of their own)
 *   PID wayland   it connected to a Wayland display (wl_display_connect
 *                 succeeded)
 *   PID term      it got SIGTERM in a handler of its own (the handler it
 *                 installs is called through one of this library's, which
 *                 writes the line first)
 *   PID exit      it went through exit or a return from main: by itself
 *                 when no "term" line came first (many programs quit in
 *                 order on SIGTERM); one killed by a signal writes none
 *
 * Each line is one write in append mode, so lines of several processes do
 * not mix.
 */
#define _GNU_SOURCE

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The log's name, taken at load time, so that the signal handler need not
 * read the environment. */
static char s_achLog[4096];

/* The program's own SIGTERM action while this library's is installed. */
static struct sigaction s_saTerm;
static volatile sig_atomic_t s_fTermWrapped;

/* Async-signal-safe: snprintf of a number and a word, open, write, close. */
static void SeenWrite(const char *pszWhat)
{
    char achLine[64];
    int cch = 0;
    int fd = -1;

    if (s_achLog[0] == '\0')
        return;
    cch = snprintf(achLine, sizeof(achLine), "%ld %s\n", (long)getpid(), pszWhat);
    fd = open(s_achLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    if (write(fd, achLine, (size_t)cch) != cch) {
        /* nothing to be done in a program that is not ours */
    }
    close(fd);
}

__attribute__((constructor)) static void SeenStart(void)
{
    const char *pszLog = getenv("ZXCSEEN_LOG");

    if (pszLog != NULL && strlen(pszLog) < sizeof(s_achLog))
        strcpy(s_achLog, pszLog);
    SeenWrite("start");
}

__attribute__((destructor)) static void SeenExit(void)
{
    SeenWrite("exit");
}

/* The Wayland client library's own, called through: found after this
 * library in the global scope, or, when a plugin loaded it locally (Qt's
 * platform plugin does), in the loaded library itself. */
void *wl_display_connect(const char *pszName)
{
    void *(*pfnNext)(const char *) = NULL;
    void *pLib = NULL;
    void *pDisplay = NULL;

    *(void **)&pfnNext = dlsym(RTLD_NEXT, "wl_display_connect");
    if (pfnNext == NULL) {
        pLib = dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
        if (pLib != NULL)
            *(void **)&pfnNext = dlsym(pLib, "wl_display_connect");
    }
    pDisplay = pfnNext != NULL ? pfnNext(pszName) : NULL;

    if (pDisplay != NULL)
        SeenWrite("wayland");
    return pDisplay;
}

typedef int (*PFNSIGACTION)(int, const struct sigaction *, struct sigaction *);

static PFNSIGACTION SeenRealSigaction(void)
{
    static PFNSIGACTION s_pfn;

    if (s_pfn == NULL)
        *(void **)&s_pfn = dlsym(RTLD_NEXT, "sigaction");
    return s_pfn;
}

/* Says that SIGTERM came, then calls the program's handler as it asked. */
static void SeenTermHandler(int nSig, siginfo_t *pInfo, void *pContext)
{
    SeenWrite("term");
    if (s_saTerm.sa_flags & SA_SIGINFO)
        s_saTerm.sa_sigaction(nSig, pInfo, pContext);
    else if (s_saTerm.sa_handler != SIG_DFL && s_saTerm.sa_handler != SIG_IGN)
        s_saTerm.sa_handler(nSig);
}

/* The C library's, with a handler of the program's for SIGTERM put behind
 * this library's; what the program reads back is its own. */
int sigaction(int nSig, const struct sigaction *pAct, struct sigaction *pOld)
{
    PFNSIGACTION pfnReal = SeenRealSigaction();
    struct sigaction saWrapped;
    struct sigaction saProgram = s_saTerm;
    int fWasWrapped = s_fTermWrapped;
    int rc = 0;

    if (pfnReal == NULL)
        return -1;
    if (nSig != SIGTERM)
        return pfnReal(nSig, pAct, pOld);
    if (pAct != NULL && ((pAct->sa_flags & SA_SIGINFO) ||
                         (pAct->sa_handler != SIG_DFL && pAct->sa_handler != SIG_IGN))) {
        saWrapped = *pAct;
        saWrapped.sa_flags |= SA_SIGINFO;
        saWrapped.sa_sigaction = SeenTermHandler;
        s_saTerm = *pAct;
        rc = pfnReal(nSig, &saWrapped, pOld);
        if (rc == 0)
            s_fTermWrapped = 1;
    } else {
        rc = pfnReal(nSig, pAct, pOld);
        if (rc == 0 && pAct != NULL)
            s_fTermWrapped = 0;
    }
    if (rc == 0 && pOld != NULL && fWasWrapped)
        *pOld = saProgram;
    return rc;
}

/* signal(), as the C library makes it: BSD semantics, through sigaction. */
sighandler_t signal(int nSig, sighandler_t pfnHandler)
{
    struct sigaction sa;
    struct sigaction saOld;

    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = pfnHandler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, nSig);
    if (sigaction(nSig, &sa, &saOld) != 0)
        return SIG_ERR;
    if (saOld.sa_flags & SA_SIGINFO)
        return (sighandler_t)(void (*)(void))saOld.sa_sigaction;
    return saOld.sa_handler;
}
