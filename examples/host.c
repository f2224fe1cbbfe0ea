/* SPDX-License-Identifier: MIT */
/*
 * host.c - a complete small host. It makes a working-set object from a few
 * bytes (with the reference host services), opens a window of its own on
 * the X display, starts a class program for the object with that window to
 * be told when the program ends, waits for that notification in an X event
 * loop, and ends the session.
 *
 *   zelmxcc-example [PROGRAM]
 *
 * PROGRAM is the class program with its own arguments, as one text (the
 * library splits it; the inputs file comes last). The default prints the
 * inputs file and ends a second later:  sh -c "cat \"$0\"; sleep 1"
 * DISPLAY names the X display. Exit status 0 when the notification came
 * and the session ended; 1 otherwise.
 */
#define _POSIX_C_SOURCE 200809L

#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <xcb/xcb.h>

#include "zelmref.h"
#include "zelmxcc.h"

/* The host's message for "the class program has ended": any number; it
 * comes back in the event's data32[0]. */
#define MSG_CLASS_ENDED 0x8001UL
/* How long the host waits for it. */
#define WAIT_SECONDS 30

static const char acData[] = "Hello from the working set.\n";

/* The atom of the notification's type (ZELMXCC_X11_MESSAGE); 0 on failure. */
static xcb_atom_t InternMessageAtom(xcb_connection_t *pConn)
{
    xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(pConn, 0, (uint16_t)strlen(ZELMXCC_X11_MESSAGE), ZELMXCC_X11_MESSAGE);
    xcb_intern_atom_reply_t *pReply = xcb_intern_atom_reply(pConn, cookie, NULL);
    xcb_atom_t atom = pReply != NULL ? pReply->atom : XCB_ATOM_NONE;

    free(pReply);
    return atom;
}

/* An unmapped input-only window of the host's: the library's notification
 * reaches the client that created it. 0 on failure. */
static xcb_window_t CreateHostWindow(xcb_connection_t *pConn)
{
    xcb_screen_t *pScreen = xcb_setup_roots_iterator(xcb_get_setup(pConn)).data;
    xcb_window_t window = xcb_generate_id(pConn);
    xcb_generic_error_t *pError;

    if (pScreen == NULL)
        return 0;
    pError = xcb_request_check(pConn,
        xcb_create_window_checked(pConn, XCB_COPY_FROM_PARENT, window, pScreen->root, 0, 0, 1, 1,
                                  0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, NULL));
    if (pError != NULL) {
        free(pError);
        return 0;
    }
    return window;
}

static long NowMs(void)
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* The event loop: 1 when the notification ulMsg arrives on the window
 * within WAIT_SECONDS, 0 when the time runs out or the connection breaks. */
static int WaitForNotification(xcb_connection_t *pConn, xcb_window_t window, xcb_atom_t atom,
                               ULONG ulMsg)
{
    struct pollfd pfd;
    long lDeadline = NowMs() + WAIT_SECONDS * 1000L;
    int fFound = 0;

    pfd.fd = xcb_get_file_descriptor(pConn);
    pfd.events = POLLIN;
    while (!fFound) {
        xcb_generic_event_t *pEvent;
        long lLeft;

        while ((pEvent = xcb_poll_for_event(pConn)) != NULL) {
            if ((pEvent->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
                xcb_client_message_event_t *pMsg = (xcb_client_message_event_t *)pEvent;
                if (pMsg->window == window && pMsg->type == atom && pMsg->format == 32 &&
                    pMsg->data.data32[0] == ulMsg)
                    fFound = 1;
            }
            free(pEvent);
        }
        if (fFound)
            break;
        if (xcb_connection_has_error(pConn))
            return 0;
        lLeft = lDeadline - NowMs();
        if (lLeft <= 0)
            return 0;
        if (poll(&pfd, 1, (int)lLeft) < 0)
            return 0;
    }
    return 1;
}

int main(int argc, char **argv)
{
    const char *pszProgram = argc > 1 ? argv[1] : "sh -c \"cat \\\"$0\\\"; sleep 1\"";
    xcb_connection_t *pConn;
    xcb_window_t window;
    xcb_atom_t atom;
    SIMWSOBJ hObj;
    PVOID hSession = NULL;
    ULONG ulRC;
    int fNotified;

    setvbuf(stdout, NULL, _IOLBF, 0);
    pConn = xcb_connect(NULL, NULL);
    if (xcb_connection_has_error(pConn)) {
        fprintf(stderr, "zelmxcc-example: cannot open the display \"%s\"\n",
                getenv("DISPLAY") != NULL ? getenv("DISPLAY") : "");
        xcb_disconnect(pConn);
        return 1;
    }
    window = CreateHostWindow(pConn);
    atom = InternMessageAtom(pConn);
    if (window == 0 || atom == XCB_ATOM_NONE) {
        fprintf(stderr, "zelmxcc-example: cannot make the host's window\n");
        xcb_disconnect(pConn);
        return 1;
    }

    /* The object: an external one whose data bytes the library writes into
     * a temporary inputs file for the class program. */
    hObj = ZelmWsCreateObj(SIMWS_TYPE_EXTERNAL, FALSE);
    if (hObj == NULL || ZelmWsSetData(hObj, acData, (ULONG)strlen(acData)) != 0) {
        fprintf(stderr, "zelmxcc-example: cannot make the object\n");
        xcb_disconnect(pConn);
        return 1;
    }
    printf("object: %lu bytes of data\n", (unsigned long)strlen(acData));

    /* Said before the call: the program writes to the same output. */
    printf("starting: %s\n", pszProgram);
    ulRC = SimOpsStartClass((HWND)(uintptr_t)window, MSG_CLASS_ENDED, hObj, 1, (PSZ)pszProgram,
                            NULL, NULL, NULL, &hSession);
    if (ulRC != ZELMXCC_OK || hSession == NULL) {
        fprintf(stderr, "zelmxcc-example: SimOpsStartClass = %lu\n", (unsigned long)ulRC);
        ZelmWsDestroyObj(hObj);
        xcb_disconnect(pConn);
        return 1;
    }

    fNotified = WaitForNotification(pConn, window, atom, MSG_CLASS_ENDED);
    if (fNotified)
        printf("notification: message 0x%lx, the class program has ended\n",
               (unsigned long)MSG_CLASS_ENDED);
    else
        printf("no notification within %d seconds\n", WAIT_SECONDS);

    /* Every session is ended, also after its program has ended by itself:
     * this deletes the inputs file and frees the handle. */
    ulRC = SimOpsEndClass(hSession);
    printf("SimOpsEndClass = %lu\n", (unsigned long)ulRC);

    ZelmWsDestroyObj(hObj);
    xcb_disconnect(pConn);
    return fNotified && ulRC == ZELMXCC_OK ? 0 : 1;
}
