/* SPDX-License-Identifier: MIT */
/*
 * zelmplat.close.x11.cpp - the X11 backend's wait after the close requests
 * (zelmplat.x11.h): the windows asked to close, _NET_WM_PING, and
 * PlatAwaitClose.
 */
#include "zelmplat.x11.h"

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

/* A server that cannot be asked (stopped, grabbed by a client, gone) for
 * this long in a row ends the wait (ms). Until then a look that fails says
 * nothing of the program, which may well be asking its user. */
#define X11_UNREACHABLE_MS 30000L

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

/* In a forked child: the locks afresh, nothing asked, no ping waiting. */
static void X11CloseForkChild(void)
{
    pthread_mutex_init(&g_mtxX11Close, NULL);
    pthread_mutex_init(&g_mtxX11Ping, NULL);
    g_nX11Closed = 0;
    g_fX11ClosedOverflow = FALSE;
    g_wndX11Ping = XCB_NONE;
    g_ulX11PingStamp = 0;
    g_fX11PingAnswered = FALSE;
}

static pthread_once_t g_onceX11Close = PTHREAD_ONCE_INIT;

static void X11CloseInit(void)
{
    pthread_atfork(NULL, NULL, X11CloseForkChild);
}

/* Take one of this file's locks; their fork handler is in place before
 * either is first taken. */
static void X11CloseLock(pthread_mutex_t *pmtx)
{
    pthread_once(&g_onceX11Close, X11CloseInit);
    pthread_mutex_lock(pmtx);
}

void X11NoteClosed(xcb_window_t wnd)
{
    int i;
    BOOL fKnown = FALSE;

    X11CloseLock(&g_mtxX11Close);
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
void X11DropEvents(xcb_connection_t *pConn)
{
    xcb_generic_event_t *pEvent;
    xcb_client_message_event_t *pMsg;

    while ((pEvent = xcb_poll_for_event(pConn)) != NULL) {
        if ((pEvent->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
            pMsg = (xcb_client_message_event_t *)pEvent;
            if (pMsg->format == 32 && pMsg->type == g_aX11Atoms[X11_ATOM_WM_PROTOCOLS] &&
                pMsg->data.data32[0] == g_aX11Atoms[X11_ATOM_NET_WM_PING]) {
                X11CloseLock(&g_mtxX11Ping);
                if (g_ulX11PingStamp != 0 && pMsg->data.data32[1] == g_ulX11PingStamp &&
                    pMsg->data.data32[2] == g_wndX11Ping)
                    g_fX11PingAnswered = TRUE;
                pthread_mutex_unlock(&g_mtxX11Ping);
            }
        }
        free(pEvent);
    }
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

    X11CloseLock(&g_mtxX11Ping);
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

    X11CloseLock(&g_mtxX11Ping);
    fAnswered = g_fX11PingAnswered;
    pthread_mutex_unlock(&g_mtxX11Ping);
    return fAnswered;
}

static void X11ForgetPing(void)
{
    X11CloseLock(&g_mtxX11Ping);
    g_wndX11Ping = XCB_NONE;
    g_ulX11PingStamp = 0;
    g_fX11PingAnswered = FALSE;
    pthread_mutex_unlock(&g_mtxX11Ping);
}

/*
 * The program is looked at every X11_AWAIT_SLICE_MS, between waits for its
 * end on its handle:
 *   a new dialog shown  it asks its user: wait, pinging it; a ping left
 *                       unanswered for X11_HUNG_MS while the server answers
 *                       ends the wait (hung);
 *   nothing shown       it is closing: wait until X11_CLOSING_MS after it
 *                       was first seen so;
 *   only old windows    no reaction: end the wait X11_REACT_MS after the
 *                       last pause, or, once it has asked, X11_SETTLE_MS
 *                       after its question went.
 * A look that fails (the server is stopped or grabbed for a while, the
 * connection broke) changes nothing of that: the next slice looks again, on
 * a new connection if need be, and a ping is sent anew once the server
 * answers again. The answers to pings are asked for on every connection the
 * wait uses, and given up on the last one only while it is still open. The
 * wait ends when the program ends, or when no look has succeeded for
 * X11_UNREACHABLE_MS.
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
    BOOL fLooked = FALSE;
    BOOL fDone = FALSE;
    ULONG ulSelectedGen = 0;
    long long llNow;
    long long llPingAt = 0;
    long long llClosingAt = 0;
    long long llGoneAt = 0;
    long long llUnreachableAt = 0;
    long long llBegunAt = X11NowMs();
    xcb_window_t wndPinged = XCB_NONE;

    X11CloseLock(&g_mtxX11Close);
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
        fLooked = FALSE;
        pConn = X11Acquire(&use);
        if (pConn != NULL) {
            if (use.ulGen != ulSelectedGen) {
                X11SelectPongs(pConn, TRUE);
                ulSelectedGen = use.ulGen;
            }
            fLooked = X11LookAtProgram(pConn, &use, (uint32_t)ulProcId, pwndClosed, nClosed,
                                       fNoNew, &look);
        }
        llNow = X11NowMs();
        if (!fLooked) {
            /* Nothing is known of the program. The time a ping waits for
             * its answer counts only while the server answers: it is sent
             * anew once the server can be asked again. */
            fPinging = FALSE;
            if (llUnreachableAt == 0)
                llUnreachableAt = llNow;
            fDone = llNow - llUnreachableAt >= X11_UNREACHABLE_MS;
        } else if (look.nNew > 0) {
            llUnreachableAt = 0;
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
            llUnreachableAt = 0;
            fPinging = FALSE;
            llGoneAt = 0;
            if (llClosingAt == 0)
                llClosingAt = llNow;
            fDone = llNow - llClosingAt >= X11_CLOSING_MS;
        } else {
            llUnreachableAt = 0;
            fPinging = FALSE;
            llClosingAt = 0;
            if (llGoneAt == 0)
                llGoneAt = llNow;
            fDone = fAsked ? llNow - llGoneAt >= X11_SETTLE_MS
                           : llNow - llBegunAt >= X11_REACT_MS;
        }
        if (pConn != NULL)
            X11Release(pConn, &use);
        if (!fDone)
            fDone = PlatWaitProgram(hProc, (ULONG)X11_AWAIT_SLICE_MS);
    }

    /* Only on the connection that asked, while it is there: a new one has
     * nothing to give up. */
    if (ulSelectedGen != 0) {
        pConn = X11AcquireSame(&use, ulSelectedGen);
        if (pConn != NULL) {
            X11SelectPongs(pConn, FALSE);
            X11Release(pConn, &use);
        }
    }
    X11ForgetPing();
    free(pwndClosed);
}
