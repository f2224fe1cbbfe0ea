/*
 * zelmplat.x11.cpp - top-level windows on X11, through XCB.
 *
 * A window handle carries the X window id: (HWND)(uintptr_t)window.
 *
 * Connection. One connection to the display named by DISPLAY, opened on
 * first use by whichever thread comes first and shared by all threads (XCB
 * connections are thread-safe). The socket is made here, not by XCB: it is
 * connected without blocking, within a time limit, and moved above the
 * standard streams (a host that runs with descriptor 2 closed must not see
 * its messages written into the X stream), then handed to XCB with the
 * authority file's cookie for it. Without DISPLAY (or with one that names
 * no display) every call finds no window and sends nothing, for good.
 * Nothing is ever printed; X errors are collected and dropped.
 *
 * Every wait is bounded. The server's greeting, and every reply, must come
 * within X11_WAIT_MS: the connection's descriptor is polled, and a server
 * that has not answered by then (stopped, grabbed, or a listener that is no
 * X server) counts as a broken connection. A caller therefore holds none of
 * its locks for longer than that because of X. The opening as a whole
 * (name look-up, connecting, the authority file, the greeting) runs on a
 * thread of its own that owns what it uses: the caller waits for it within
 * the limit and then leaves it to end by itself.
 *
 * Coming back. A connection that breaks (a reply later than the limit, the
 * server gone) takes no new holds; the last thread that used it closes it,
 * and the next use opens a new one. An opening that failed is tried again
 * on the next use, except that one which ran out of time (the server is
 * there but does not answer) keeps the next ones back for X11_RETRY_MS, so
 * that every call does not spend the limit again. A notification is never
 * kept back: the call that posts one opens the connection itself when
 * there is none, whatever failed before. The state of a connection (root,
 * atoms) is replaced only while no thread holds the one before.
 *
 * Processes that fork. The connection belongs to the process that opened
 * it. A child forgets the inherited connection without calling into XCB
 * (whose locks and condition variables may be in use by threads that the
 * child does not have): /dev/null is put over its descriptor of the socket,
 * so that nothing can reach the parent's stream through it, and it is
 * closed. A child that uses the library opens a connection of its own.
 *
 * Stacking order. With an EWMH window manager (its _NET_SUPPORTING_WM_CHECK
 * window names itself) the top-level windows are the managed client windows
 * of _NET_CLIENT_LIST_STACKING, which lists them bottom to top; when the
 * manager keeps only _NET_CLIENT_LIST, that one (oldest first) stands in.
 * A window the manager does not manage (never mapped, withdrawn) is then
 * not listed. Without a window manager they are the children of the root
 * window, which the server lists bottom to top as well. Either list is
 * walked backwards: topmost first.
 *
 * Visibility. A window counts as visible when its client has shown it and
 * not withdrawn it: it is mapped, whether viewable or unviewable (mapped,
 * but an ancestor such as a manager's frame is unmapped, e.g. minimised or
 * on another desktop), or the window manager holds it iconified (WM_STATE
 * IconicState; a manager that minimises by unmapping the client window
 * itself). A window that was never mapped, or was withdrawn, is hidden.
 *
 * Process. The server's own record of the client that created the window
 * (X-Resource extension, local client pid) is taken first: a client cannot
 * fake it. Only when the server cannot tell (no extension, a client over
 * TCP) is the window's _NET_WM_PID believed.
 *
 * Walks. A walk over the top-level windows costs the same few round trips
 * whatever the number of windows: the lists and the process of every local
 * client come in one go (one X-Resource query names the process of every
 * client; a window belongs to the client whose resource base its id
 * carries), and the _NET_WM_PID of the windows the server cannot place is
 * asked for all of them at once. While the walk's callback runs, the
 * questions it asks about the window at hand are answered from that
 * snapshot; the visibility and close protocols of a program's windows are
 * asked together, the first time one of them is asked about.
 */
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <X11/X.h>
#include <X11/Xauth.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/res.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include "zelmplat.h"

/* ---- Process-wide state --------------------------------------------------- */

/* The atoms this backend uses, interned when the connection is opened. */
enum {
    X11_ATOM_WM_PROTOCOLS,
    X11_ATOM_WM_DELETE_WINDOW,
    X11_ATOM_WM_STATE,
    X11_ATOM_NET_SUPPORTING_WM_CHECK,
    X11_ATOM_NET_CLIENT_LIST_STACKING,
    X11_ATOM_NET_CLIENT_LIST,
    X11_ATOM_NET_ACTIVE_WINDOW,
    X11_ATOM_NET_WM_PID,
    X11_ATOM_ZELMXCC_MESSAGE,
    X11_ATOM_NET_WM_PING,
    X11_ATOM_NET_WM_WINDOW_TYPE,
    X11_ATOM_NET_WM_WINDOW_TYPE_DIALOG,
    X11_ATOM_COUNT
};

static const char *const g_apszAtomNames[X11_ATOM_COUNT] = {
    "WM_PROTOCOLS",
    "WM_DELETE_WINDOW",
    "WM_STATE",
    "_NET_SUPPORTING_WM_CHECK",
    "_NET_CLIENT_LIST_STACKING",
    "_NET_CLIENT_LIST",
    "_NET_ACTIVE_WINDOW",
    "_NET_WM_PID",
    ZELMXCC_X11_MESSAGE,
    "_NET_WM_PING",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_DIALOG",
};

/* WM_STATE value of a window its manager holds iconified (ICCCM). */
#define X11_ICONIC_STATE 3UL

/* _NET_ACTIVE_WINDOW source indication: a pager, or the user directly. */
#define X11_SOURCE_PAGER 2UL

/* Longest window list read from a property, in windows. */
#define X11_MAX_LIST 0x100000UL

/* Longest wait for the server: connecting, its greeting, any reply (ms). */
#define X11_WAIT_MS 3000L

/* Least time from an opening that ran out of time to the next one, unless
 * that one posts a notification. */
#define X11_RETRY_MS 3000L

/* Longest wait for another thread's opening, or for the holds of a broken
 * connection to end: its greeting, then its preparation. */
#define X11_OPEN_WAIT_MS (3 * X11_WAIT_MS)

/* A waiter looks at the replies at least this often, in case another
 * thread's read took its reply off the socket (ms). */
#define X11_POLL_SLICE_MS 25

/* The authorization this backend can answer with. */
#define X11_AUTH_NAME "MIT-MAGIC-COOKIE-1"

/* Where the opening stands. */
enum {
    X11_STATE_UNTRIED,   /* no connection: the next use opens one */
    X11_STATE_OPEN,      /* g_pX11Conn is set */
    X11_STATE_RETRY,     /* an opening ran out of time: the next not before
                            g_llX11RetryAt, but for a notification */
    X11_STATE_NONE       /* no display, or unloading: for good */
};

/* Everything below is guarded by g_mtxX11, which is only ever held for a
 * moment; g_condX11 (on the monotonic clock) is broadcast when an opening
 * ends, when the last hold of a connection ends, and when an opening
 * thread is done. The root and the atoms belong to the connection in
 * g_pX11Conn: they are written only while there is none and no hold, and
 * read by holders only. */
static pthread_mutex_t g_mtxX11 = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_condX11;
static pthread_once_t g_onceX11Init = PTHREAD_ONCE_INIT;
static xcb_connection_t *g_pX11Conn;          /* open, or null */
static xcb_window_t g_wndX11Root;             /* root of the default screen */
static uint32_t g_ulX11IdMask;                /* the resource id bits a client chooses */
static xcb_atom_t g_aX11Atoms[X11_ATOM_COUNT];
static BOOL g_fX11Res;                        /* X-Resource 1.2 or later */
static int g_nX11State;                       /* X11_STATE_... */
static long long g_llX11RetryAt;              /* X11_STATE_RETRY: not before, ms */
static BOOL g_fX11Opening;                    /* a thread is opening a connection */
static BOOL g_fX11Broken;                     /* g_pX11Conn takes no new holds */
static ULONG g_ulX11Users;                    /* holds on g_pX11Conn now */
static ULONG g_ulX11Gen;                      /* number of g_pX11Conn among those opened */
static int g_nX11Reaching;                    /* opening threads not done yet */
/* The number of the last connection found broken; read without the lock
 * by holders waiting for a reply, so that they give up at once. */
static ULONG g_ulX11BrokenGen;
/* In a forked child: the connection it inherited and forgot, never to be
 * used or freed. */
static xcb_connection_t *volatile g_pX11Forgotten;

/* A caller's hold on the connection, with its guard against SIGPIPE. */
typedef struct _X11USE {
    sigset_t setOld;       /* the thread's signal mask before */
    BOOL fPipePending;     /* SIGPIPE was pending before: not ours to take */
    BOOL fTimedOut;        /* the server did not answer in time */
    ULONG ulGen;           /* the connection's number; 0 while it is prepared */
} X11USE, *PX11USE;

/* What the preparation of a new connection learnt, published with it. */
typedef struct _X11READY {
    xcb_window_t wndRoot;
    uint32_t ulIdMask;
    xcb_atom_t aAtoms[X11_ATOM_COUNT];
    BOOL fRes;
} X11READY, *PX11READY;

/* What a walk knows of one window. */
typedef struct _X11WALKWND {
    xcb_window_t wnd;
    uint32_t ulPid;        /* 0: cannot be told */
    BOOL fAsked;           /* visibility and protocols are known */
    BOOL fVisible;
    BOOL fDelete;          /* takes part in WM_DELETE_WINDOW */
} X11WALKWND, *PX11WALKWND;

/* The snapshot of the walk that runs on this thread, while its callback
 * runs. */
typedef struct _X11WALK {
    PX11WALKWND pWnds;
    int nWnds;
    int iCurrent;          /* the window handed to the callback */
    BOOL fManager;         /* an EWMH window manager runs */
} X11WALK, *PX11WALK;

static __thread PX11WALK t_pX11Walk;

static void X11DropEvents(xcb_connection_t *pConn);
static void X11NoteClosed(xcb_window_t wnd);

/* ---- Time and waits ------------------------------------------------------- */

static long long X11NowMs(void)
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000LL + ts.tv_nsec / 1000000L;
}

