/* SPDX-License-Identifier: MIT */
/*
 * zelmplat.wnd.windows.cpp - top-level windows on Win32 (zelmplat.windows.h):
 * walks, close requests and the wait after them, posts, activation.
 */
#include "zelmplat.windows.h"

#define PLAT_CLOSE_TIMEOUT 5000U  /* longest wait for WM_CLOSE when no sender thread can be made, ms */
#define PLAT_HUNG_POLL     250U   /* how often a waiting close request asks whether the program hangs, ms */
#define PLAT_SEND_STACK    0x10000 /* stack of the thread that sends the close request */

/* ---- Top-level windows --------------------------------------------------------- */

typedef struct _PLATENUM {
    PFNPLATWINDOW pfn;
    ULONG ulParam;
} PLATENUM;

static BOOL CALLBACK PlatEnumProc(HWND hwnd, LPARAM lParam)
{
    PLATENUM *pEnum = (PLATENUM *)lParam;

    return pEnum->pfn(hwnd, pEnum->ulParam);
}

void PlatEnumWindows(PFNPLATWINDOW pfn, ULONG ulParam)
{
    PLATENUM enumRec;

    enumRec.pfn = pfn;
    enumRec.ulParam = ulParam;
    EnumWindows(PlatEnumProc, (LPARAM)&enumRec);
}

BOOL PlatGetWindowProcessId(HWND hwnd, ULONG *pulProcId)
{
    BOOL fResult = FALSE;
    DWORD dwProcId = 0;

    if (GetWindowThreadProcessId(hwnd, &dwProcId) != 0) {
        *pulProcId = dwProcId;
        fResult = TRUE;
    }
    return fResult;
}

BOOL PlatIsWindowVisible(HWND hwnd)
{
    return IsWindowVisible(hwnd);
}

/* Sends the close request and returns once the program has handled it (or
 * its window or thread is gone). The thread owns no window: nothing is sent
 * to it, so nothing re-enters while it waits. */
static DWORD WINAPI PlatSendClose(LPVOID pv)
{
    SendMessageA((HWND)pv, WM_CLOSE, 0, 0);
    return 0;
}

/*
 * The close request is sent, not posted: the windows are closed one after
 * the other, and the forced exit comes only after the program has handled
 * the request. A program whose WM_CLOSE asks its user ("save changes?")
 * keeps taking messages while its box is open, and is waited for as long as
 * it does: however long the user takes.
 *
 * A program that hangs must not hold the end call, both locks and every
 * monitor for good. The rule is the system's own, that of SMTO_ABORTIFHUNG
 * and IsHungAppWindow: a window whose thread has not asked for a message for
 * some seconds (5) and is not waiting for one. A hung program gets no
 * request at all; one that hangs while handling it is waited for until the
 * rule says so, then the end call goes on (and forces it out).
 *
 * SendMessageTimeoutA cannot do both: its timeout ends the wait for a
 * program that still answers, and without one SMTO_ABORTIFHUNG looks only
 * when the message is sent, not while it is handled. So a thread of the
 * library sends the request while the caller's thread waits for that
 * thread, asking every 250 ms whether the program hangs.
 *
 * Meanwhile the caller's thread serves what other threads send to its
 * windows, as SendMessageA would while it waits, and nothing else: no
 * posted message is taken and no input. A program that sends its host a
 * message while it closes (hands back its state, asks something) waits for
 * the host's thread, and would otherwise wait for good, since a thread
 * waiting in SendMessage does not count as hung. The host's window
 * procedure may thus run in the middle of an end call, and may call the
 * library (the API lock is re-entrant; the core sees to what such a call
 * may do). A sender given up on stays blocked until the program ends, which
 * the forced exit sees to right after; its code stays loaded (the module is
 * pinned). Should no thread be had, the request is sent from the caller's
 * thread for 5 s at most, serving sent messages the same way. A window of
 * the caller's own thread is the caller's to handle: the request is a plain
 * call of its window procedure (another thread's request would wait for the
 * caller, which waits for it).
 */
void PlatCloseWindow(HWND hwnd)
{
    DWORD_PTR dwResult = 0;
    HANDLE hThread;
    DWORD dwWait;
    MSG msg;

    if (GetWindowThreadProcessId(hwnd, NULL) == GetCurrentThreadId()) {
        SendMessageA(hwnd, WM_CLOSE, 0, 0);
        return;
    }
    if (IsHungAppWindow(hwnd)) {
        return;
    }
    hThread = CreateThread(NULL, PLAT_SEND_STACK, PlatSendClose, (LPVOID)hwnd, 0, NULL);
    if (hThread == NULL) {
        SendMessageTimeoutA(hwnd, WM_CLOSE, 0, 0, SMTO_NORMAL | SMTO_ABORTIFHUNG,
                            PLAT_CLOSE_TIMEOUT, &dwResult);
    } else {
        do {
            /* PM_QS_SENDMESSAGE: the sent messages alone are handled (in
             * the call itself); PM_NOREMOVE: should anything else match,
             * it stays queued. The wait wakes for the sender's end or a
             * sent message, including one that came before the wait. */
            PeekMessageA(&msg, NULL, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
            dwWait = MsgWaitForMultipleObjectsEx(1, &hThread, PLAT_HUNG_POLL, QS_SENDMESSAGE,
                                                 MWMO_INPUTAVAILABLE);
        } while (dwWait != WAIT_OBJECT_0 && dwWait != WAIT_FAILED && !IsHungAppWindow(hwnd));
        CloseHandle(hThread);
    }
}

/* SendMessage in PlatCloseWindow has waited for each request already. */
void PlatAwaitClose(HANDLE hProc, ULONG ulProcId)
{
    (void)hProc;
    (void)ulProcId;
}

void PlatPostMessage(HWND hwnd, ULONG ulMsg)
{
    PostMessageA(hwnd, ulMsg, 0, 0);
}

void PlatSetForegroundWindow(HWND hwnd)
{
    SetForegroundWindow(hwnd);
}
