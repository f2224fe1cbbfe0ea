/* SPDX-License-Identifier: MIT */
/*
 * zelmplat.wnd.x11.cpp - the X11 backend's window operations
 * (zelmplat.x11.h): walks over the top-level windows, their process and
 * visibility, close requests, the host's messages and activation.
 */
#include "zelmplat.x11.h"

/* The walk that runs on this thread, while its callback runs. */
static __thread PX11WALK t_pX11Walk;

/* ---- Helpers -------------------------------------------------------------- */

static xcb_window_t X11Window(HWND hwnd)
{
    return (xcb_window_t)(uintptr_t)hwnd;
}

xcb_get_property_cookie_t X11AskProperty(xcb_connection_t *pConn, xcb_window_t wnd,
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
xcb_window_t X11WindowOf(xcb_get_property_reply_t *pReply)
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
void X11SendMessage(xcb_connection_t *pConn, xcb_window_t wndDest, uint32_t ulEventMask,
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
BOOL X11VisibleOf(xcb_get_window_attributes_reply_t *pAttr,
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

/* Whether an ATOM list property's answer (WM_PROTOCOLS, a window type)
 * names the atom iAtom. */
BOOL X11ListsAtom(xcb_get_property_reply_t *pList, int iAtom)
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
BOOL X11TakeWalk(xcb_connection_t *pConn, PX11USE pUse, PX11WALK pWalk)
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
        pWalk->pWnds[i].fDelete = X11ListsAtom(pProtocols, X11_ATOM_WM_DELETE_WINDOW);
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
        fDelete = X11ListsAtom(pProtocols, X11_ATOM_WM_DELETE_WINDOW);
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

/* ---- The host's messages --------------------------------------------------- */

/*
 * Posting is queueing, as PostMessage is on Windows: a monitor posts under
 * the registry lock, so the post never waits for X. The notifications
 * queued are written, in order and each once, by the post writer, a thread
 * of the backend's own that takes the connection when the server can be
 * reached (opening one itself, whatever failed before) and ends once the
 * queue has stayed empty for a while. A notification counts as written
 * once the server has handled it (a round trip after it): it is never sent
 * twice, nor lost with a connection closed under it. While no
 * connection can be had the writer tries again every X11_POST_RETRY_MS;
 * without a display, or once the server has been out of reach for
 * X11_POST_KEEP_MS in a row, the queue is dropped (nothing would take it).
 * Guarded by g_mtxX11Post, held for moments only.
 */
typedef struct _X11POST {
    struct _X11POST *pNext;
    xcb_window_t wnd;
    uint32_t ulMsg;
} X11POST, *PX11POST;

#define X11_POST_RETRY_MS 250L
#define X11_POST_KEEP_MS  60000L
#define X11_POST_IDLE_MS  1000L

static pthread_mutex_t g_mtxX11Post = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_condX11Post;
static pthread_once_t g_onceX11Post = PTHREAD_ONCE_INIT;
static PX11POST g_pX11PostFirst;
static PX11POST g_pX11PostLast;
static PX11POST g_pX11PostWriting;     /* taken by the writer, not yet done with */
static BOOL g_fX11PostWriter;          /* a writer runs (or is being started) */
/* In a forked child: the parent's notifications, queued or being written,
 * still reachable (the parent's, not the child's to free, nor a leak). */
static PX11POST volatile g_apX11PostForgotten[2];

/* In a forked child: the parent's notifications are the parent's, and its
 * writer does not run here. The queue's memory is left, kept reachable (a
 * forked child's memory is not worth the risk). */
static void X11PostForkChild(void)
{
    pthread_mutex_init(&g_mtxX11Post, NULL);
    X11InitMonotonicCond(&g_condX11Post);
    g_apX11PostForgotten[0] = g_pX11PostFirst;
    g_apX11PostForgotten[1] = g_pX11PostWriting;
    g_pX11PostFirst = NULL;
    g_pX11PostLast = NULL;
    g_pX11PostWriting = NULL;
    g_fX11PostWriter = FALSE;
}

static void X11PostInit(void)
{
    X11InitMonotonicCond(&g_condX11Post);
    pthread_atfork(NULL, NULL, X11PostForkChild);
}

/* Take the whole queue; g_mtxX11Post held. */
static PX11POST X11TakePosts(void)
{
    PX11POST pFirst = g_pX11PostFirst;

    g_pX11PostFirst = NULL;
    g_pX11PostLast = NULL;
    return pFirst;
}

/* Free notifications taken off the queue; g_mtxX11Post held. One by one
 * from the front, so that what is left stays reachable from
 * g_pX11PostWriting for a fork at any moment. */
static void X11FreePosts(PX11POST pPosts)
{
    PX11POST pNext;

    g_pX11PostWriting = pPosts;
    for (; pPosts != NULL; pPosts = pNext) {
        pNext = pPosts->pNext;
        g_pX11PostWriting = pNext;
        free(pPosts);
    }
}

/* Write the queued notifications on the connection; TRUE when the server
 * has handled them (or has been given up on), FALSE when they are queued
 * again: there is no connection to be had, or it failed before the server
 * handled them. *pfNoDisplay: there never will be one. */
static BOOL X11WritePosts(BOOL *pfNoDisplay)
{
    X11USE use;
    xcb_connection_t *pConn;
    PX11POST pPosts;
    PX11POST pPost;
    PX11POST pLast;
    BOOL fWritten;

    *pfNoDisplay = FALSE;
    pConn = X11AcquireWorking(&use, TRUE);
    if (pConn == NULL) {
        *pfNoDisplay = X11NoDisplay();
        return FALSE;
    }
    pthread_mutex_lock(&g_mtxX11Post);
    pPosts = X11TakePosts();
    g_pX11PostWriting = pPosts;
    pthread_mutex_unlock(&g_mtxX11Post);
    /* The message number, then its two parameters, both 0; to the window's
     * creator alone (empty event mask). */
    for (pPost = pPosts; pPost != NULL; pPost = pPost->pNext)
        X11SendMessage(pConn, pPost->wnd, XCB_EVENT_MASK_NO_EVENT, pPost->wnd,
                       g_aX11Atoms[X11_ATOM_ZELMXCC_MESSAGE], pPost->ulMsg, 0, 0);
    /* Written once the server has handled them: a connection closed
     * before that (another thread found it broken while the server was
     * stopped) may lose what it still held. So the writer waits for the
     * server on this very connection, which its hold keeps open. A server
     * that is gone has handled none of them: they go out again on the next
     * connection. One that stays silent longer than X11_POST_KEEP_MS
     * loses them. */
    fWritten = X11PatientRoundTrip(pConn, &use, X11_POST_KEEP_MS) || use.fTimedOut;
    pthread_mutex_lock(&g_mtxX11Post);
    if (fWritten) {
        X11FreePosts(pPosts);
    } else {
        /* Not handled: back to the front of the queue, in order. */
        for (pLast = pPosts; pLast != NULL && pLast->pNext != NULL; pLast = pLast->pNext) {
        }
        if (pLast != NULL) {
            pLast->pNext = g_pX11PostFirst;
            if (g_pX11PostFirst == NULL)
                g_pX11PostLast = pLast;
            g_pX11PostFirst = pPosts;
            pPosts = NULL;
        }
    }
    g_pX11PostWriting = NULL;
    pthread_mutex_unlock(&g_mtxX11Post);
    X11Release(pConn, &use);
    return fWritten;
}

/* The post writer: writes the queue whenever it holds something, and ends
 * once it has been empty for X11_POST_IDLE_MS. */
static void *X11PostWriter(void *pArg)
{
    struct timespec tsLimit;
    long long llLimit;
    long long llUnreachableAt = 0;
    BOOL fNoDisplay = FALSE;
    BOOL fEnd = FALSE;

    (void)pArg;
    while (!fEnd) {
        if (X11WritePosts(&fNoDisplay)) {
            llUnreachableAt = 0;
        } else if (!fNoDisplay && llUnreachableAt == 0) {
            llUnreachableAt = X11NowMs();
        }
        pthread_mutex_lock(&g_mtxX11Post);
        if (g_pX11PostFirst != NULL &&
            (fNoDisplay || (llUnreachableAt != 0 &&
                            X11NowMs() - llUnreachableAt >= X11_POST_KEEP_MS))) {
            X11FreePosts(X11TakePosts());
            llUnreachableAt = 0;
        }
        /* Not written: a pause before the next try. Written: wait for
         * more, and end when none comes. */
        llLimit = X11NowMs() + (g_pX11PostFirst != NULL ? X11_POST_RETRY_MS : X11_POST_IDLE_MS);
        tsLimit.tv_sec = (time_t)(llLimit / 1000LL);
        tsLimit.tv_nsec = (long)(llLimit % 1000LL) * 1000000L;
        if (g_pX11PostFirst != NULL) {
            while (X11NowMs() < llLimit)
                pthread_cond_timedwait(&g_condX11Post, &g_mtxX11Post, &tsLimit);
        } else {
            while (g_pX11PostFirst == NULL && X11NowMs() < llLimit)
                pthread_cond_timedwait(&g_condX11Post, &g_mtxX11Post, &tsLimit);
            if (g_pX11PostFirst == NULL) {
                g_fX11PostWriter = FALSE;
                fEnd = TRUE;
            }
        }
        pthread_mutex_unlock(&g_mtxX11Post);
    }
    return NULL;
}

void PlatPostMessage(HWND hwnd, ULONG ulMsg)
{
    xcb_window_t wnd = X11Window(hwnd);
    PX11POST pPost;
    pthread_t thWriter;
    pthread_attr_t attr;
    BOOL fStart = FALSE;
    BOOL fNoDisplay = FALSE;
    int nErr;

    if (wnd == XCB_NONE)
        return;
    pthread_once(&g_onceX11Post, X11PostInit);
    pPost = (PX11POST)malloc(sizeof(X11POST));
    if (pPost == NULL)
        return;
    pPost->pNext = NULL;
    pPost->wnd = wnd;
    pPost->ulMsg = (uint32_t)ulMsg;
    pthread_mutex_lock(&g_mtxX11Post);
    if (g_pX11PostLast != NULL)
        g_pX11PostLast->pNext = pPost;
    else
        g_pX11PostFirst = pPost;
    g_pX11PostLast = pPost;
    if (!g_fX11PostWriter) {
        g_fX11PostWriter = TRUE;
        fStart = TRUE;
    } else {
        pthread_cond_broadcast(&g_condX11Post);
    }
    pthread_mutex_unlock(&g_mtxX11Post);
    if (!fStart)
        return;

    nErr = pthread_attr_init(&attr);
    if (nErr == 0) {
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        nErr = pthread_create(&thWriter, &attr, X11PostWriter, NULL);
        pthread_attr_destroy(&attr);
    }
    if (nErr != 0) {
        /* No writer: the poster writes the queue itself, this once. */
        pthread_mutex_lock(&g_mtxX11Post);
        g_fX11PostWriter = FALSE;
        pthread_mutex_unlock(&g_mtxX11Post);
        X11WritePosts(&fNoDisplay);
    }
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