/* Whether another thread found the held connection broken. */
static BOOL X11GivenUp(PX11USE pUse)
{
    return pUse->ulGen != 0 &&
           __atomic_load_n(&g_ulX11BrokenGen, __ATOMIC_RELAXED) == pUse->ulGen;
}

/*
 * Wait for the answer to request ulSequence, at most X11_WAIT_MS. *ppReply
 * receives the reply (to be freed), or null for an error, a void request
 * that is done, a broken connection or no answer in time. An answer that
 * did not come in time breaks the connection: pUse->fTimedOut, and every
 * later wait of the same hold gives up at once, as every wait of every
 * hold does once a thread has found the connection broken.
 */
static void X11Await(xcb_connection_t *pConn, PX11USE pUse, unsigned int ulSequence,
                     void **ppReply)
{
    xcb_generic_error_t *pError = NULL;
    struct pollfd pfd;
    long long llDeadline;
    long long llLeft;
    int nDone = 0;

    *ppReply = NULL;
    if (pUse->fTimedOut || X11GivenUp(pUse) || xcb_flush(pConn) <= 0) {
        xcb_discard_reply(pConn, ulSequence);
        return;
    }
    llDeadline = X11NowMs() + X11_WAIT_MS;
    for (;;) {
        nDone = xcb_poll_for_reply(pConn, ulSequence, ppReply, &pError);
        if (nDone != 0 || xcb_connection_has_error(pConn) || X11GivenUp(pUse))
            break;
        llLeft = llDeadline - X11NowMs();
        if (llLeft <= 0) {
            pUse->fTimedOut = TRUE;
            break;
        }
        pfd.fd = xcb_get_file_descriptor(pConn);
        pfd.events = POLLIN;
        pfd.revents = 0;
        poll(&pfd, 1, llLeft < X11_POLL_SLICE_MS ? (int)llLeft : X11_POLL_SLICE_MS);
    }
    if (nDone == 0)
        xcb_discard_reply(pConn, ulSequence);
    free(pError);
}

/* A round trip: when it returns, the server has handled every request sent
 * before it. FALSE when it did not come back. */
static BOOL X11RoundTrip(xcb_connection_t *pConn, PX11USE pUse)
{
    void *pReply;

    X11Await(pConn, pUse, xcb_get_input_focus(pConn).sequence, &pReply);
    free(pReply);
    return pReply != NULL;
}

/* ---- Opening the connection --------------------------------------------- */

/* The descriptor moved to 3 or above, close-on-exec; the old one closed.
 * -1 (the old one closed too) when no descriptor is free. */
static int X11AboveStdStreams(int fd)
{
    int fdHigh;
    int nErr;

    if (fd < 0 || fd > 2)
        return fd;
    fdHigh = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    nErr = errno;
    close(fd);
    errno = nErr;
    return fdHigh;
}

/* Connect a new socket to the address without blocking for longer than
 * until llDeadline. Returns the descriptor (>= 3) or -1 with errno. */
static int X11ConnectSocket(int nFamily, const struct sockaddr *pAddr, socklen_t cbAddr,
                            long long llDeadline)
{
    struct pollfd pfd;
    int fd;
    int nErr = 0;
    int nOne = 1;
    socklen_t cbErr = sizeof(nErr);
    long long llLeft;

    fd = X11AboveStdStreams(socket(nFamily, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd < 0)
        return -1;
    if (connect(fd, pAddr, cbAddr) != 0) {
        nErr = errno;
        if (nErr == EINPROGRESS) {
            nErr = ETIMEDOUT;
            for (;;) {
                llLeft = llDeadline - X11NowMs();
                if (llLeft <= 0)
                    break;
                pfd.fd = fd;
                pfd.events = POLLOUT;
                pfd.revents = 0;
                if (poll(&pfd, 1, (int)llLeft) > 0) {
                    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &nErr, &cbErr) != 0)
                        nErr = errno;
                    break;
                }
            }
        }
    }
    if (nErr != 0) {
        close(fd);
        errno = nErr;
        return -1;
    }
    if (nFamily != AF_UNIX)
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));
    return fd;
}

/* A Unix socket at the path; Linux's abstract name of it is tried first, as
 * the X libraries do. */
static int X11ConnectUnix(const char *pszPath, long long llDeadline)
{
    struct sockaddr_un addr;
    size_t cchPath = strlen(pszPath);
    int fd;

    if (cchPath + 1 >= sizeof(addr.sun_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path + 1, pszPath, cchPath);
    fd = X11ConnectSocket(AF_UNIX, (struct sockaddr *)&addr,
                          (socklen_t)(offsetof(struct sockaddr_un, sun_path) + 1 + cchPath),
                          llDeadline);
    if (fd < 0 && errno != EMFILE && errno != ENFILE) {
        memset(&addr, 0, sizeof(addr));
        addr.sun_family = AF_UNIX;
        memcpy(addr.sun_path, pszPath, cchPath + 1);
        fd = X11ConnectSocket(AF_UNIX, (struct sockaddr *)&addr, (socklen_t)sizeof(addr),
                              llDeadline);
    }
    return fd;
}

/* TCP to port 6000 + nDisplay of the host, each of its addresses in turn. */
static int X11ConnectTcp(const char *pszHost, int nDisplay, long long llDeadline)
{
    struct addrinfo hints;
    struct addrinfo *pList = NULL;
    struct addrinfo *pAi;
    char achPort[16];
    int fd = -1;
    int nErr = ECONNREFUSED;

    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    snprintf(achPort, sizeof(achPort), "%d", 6000 + nDisplay);
    if (getaddrinfo(pszHost, achPort, &hints, &pList) != 0) {
        errno = EHOSTUNREACH;
        return -1;
    }
    for (pAi = pList; pAi != NULL && fd < 0; pAi = pAi->ai_next) {
        fd = X11ConnectSocket(pAi->ai_family, pAi->ai_addr, pAi->ai_addrlen, llDeadline);
        if (fd < 0)
            nErr = errno;
    }
    freeaddrinfo(pList);
    if (fd < 0)
        errno = nErr;
    return fd;
}

/* The authority file's cookie for the display this socket reaches, the way
 * the X libraries look it up; null when there is none. */
static Xauth *X11FindAuth(int fd, int nDisplay)
{
    struct sockaddr_storage addr;
    socklen_t cbAddr = sizeof(addr);
    char achHost[256];
    char achDisplay[16];
    const char *apszNames[1] = {X11_AUTH_NAME};
    int acchNames[1] = {(int)(sizeof(X11_AUTH_NAME) - 1)};
    unsigned short usFamily = FamilyLocal;
    const char *pAddr = NULL;
    unsigned short cbAuthAddr = 0;
    static const uint8_t abMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

    if (getpeername(fd, (struct sockaddr *)&addr, &cbAddr) != 0)
        return NULL;
    if (addr.ss_family == AF_INET) {
        struct sockaddr_in *pIn = (struct sockaddr_in *)&addr;
        if (pIn->sin_addr.s_addr != htonl(INADDR_LOOPBACK)) {
            usFamily = FamilyInternet;
            pAddr = (const char *)&pIn->sin_addr;
            cbAuthAddr = 4;
        }
    } else if (addr.ss_family == AF_INET6) {
        struct sockaddr_in6 *pIn6 = (struct sockaddr_in6 *)&addr;
        if (memcmp(pIn6->sin6_addr.s6_addr, abMapped, 12) == 0) {
            if (memcmp(pIn6->sin6_addr.s6_addr + 12, "\x7f\0\0\x01", 4) != 0) {
                usFamily = FamilyInternet;
                pAddr = (const char *)pIn6->sin6_addr.s6_addr + 12;
                cbAuthAddr = 4;
            }
        } else if (!IN6_IS_ADDR_LOOPBACK(&pIn6->sin6_addr)) {
            usFamily = FamilyInternet6;
            pAddr = (const char *)pIn6->sin6_addr.s6_addr;
            cbAuthAddr = 16;
        }
    } else if (addr.ss_family != AF_UNIX) {
        return NULL;
    }
    if (usFamily == FamilyLocal) {
        if (gethostname(achHost, sizeof(achHost)) != 0)
            return NULL;
        achHost[sizeof(achHost) - 1] = '\0';
        pAddr = achHost;
        cbAuthAddr = (unsigned short)strlen(achHost);
    }
    snprintf(achDisplay, sizeof(achDisplay), "%d", nDisplay);
    return XauGetBestAuthByAddr(usFamily, cbAuthAddr, pAddr, (unsigned short)strlen(achDisplay),
                                achDisplay, 1, (char **)apszNames, acchNames);
}

/* The condition variable measures time on the monotonic clock; the fork
 * handlers are registered with it. */
static void X11ForkPrepare(void);
static void X11ForkParent(void);
static void X11ForkChild(void);

static void X11InitCond(void)
{
    pthread_condattr_t attr;

    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&g_condX11, &attr);
    pthread_condattr_destroy(&attr);
}

static void X11Init(void)
{
    X11InitCond();
    pthread_atfork(X11ForkPrepare, X11ForkParent, X11ForkChild);
}

/* Wait on g_condX11 until llDeadline (g_mtxX11 held); FALSE once it has
 * passed. */
static BOOL X11WaitUntil(long long llDeadline)
{
    struct timespec tsLimit;

    if (X11NowMs() >= llDeadline)
        return FALSE;
    tsLimit.tv_sec = (time_t)(llDeadline / 1000LL);
    tsLimit.tv_nsec = (long)(llDeadline % 1000LL) * 1000000L;
    pthread_cond_timedwait(&g_condX11, &g_mtxX11, &tsLimit);
    return TRUE;
}

/* One opening, shared by the thread that does it and the thread that waits
 * for it; freed by whichever of the two lets go of it last. The fields
 * marked so are guarded by g_mtxX11; the rest belong to the opening thread
 * until it is done, and to the waiter after that (unless abandoned). */
typedef struct _X11OPEN {
    xcb_connection_t *pConn;
    int nScreen;
    int nErr;              /* why there is no connection: errno, or 0 */
    BOOL fNoDisplay;
    BOOL fDone;            /* (g_mtxX11) the opening thread is done */
    BOOL fAbandoned;       /* (g_mtxX11) the waiter has gone: the opening
                              thread closes what it made */
    int fdGuard;           /* (g_mtxX11) a second descriptor of the socket
                              while it is greeted, for the waiter to cut; -1 */
    int nRefs;             /* (g_mtxX11) 2 while both hold it */
} X11OPEN, *PX11OPEN;

