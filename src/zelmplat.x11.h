/* SPDX-License-Identifier: MIT */
/*
 * zelmplat.x11.h - what the files of the X11 window backend of zelmplat.h
 * share. Top-level windows on X11, through XCB, cut by concern:
 *
 *   zelmplat.conn.x11.cpp   the connection: the socket, authorisation, the
 *                           greeting, holds, a connection that breaks and
 *                           comes back, processes that fork, bounded waits
 *   zelmplat.wnd.x11.cpp    the window operations: walks, process and
 *                           visibility, close requests, posts, activation
 *   zelmplat.close.x11.cpp  the wait after the close requests (PlatAwaitClose)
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
 * kept back: the post writer opens the connection itself when there is
 * none, whatever failed before, and waits for the server on a connection
 * it holds for as long as the notifications it wrote are not handled. The state of a connection (root,
 * atoms) is replaced only while no thread holds the one before.
 *
 * Processes that fork. The connection belongs to the process that opened
 * it. A child forgets the inherited connection without calling into XCB
 * (whose locks and condition variables may be in use by threads that the
 * child does not have): /dev/null is put over its descriptor of the socket,
 * so that nothing can reach the parent's stream through it, and it is
 * closed. The backend's locks are made afresh there, the parent's queued
 * notifications forgotten. A child that uses the library opens a
 * connection of its own.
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
#ifndef ZELMPLAT_X11_H
#define ZELMPLAT_X11_H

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

/* WM_STATE value of a window its manager holds iconified (ICCCM). */
#define X11_ICONIC_STATE 3UL

/* _NET_ACTIVE_WINDOW source indication: a pager, or the user directly. */
#define X11_SOURCE_PAGER 2UL

/* Longest window list read from a property, in windows. */
#define X11_MAX_LIST 0x100000UL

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

/* ---- Shared by the files (zelmplat.conn.x11.cpp) -------------------------- */

/* The state of the connection in use: written only while there is none and
 * no hold, read by holders only. */
extern xcb_window_t g_wndX11Root;             /* root of the default screen */
extern uint32_t g_ulX11IdMask;                /* the resource id bits a client chooses */
extern xcb_atom_t g_aX11Atoms[X11_ATOM_COUNT];
extern BOOL g_fX11Res;                        /* X-Resource 1.2 or later */

/* The monotonic clock, ms. */
long long X11NowMs(void);

/* A condition variable whose timed waits measure the monotonic clock. */
void X11InitMonotonicCond(pthread_cond_t *pCond);

/*
 * Wait for the answer to request ulSequence, at most X11_WAIT_MS. *ppReply
 * receives the reply (to be freed), or null for an error, a void request
 * that is done, a broken connection or no answer in time. An answer that
 * did not come in time breaks the connection: pUse->fTimedOut, and every
 * later wait of the same hold gives up at once, as every wait of every
 * hold does once a thread has found the connection broken.
 */
void X11Await(xcb_connection_t *pConn, PX11USE pUse, unsigned int ulSequence,
              void **ppReply);

/* A round trip: when it returns, the server has handled every request sent
 * before it. FALSE when it did not come back. */
BOOL X11RoundTrip(xcb_connection_t *pConn, PX11USE pUse);

/* A round trip that waits up to llWaitMs, and waits on while other threads
 * give the connection up (the hold keeps it open): FALSE when the server
 * did not answer by then or the connection failed. */
BOOL X11PatientRoundTrip(xcb_connection_t *pConn, PX11USE pUse, long long llWaitMs);

/* A hold on a connection that works as far as can be told without a round
 * trip: the events read off its socket on the way in show a server that
 * has closed it (one that was stopped and restarted, say), and then the
 * connection is given up and a new one taken. */
xcb_connection_t *X11AcquireWorking(PX11USE pUse, BOOL fNotify);

/* A hold on the connection (X11AcquireWorking without a notification to
 * send); null when there is none to be had. */
xcb_connection_t *X11Acquire(PX11USE pUse);

/* A hold on the connection numbered ulGen (X11USE.ulGen of an earlier
 * hold), only while it is still the one in use and works; null otherwise.
 * Never opens a connection. */
xcb_connection_t *X11AcquireSame(PX11USE pUse, ULONG ulGen);

/* Whether there is no display to open, for good (none named, or the
 * library is being unloaded). */
BOOL X11NoDisplay(void);

/* End a hold taken with X11Acquire, X11AcquireWorking or X11AcquireSame. */
void X11Release(xcb_connection_t *pConn, PX11USE pUse);

/* ---- Shared by the files (zelmplat.wnd.x11.cpp) --------------------------- */

/* Ask for a property of up to ulLong 32-bit units; the reply comes with
 * X11PropertyReply or xcb_get_property_reply. */
xcb_get_property_cookie_t X11AskProperty(xcb_connection_t *pConn, xcb_window_t wnd,
                                         int iAtom, xcb_atom_t atomType, uint32_t ulLong);

/* The one window a WINDOW property holds, or XCB_NONE. */
xcb_window_t X11WindowOf(xcb_get_property_reply_t *pReply);

/* Whether an ATOM list property's answer (WM_PROTOCOLS, a window type)
 * names the atom iAtom. */
BOOL X11ListsAtom(xcb_get_property_reply_t *pList, int iAtom);

/* Send a 32-bit client message without waiting for the server; an error it
 * causes is dropped. */
void X11SendMessage(xcb_connection_t *pConn, xcb_window_t wndDest, uint32_t ulEventMask,
                    xcb_window_t wndAbout, xcb_atom_t atomType, uint32_t ul0,
                    uint32_t ul1, uint32_t ul2);

/* Visibility of a window from its attributes and WM_STATE answers. */
BOOL X11VisibleOf(xcb_get_window_attributes_reply_t *pAttr,
                  xcb_get_property_reply_t *pState);

/*
 * Take the snapshot of a walk: the top-level windows, topmost first, each
 * with its process. Round trips: the root's properties, tree and every
 * client's process in one; the window manager's check window in a second;
 * the _NET_WM_PID of the windows no local client owns in a third, when
 * there are any. FALSE when there is nothing to walk.
 */
BOOL X11TakeWalk(xcb_connection_t *pConn, PX11USE pUse, PX11WALK pWalk);

/* ---- Shared by the files (zelmplat.close.x11.cpp) ------------------------ */

/* Note a window asked to close, for the wait after the close requests. */
void X11NoteClosed(xcb_window_t wnd);

/* Drop the queued events; an answer to the ping that waits is noted. */
void X11DropEvents(xcb_connection_t *pConn);

#endif /* ZELMPLAT_X11_H */
