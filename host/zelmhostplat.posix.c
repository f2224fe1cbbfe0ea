/* SPDX-License-Identifier: MIT */
/*
 * zelmhostplat.posix.c - the host's platform seam on Linux.
 *
 * One thread, one wait: the command loop waits with ppoll on its input and
 * on its own X connection at once, so a notification is shown as soon as it
 * arrives, even while the host waits at the prompt. Notifications arrive as
 * ClientMessage events (type ZELMXCC_MESSAGE, data32[0] the message) on an
 * unmapped input-only window of the host's own on DISPLAY; without DISPLAY
 * the host starts a private Xvfb when one is installed (and stops it when
 * it leaves); without either, notifications are off and a session's end is
 * told by a pidfd of its program. A DISPLAY that cannot be opened stops the
 * host: its programs would show nowhere the user looks. Signals that ask
 * the host to leave are blocked but while it waits, so that no wait misses
 * one. At the prompt SIGINT (Ctrl+C) does not ask to leave: it interrupts
 * the wait under way (HostPlatTakeInterrupt).
 *
 * At a terminal (standard input and output both), lines are read through
 * libedit, with line editing and history; its read function is the same
 * wait, so notifications still come in while a line is being typed, and a
 * Ctrl+C makes it give up the line. A script or a pipe is read in plain
 * lines.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include <histedit.h>
#include <xcb/xcb.h>

#include "zelmhostplat.h"

#define HOST_HISTORY_SIZE 500

struct _HOSTPROG {
    pid_t pid;    /* 0: the program had ended before it could be found */
    int fdPid;    /* a pidfd of the program, or -1 */
};

static volatile sig_atomic_t g_nSignal; /* a signal asks the host to leave */
static volatile sig_atomic_t g_fInterrupt; /* Ctrl+C at the prompt, not yet taken */
static BOOL g_fInterruptMode;           /* SIGINT is an interrupt, not a leave */
static sigset_t g_setOldMask;           /* the signal mask to wait with */

static xcb_connection_t *g_pConn;       /* the host's own connection, or null */
static xcb_window_t g_wndNotify;
static xcb_atom_t g_atomMessage;
static pid_t g_pidXvfb = -1;            /* the private Xvfb, or -1 */

/* Input: read by the command loop itself, so that it can wait for input and
 * notifications at once. */
static int g_fdInput = -1;
static char *g_pcInput;
static size_t g_cbInput;
static size_t g_cbInputUsed;
static BOOL g_fInputEof;
static BOOL g_fPrompt;                  /* show a prompt */
static BOOL g_fPromptShown;             /* a prompt is on the terminal */

/* The line editor, at a terminal; null otherwise. */
static EditLine *g_pEditor;
static History *g_pHistory;
static BOOL g_fEditing;                 /* the editor is reading a line */
static mbstate_t g_mbsInput;

/* The host's children alive at the last HostPlatBeforeStart. */
static pid_t *g_apidMarked;
static size_t g_cMarked;

/* The standard output or error of a program the host started: a pipe the
 * host reads, shown line by line as "[N] LINE" on its own stream, so that a
 * program's output never runs into the host's lines or its prompt. Kept
 * until the pipe ends (a program's children may hold it), not only for the
 * session's life. */
#define HOST_OUTPUT_LINE 4096 /* a longer line is shown in pieces */

typedef struct _HOSTOUT {
    ULONG ulSession;
    int fd;                /* the pipe's read end, non-blocking */
    BOOL fErr;             /* standard error: shown on the host's */
    char acLine[HOST_OUTPUT_LINE];
    size_t cbLine;         /* bytes of a line not ended yet */
    struct _HOSTOUT *pNext;
} HOSTOUT, *PHOSTOUT;

static PHOSTOUT g_pFirstOut;
static int g_afdSaved[2] = {-1, -1};   /* the host's own 1 and 2 during a start */
static int g_afdStartRead[2] = {-1, -1}; /* the read ends for the start under way */
static ULONG g_ulStartSession;

/* ---- Time, signals ------------------------------------------------------- */

long long HostPlatNow(void)
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000LL + ts.tv_nsec / 1000000L;
}

int HostPlatSignal(void)
{
    return g_nSignal;
}

static void HostOnSignal(int nSignal)
{
    if (nSignal == SIGINT && g_fInterruptMode)
        g_fInterrupt = 1;
    else
        g_nSignal = nSignal;
}

BOOL HostPlatTakeInterrupt(void)
{
    struct termios tio;
    BOOL fEchoed;

    if (!g_fInterrupt)
        return FALSE;
    g_fInterrupt = 0;
    /* The terminal showed "^C" itself unless the editor had it raw. */
    fEchoed = !g_fEditing && tcgetattr(0, &tio) == 0 && (tio.c_lflag & ECHO) != 0 &&
              (tio.c_lflag & ECHOCTL) != 0;
    if (!fEchoed)
        fputs("^C", stdout);
    fputc('\n', stdout);
    fflush(stdout);
    g_fPromptShown = FALSE;
    return TRUE;
}