/* The authority file is read by one opening thread at a time (libXau keeps
 * the file's name in a buffer of its own); one that was left to end by
 * itself may still be reading it when the next opening begins. */
static pthread_mutex_t g_mtxX11Auth = PTHREAD_MUTEX_INITIALIZER;

static pthread_once_t g_onceX11Exit = PTHREAD_ONCE_INIT;

/* As the process ends, opening threads that were left to end by themselves
 * get a bounded time to do so: libXau frees the buffer they may be using
 * in a handler of its own. */
static void X11AtExit(void)
{
    long long llDeadline = X11NowMs() + X11_WAIT_MS;

    pthread_mutex_lock(&g_mtxX11);
    while (g_nX11Reaching > 0 && X11WaitUntil(llDeadline)) {
    }
    pthread_mutex_unlock(&g_mtxX11);
}

/* libXau registers its handler with the first look-up; this one comes
 * after it, so that it runs first. */
static void X11RegisterAtExit(void)
{
    atexit(X11AtExit);
}

/* Reach the display, and let XCB greet the server on the socket. */
static void X11Reach(PX11OPEN pOpen)
{
    const char *pszDisplay = getenv("DISPLAY");
    char *pszHost = NULL;
    char achPath[64];
    long long llDeadline = X11NowMs() + X11_WAIT_MS;
    int nDisplay = 0;
    int fd;
    int fdGuard;
    Xauth *pAuth;
    xcb_auth_info_t auth;

    if (pszDisplay == NULL || pszDisplay[0] == '\0') {
        pOpen->fNoDisplay = TRUE;
        return;
    }
    if (!xcb_parse_display(pszDisplay, &pszHost, &nDisplay, &pOpen->nScreen)) {
        pOpen->fNoDisplay = TRUE;
        return;
    }
    if (pszHost[0] == '/') {
        fd = X11ConnectUnix(pszHost, llDeadline);
    } else if (pszHost[0] == '\0' || strcmp(pszHost, "unix") == 0) {
        snprintf(achPath, sizeof(achPath), "/tmp/.X11-unix/X%d", nDisplay);
        fd = X11ConnectUnix(achPath, llDeadline);
    } else {
        fd = X11ConnectTcp(pszHost, nDisplay, llDeadline);
    }
    free(pszHost);
    if (fd < 0) {
        pOpen->nErr = errno;
        return;
    }

    /* A second descriptor of the socket lets the waiter cut a greeting
     * that does not come, without ever touching a descriptor number that
     * XCB may have closed and the system given to someone else. */
    fdGuard = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (fdGuard < 0) {
        pOpen->nErr = errno;
        close(fd);
        return;
    }
    pthread_mutex_lock(&g_mtxX11);
    if (pOpen->fAbandoned)
        shutdown(fdGuard, SHUT_RDWR);
    pOpen->fdGuard = fdGuard;
    pthread_mutex_unlock(&g_mtxX11);

    pthread_mutex_lock(&g_mtxX11Auth);
    pAuth = X11FindAuth(fd, nDisplay);
    pthread_once(&g_onceX11Exit, X11RegisterAtExit);
    pthread_mutex_unlock(&g_mtxX11Auth);
    if (pAuth != NULL) {
        auth.namelen = pAuth->name_length;
        auth.name = pAuth->name;
        auth.datalen = pAuth->data_length;
        auth.data = pAuth->data;
    }
    /* XCB owns fd from here on, failure or not. */
    pOpen->pConn = xcb_connect_to_fd(fd, pAuth != NULL ? &auth : NULL);
    if (pAuth != NULL)
        XauDisposeAuth(pAuth);

    pthread_mutex_lock(&g_mtxX11);
    pOpen->fdGuard = -1;
    pthread_mutex_unlock(&g_mtxX11);
    close(fdGuard);

    if (xcb_connection_has_error(pOpen->pConn)) {
        xcb_disconnect(pOpen->pConn);
        pOpen->pConn = NULL;
        pOpen->nErr = ECONNREFUSED;
    }
}

/* Let go of an opening; the last one frees it. g_mtxX11 held. */
static BOOL X11DropOpen(PX11OPEN pOpen)
{
    pOpen->nRefs--;
    return pOpen->nRefs == 0;
}

static void *X11ReachThread(void *pArg)
{
    PX11OPEN pOpen = (PX11OPEN)pArg;
    xcb_connection_t *pUnwanted = NULL;
    BOOL fFree;

    X11Reach(pOpen);
    pthread_mutex_lock(&g_mtxX11);
    pOpen->fDone = TRUE;
    if (pOpen->fAbandoned) {
        pUnwanted = pOpen->pConn;
        pOpen->pConn = NULL;
    }
    pthread_cond_broadcast(&g_condX11);
    pthread_mutex_unlock(&g_mtxX11);
    if (pUnwanted != NULL)
        xcb_disconnect(pUnwanted);

    pthread_mutex_lock(&g_mtxX11);
    fFree = X11DropOpen(pOpen);
    g_nX11Reaching--;
    pthread_cond_broadcast(&g_condX11);
    pthread_mutex_unlock(&g_mtxX11);
    if (fFree)
        free(pOpen);
    return NULL;
}

/* Learn the root and the id mask, intern the atoms, ask for X-Resource,
 * into pReady; FALSE when the server did not answer all of it in time
 * (*pfTimedOut) or the connection failed. */
static BOOL X11Prepare(xcb_connection_t *pConn, int nScreen, PX11READY pReady, BOOL *pfTimedOut)
{
    X11USE use;
    const xcb_setup_t *pSetup = xcb_get_setup(pConn);
    xcb_screen_iterator_t itScreen;
    unsigned int aulCookies[X11_ATOM_COUNT];
    xcb_intern_atom_reply_t *pAtom;
    const xcb_query_extension_reply_t *pExt;
    xcb_res_query_version_reply_t *pVersion;
    int i;
    BOOL fOk = TRUE;

    memset(&use, 0, sizeof(use));
    memset(pReady, 0, sizeof(*pReady));
    itScreen = xcb_setup_roots_iterator(pSetup);
    for (i = 0; i < nScreen && itScreen.rem > 0; i++)
        xcb_screen_next(&itScreen);
    if (itScreen.rem <= 0)
        return FALSE;
    pReady->wndRoot = itScreen.data->root;
    pReady->ulIdMask = pSetup->resource_id_mask;

    xcb_prefetch_extension_data(pConn, &xcb_res_id);
    for (i = 0; i < X11_ATOM_COUNT; i++)
        aulCookies[i] = xcb_intern_atom(pConn, 0, (uint16_t)strlen(g_apszAtomNames[i]),
                                        g_apszAtomNames[i]).sequence;
    for (i = 0; i < X11_ATOM_COUNT; i++) {
        X11Await(pConn, &use, aulCookies[i], (void **)&pAtom);
        if (pAtom == NULL)
            fOk = FALSE;
        else
            pReady->aAtoms[i] = pAtom->atom;
        free(pAtom);
    }

    /* XCB's look-up of an extension waits without a limit: the round trip
     * makes sure its answer is in already, so that the look-up only reads
     * it. */
    if (fOk && X11RoundTrip(pConn, &use)) {
        pExt = xcb_get_extension_data(pConn, &xcb_res_id);
        if (pExt != NULL && pExt->present) {
            X11Await(pConn, &use, xcb_res_query_version(pConn, 1, 2).sequence,
                     (void **)&pVersion);
            if (pVersion != NULL &&
                (pVersion->server_major > 1 ||
                 (pVersion->server_major == 1 && pVersion->server_minor >= 2)))
                pReady->fRes = TRUE;
            free(pVersion);
        }
    }
    *pfTimedOut = use.fTimedOut;
    return fOk && !use.fTimedOut && !xcb_connection_has_error(pConn);
}

/* How an opening ended. */
enum {
    X11_OPENED,
    X11_OPEN_NO_DISPLAY,   /* nothing to open, for good */
    X11_OPEN_FAILED,       /* try again on the next use */
    X11_OPEN_TIMED_OUT     /* the server did not answer in time */
};

/*
 * Open a connection, called with no lock held by the one thread that
 * opens. Reaching the server and its greeting run on a thread of their own
 * with the system's default stack (the first caller may be a program
 * monitor with a small stack, and names are looked up and the authority
 * file read there). This thread waits for it within the limit; when it is
 * not done by then, the greeting (if it has begun) is cut, and the opening
 * thread is left to end by itself and to close whatever it made. On
 * X11_OPENED, *ppConn and *pReady hold the prepared connection.
 */
