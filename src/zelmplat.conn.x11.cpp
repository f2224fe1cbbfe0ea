/* SPDX-License-Identifier: MIT */
/*
 * zelmplat.conn.x11.cpp - the X11 backend's connection (zelmplat.x11.h):
 * bounded waits, the socket, the authority file, the greeting, the
 * preparation of a new connection, holds, retirement of a broken
 * connection, and processes that fork.
 */
#include "zelmplat.x11.h"

/* ---- Process-wide state --------------------------------------------------- */

/* The atoms' names, in the order of the X11_ATOM_ numbers. */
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

/* Longest wait for the server: connecting, its greeting, any reply (ms). */
#define X11_WAIT_MS 3000L

/* Least time from an opening that ran out of time to the next one, unless
 * that one posts a notification. */
#define X11_RETRY_MS 3000L

/* Longest wait for another thread's opening: its greeting, then its
 * preparation. */
#define X11_OPEN_WAIT_MS (3 * X11_WAIT_MS)

/* Longest wait for the holds of a broken connection to end: they give up at
 * once, all but the post writer's (ms). */
#define X11_BROKEN_WAIT_MS 500L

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
xcb_window_t g_wndX11Root;                    /* root of the default screen */
uint32_t g_ulX11IdMask;                       /* the resource id bits a client chooses */
xcb_atom_t g_aX11Atoms[X11_ATOM_COUNT];
BOOL g_fX11Res;                               /* X-Resource 1.2 or later */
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

/* ---- Time and waits ------------------------------------------------------- */

long long X11NowMs(void)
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
 * Wait for the answer to request ulSequence, at most llWaitMs. *ppReply
 * receives the reply (to be freed), or null for an error, a void request
 * that is done, a broken connection or no answer in time. An answer that
 * did not come in time breaks the connection: pUse->fTimedOut, and every
 * later wait of the same hold gives up at once. A wait that is not
 * fPatient also gives up at once when another thread has found the
 * connection broken; a patient one waits on while the connection itself
 * works (its hold keeps it open).
 */
static void X11AwaitFor(xcb_connection_t *pConn, PX11USE pUse, unsigned int ulSequence,
                        void **ppReply, long long llWaitMs, BOOL fPatient)
{
    xcb_generic_error_t *pError = NULL;
    struct pollfd pfd;
    long long llDeadline;
    long long llLeft;
    int nDone = 0;

    *ppReply = NULL;
    if (pUse->fTimedOut || (!fPatient && X11GivenUp(pUse)) || xcb_flush(pConn) <= 0) {
        xcb_discard_reply(pConn, ulSequence);
        return;
    }
    llDeadline = X11NowMs() + llWaitMs;
    for (;;) {
        nDone = xcb_poll_for_reply(pConn, ulSequence, ppReply, &pError);
        if (nDone != 0 || xcb_connection_has_error(pConn) || (!fPatient && X11GivenUp(pUse)))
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

void X11Await(xcb_connection_t *pConn, PX11USE pUse, unsigned int ulSequence,
              void **ppReply)
{
    X11AwaitFor(pConn, pUse, ulSequence, ppReply, X11_WAIT_MS, FALSE);
}

/* A round trip that waits up to llWaitMs, and on while other threads give
 * the connection up; TRUE when the server has handled every request sent
 * before it. */
BOOL X11PatientRoundTrip(xcb_connection_t *pConn, PX11USE pUse, long long llWaitMs)
{
    void *pReply;

    X11AwaitFor(pConn, pUse, xcb_get_input_focus(pConn).sequence, &pReply, llWaitMs, TRUE);
    free(pReply);
    return pReply != NULL;
}

/* A round trip: when it returns, the server has handled every request sent
 * before it. FALSE when it did not come back. */
BOOL X11RoundTrip(xcb_connection_t *pConn, PX11USE pUse)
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

/* A condition variable whose timed waits measure the monotonic clock. */
void X11InitMonotonicCond(pthread_cond_t *pCond)
{
    pthread_condattr_t attr;

    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(pCond, &attr);
    pthread_condattr_destroy(&attr);
}

static void X11InitCond(void)
{
    X11InitMonotonicCond(&g_condX11);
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

/* A new hold: SIGPIPE blocked in the calling thread (X11Release takes a
 * raised one away and restores the mask). */
static void X11GuardPipe(PX11USE pUse)
{
    sigset_t setPipe;
    sigset_t setPending;

    pUse->fTimedOut = FALSE;
    pUse->ulGen = 0;
    sigemptyset(&setPipe);
    sigaddset(&setPipe, SIGPIPE);
    sigemptyset(&setPending);
    sigpending(&setPending);
    pUse->fPipePending = sigismember(&setPending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &setPipe, &pUse->setOld);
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
    long long llDeadline = X11NowMs() + X11_OPEN_WAIT_MS;
    long long llBrokenDeadline = X11NowMs() + X11_BROKEN_WAIT_MS;
    BOOL fOpened = FALSE;
    BOOL fWaitedOpening = FALSE;
    int nResult;

    pthread_once(&g_onceX11Init, X11Init);
    X11GuardPipe(pUse);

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
            /* The holds of a broken connection end at once, but for the
             * post writer's, which waits for the server to handle what it
             * wrote: a call does not wait for that (there is nothing to ask
             * meanwhile). An opening ends within the limit. */
            if (g_fX11Opening)
                fWaitedOpening = TRUE;
            if (!X11WaitUntil(g_pX11Conn != NULL && llBrokenDeadline < llDeadline
                                  ? llBrokenDeadline
                                  : llDeadline))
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

/* A hold on a connection that works as far as can be told without a round
 * trip: the events read off its socket on the way in show a server that
 * has closed it (one that was stopped and restarted, say), and then the
 * connection is given up and a new one taken. */
xcb_connection_t *X11AcquireWorking(PX11USE pUse, BOOL fNotify)
{
    xcb_connection_t *pConn = X11AcquireFor(pUse, fNotify);

    if (pConn != NULL && xcb_connection_has_error(pConn)) {
        X11Release(pConn, pUse);
        pConn = X11AcquireFor(pUse, fNotify);
    }
    return pConn;
}

xcb_connection_t *X11Acquire(PX11USE pUse)
{
    return X11AcquireWorking(pUse, FALSE);
}

/* Whether there is no display to open, for good (none named, or the
 * library is being unloaded). */
BOOL X11NoDisplay(void)
{
    BOOL fNone;

    pthread_mutex_lock(&g_mtxX11);
    fNone = g_nX11State == X11_STATE_NONE;
    pthread_mutex_unlock(&g_mtxX11);
    return fNone;
}

/* A hold on connection number ulGen, only while it is the one in use and
 * works; never opens one. */
xcb_connection_t *X11AcquireSame(PX11USE pUse, ULONG ulGen)
{
    xcb_connection_t *pConn = NULL;

    pthread_once(&g_onceX11Init, X11Init);
    X11GuardPipe(pUse);
    pthread_mutex_lock(&g_mtxX11);
    if (g_pX11Conn != NULL && !g_fX11Broken && g_ulX11Gen == ulGen &&
        !xcb_connection_has_error(g_pX11Conn)) {
        g_ulX11Users++;
        pConn = g_pX11Conn;
        pUse->ulGen = ulGen;
    }
    pthread_mutex_unlock(&g_mtxX11);
    if (pConn == NULL)
        pthread_sigmask(SIG_SETMASK, &pUse->setOld, NULL);
    else
        X11DropEvents(pConn);
    return pConn;
}

void X11Release(xcb_connection_t *pConn, PX11USE pUse)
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