static void HostInitSignals(void)
{
    struct sigaction sa;
    sigset_t set;

    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = HostOnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGHUP, &sa, NULL);
    /* A reader that goes away, or a display that breaks, is an error of a
     * write, not the end of the host. */
    signal(SIGPIPE, SIG_IGN);

    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, &g_setOldMask);
    sigdelset(&g_setOldMask, SIGINT);
    sigdelset(&g_setOldMask, SIGTERM);
    sigdelset(&g_setOldMask, SIGHUP);
}

/* ---- The display ---------------------------------------------------------- */

/* Whether an executable pszProgram is found on PATH. */
static BOOL HostOnPath(const char *pszProgram)
{
    const char *pszPath = getenv("PATH");
    const char *pch = NULL;
    const char *pchEnd = NULL;
    char acFull[4096];
    BOOL fFound = FALSE;

    if (pszPath == NULL)
        return FALSE;
    for (pch = pszPath; !fFound; pch = pchEnd + 1) {
        pchEnd = strchr(pch, ':');
        if (pchEnd == NULL)
            pchEnd = pch + strlen(pch);
        if (pchEnd > pch &&
            snprintf(acFull, sizeof(acFull), "%.*s/%s", (int)(pchEnd - pch), pch, pszProgram) <
                (int)sizeof(acFull) &&
            access(acFull, X_OK) == 0)
            fFound = TRUE;
        if (*pchEnd == '\0')
            break;
    }
    return fFound;
}

/* Stop the private Xvfb: TERM, up to 5 s, then KILL. */
static void HostStopXvfb(void)
{
    int i;

    if (g_pidXvfb <= 0)
        return;
    kill(g_pidXvfb, SIGTERM);
    for (i = 0; i < 500; i++) {
        if (waitpid(g_pidXvfb, NULL, WNOHANG) != 0)
            break;
        usleep(10000);
    }
    if (i == 500) {
        kill(g_pidXvfb, SIGKILL);
        waitpid(g_pidXvfb, NULL, 0);
    }
    g_pidXvfb = -1;
}

/*
 * Start a private Xvfb on the first free display and make it DISPLAY. It
 * reports its display number through a pipe once it accepts connections,
 * and it is told to end when the host does.
 */
static BOOL HostStartXvfb(void)
{
    int afd[2];
    pid_t pidParent = getpid();
    pid_t pid;
    char acDisplay[32];
    size_t cch = 0;
    long long llDeadline;
    struct pollfd pfd;
    ssize_t cbRead;
    int fdNull;
    sigset_t setNone;

    if (pipe2(afd, O_CLOEXEC) != 0)
        return FALSE;
    pid = fork();
    if (pid < 0) {
        close(afd[0]);
        close(afd[1]);
        return FALSE;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != pidParent)
            _exit(127);
        sigemptyset(&setNone);
        sigprocmask(SIG_SETMASK, &setNone, NULL);
        signal(SIGPIPE, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        /* Its own process group: a ^C at the host's terminal is the host's. */
        setpgid(0, 0);
        fdNull = open("/dev/null", O_RDWR);
        if (fdNull >= 0) {
            dup2(fdNull, 0);
            dup2(fdNull, 1);
            dup2(fdNull, 2);
        }
        if (afd[1] == 3)
            fcntl(3, F_SETFD, 0);
        else
            dup2(afd[1], 3);
        closefrom(4);
        execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten",
               "tcp", "-noreset", (char *)NULL);
        _exit(127);
    }
    close(afd[1]);
    g_pidXvfb = pid;

    llDeadline = HostPlatNow() + 30000;
    while (cch < sizeof(acDisplay) - 1 && (cch == 0 || acDisplay[cch - 1] != '\n')) {
        pfd.fd = afd[0];
        pfd.events = POLLIN;
        pfd.revents = 0;
        if (HostPlatNow() >= llDeadline || poll(&pfd, 1, 100) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (pfd.revents == 0)
            continue;
        cbRead = read(afd[0], acDisplay + cch, sizeof(acDisplay) - 1 - cch);
        if (cbRead <= 0)
            break;
        cch += (size_t)cbRead;
    }
    close(afd[0]);
    acDisplay[cch] = '\0';
    if (cch < 2 || acDisplay[cch - 1] != '\n' || !isdigit((unsigned char)acDisplay[0])) {
        HostStopXvfb();
        return FALSE;
    }
    acDisplay[cch - 1] = '\0';
    memmove(acDisplay + 1, acDisplay, cch);
    acDisplay[0] = ':';
    setenv("DISPLAY", acDisplay, 1);
    HostSay("display %s (private Xvfb, pid %ld)", acDisplay, (long)g_pidXvfb);
    return TRUE;
}