static int X11Open(xcb_connection_t **ppConn, PX11READY pReady)
{
    PX11OPEN pOpen;
    pthread_t thReach;
    pthread_attr_t attr;
    long long llLimit = X11NowMs() + X11_WAIT_MS + 1000L;
    xcb_connection_t *pConn = NULL;
    int nScreen = 0;
    int nErr = 0;
    int nResult = X11_OPEN_FAILED;
    BOOL fNoDisplay = FALSE;
    BOOL fDone = FALSE;
    BOOL fFree = FALSE;
    BOOL fTimedOut = FALSE;

    *ppConn = NULL;
    pOpen = (PX11OPEN)calloc(1, sizeof(X11OPEN));
    if (pOpen == NULL)
        return X11_OPEN_FAILED;
    pOpen->fdGuard = -1;
    pOpen->nRefs = 2;
    pthread_mutex_lock(&g_mtxX11);
    g_nX11Reaching++;
    pthread_mutex_unlock(&g_mtxX11);
    nErr = pthread_attr_init(&attr);
    if (nErr == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        nErr = pthread_create(&thReach, &attr, X11ReachThread, pOpen);
        pthread_attr_destroy(&attr);
    }
    if (nErr != 0) {
        pthread_mutex_lock(&g_mtxX11);
        g_nX11Reaching--;
        pthread_mutex_unlock(&g_mtxX11);
        free(pOpen);
        return X11_OPEN_FAILED;
    }

    pthread_mutex_lock(&g_mtxX11);
    while (!pOpen->fDone && X11WaitUntil(llLimit)) {
    }
    fDone = pOpen->fDone;
    if (fDone) {
        pConn = pOpen->pConn;
        nScreen = pOpen->nScreen;
        nErr = pOpen->nErr;
        fNoDisplay = pOpen->fNoDisplay;
    } else {
        pOpen->fAbandoned = TRUE;
        if (pOpen->fdGuard >= 0)
            shutdown(pOpen->fdGuard, SHUT_RDWR);
    }
    fFree = X11DropOpen(pOpen);
    pthread_mutex_unlock(&g_mtxX11);
    if (fFree)
        free(pOpen);

    if (!fDone) {
        nResult = X11_OPEN_TIMED_OUT;
    } else if (fNoDisplay) {
        nResult = X11_OPEN_NO_DISPLAY;
    } else if (pConn == NULL) {
        nResult = nErr == ETIMEDOUT ? X11_OPEN_TIMED_OUT : X11_OPEN_FAILED;
    } else if (!X11Prepare(pConn, nScreen, pReady, &fTimedOut)) {
        xcb_disconnect(pConn);
        pConn = NULL;
        nResult = fTimedOut ? X11_OPEN_TIMED_OUT : X11_OPEN_FAILED;
    } else {
        *ppConn = pConn;
        nResult = X11_OPENED;
    }
    return nResult;
}

/* The connection takes no new holds; those it has give up at once.
 * g_mtxX11 held. */
static void X11MarkBroken(void)
{
    if (g_pX11Conn != NULL && !g_fX11Broken) {
        g_fX11Broken = TRUE;
        __atomic_store_n(&g_ulX11BrokenGen, g_ulX11Gen, __ATOMIC_RELAXED);
    }
}

/* Take a broken connection away once nobody holds it; the caller closes
 * what this returns, after it has let go of g_mtxX11. g_mtxX11 held. */
static xcb_connection_t *X11Retire(void)
{
    xcb_connection_t *pConn = NULL;

    if (g_fX11Broken && g_ulX11Users == 0 && g_pX11Conn != NULL) {
        pConn = g_pX11Conn;
        g_pX11Conn = NULL;
        g_fX11Broken = FALSE;
        if (g_nX11State == X11_STATE_OPEN)
            g_nX11State = X11_STATE_UNTRIED;
    }
    return pConn;
}

/* fork() keeps g_mtxX11 consistent: it is held across the fork, and held
 * only for moments by anyone. */
static void X11ForkPrepare(void)
{
    pthread_mutex_lock(&g_mtxX11);
}

static void X11ForkParent(void)
{
    pthread_mutex_unlock(&g_mtxX11);
}

/* In the child: forget the parent's connection without a call into XCB.
 * Its descriptor of the socket becomes /dev/null and is closed, so that
 * nothing of the child's reaches the parent's stream; what XCB allocated
 * is left (a forked child's memory is not worth a hang). An opening that a
 * thread of the parent was making is the parent's. */
static void X11ForkChild(void)
{
    int fdNull;
    int fdConn;

    if (g_pX11Conn != NULL) {
        fdConn = xcb_get_file_descriptor(g_pX11Conn);
        if (fdConn >= 0) {
            fdNull = open("/dev/null", O_RDWR | O_CLOEXEC);
            if (fdNull >= 0) {
                dup3(fdNull, fdConn, O_CLOEXEC);
                close(fdNull);
            }
            close(fdConn);
        }
        g_pX11Forgotten = g_pX11Conn;
        g_pX11Conn = NULL;
    }
    if (g_nX11State != X11_STATE_NONE)
        g_nX11State = X11_STATE_UNTRIED;
    g_fX11Opening = FALSE;
    g_fX11Broken = FALSE;
    g_ulX11Users = 0;
    g_nX11Reaching = 0;
    /* An opening thread of the parent's may have held it. */
    pthread_mutex_init(&g_mtxX11Auth, NULL);
    /* Threads of the parent may have been waiting on the condition: the
     * child's starts afresh (never destroyed, which would wait for them). */
    X11InitCond();
    pthread_mutex_unlock(&g_mtxX11);
}

/*
 * Take a hold on the connection, opening one when there is none; null when
 * there is none to be had. fNotify: the caller has a notification to send
 * and opens the connection itself, whatever failed before. While held,
 * SIGPIPE is blocked in the calling thread, so that a server that vanishes
 * in the middle of a write breaks the connection instead of ending the
 * process. Give the hold back with X11Release.
 */
static xcb_connection_t *X11AcquireFor(PX11USE pUse, BOOL fNotify)
{
    xcb_connection_t *pConn = NULL;
    xcb_connection_t *pRetired = NULL;
    xcb_connection_t *pNew = NULL;
    X11READY ready;
    sigset_t setPipe;
    sigset_t setPending;
    long long llDeadline = X11NowMs() + X11_OPEN_WAIT_MS;
    BOOL fOpened = FALSE;
    BOOL fWaitedOpening = FALSE;
    int nResult;

    pthread_once(&g_onceX11Init, X11Init);
    pUse->fTimedOut = FALSE;
    pUse->ulGen = 0;
    sigemptyset(&setPipe);
    sigaddset(&setPipe, SIGPIPE);
    sigemptyset(&setPending);
    sigpending(&setPending);
    pUse->fPipePending = sigismember(&setPending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &setPipe, &pUse->setOld);

    pthread_mutex_lock(&g_mtxX11);
    for (;;) {
        if (g_pX11Conn != NULL && xcb_connection_has_error(g_pX11Conn))
            X11MarkBroken();
        /* A broken connection that nobody holds any more is closed here. */
        pRetired = X11Retire();
        if (pRetired != NULL) {
            pthread_mutex_unlock(&g_mtxX11);
            xcb_disconnect(pRetired);
            pthread_mutex_lock(&g_mtxX11);
            continue;
        }
        if (g_pX11Conn != NULL && !g_fX11Broken) {
            g_ulX11Users++;
            pConn = g_pX11Conn;
            pUse->ulGen = g_ulX11Gen;
            break;
        }
        if (g_nX11State == X11_STATE_NONE)
            break;
        if (g_pX11Conn != NULL || g_fX11Opening) {
            /* The holds of a broken connection end at once, an opening
             * within the limit. */
            if (g_fX11Opening)
                fWaitedOpening = TRUE;
            if (!X11WaitUntil(llDeadline))
                break;
            continue;
        }
        /* One opening of its own at most; one that waited for another
         * thread's opening takes its outcome, unless it has a notification
         * to send; and an opening that ran out of time keeps the others
         * back for a while. */
        if (fOpened || (fWaitedOpening && !fNotify))
            break;
        if (!fNotify && g_nX11State == X11_STATE_RETRY && X11NowMs() < g_llX11RetryAt)
            break;
        g_fX11Opening = TRUE;
        fOpened = TRUE;
        pthread_mutex_unlock(&g_mtxX11);
        nResult = X11Open(&pNew, &ready);
        pthread_mutex_lock(&g_mtxX11);
        g_fX11Opening = FALSE;
        if (nResult == X11_OPENED && g_nX11State != X11_STATE_NONE) {
            g_pX11Conn = pNew;
            pNew = NULL;
            g_wndX11Root = ready.wndRoot;
            g_ulX11IdMask = ready.ulIdMask;
            memcpy(g_aX11Atoms, ready.aAtoms, sizeof(g_aX11Atoms));
            g_fX11Res = ready.fRes;
            g_fX11Broken = FALSE;
            g_ulX11Gen++;
            g_nX11State = X11_STATE_OPEN;
        } else if (nResult == X11_OPEN_NO_DISPLAY) {
            g_nX11State = X11_STATE_NONE;
        } else if (nResult == X11_OPEN_TIMED_OUT && g_nX11State != X11_STATE_NONE) {
            g_nX11State = X11_STATE_RETRY;
            g_llX11RetryAt = X11NowMs() + X11_RETRY_MS;
        } else if (g_nX11State != X11_STATE_NONE) {
            g_nX11State = X11_STATE_UNTRIED;
        }
        pthread_cond_broadcast(&g_condX11);
        if (pNew != NULL)
            break;
    }
    pthread_mutex_unlock(&g_mtxX11);
    if (pNew != NULL)
        xcb_disconnect(pNew);

    if (pConn == NULL) {
        pthread_sigmask(SIG_SETMASK, &pUse->setOld, NULL);
    } else {
        /* Nothing here reads events; drop what the server queued for us
         * (errors of requests sent without waiting, keyboard mapping
         * changes) so that it does not pile up. */
        X11DropEvents(pConn);
    }
    return pConn;
}

static void X11Release(xcb_connection_t *pConn, PX11USE pUse);

/* A hold on a connection that works as far as can be told without a round
 * trip: the events read off its socket on the way in show a server that
 * has closed it (one that was stopped and restarted, say), and then the
 * connection is given up and a new one taken. */
static xcb_connection_t *X11AcquireWorking(PX11USE pUse, BOOL fNotify)
{
    xcb_connection_t *pConn = X11AcquireFor(pUse, fNotify);

    if (pConn != NULL && xcb_connection_has_error(pConn)) {
        X11Release(pConn, pUse);
        pConn = X11AcquireFor(pUse, fNotify);
    }
    return pConn;
}

static xcb_connection_t *X11Acquire(PX11USE pUse)
{
    return X11AcquireWorking(pUse, FALSE);
}

static void X11Release(xcb_connection_t *pConn, PX11USE pUse)
{
    xcb_connection_t *pRetired;
    sigset_t setPipe;
    sigset_t setPending;
    struct timespec tsNone;

    if (!pUse->fPipePending) {
        sigemptyset(&setPending);
        sigpending(&setPending);
        if (sigismember(&setPending, SIGPIPE) == 1) {
            sigemptyset(&setPipe);
            sigaddset(&setPipe, SIGPIPE);
            tsNone.tv_sec = 0;
            tsNone.tv_nsec = 0;
            sigtimedwait(&setPipe, NULL, &tsNone);
        }
    }
    pthread_sigmask(SIG_SETMASK, &pUse->setOld, NULL);

    pthread_mutex_lock(&g_mtxX11);
    g_ulX11Users--;
    if (pUse->fTimedOut || xcb_connection_has_error(pConn))
        X11MarkBroken();
    pRetired = X11Retire();
    if (g_ulX11Users == 0)
        pthread_cond_broadcast(&g_condX11);
    pthread_mutex_unlock(&g_mtxX11);
    if (pRetired != NULL)
        xcb_disconnect(pRetired);
}

