/* SPDX-License-Identifier: MIT */
/*
 * xhost.c - the start of a host that uses X: the library's headers among
 * Xlib's, the X protocol's (whose <X11/Xmd.h> has a BOOL of its own), XInput
 * 2's and XCB's, in the order ZXC_X_FIRST chooses. Only compiled, as C and
 * as C++, with every warning an error (tests/install/CMakeLists.txt).
 */
#ifdef ZXC_X_FIRST
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XInput2.h>
#include <xcb/res.h>
#include <xcb/xcb.h>

#include "zelmws.h"
#include "zelmxcc.h"
#else
#include "zelmws.h"
#include "zelmxcc.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/XInput2.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#endif

#include <stdint.h>
#include <string.h>

/* Start a class program that tells wnd when it ends; X's BOOL stays X's. */
ULONG StartForWindow(Window wnd, SIMWSOBJ hObj, PSZ pszProgram, PPVOID phSession)
{
    BOOL fXTrue = xTrue;
    xcb_window_t wndXcb = (xcb_window_t)wnd;

    (void)fXTrue;
    return SimOpsStartClass((HWND)(uintptr_t)wndXcb, 0x8001UL, hObj, 0UL, pszProgram, NULL,
                            NULL, NULL, phSession);
}

/* Whether an event is the library's notification. */
int IsNotification(Display *pDisplay, const XEvent *pEvent)
{
    return pEvent->type == ClientMessage &&
           pEvent->xclient.message_type == XInternAtom(pDisplay, ZELMXCC_X11_MESSAGE, True);
}

/* A store call with the library's records. */
ULONG QueryType(SIMWSOBJ hObj, SIMOBJ *pulType)
{
    RCSTRUCT rc;

    memset(&rc, 0, sizeof(rc));
    rc.ulStruct = (ULONG)sizeof(rc);
    return SimWsQueryObj(hObj, 1UL, SIMWS_ATTR_OBJECT_TYPE, pulType, &rc);
}