/* Connect to DISPLAY and make the window that notifications go to. */
static BOOL HostOpenWindow(void)
{
    xcb_connection_t *pConn;
    xcb_screen_iterator_t itScreen;
    xcb_intern_atom_reply_t *pAtom;
    xcb_intern_atom_cookie_t ckAtom;
    int nScreen = 0;
    int i;
    static const char acTitle[] = HOST_NAME;
    static const char acMessage[] = ZELMXCC_X11_MESSAGE;

    pConn = xcb_connect(NULL, &nScreen);
    if (xcb_connection_has_error(pConn)) {
        xcb_disconnect(pConn);
        return FALSE;
    }
    itScreen = xcb_setup_roots_iterator(xcb_get_setup(pConn));
    for (i = 0; i < nScreen && itScreen.rem > 0; i++)
        xcb_screen_next(&itScreen);
    if (itScreen.rem <= 0) {
        xcb_disconnect(pConn);
        return FALSE;
    }

    g_wndNotify = xcb_generate_id(pConn);
    xcb_create_window(pConn, 0, g_wndNotify, itScreen.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, NULL);
    xcb_change_property(pConn, XCB_PROP_MODE_REPLACE, g_wndNotify, XCB_ATOM_WM_NAME,
                        XCB_ATOM_STRING, 8, (uint32_t)strlen(acTitle), acTitle);
    /* Its reply also tells that the window exists. */
    ckAtom = xcb_intern_atom(pConn, 0, (uint16_t)strlen(acMessage), acMessage);
    pAtom = xcb_intern_atom_reply(pConn, ckAtom, NULL);
    if (pAtom == NULL || xcb_connection_has_error(pConn)) {
        free(pAtom);
        xcb_disconnect(pConn);
        return FALSE;
    }
    g_atomMessage = pAtom->atom;
    free(pAtom);
    g_pConn = pConn;
    return TRUE;
}

HWND HostPlatNotifyWindow(void)
{
    return g_pConn != NULL ? (HWND)(uintptr_t)g_wndNotify : NULL;
}