/* When the library is unloaded (or the process ends), close the connection,
 * at once when idle, else by its last user. A child's inherited connection
 * was forgotten at the fork, so only this process's own is closed here. */
__attribute__((destructor)) static void X11Unload(void)
{
    xcb_connection_t *pRetired;

    pthread_mutex_lock(&g_mtxX11);
    g_nX11State = X11_STATE_NONE;
    X11MarkBroken();
    pRetired = X11Retire();
    pthread_mutex_unlock(&g_mtxX11);
    if (pRetired != NULL)
        xcb_disconnect(pRetired);
}

/* ---- Helpers -------------------------------------------------------------- */

static xcb_window_t X11Window(HWND hwnd)
{
    return (xcb_window_t)(uintptr_t)hwnd;
}

static xcb_get_property_cookie_t X11AskProperty(xcb_connection_t *pConn, xcb_window_t wnd,
                                                int iAtom, xcb_atom_t atomType, uint32_t ulLong)
{
    return xcb_get_property(pConn, 0, wnd, g_aX11Atoms[iAtom], atomType, 0, ulLong);
}

static xcb_get_property_reply_t *X11PropertyReply(xcb_connection_t *pConn, PX11USE pUse,
                                                  xcb_get_property_cookie_t ck)
{
    void *pReply;

    X11Await(pConn, pUse, ck.sequence, &pReply);
    return (xcb_get_property_reply_t *)pReply;
}

/* The one window a WINDOW property holds, or XCB_NONE. */
static xcb_window_t X11WindowOf(xcb_get_property_reply_t *pReply)
{
    xcb_window_t wndValue = XCB_NONE;

    if (pReply == NULL || !xcb_ewmh_get_window_from_reply(&wndValue, pReply))
        wndValue = XCB_NONE;
    return wndValue;
}

/* Whether an EWMH window manager runs: the root names a check window, and
 * that window names itself (a stale property of a manager that has gone
 * names a window that is gone, or that does not name itself). pCheck is the
 * answer about the root, asked already. */
static BOOL X11ManagerFromCheck(xcb_connection_t *pConn, PX11USE pUse,
                                xcb_get_property_reply_t *pCheck)
{
    xcb_window_t wndCheck = X11WindowOf(pCheck);
    xcb_get_property_reply_t *pSelf;
    BOOL fManager = FALSE;

    if (wndCheck != XCB_NONE) {
        pSelf = X11PropertyReply(pConn, pUse,
                                 X11AskProperty(pConn, wndCheck, X11_ATOM_NET_SUPPORTING_WM_CHECK,
                                                XCB_ATOM_WINDOW, 1));
        fManager = X11WindowOf(pSelf) == wndCheck;
        free(pSelf);
    }
    return fManager;
}

static BOOL X11HaveWindowManager(xcb_connection_t *pConn, PX11USE pUse)
{
    xcb_get_property_reply_t *pCheck;
    BOOL fManager;

    pCheck = X11PropertyReply(pConn, pUse,
                              X11AskProperty(pConn, g_wndX11Root,
                                             X11_ATOM_NET_SUPPORTING_WM_CHECK, XCB_ATOM_WINDOW, 1));
    fManager = X11ManagerFromCheck(pConn, pUse, pCheck);
    free(pCheck);
    return fManager;
}

/* Send a 32-bit client message without waiting for the server; an error it
 * causes is dropped. */
static void X11SendMessage(xcb_connection_t *pConn, xcb_window_t wndDest, uint32_t ulEventMask,
                           xcb_window_t wndAbout, xcb_atom_t atomType, uint32_t ul0,
                           uint32_t ul1, uint32_t ul2)
{
    xcb_client_message_event_t evMsg;

    memset(&evMsg, 0, sizeof(evMsg));
    evMsg.response_type = XCB_CLIENT_MESSAGE;
    evMsg.format = 32;
    evMsg.window = wndAbout;
    evMsg.type = atomType;
    evMsg.data.data32[0] = ul0;
    evMsg.data.data32[1] = ul1;
    evMsg.data.data32[2] = ul2;
    xcb_send_event(pConn, 0, wndDest, ulEventMask, (const char *)&evMsg);
}

/* The process id in a _NET_WM_PID answer, or 0. */
static uint32_t X11PidOf(xcb_get_property_reply_t *pReply)
{
    uint32_t ulPid = 0;

    if (pReply == NULL || !xcb_ewmh_get_cardinal_from_reply(&ulPid, pReply))
        ulPid = 0;
    return ulPid;
}

/* Visibility of a window from its attributes and WM_STATE answers. */
static BOOL X11VisibleOf(xcb_get_window_attributes_reply_t *pAttr,
                         xcb_get_property_reply_t *pState)
{
    xcb_atom_t atomState = g_aX11Atoms[X11_ATOM_WM_STATE];
    BOOL fVisible = FALSE;

    if (pAttr != NULL && pAttr->map_state != XCB_MAP_STATE_UNMAPPED)
        fVisible = TRUE;
    if (!fVisible && pState != NULL && pState->type == atomState && pState->format == 32 &&
        xcb_get_property_value_length(pState) >= 4 &&
        *(uint32_t *)xcb_get_property_value(pState) == X11_ICONIC_STATE)
        fVisible = TRUE;
    return fVisible;
}

/* Whether a WM_PROTOCOLS answer names WM_DELETE_WINDOW. */
static BOOL X11DeleteOf(xcb_get_property_reply_t *pProtocols)
{
    xcb_atom_t *pAtoms;
    int nAtoms;
    int i;

    if (pProtocols == NULL || pProtocols->type != XCB_ATOM_ATOM || pProtocols->format != 32)
        return FALSE;
    pAtoms = (xcb_atom_t *)xcb_get_property_value(pProtocols);
    nAtoms = xcb_get_property_value_length(pProtocols) / 4;
    for (i = 0; i < nAtoms; i++) {
        if (pAtoms[i] == g_aX11Atoms[X11_ATOM_WM_DELETE_WINDOW])
            return TRUE;
    }
    return FALSE;
}

/* The walk's record of hwnd when it is the window at hand, else null. */
static PX11WALKWND X11WalkWindow(HWND hwnd)
{
    PX11WALK pWalk = t_pX11Walk;

    if (pWalk == NULL || pWalk->iCurrent < 0 || pWalk->iCurrent >= pWalk->nWnds ||
        pWalk->pWnds[pWalk->iCurrent].wnd != X11Window(hwnd))
        return NULL;
    return &pWalk->pWnds[pWalk->iCurrent];
}

/* ---- Top-level windows ---------------------------------------------------- */

/* The client resource bases and their processes, sorted by base. */
typedef struct _X11CLIENTPID {
    uint32_t ulBase;
    uint32_t ulPid;
} X11CLIENTPID;

static int X11CompareClients(const void *pA, const void *pB)
{
    uint32_t ulA = ((const X11CLIENTPID *)pA)->ulBase;
    uint32_t ulB = ((const X11CLIENTPID *)pB)->ulBase;

    return ulA < ulB ? -1 : (ulA > ulB ? 1 : 0);
}

/* Every local client's process, from one X-Resource answer; *pnClients
 * receives their number. Null when there is no answer (or no client). */