/* Handle every event that has arrived, without waiting. */
static void HostPumpEvents(void)
{
    xcb_generic_event_t *pEvent;
    xcb_client_message_event_t *pMsg;

    if (g_pConn == NULL)
        return;
    while ((pEvent = xcb_poll_for_event(g_pConn)) != NULL) {
        if ((pEvent->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
            pMsg = (xcb_client_message_event_t *)pEvent;
            if (pMsg->type == g_atomMessage && pMsg->format == 32 && pMsg->window == g_wndNotify)
                HostNotified(pMsg->data.data32[0]);
        }
        free(pEvent);
    }
    if (xcb_connection_has_error(g_pConn)) {
        HostNote("the X connection broke: notifications are off from now on");
        xcb_disconnect(g_pConn);
        g_pConn = NULL;
    }
}

/* ---- Start and end -------------------------------------------------------- */

BOOL HostPlatOpenInput(const char *pszScript)
{
    if (pszScript == NULL) {
        g_fdInput = 0;
        return TRUE;
    }
    g_fdInput = open(pszScript, O_RDONLY | O_CLOEXEC);
    return g_fdInput >= 0;
}

BOOL HostPlatInputIsTerminal(void)
{
    return g_fdInput == 0 && isatty(0);
}

static void HostInitEditor(void);
static void HostServeOutputs(const struct pollfd *apfd);

/*
 * Notifications: on the display in DISPLAY, else on a private Xvfb, else
 * none. Done before the first library call: the library opens its own
 * connection to DISPLAY on first use, once. A DISPLAY that cannot be opened
 * is the user's to mend: the host does not put its programs on another.
 */
BOOL HostPlatInit(BOOL fPrompt)
{
    const char *pszDisplay = getenv("DISPLAY");
    BOOL fHaveDisplay = pszDisplay != NULL && pszDisplay[0] != '\0';

    g_fPrompt = fPrompt;
    g_fInterruptMode = fPrompt;
    HostInitSignals();
    if (fHaveDisplay && !HostOpenWindow()) {
        HostNote("cannot open display %s (from DISPLAY); unset DISPLAY to run without it",
                 pszDisplay);
        return FALSE;
    }
    if (fPrompt)
        HostInitEditor();
    if (!fHaveDisplay) {
        unsetenv("DISPLAY");
        if (!HostOnPath("Xvfb")) {
            HostNote("no X display and no Xvfb: notifications are off; wait watches the "
                     "program's process");
        } else if (!HostStartXvfb()) {
            HostNote("Xvfb did not start: notifications are off; wait watches the program's "
                     "process");
        } else if (!HostOpenWindow()) {
            HostNote("cannot open the private display: notifications are off; wait watches "
                     "the program's process");
            unsetenv("DISPLAY");
            HostStopXvfb();
        }
    }
    if (g_pConn != NULL)
        HostSay("notifications: X window 0x%lx on %s", (unsigned long)g_wndNotify,
                getenv("DISPLAY"));
    return TRUE;
}

void HostPlatDone(void)
{
    PHOSTOUT pOut;

    if (g_pConn != NULL) {
        xcb_destroy_window(g_pConn, g_wndNotify);
        xcb_flush(g_pConn);
        xcb_disconnect(g_pConn);
        g_pConn = NULL;
    }
    HostStopXvfb();
    if (g_pEditor != NULL) {
        el_end(g_pEditor);
        g_pEditor = NULL;
    }
    if (g_pHistory != NULL) {
        history_end(g_pHistory);
        g_pHistory = NULL;
    }
    free(g_pcInput);
    g_pcInput = NULL;
    free(g_apidMarked);
    g_apidMarked = NULL;
    g_cMarked = 0;
    /* What the programs wrote before they were ended. */
    HostServeOutputs(NULL);
    while (g_pFirstOut != NULL) {
        pOut = g_pFirstOut;
        g_pFirstOut = pOut->pNext;
        close(pOut->fd);
        free(pOut);
    }
    if (g_fdInput > 0)
        close(g_fdInput);
    g_fdInput = -1;
}

/* ---- Programs' output ------------------------------------------------- */

static pid_t *HostListChildren(size_t *pc, BOOL *pfRead);

/* Show the line held, as "[N] LINE", on the host's stream. */
static void HostShowOutputLine(PHOSTOUT pOut)
{
    FILE *pStream = pOut->fErr ? stderr : stdout;

    HostPlatBreakPrompt();
    fflush(stdout);
    fprintf(pStream, "[%lu] %.*s\n", (unsigned long)pOut->ulSession, (int)pOut->cbLine,
            pOut->acLine);
    fflush(pStream);
    pOut->cbLine = 0;
}

/* Read what the pipe holds now and show it, line by line; a last line
 * without its end is shown too, as a terminal would show it at once. FALSE
 * when the pipe has ended. */
static BOOL HostReadOutput(PHOSTOUT pOut)
{
    char ac[4096];
    ssize_t cb;
    ssize_t i;

    for (;;) {
        cb = read(pOut->fd, ac, sizeof(ac));
        if (cb < 0 && errno == EINTR)
            continue;
        if (cb < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (pOut->cbLine > 0)
                HostShowOutputLine(pOut);
            return TRUE;
        }
        if (cb <= 0)
            break;
        for (i = 0; i < cb; i++) {
            if (ac[i] == '\n') {
                HostShowOutputLine(pOut);
                continue;
            }
            pOut->acLine[pOut->cbLine++] = ac[i];
            if (pOut->cbLine == sizeof(pOut->acLine))
                HostShowOutputLine(pOut);
        }
    }
    if (pOut->cbLine > 0)
        HostShowOutputLine(pOut);
    return FALSE;
}

/* Read every pipe that has something (revents from a poll, in the order of
 * the list), and give back those that ended. */
static void HostServeOutputs(const struct pollfd *apfd)
{
    PHOSTOUT *ppOut = &g_pFirstOut;
    PHOSTOUT pOut;
    size_t i = 0;

    while ((pOut = *ppOut) != NULL) {
        if (apfd == NULL || apfd[i].revents != 0) {
            if (!HostReadOutput(pOut)) {
                *ppOut = pOut->pNext;
                close(pOut->fd);
                free(pOut);
                i++;
                continue;
            }
        }
        ppOut = &pOut->pNext;
        i++;
    }
}

static size_t HostCountOutputs(void)
{
    PHOSTOUT pOut;
    size_t c = 0;

    for (pOut = g_pFirstOut; pOut != NULL; pOut = pOut->pNext)
        c++;
    return c;
}

/* Put the host's own stream (1 or 2) back after a start. */
static void HostRestoreStream(int k)
{
    if (g_afdSaved[k] < 0)
        return;
    while (dup2(g_afdSaved[k], k + 1) < 0 && errno == EINTR) {
    }
    close(g_afdSaved[k]);
    g_afdSaved[k] = -1;
}

/* Point the host's stream (1 or 2) at a new pipe for the program to be
 * started, keeping the host's own aside. FALSE, with nothing changed, when
 * it cannot: the program then writes to the host's streams directly. */
static BOOL HostRedirectStream(int k)
{
    int afd[2];

    if (pipe2(afd, O_CLOEXEC) != 0)
        return FALSE;
    g_afdSaved[k] = fcntl(k + 1, F_DUPFD_CLOEXEC, 3);
    if (g_afdSaved[k] < 0 || dup2(afd[1], k + 1) < 0) {
        if (g_afdSaved[k] >= 0)
            close(g_afdSaved[k]);
        g_afdSaved[k] = -1;
        close(afd[0]);
        close(afd[1]);
        return FALSE;
    }
    close(afd[1]);
    g_afdStartRead[k] = afd[0];
    return TRUE;
}

void HostPlatBeforeStart(ULONG ulNumber)
{
    BOOL fRead = FALSE;
    int k;

    free(g_apidMarked);
    g_apidMarked = HostListChildren(&g_cMarked, &fRead);
    fflush(stdout);
    fflush(stderr);
    g_ulStartSession = ulNumber;
    for (k = 0; k < 2; k++) {
        if (!HostRedirectStream(k))
            break;
    }
    if (k < 2) {
        HostRestoreStream(0);
        if (g_afdStartRead[0] >= 0)
            close(g_afdStartRead[0]);
        g_afdStartRead[0] = -1;
    }
}

void HostPlatAfterStart(BOOL fStarted)
{
    PHOSTOUT pOut;
    PHOSTOUT *ppLink;
    char ac[4096];
    ssize_t cb;
    int k;

    for (k = 0; k < 2; k++) {
        if (g_afdStartRead[k] < 0)
            continue;
        HostRestoreStream(k);
        /* The host never waits for a pipe: it reads what is there. */
        if (fcntl(g_afdStartRead[k], F_SETFL, O_NONBLOCK) != 0) {
            HostNote("fcntl: %s: the output of session %lu is lost", strerror(errno),
                     (unsigned long)g_ulStartSession);
            close(g_afdStartRead[k]);
            g_afdStartRead[k] = -1;
            continue;
        }
        if (!fStarted) {
            /* No program runs: what came is the library's own lines (on
             * standard error), shown as they are. */
            while ((cb = read(g_afdStartRead[k], ac, sizeof(ac))) > 0) {
                if (write(k + 1, ac, (size_t)cb) != cb)
                    break;
            }
            close(g_afdStartRead[k]);
            g_afdStartRead[k] = -1;
            continue;
        }
        pOut = (PHOSTOUT)HostAlloc(sizeof(HOSTOUT));
        pOut->ulSession = g_ulStartSession;
        pOut->fd = g_afdStartRead[k];
        pOut->fErr = k == 1;
        pOut->cbLine = 0;
        pOut->pNext = NULL;
        ppLink = &g_pFirstOut;
        while (*ppLink != NULL)
            ppLink = &(*ppLink)->pNext;
        *ppLink = pOut;
        g_afdStartRead[k] = -1;
    }
}

/* ---- Waiting -------------------------------------------------------------- */

/* Waiting for a line at the terminal: the prompt, again after something
 * was printed over it. */
static void HostShowPrompt(void)
{
    if (!g_fPrompt || g_fPromptShown)
        return;
    if (g_pEditor != NULL) {
        /* The editor shows its own prompt when it starts a line; after
         * that, it draws the prompt and the line typed so far again. */
        if (g_fEditing)
            el_set(g_pEditor, EL_REFRESH);
    } else {
        fputs(HOST_PROMPT, stdout);
        fflush(stdout);
    }
    g_fPromptShown = TRUE;
}

void HostPlatBreakPrompt(void)
{
    if (g_fPromptShown) {
        fputc('\n', stdout);
        g_fPromptShown = FALSE;
    }
}

/*
 * Wait until the deadline (-1: none) for what the caller wants: input
 * (fdWant the input), the end of a process (fdWant its pidfd), or nothing
 * (fdWant -1). Notifications are handled meanwhile. TRUE when fdWant became
 * ready; FALSE on the deadline, a signal, or when a notification came in
 * and fReturnOnNotify is set.
 */
static BOOL HostWaitFd(int fdWant, long long llDeadline, BOOL fReturnOnNotify)
{
    struct pollfd *apfd = NULL;
    struct timespec ts;
    long long llLeft;
    size_t cOuts;
    PHOSTOUT pOut;
    int nfd;
    int rc;
    BOOL fResult = FALSE;

    for (;;) {
        HostPumpEvents();
        if (g_nSignal != 0 || g_fInterrupt)
            break;
        if (fdWant >= 0 && fdWant == g_fdInput)
            HostShowPrompt();
        /* The programs' pipes first, then what the caller waits for, then
         * the X connection. */
        cOuts = HostCountOutputs();
        apfd = (struct pollfd *)HostRealloc(apfd, (cOuts + 2) * sizeof(struct pollfd));
        nfd = 0;
        for (pOut = g_pFirstOut; pOut != NULL; pOut = pOut->pNext) {
            apfd[nfd].fd = pOut->fd;
            apfd[nfd].events = POLLIN;
            apfd[nfd].revents = 0;
            nfd++;
        }
        if (fdWant >= 0) {
            apfd[nfd].fd = fdWant;
            apfd[nfd].events = POLLIN;
            apfd[nfd].revents = 0;
            nfd++;
        }
        if (g_pConn != NULL) {
            apfd[nfd].fd = xcb_get_file_descriptor(g_pConn);
            apfd[nfd].events = POLLIN;
            apfd[nfd].revents = 0;
            nfd++;
        }
        llLeft = -1;
        if (llDeadline >= 0) {
            llLeft = llDeadline - HostPlatNow();
            if (llLeft <= 0)
                break;
        }
        if (llLeft >= 0) {
            ts.tv_sec = (time_t)(llLeft / 1000);
            ts.tv_nsec = (long)(llLeft % 1000) * 1000000L;
        }
        rc = ppoll(apfd, (nfds_t)nfd, llLeft >= 0 ? &ts : NULL, &g_setOldMask);
        if (rc < 0 && errno != EINTR) {
            HostNote("poll: %s", strerror(errno));
            break;
        }
        if (rc > 0 && cOuts > 0)
            HostServeOutputs(apfd);
        if (rc > 0 && fdWant >= 0 && apfd[cOuts].revents != 0) {
            fResult = TRUE;
            break;
        }
        if (rc > 0 && g_pConn != NULL && apfd[nfd - 1].revents != 0 && fReturnOnNotify) {
            /* Read what came in; the pump at the top would handle it too. */
            HostPumpEvents();
            break;
        }
    }
    free(apfd);
    return fResult;
}

void HostPlatSleep(long long llMs)
{
    HostWaitFd(-1, HostPlatNow() + llMs, FALSE);
}

/* ---- Plain lines ---------------------------------------------------------- */

static int HostReadPlainLine(char **ppszLine)
{
    char *pchEnd;
    size_t cch;
    ssize_t cbRead;

    for (;;) {
        pchEnd = g_pcInput != NULL ? (char *)memchr(g_pcInput, '\n', g_cbInputUsed) : NULL;
        if (pchEnd != NULL || (g_fInputEof && g_cbInputUsed > 0)) {
            cch = pchEnd != NULL ? (size_t)(pchEnd - g_pcInput) : g_cbInputUsed;
            *ppszLine = HostStrNDup(g_pcInput, cch);
            if (pchEnd != NULL)
                cch++;
            memmove(g_pcInput, g_pcInput + cch, g_cbInputUsed - cch);
            g_cbInputUsed -= cch;
            return LINE_READ;
        }
        if (g_fInputEof)
            return LINE_END;
        if (g_cbInputUsed >= HOST_MAX_LINE)
            return LINE_TOO_LONG;
        if (g_cbInput - g_cbInputUsed < 4096) {
            g_cbInput = g_cbInput * 2 + 4096;
            g_pcInput = (char *)HostRealloc(g_pcInput, g_cbInput);
        }
        if (!HostWaitFd(g_fdInput, -1, FALSE)) {
            /* At the prompt the terminal drops what was typed of the line. */
            if (HostPlatTakeInterrupt())
                return LINE_INTERRUPT;
            return LINE_END;
        }
        cbRead = read(g_fdInput, g_pcInput + g_cbInputUsed, g_cbInput - g_cbInputUsed);
        if (cbRead < 0 && errno == EINTR)
            continue;
        if (cbRead <= 0) {
            g_fInputEof = TRUE;
            HostPlatBreakPrompt();
        } else {
            g_cbInputUsed += (size_t)cbRead;
            g_fPromptShown = FALSE;
        }
    }
}

/* ---- Edited lines ---------------------------------------------------------- */

static char *HostEditorPrompt(EditLine *pEditor)
{
    static char acPrompt[] = HOST_PROMPT;

    (void)pEditor;
    return acPrompt;
}

/* The editor's read function: the next character typed, waiting as the
 * command loop does. 1 with *pwc set, 0 at the end of the input, -1 on a
 * signal or an error. */
static int HostEditorGetChar(EditLine *pEditor, wchar_t *pwc)
{
    unsigned char ch;
    wchar_t wc;
    ssize_t cbRead;
    size_t cb;

    (void)pEditor;
    for (;;) {
        if (!HostWaitFd(g_fdInput, -1, FALSE))
            return -1;
        cbRead = read(g_fdInput, &ch, 1);
        if (cbRead < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (cbRead <= 0)
            return cbRead == 0 ? 0 : -1;
        cb = mbrtowc(&wc, (const char *)&ch, 1, &g_mbsInput);
        if (cb == (size_t)-2)
            continue; /* more bytes of the character to come */
        if (cb == (size_t)-1) {
            /* Not a character here: the byte as it is. */
            memset(&g_mbsInput, 0, sizeof(g_mbsInput));
            wc = (wchar_t)ch;
        }
        *pwc = wc;
        return 1;
    }
}

/* At a terminal: the line editor, when it can be had. Without it the host
 * reads plain lines after its own prompt. */
static void HostInitEditor(void)
{
    const char *pszTerm = getenv("TERM");
    HistEvent ev;

    if (!isatty(1) || pszTerm == NULL || pszTerm[0] == '\0' || strcmp(pszTerm, "dumb") == 0)
        return;
    /* Characters as the terminal sends them; numbers and messages stay as
     * they are. */
    setlocale(LC_CTYPE, "");
    g_pHistory = history_init();
    g_pEditor = el_init(HOST_NAME, stdin, stdout, stderr);
    if (g_pHistory == NULL || g_pEditor == NULL) {
        if (g_pEditor != NULL)
            el_end(g_pEditor);
        if (g_pHistory != NULL)
            history_end(g_pHistory);
        g_pEditor = NULL;
        g_pHistory = NULL;
        return;
    }
    history(g_pHistory, &ev, H_SETSIZE, HOST_HISTORY_SIZE);
    history(g_pHistory, &ev, H_SETUNIQUE, 1);
    el_set(g_pEditor, EL_EDITOR, "emacs");
    el_set(g_pEditor, EL_PROMPT, HostEditorPrompt);
    el_set(g_pEditor, EL_HIST, history, g_pHistory);
    el_set(g_pEditor, EL_GETCFN, HostEditorGetChar);
    /* The user's own bindings. */
    el_source(g_pEditor, NULL);
}

static int HostReadEditedLine(char **ppszLine)
{
    const char *pszLine;
    const LineInfo *pInfo;
    int cch = 0;
    BOOL fTyped;
    HistEvent ev;

    if (g_fInputEof)
        return LINE_END;
    HostPumpEvents();
    if (g_nSignal != 0)
        return LINE_END;
    if (HostPlatTakeInterrupt())
        return LINE_INTERRUPT;
    g_fEditing = TRUE;
    g_fPromptShown = TRUE;
    pszLine = el_gets(g_pEditor, &cch);
    if (pszLine == NULL && g_fInterrupt) {
        /* Ctrl+C: the editor gave up the line; the next one starts empty. */
        pInfo = el_line(g_pEditor);
        fTyped = pInfo != NULL && pInfo->lastchar > pInfo->buffer;
        HostPlatTakeInterrupt();
        g_fEditing = FALSE;
        return fTyped ? LINE_CANCELLED : LINE_INTERRUPT;
    }
    g_fEditing = FALSE;
    if (pszLine == NULL || cch <= 0) {
        if (g_nSignal == 0)
            g_fInputEof = TRUE;
        HostPlatBreakPrompt();
        return LINE_END;
    }
    g_fPromptShown = FALSE;
    if ((size_t)cch > HOST_MAX_LINE)
        return LINE_TOO_LONG;
    if (pszLine[cch - 1] == '\n')
        cch--;
    *ppszLine = HostStrNDup(pszLine, (size_t)cch);
    if (strspn(*ppszLine, " \t\r") != (size_t)cch)
        history(g_pHistory, &ev, H_ENTER, *ppszLine);
    return LINE_READ;
}

int HostPlatNextLine(char **ppszLine)
{
    if (g_pEditor != NULL)
        return HostReadEditedLine(ppszLine);
    return HostReadPlainLine(ppszLine);
}

/* ---- Programs ---------------------------------------------------------------- */

/* The host's children alive now (ended ones not collected yet excluded),
 * but the private Xvfb, into a new array; their number into *pc, and into
 * *pfRead whether /proc could be read. */
static pid_t *HostListChildren(size_t *pc, BOOL *pfRead)
{
    DIR *pDir;
    struct dirent *pEnt;
    char acPath[64];
    char acStat[1024];
    char *pch;
    char chState;
    long lPid;
    long lParent;
    int fd;
    ssize_t cb;
    pid_t *apid = NULL;
    size_t c = 0;
    size_t cMax = 0;

    *pc = 0;
    *pfRead = FALSE;
    pDir = opendir("/proc");
    if (pDir == NULL)
        return NULL;
    *pfRead = TRUE;
    while ((pEnt = readdir(pDir)) != NULL) {
        if (!isdigit((unsigned char)pEnt->d_name[0]))
            continue;
        lPid = strtol(pEnt->d_name, NULL, 10);
        if (lPid == (long)g_pidXvfb)
            continue;
        snprintf(acPath, sizeof(acPath), "/proc/%ld/stat", lPid);
        fd = open(acPath, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        cb = read(fd, acStat, sizeof(acStat) - 1);
        close(fd);
        if (cb <= 0)
            continue;
        acStat[cb] = '\0';
        pch = strrchr(acStat, ')');
        if (pch == NULL || sscanf(pch + 1, " %c %ld", &chState, &lParent) != 2)
            continue;
        if (lParent != (long)getpid() || chState == 'Z' || chState == 'X')
            continue;
        if (c == cMax) {
            cMax = cMax * 2 + 8;
            apid = (pid_t *)HostRealloc(apid, cMax * sizeof(pid_t));
        }
        apid[c++] = (pid_t)lPid;
    }
    closedir(pDir);
    *pc = c;
    return apid;
}

/* The last argument of a process, or null. */
static char *HostLastArgument(pid_t pid)
{
    char acPath[64];
    char acBuf[8192];
    ssize_t cb;
    int fd;
    char *pch;

    snprintf(acPath, sizeof(acPath), "/proc/%ld/cmdline", (long)pid);
    fd = open(acPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return NULL;
    cb = read(fd, acBuf, sizeof(acBuf) - 1);
    close(fd);
    if (cb <= 1 || acBuf[cb - 1] != '\0')
        return NULL;
    pch = acBuf + cb - 1;
    while (pch > acBuf && pch[-1] != '\0')
        pch--;
    return HostStrDup(pch);
}

/* A pidfd of pid, when pid is a child of the host's (running, or ended and
 * not collected yet); -1 when it is not, or no more: the pid may have been
 * collected and taken by another process between the look and the open. */
static int HostOpenChild(pid_t pid)
{
    siginfo_t si;
    int fd = (int)syscall(SYS_pidfd_open, pid, 0);

    if (fd < 0)
        return -1;
    memset(&si, 0, sizeof(si));
    if (waitid((idtype_t)P_PIDFD, (id_t)fd, &si, WEXITED | WNOHANG | WNOWAIT) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void HostPlatFindProgram(PHOSTSESSION pSession, char **ppszLastArg)
{
    pid_t *apid;
    size_t c = 0;
    size_t i;
    size_t j;
    pid_t pidOnly = 0;
    pid_t pidMatch = 0;
    int cCandidates = 0;
    char *pszArg;
    PHOSTSESSION pOther;
    BOOL fOld;
    BOOL fRead = FALSE;
    int fdPid;

    *ppszLastArg = NULL;
    pSession->lPid = -1;
    apid = HostListChildren(&c, &fRead);
    for (i = 0; i < c && pidMatch == 0; i++) {
        fOld = FALSE;
        for (j = 0; j < g_cMarked && !fOld; j++)
            fOld = apid[i] == g_apidMarked[j];
        for (pOther = g_pFirstSession; pOther != NULL && !fOld; pOther = pOther->pNext)
            fOld = pOther->pProg != NULL && pOther->pProg->pid == apid[i];
        if (fOld)
            continue;
        pidOnly = apid[i];
        cCandidates++;
        if (pSession->pszInputs != NULL) {
            pszArg = HostLastArgument(apid[i]);
            if (pszArg != NULL && strcmp(pszArg, pSession->pszInputs) == 0)
                pidMatch = apid[i];
            free(pszArg);
        }
    }
    free(apid);
    if (pidMatch == 0 && cCandidates == 1)
        pidMatch = pidOnly;
    fdPid = pidMatch != 0 ? HostOpenChild(pidMatch) : -1;
    if (fdPid < 0 && (pidMatch != 0 || (fRead && cCandidates == 0))) {
        /* The start call had started it, and it is no child of the host's
         * any more: it has ended and been collected. */
        pSession->pProg = (PHOSTPROG)HostAlloc(sizeof(HOSTPROG));
        pSession->pProg->pid = 0;
        pSession->pProg->fdPid = -1;
        return;
    }
    if (fdPid < 0)
        return;
    pSession->pProg = (PHOSTPROG)HostAlloc(sizeof(HOSTPROG));
    pSession->pProg->pid = pidMatch;
    pSession->pProg->fdPid = fdPid;
    pSession->lPid = (long)pidMatch;
    *ppszLastArg = HostLastArgument(pidMatch);
}

void HostPlatForgetProgram(PHOSTSESSION pSession)
{
    if (pSession->pProg == NULL)
        return;
    if (pSession->pProg->fdPid >= 0)
        close(pSession->pProg->fdPid);
    free(pSession->pProg);
    pSession->pProg = NULL;
}

BOOL HostPlatProgramEnded(PHOSTSESSION pSession)
{
    struct pollfd pfd;

    if (pSession->pProg == NULL)
        return FALSE;
    if (pSession->pProg->pid == 0)
        return TRUE;
    if (pSession->pProg->fdPid < 0)
        return FALSE;
    pfd.fd = pSession->pProg->fdPid;
    pfd.events = POLLIN;
    pfd.revents = 0;
    return poll(&pfd, 1, 0) > 0;
}

BOOL HostPlatWaitSession(PHOSTSESSION pSession, long long llDeadline, BOOL *pfCannot)
{
    *pfCannot = FALSE;
    for (;;) {
        HostPumpEvents();
        HostPollSessions();
        if (pSession->fEnded)
            return TRUE;
        if (g_nSignal != 0 || g_fInterrupt || (llDeadline >= 0 && HostPlatNow() >= llDeadline))
            return FALSE;
        if (g_pConn != NULL) {
            /* Back after each notification, the deadline or a signal. */
            HostWaitFd(-1, llDeadline, TRUE);
        } else if (pSession->pProg == NULL || pSession->pProg->fdPid < 0) {
            /* Not found (an ended one was marked by HostPollSessions). */
            *pfCannot = TRUE;
            return FALSE;
        } else if (HostWaitFd(pSession->pProg->fdPid, llDeadline, FALSE)) {
            pSession->fEnded = TRUE;
        }
    }
}

/* ---- Files ---------------------------------------------------------------------- */

BOOL HostPlatFileExists(const char *pszName)
{
    struct stat st;

    return lstat(pszName, &st) == 0;
}

char **HostPlatListTempDir(const char *pszWorkDir, size_t *pc)
{
    const char *pszEnv = getenv("TMPDIR");
    char acDir[4096];
    DIR *pDir;
    struct dirent *pEnt;
    char **apsz = NULL;
    size_t c = 0;
    size_t cMax = 0;
    size_t cchDir;

    *pc = 0;
    if (pszEnv == NULL || pszEnv[0] == '\0')
        pszEnv = "/tmp";
    /* A relative one is taken in the class working directory, current while
     * the library makes the name. */
    if (pszEnv[0] != '/' && pszWorkDir != NULL)
        snprintf(acDir, sizeof(acDir), "%s/%s", pszWorkDir, pszEnv);
    else
        snprintf(acDir, sizeof(acDir), "%s", pszEnv);
    cchDir = strlen(acDir);
    while (cchDir > 1 && acDir[cchDir - 1] == '/')
        acDir[--cchDir] = '\0';
    pDir = opendir(acDir);
    if (pDir == NULL)
        return NULL;
    while ((pEnt = readdir(pDir)) != NULL) {
        if (strcmp(pEnt->d_name, ".") == 0 || strcmp(pEnt->d_name, "..") == 0)
            continue;
        if (c == cMax) {
            cMax = cMax * 2 + 16;
            apsz = (char **)HostRealloc(apsz, cMax * sizeof(char *));
        }
        apsz[c] = (char *)HostAlloc(cchDir + strlen(pEnt->d_name) + 2);
        sprintf(apsz[c], "%s/%s", acDir, pEnt->d_name);
        c++;
    }
    closedir(pDir);
    *pc = c;
    return apsz;
}