static X11CLIENTPID *X11ClientPids(xcb_res_query_client_ids_reply_t *pIds, int *pnClients)
{
    xcb_res_client_id_value_iterator_t itId;
    X11CLIENTPID *pClients;
    int nClients = 0;

    *pnClients = 0;
    if (pIds == NULL || pIds->num_ids == 0)
        return NULL;
    pClients = (X11CLIENTPID *)malloc(sizeof(X11CLIENTPID) * pIds->num_ids);
    if (pClients == NULL)
        return NULL;
    for (itId = xcb_res_query_client_ids_ids_iterator(pIds); itId.rem > 0;
         xcb_res_client_id_value_next(&itId)) {
        if ((itId.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
            xcb_res_client_id_value_value_length(itId.data) >= 1) {
            pClients[nClients].ulBase = itId.data->spec.client & ~g_ulX11IdMask;
            pClients[nClients].ulPid = *xcb_res_client_id_value_value(itId.data);
            nClients++;
        }
    }
    qsort(pClients, (size_t)nClients, sizeof(X11CLIENTPID), X11CompareClients);
    *pnClients = nClients;
    return pClients;
}

/*
 * Take the snapshot of a walk: the top-level windows, topmost first, each
 * with its process. Round trips: the root's properties, tree and every
 * client's process in one; the window manager's check window in a second;
 * the _NET_WM_PID of the windows no local client owns in a third, when
 * there are any. FALSE when there is nothing to walk.
 */
static BOOL X11TakeWalk(xcb_connection_t *pConn, PX11USE pUse, PX11WALK pWalk)
{
    xcb_get_property_cookie_t ckCheck;
    xcb_get_property_cookie_t ckStacking;
    xcb_get_property_cookie_t ckList;
    unsigned int ulTree;
    unsigned int ulIds = 0;
    xcb_res_client_id_spec_t specAll;
    xcb_get_property_reply_t *pCheck;
    xcb_get_property_reply_t *pStacking;
    xcb_get_property_reply_t *pList;
    xcb_get_property_reply_t *pChosen = NULL;
    xcb_query_tree_reply_t *pTree;
    xcb_res_query_client_ids_reply_t *pIds = NULL;
    xcb_get_property_cookie_t *pckPid = NULL;
    xcb_get_property_reply_t *pPid;
    X11CLIENTPID *pClients;
    X11CLIENTPID key;
    X11CLIENTPID *pFound;
    xcb_window_t *pwnd = NULL;
    int nClients = 0;
    int nWnds = 0;
    int i;

    ckCheck = X11AskProperty(pConn, g_wndX11Root, X11_ATOM_NET_SUPPORTING_WM_CHECK,
                             XCB_ATOM_WINDOW, 1);
    ckStacking = X11AskProperty(pConn, g_wndX11Root, X11_ATOM_NET_CLIENT_LIST_STACKING,
                                XCB_ATOM_WINDOW, X11_MAX_LIST);
    ckList = X11AskProperty(pConn, g_wndX11Root, X11_ATOM_NET_CLIENT_LIST, XCB_ATOM_WINDOW,
                            X11_MAX_LIST);
    ulTree = xcb_query_tree(pConn, g_wndX11Root).sequence;
    if (g_fX11Res) {
        specAll.client = XCB_NONE;
        specAll.mask = XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID;
        ulIds = xcb_res_query_client_ids(pConn, 1, &specAll).sequence;
    }

    pCheck = X11PropertyReply(pConn, pUse, ckCheck);
    pStacking = X11PropertyReply(pConn, pUse, ckStacking);
    pList = X11PropertyReply(pConn, pUse, ckList);
    X11Await(pConn, pUse, ulTree, (void **)&pTree);
    if (g_fX11Res)
        X11Await(pConn, pUse, ulIds, (void **)&pIds);

    pWalk->fManager = X11ManagerFromCheck(pConn, pUse, pCheck);
    if (pWalk->fManager) {
        if (pStacking != NULL && pStacking->type == XCB_ATOM_WINDOW && pStacking->format == 32)
            pChosen = pStacking;
        else if (pList != NULL && pList->type == XCB_ATOM_WINDOW && pList->format == 32)
            pChosen = pList;
    }
    if (pChosen != NULL) {
        pwnd = (xcb_window_t *)xcb_get_property_value(pChosen);
        nWnds = xcb_get_property_value_length(pChosen) / 4;
    } else if (pTree != NULL) {
        pwnd = xcb_query_tree_children(pTree);
        nWnds = xcb_query_tree_children_length(pTree);
    }

    pWalk->nWnds = 0;
    pWalk->pWnds = nWnds > 0 ? (PX11WALKWND)calloc((size_t)nWnds, sizeof(X11WALKWND)) : NULL;
    pClients = X11ClientPids(pIds, &nClients);
    if (pWalk->pWnds != NULL) {
        /* Topmost first; each window's process by its resource base. */
        for (i = 0; i < nWnds; i++) {
            pWalk->pWnds[i].wnd = pwnd[nWnds - 1 - i];
            key.ulBase = pWalk->pWnds[i].wnd & ~g_ulX11IdMask;
            pFound = pClients == NULL ? NULL
                                      : (X11CLIENTPID *)bsearch(&key, pClients, (size_t)nClients,
                                                                sizeof(X11CLIENTPID),
                                                                X11CompareClients);
            if (pFound != NULL)
                pWalk->pWnds[i].ulPid = pFound->ulPid;
        }
        pWalk->nWnds = nWnds;

        /* Where the server cannot tell, the windows' own word, all at once. */
        pckPid = (xcb_get_property_cookie_t *)calloc((size_t)nWnds, sizeof(*pckPid));
        if (pckPid != NULL) {
            for (i = 0; i < nWnds; i++) {
                if (pWalk->pWnds[i].ulPid == 0)
                    pckPid[i] = X11AskProperty(pConn, pWalk->pWnds[i].wnd, X11_ATOM_NET_WM_PID,
                                               XCB_ATOM_CARDINAL, 1);
            }
            for (i = 0; i < nWnds; i++) {
                if (pWalk->pWnds[i].ulPid == 0) {
                    pPid = X11PropertyReply(pConn, pUse, pckPid[i]);
                    pWalk->pWnds[i].ulPid = X11PidOf(pPid);
                    free(pPid);
                }
            }
            free(pckPid);
        }
    }
    free(pClients);
    free(pIds);
    free(pTree);
    free(pList);
    free(pStacking);
    free(pCheck);
    return pWalk->nWnds > 0;
}

void PlatEnumWindows(PFNPLATWINDOW pfn, ULONG ulParam)
{
    X11USE use;
    X11WALK walk;
    PX11WALK pOuter;
    xcb_connection_t *pConn;
    int i;

    if (pfn == NULL)
        return;
    pConn = X11Acquire(&use);
    if (pConn == NULL)
        return;
    memset(&walk, 0, sizeof(walk));
    walk.iCurrent = -1;
    X11TakeWalk(pConn, &use, &walk);
    X11Release(pConn, &use);

    /* The callback runs with no hold on the connection, free to call back;
     * its questions about the window at hand come from the snapshot. */
    pOuter = t_pX11Walk;
    t_pX11Walk = &walk;
    for (i = 0; i < walk.nWnds; i++) {
        walk.iCurrent = i;
        if (!pfn((HWND)(uintptr_t)walk.pWnds[i].wnd, ulParam))
            break;
    }
    t_pX11Walk = pOuter;
    free(walk.pWnds);
}

BOOL PlatGetWindowProcessId(HWND hwnd, ULONG *pulProcId)
{
    X11USE use;
    xcb_connection_t *pConn;
    xcb_window_t wnd = X11Window(hwnd);
    PX11WALKWND pWalkWnd;
    xcb_res_client_id_spec_t specClient;
    unsigned int ulIds = 0;
    xcb_res_query_client_ids_reply_t *pIds = NULL;
    xcb_res_client_id_value_iterator_t itId;
    xcb_get_property_cookie_t ckPid;
    xcb_get_property_reply_t *pPid;
    uint32_t ulPid = 0;

    if (wnd == XCB_NONE || pulProcId == NULL)
        return FALSE;
    pWalkWnd = X11WalkWindow(hwnd);
    if (pWalkWnd != NULL) {
        ulPid = pWalkWnd->ulPid;
    } else {
        pConn = X11Acquire(&use);
        if (pConn == NULL)
            return FALSE;

        /* Both questions go out at once; the second answer is used only
         * when the server cannot name the creator's process. */
        if (g_fX11Res) {
            specClient.client = wnd;
            specClient.mask = XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID;
            ulIds = xcb_res_query_client_ids(pConn, 1, &specClient).sequence;
        }
        ckPid = X11AskProperty(pConn, wnd, X11_ATOM_NET_WM_PID, XCB_ATOM_CARDINAL, 1);

        if (g_fX11Res) {
            X11Await(pConn, &use, ulIds, (void **)&pIds);
            if (pIds != NULL) {
                for (itId = xcb_res_query_client_ids_ids_iterator(pIds); itId.rem > 0;
                     xcb_res_client_id_value_next(&itId)) {
                    if ((itId.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
                        xcb_res_client_id_value_value_length(itId.data) >= 1) {
                        ulPid = *xcb_res_client_id_value_value(itId.data);
                        break;
                    }
                }
            }
            free(pIds);
        }
        if (ulPid != 0) {
            xcb_discard_reply(pConn, ckPid.sequence);
        } else {
            pPid = X11PropertyReply(pConn, &use, ckPid);
            ulPid = X11PidOf(pPid);
            free(pPid);
        }
        X11Release(pConn, &use);
    }

    if (ulPid == 0)
        return FALSE;
    *pulProcId = (ULONG)ulPid;
    return TRUE;
}

/* Visibility and close protocols of the walk's windows of one process,
 * asked together in one round trip. */
static void X11AskWalkProcess(xcb_connection_t *pConn, PX11USE pUse, uint32_t ulPid)
{
    PX11WALK pWalk = t_pX11Walk;
    xcb_atom_t atomState = g_aX11Atoms[X11_ATOM_WM_STATE];
    unsigned int *pulSeq;
    xcb_get_window_attributes_reply_t *pAttr;
    xcb_get_property_reply_t *pState;
    xcb_get_property_reply_t *pProtocols;
    int i;

    pulSeq = (unsigned int *)calloc((size_t)pWalk->nWnds * 3, sizeof(unsigned int));
    if (pulSeq == NULL)
        return;
    for (i = 0; i < pWalk->nWnds; i++) {
        if (pWalk->pWnds[i].ulPid != ulPid || pWalk->pWnds[i].fAsked)
            continue;
        pulSeq[3 * i] = xcb_get_window_attributes(pConn, pWalk->pWnds[i].wnd).sequence;
        pulSeq[3 * i + 1] =
            xcb_get_property(pConn, 0, pWalk->pWnds[i].wnd, atomState, atomState, 0, 1).sequence;
        pulSeq[3 * i + 2] = X11AskProperty(pConn, pWalk->pWnds[i].wnd, X11_ATOM_WM_PROTOCOLS,
                                           XCB_ATOM_ATOM, 64).sequence;
    }
    for (i = 0; i < pWalk->nWnds; i++) {
        if (pulSeq[3 * i] == 0)
            continue;
        X11Await(pConn, pUse, pulSeq[3 * i], (void **)&pAttr);
        X11Await(pConn, pUse, pulSeq[3 * i + 1], (void **)&pState);
        X11Await(pConn, pUse, pulSeq[3 * i + 2], (void **)&pProtocols);
        pWalk->pWnds[i].fVisible = X11VisibleOf(pAttr, pState);
        pWalk->pWnds[i].fDelete = X11DeleteOf(pProtocols);
        pWalk->pWnds[i].fAsked = TRUE;
        free(pAttr);
        free(pState);
        free(pProtocols);
    }
    free(pulSeq);
}

BOOL PlatIsWindowVisible(HWND hwnd)
{
    X11USE use;
    xcb_connection_t *pConn;
    xcb_window_t wnd = X11Window(hwnd);
    PX11WALKWND pWalkWnd = X11WalkWindow(hwnd);
    xcb_atom_t atomState;
    unsigned int ulAttr;
    unsigned int ulState;
    xcb_get_window_attributes_reply_t *pAttr;
    xcb_get_property_reply_t *pState;
    BOOL fVisible = FALSE;

    if (wnd == XCB_NONE)
        return FALSE;
    if (pWalkWnd != NULL && pWalkWnd->fAsked)
        return pWalkWnd->fVisible;
    pConn = X11Acquire(&use);
    if (pConn == NULL)
        return FALSE;
    if (pWalkWnd != NULL && pWalkWnd->ulPid != 0) {
        X11AskWalkProcess(pConn, &use, pWalkWnd->ulPid);
        fVisible = pWalkWnd->fVisible;
    } else {
        atomState = g_aX11Atoms[X11_ATOM_WM_STATE];
        ulAttr = xcb_get_window_attributes(pConn, wnd).sequence;
        ulState = xcb_get_property(pConn, 0, wnd, atomState, atomState, 0, 1).sequence;
        X11Await(pConn, &use, ulAttr, (void **)&pAttr);
        X11Await(pConn, &use, ulState, (void **)&pState);
        fVisible = X11VisibleOf(pAttr, pState);
        free(pAttr);
        free(pState);
    }
    X11Release(pConn, &use);
    return fVisible;
}

void PlatCloseWindow(HWND hwnd)
{
    X11USE use;
    xcb_connection_t *pConn;
    xcb_window_t wnd = X11Window(hwnd);
    PX11WALKWND pWalkWnd = X11WalkWindow(hwnd);
    xcb_get_property_reply_t *pProtocols;
    BOOL fDelete = FALSE;

    if (wnd == XCB_NONE)
        return;
    X11NoteClosed(wnd);
    pConn = X11Acquire(&use);
    if (pConn == NULL)
        return;

    if (pWalkWnd != NULL && pWalkWnd->ulPid != 0) {
        if (!pWalkWnd->fAsked)
            X11AskWalkProcess(pConn, &use, pWalkWnd->ulPid);
        fDelete = pWalkWnd->fDelete;
    } else {
        pProtocols = X11PropertyReply(
            pConn, &use, X11AskProperty(pConn, wnd, X11_ATOM_WM_PROTOCOLS, XCB_ATOM_ATOM, 64));
        fDelete = X11DeleteOf(pProtocols);
        free(pProtocols);
    }

    if (fDelete) {
        /* An empty event mask sends it to the window's creator. The round
         * trip after it returns when the server has handed the request to
         * the client. */
        X11SendMessage(pConn, wnd, XCB_EVENT_MASK_NO_EVENT, wnd,
                       g_aX11Atoms[X11_ATOM_WM_PROTOCOLS],
                       g_aX11Atoms[X11_ATOM_WM_DELETE_WINDOW], XCB_CURRENT_TIME, 0);
        X11RoundTrip(pConn, &use);
    }
    X11Release(pConn, &use);
}

void PlatPostMessage(HWND hwnd, ULONG ulMsg)
{
    X11USE use;
    xcb_connection_t *pConn;
    xcb_window_t wnd = X11Window(hwnd);

    if (wnd == XCB_NONE)
        return;
    pConn = X11AcquireWorking(&use, TRUE);
    if (pConn == NULL)
        return;
    /* The message number, then its two parameters, both 0; to the window's
     * creator alone (empty event mask). */
    X11SendMessage(pConn, wnd, XCB_EVENT_MASK_NO_EVENT, wnd,
                   g_aX11Atoms[X11_ATOM_ZELMXCC_MESSAGE], (uint32_t)ulMsg, 0, 0);
    xcb_flush(pConn);
    X11Release(pConn, &use);
}

void PlatSetForegroundWindow(HWND hwnd)
{
    X11USE use;
    xcb_connection_t *pConn;
    xcb_window_t wnd = X11Window(hwnd);
    uint32_t ulStackMode = XCB_STACK_MODE_ABOVE;
    BOOL fManager;

    if (wnd == XCB_NONE)
        return;
    pConn = X11Acquire(&use);
    if (pConn == NULL)
        return;

    fManager = t_pX11Walk != NULL && X11WalkWindow(hwnd) != NULL ? t_pX11Walk->fManager
                                                                  : X11HaveWindowManager(pConn, &use);
    if (fManager) {
        /* The manager decides: ask it as a pager would (EWMH). */
        X11SendMessage(pConn, g_wndX11Root,
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       wnd, g_aX11Atoms[X11_ATOM_NET_ACTIVE_WINDOW], X11_SOURCE_PAGER,
                       XCB_CURRENT_TIME, XCB_NONE);
        xcb_flush(pConn);
    } else if (!use.fTimedOut) {
        /* Raise it and give it the focus. A window that is not viewable
         * cannot take the focus: that error is dropped with the others. The
         * round trip waits until both have been done. */
        xcb_configure_window(pConn, wnd, XCB_CONFIG_WINDOW_STACK_MODE, &ulStackMode);
        xcb_set_input_focus(pConn, XCB_INPUT_FOCUS_PARENT, wnd, XCB_CURRENT_TIME);
        X11RoundTrip(pConn, &use);
    }
    X11Release(pConn, &use);
}

/* ---- The wait after the close requests ------------------------------------ */

/*
 * The windows asked to close since the last PlatAwaitClose: the ones the
 * program showed when it was first asked. A window of the program that is
 * shown later, and is not among them, is its answer: a question to its
 * user. Beyond X11_MAX_CLOSED windows the rest is not noted, and no window
 * then counts as a question. Guarded by g_mtxX11Close.
 */
#define X11_MAX_CLOSED 256

static pthread_mutex_t g_mtxX11Close = PTHREAD_MUTEX_INITIALIZER;
static xcb_window_t g_awndX11Closed[X11_MAX_CLOSED];
static int g_nX11Closed;
static BOOL g_fX11ClosedOverflow;

/* The ping that waits for its answer, and whether that has come; guarded
 * by g_mtxX11Ping. Whichever thread takes the answer off the connection
 * notes it here. */
static pthread_mutex_t g_mtxX11Ping = PTHREAD_MUTEX_INITIALIZER;
static xcb_window_t g_wndX11Ping;
static uint32_t g_ulX11PingStamp;
static BOOL g_fX11PingAnswered;

/* How often the program is looked at while the end call waits (ms). */
#define X11_AWAIT_SLICE_MS 50L

/* A program none of whose windows is shown any more ends by itself within
 * this time, or is forced out (ms). */
#define X11_CLOSING_MS 2000L

/* A program that takes part in _NET_WM_PING and leaves a ping unanswered
 * this long is hung (ms). */
#define X11_HUNG_MS 5000L

/* Least time between two pings (ms). */
#define X11_PING_EVERY_MS 500L

/* A program that still shows every window it was asked to close, and no
 * other, is looked at this long after the last pause before it counts as
 * showing no reaction: a toolkit under load may take a little longer than
 * the pause to take its windows down (ms). */
#define X11_REACT_MS 300L

/* After its question has gone, a program that still shows the windows it
 * was asked to close is given this long to close them, or to ask again,
 * before it is forced out (ms). */
#define X11_SETTLE_MS 1000L

/* What one look at the program found. */
typedef struct _X11LOOK {
    int nOld;              /* shown windows among those asked to close */
    int nNew;              /* shown dialogs not among them (questions) */
    xcb_window_t wndPing;  /* a shown window that takes part in _NET_WM_PING */
} X11LOOK, *PX11LOOK;

static void X11NoteClosed(xcb_window_t wnd)
{
    int i;
    BOOL fKnown = FALSE;

    pthread_mutex_lock(&g_mtxX11Close);
    for (i = 0; i < g_nX11Closed; i++) {
        if (g_awndX11Closed[i] == wnd)
            fKnown = TRUE;
    }
    if (!fKnown) {
        if (g_nX11Closed < X11_MAX_CLOSED)
            g_awndX11Closed[g_nX11Closed++] = wnd;
        else
            g_fX11ClosedOverflow = TRUE;
    }
    pthread_mutex_unlock(&g_mtxX11Close);
}

/* Drop the queued events; an answer to the ping that waits is noted. */
static void X11DropEvents(xcb_connection_t *pConn)
{
    xcb_generic_event_t *pEvent;
    xcb_client_message_event_t *pMsg;

    while ((pEvent = xcb_poll_for_event(pConn)) != NULL) {
        if ((pEvent->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
            pMsg = (xcb_client_message_event_t *)pEvent;
            if (pMsg->format == 32 && pMsg->type == g_aX11Atoms[X11_ATOM_WM_PROTOCOLS] &&
                pMsg->data.data32[0] == g_aX11Atoms[X11_ATOM_NET_WM_PING]) {
                pthread_mutex_lock(&g_mtxX11Ping);
                if (g_ulX11PingStamp != 0 && pMsg->data.data32[1] == g_ulX11PingStamp &&
                    pMsg->data.data32[2] == g_wndX11Ping)
                    g_fX11PingAnswered = TRUE;
                pthread_mutex_unlock(&g_mtxX11Ping);
            }
        }
        free(pEvent);
    }
}

/* Whether an ATOM list property's answer names the atom iAtom. */
static BOOL X11ListsAtom(xcb_get_property_reply_t *pList, int iAtom)
{
    xcb_atom_t *pAtoms;
    int nAtoms;
    int i;

    if (pList == NULL || pList->type != XCB_ATOM_ATOM || pList->format != 32)
        return FALSE;
    pAtoms = (xcb_atom_t *)xcb_get_property_value(pList);
    nAtoms = xcb_get_property_value_length(pList) / 4;
    for (i = 0; i < nAtoms; i++) {
        if (pAtoms[i] == g_aX11Atoms[iAtom])
            return TRUE;
    }
    return FALSE;
}

static BOOL X11InList(const xcb_window_t *pwnd, int nWnds, xcb_window_t wnd)
{
    int i;

    for (i = 0; i < nWnds; i++) {
        if (pwnd[i] == wnd)
            return TRUE;
    }
    return FALSE;
}

/*
 * Look at the shown top-level windows of process ulPid: which were asked to
 * close, which are new questions, and one to ping (a question first). A
 * question is a dialog: transient for another window (WM_TRANSIENT_FOR) or
 * of the dialog type (_NET_WM_WINDOW_TYPE). Any other new window (one that
 * bypasses the window manager, such as a menu or a tooltip, or an ordinary
 * window that a program opens again) is neither. FALSE when the server
 * could not be asked.
 */
static BOOL X11LookAtProgram(xcb_connection_t *pConn, PX11USE pUse, uint32_t ulPid,
                             const xcb_window_t *pwndClosed, int nClosed, BOOL fNoNew,
                             PX11LOOK pLook)
{
    X11WALK walk;
    xcb_atom_t atomState = g_aX11Atoms[X11_ATOM_WM_STATE];
    unsigned int *pulSeq = NULL;
    xcb_get_window_attributes_reply_t *pAttr;
    xcb_get_property_reply_t *pState;
    xcb_get_property_reply_t *pProtocols;
    xcb_get_property_reply_t *pTransient;
    xcb_get_property_reply_t *pType;
    BOOL fPing;
    BOOL fOld;
    BOOL fDialog;
    int i;

    memset(pLook, 0, sizeof(*pLook));
    memset(&walk, 0, sizeof(walk));
    X11TakeWalk(pConn, pUse, &walk);
    if (walk.nWnds > 0)
        pulSeq = (unsigned int *)calloc((size_t)walk.nWnds * 5, sizeof(unsigned int));
    if (pulSeq != NULL) {
        for (i = 0; i < walk.nWnds; i++) {
            if (walk.pWnds[i].ulPid != ulPid)
                continue;
            pulSeq[5 * i] = xcb_get_window_attributes(pConn, walk.pWnds[i].wnd).sequence;
            pulSeq[5 * i + 1] =
                xcb_get_property(pConn, 0, walk.pWnds[i].wnd, atomState, atomState, 0, 1)
                    .sequence;
            pulSeq[5 * i + 2] = X11AskProperty(pConn, walk.pWnds[i].wnd, X11_ATOM_WM_PROTOCOLS,
                                               XCB_ATOM_ATOM, 64).sequence;
            pulSeq[5 * i + 3] = xcb_get_property(pConn, 0, walk.pWnds[i].wnd,
                                                 XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1)
                                    .sequence;
            pulSeq[5 * i + 4] = X11AskProperty(pConn, walk.pWnds[i].wnd,
                                               X11_ATOM_NET_WM_WINDOW_TYPE, XCB_ATOM_ATOM, 16)
                                    .sequence;
        }
        for (i = 0; i < walk.nWnds; i++) {
            if (pulSeq[5 * i] == 0)
                continue;
            X11Await(pConn, pUse, pulSeq[5 * i], (void **)&pAttr);
            X11Await(pConn, pUse, pulSeq[5 * i + 1], (void **)&pState);
            X11Await(pConn, pUse, pulSeq[5 * i + 2], (void **)&pProtocols);
            X11Await(pConn, pUse, pulSeq[5 * i + 3], (void **)&pTransient);
            X11Await(pConn, pUse, pulSeq[5 * i + 4], (void **)&pType);
            if (X11VisibleOf(pAttr, pState)) {
                fPing = X11ListsAtom(pProtocols, X11_ATOM_NET_WM_PING);
                fOld = fNoNew || X11InList(pwndClosed, nClosed, walk.pWnds[i].wnd);
                fDialog = X11WindowOf(pTransient) != XCB_NONE ||
                          X11ListsAtom(pType, X11_ATOM_NET_WM_WINDOW_TYPE_DIALOG);
                if (fOld) {
                    pLook->nOld++;
                    if (fPing && pLook->wndPing == XCB_NONE)
                        pLook->wndPing = walk.pWnds[i].wnd;
                } else if (pAttr != NULL && !pAttr->override_redirect && fDialog) {
                    if (pLook->nNew == 0 && fPing)
                        pLook->wndPing = walk.pWnds[i].wnd;
                    pLook->nNew++;
                }
            }
            free(pAttr);
            free(pState);
            free(pProtocols);
            free(pTransient);
            free(pType);
        }
    }
    free(pulSeq);
    free(walk.pWnds);
    return !pUse->fTimedOut && !xcb_connection_has_error(pConn);
}

/* Ask for the answers to pings, which come to the root window (with one of
 * the two structure masks, by toolkit), or stop asking. */
static void X11SelectPongs(xcb_connection_t *pConn, BOOL fOn)
{
    uint32_t ulMask = fOn ? (uint32_t)(XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY)
                          : (uint32_t)XCB_EVENT_MASK_NO_EVENT;

    xcb_change_window_attributes(pConn, g_wndX11Root, XCB_CW_EVENT_MASK, &ulMask);
    xcb_flush(pConn);
}

/* Send a ping to wnd, as the one that waits for its answer. */
static void X11SendPing(xcb_connection_t *pConn, xcb_window_t wnd)
{
    uint32_t ulStamp = (uint32_t)X11NowMs();

    pthread_mutex_lock(&g_mtxX11Ping);
    /* Never 0 (no ping), never the last one's. */
    if (ulStamp == 0 || ulStamp == g_ulX11PingStamp)
        ulStamp = g_ulX11PingStamp + 1 != 0 ? g_ulX11PingStamp + 1 : 1;
    g_wndX11Ping = wnd;
    g_ulX11PingStamp = ulStamp;
    g_fX11PingAnswered = FALSE;
    pthread_mutex_unlock(&g_mtxX11Ping);
    /* To the window's creator alone (empty event mask), as a window manager
     * pings (EWMH). */
    X11SendMessage(pConn, wnd, XCB_EVENT_MASK_NO_EVENT, wnd, g_aX11Atoms[X11_ATOM_WM_PROTOCOLS],
                   g_aX11Atoms[X11_ATOM_NET_WM_PING], ulStamp, wnd);
    xcb_flush(pConn);
}

static BOOL X11PingAnswered(void)
{
    BOOL fAnswered;

    pthread_mutex_lock(&g_mtxX11Ping);
    fAnswered = g_fX11PingAnswered;
    pthread_mutex_unlock(&g_mtxX11Ping);
    return fAnswered;
}

static void X11ForgetPing(void)
{
    pthread_mutex_lock(&g_mtxX11Ping);
    g_wndX11Ping = XCB_NONE;
    g_ulX11PingStamp = 0;
    g_fX11PingAnswered = FALSE;
    pthread_mutex_unlock(&g_mtxX11Ping);
}

/*
 * The program is looked at every X11_AWAIT_SLICE_MS, between waits for its
 * end on its handle:
 *   a new dialog shown  it asks its user: wait, pinging it; a ping left
 *                       unanswered for X11_HUNG_MS ends the wait (hung);
 *   nothing shown       it is closing: wait until X11_CLOSING_MS after it
 *                       was first seen so;
 *   only old windows    no reaction: end the wait X11_REACT_MS after the
 *                       last pause, or, once it has asked, X11_SETTLE_MS
 *                       after its question went.
 * The wait also ends when the program ends, or the server cannot be asked.
 */
void PlatAwaitClose(HANDLE hProc, ULONG ulProcId)
{
    X11USE use;
    X11LOOK look;
    xcb_connection_t *pConn;
    xcb_window_t *pwndClosed = NULL;
    int nClosed;
    BOOL fNoNew;
    BOOL fAsked = FALSE;
    BOOL fPinging = FALSE;
    BOOL fSelected = FALSE;
    BOOL fDone = FALSE;
    long long llNow;
    long long llPingAt = 0;
    long long llClosingAt = 0;
    long long llGoneAt = 0;
    long long llBegunAt = X11NowMs();
    xcb_window_t wndPinged = XCB_NONE;

    pthread_mutex_lock(&g_mtxX11Close);
    nClosed = g_nX11Closed;
    fNoNew = g_fX11ClosedOverflow;
    if (nClosed > 0) {
        pwndClosed = (xcb_window_t *)malloc(sizeof(xcb_window_t) * (size_t)nClosed);
        if (pwndClosed != NULL)
            memcpy(pwndClosed, g_awndX11Closed, sizeof(xcb_window_t) * (size_t)nClosed);
    }
    g_nX11Closed = 0;
    g_fX11ClosedOverflow = FALSE;
    pthread_mutex_unlock(&g_mtxX11Close);

    /* No window asked, nothing to wait for. Without room for the list,
     * every window shown counts as one asked. */
    if (nClosed == 0 || hProc == NULL || ulProcId == 0)
        fDone = TRUE;
    if (pwndClosed == NULL)
        fNoNew = TRUE;

    while (!fDone && !PlatWaitProgram(hProc, 0)) {
        pConn = X11Acquire(&use);
        if (pConn == NULL)
            break;
        if (!fSelected) {
            X11SelectPongs(pConn, TRUE);
            fSelected = TRUE;
        }
        if (!X11LookAtProgram(pConn, &use, (uint32_t)ulProcId, pwndClosed, nClosed, fNoNew,
                              &look)) {
            fDone = TRUE;
        } else {
            llNow = X11NowMs();
            if (look.nNew > 0) {
                fAsked = TRUE;
                llClosingAt = 0;
                llGoneAt = 0;
                if (look.wndPing == XCB_NONE) {
                    fPinging = FALSE;
                } else if (fPinging && !X11PingAnswered() && llNow - llPingAt >= X11_HUNG_MS) {
                    fDone = TRUE;
                } else if (!fPinging || look.wndPing != wndPinged ||
                           (X11PingAnswered() && llNow - llPingAt >= X11_PING_EVERY_MS)) {
                    /* A question that has made way for another takes its
                     * unanswered ping with it: the new one is pinged. */
                    X11SendPing(pConn, look.wndPing);
                    wndPinged = look.wndPing;
                    fPinging = TRUE;
                    llPingAt = llNow;
                }
            } else if (look.nOld == 0) {
                fPinging = FALSE;
                llGoneAt = 0;
                if (llClosingAt == 0)
                    llClosingAt = llNow;
                fDone = llNow - llClosingAt >= X11_CLOSING_MS;
            } else {
                fPinging = FALSE;
                llClosingAt = 0;
                if (llGoneAt == 0)
                    llGoneAt = llNow;
                fDone = fAsked ? llNow - llGoneAt >= X11_SETTLE_MS
                               : llNow - llBegunAt >= X11_REACT_MS;
            }
        }
        X11Release(pConn, &use);
        if (!fDone)
            fDone = PlatWaitProgram(hProc, (ULONG)X11_AWAIT_SLICE_MS);
    }

    if (fSelected) {
        pConn = X11Acquire(&use);
        if (pConn != NULL) {
            X11SelectPongs(pConn, FALSE);
            X11Release(pConn, &use);
        }
    }
    X11ForgetPing();
    free(pwndClosed);
}
