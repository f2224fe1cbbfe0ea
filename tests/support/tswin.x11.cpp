/* SPDX-License-Identifier: MIT */
/*
 * tswin.x11.cpp - the session table's adapter on X11: zxcwin through the
 * helpers of x11test.h, on a connection of the test's own.
 */
#include "tswin.h"

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "x11test.h"

#define TSWIN_MAX_STACK 1024

struct _TSWINRUN {
    ZXCPROC proc;       /* pid 0: the library's child, never collected here */
    std::string windows;
    std::string extra;
    RECORDER rec;
    bool fRecording;
};

struct _TSHOST {
    TESTX x;
    xcb_atom_t atomMsg;
    uint32_t wnd;
    std::vector<ULONG> notices;
    int nMalformed;
};

static TESTX g_x;
static bool g_fOpen = false;

const char *TsWinTarget(void)
{
    return "x11";
}

bool TsWinHaveManager(void)
{
    return g_fOpen && TestXHaveWm(&g_x) != 0;
}

bool TsWinSetUp(void)
{
    g_fOpen = TestXOpen(&g_x, NULL) != 0;
    return g_fOpen;
}

void TsWinTearDown(void)
{
    if (g_fOpen)
        TestXClose(&g_x);
    g_fOpen = false;
}

TSWINRUN *TsWinPrepare(const char *pszWindows, const char *pszOnClose, int nExitCode,
                       unsigned long ulExitAfterMs)
{
    TSWINRUN *pRun = new TSWINRUN();

    if (!ZxcPrepare(&pRun->proc)) {
        delete pRun;
        return NULL;
    }
    pRun->windows = pszWindows;
    pRun->extra = std::string("--on-close ") + pszOnClose + " --exit-code " +
                  std::to_string(nExitCode);
    if (ulExitAfterMs != 0)
        pRun->extra += " --exit-after " + std::to_string(ulExitAfterMs);
    return pRun;
}

std::string TsWinCommand(const TSWINRUN *pRun)
{
    char achCommand[1024];

    ZxcCommand(&pRun->proc, pRun->windows.c_str(), pRun->extra.c_str(), achCommand,
               sizeof(achCommand));
    return achCommand;
}

bool TsWinWaitReady(TSWINRUN *pRun)
{
    if (ZxcWaitReady(&pRun->proc, ZXC_WAIT_MS))
        return true;
    ZxcDumpLog(&pRun->proc, "not ready");
    return false;
}

std::string TsWinInputs(const TSWINRUN *pRun)
{
    static ZXCLOG aLog[ZXC_MAX_LOG];
    int n = ZxcReadLog(&pRun->proc, aLog, ZXC_MAX_LOG);

    for (int i = 0; i < n; i++) {
        if (strcmp(aLog[i].achWhat, "start") == 0)
            return aLog[i].achText;
    }
    return std::string();
}

std::vector<int> TsWinStack(TSWINRUN *pRun)
{
    uint32_t awnd[TSWIN_MAX_STACK];
    std::vector<int> aiStack;
    int n = TestXStack(&g_x, awnd, TSWIN_MAX_STACK);
    int iWindow;

    for (int i = 0; i < n; i++) {
        iWindow = ZxcIndexOf(&pRun->proc, awnd[i]);
        if (iWindow >= 0 && TsWinShown(pRun, iWindow))
            aiStack.push_back(iWindow);
    }
    return aiStack;
}

bool TsWinShown(TSWINRUN *pRun, int i)
{
    /* A window never mapped is not shown; under a window manager an
     * iconified one is unmapped but still shown to the user. */
    return pRun->proc.aWindows[i].chKind != 'h' &&
           (pRun->proc.aWindows[i].chKind == 'i' ||
            TestXMapState(&g_x, pRun->proc.aWindows[i].wnd) == XCB_MAP_STATE_VIEWABLE);
}

void TsWinFree(TSWINRUN *pRun)
{
    if (pRun == NULL)
        return;
    if (pRun->fRecording)
        RecorderStop(&pRun->rec);
    ZxcStop(&pRun->proc);
    delete pRun;
}

bool TsWinWatchBegin(TSWINRUN *pRun)
{
    memset(&pRun->rec, 0, sizeof(pRun->rec));
    pRun->fRecording = RecorderStart(&pRun->rec) != 0;
    return pRun->fRecording;
}

void TsWinWatchEnd(TSWINRUN *pRun)
{
    if (pRun->fRecording)
        RecorderStop(&pRun->rec);
    pRun->fRecording = false;
}

std::vector<TSCLOSE> TsWinDelivered(TSWINRUN *pRun)
{
    std::vector<TSCLOSE> aClose;
    TSCLOSE close;

    /* A request to a window not of the program shows as index -1. */
    for (int i = 0; i < pRun->rec.n; i++) {
        close.iWindow = ZxcIndexOf(&pRun->proc, pRun->rec.a[i].wnd);
        close.llMs = pRun->rec.a[i].ulServerMs;
        aClose.push_back(close);
    }
    return aClose;
}

int TsWinClockSlackMs(void)
{
    return RecorderClockSlackMs();
}

std::string TsWinLogged(TSWINRUN *pRun)
{
    static ZXCLOG aLog[ZXC_MAX_LOG];
    std::string logged;
    int n = ZxcReadLog(&pRun->proc, aLog, ZXC_MAX_LOG);

    for (int i = 0; i < n; i++) {
        if (strcmp(aLog[i].achWhat, "close") != 0)
            continue;
        /* The request names the window the program has under that index. */
        if (ZxcIndexOf(&pRun->proc, aLog[i].wnd) != aLog[i].iIndex)
            logged += "?";
        logged += std::to_string(aLog[i].iIndex);
    }
    return logged;
}

int TsWinOtherMessages(TSWINRUN *pRun)
{
    return ZxcCountLog(&pRun->proc, "message");
}

bool TsWinRunning(TSWINRUN *pRun)
{
    return ZxcProcessExists(pRun->proc.pidReported) != 0;
}

static int IsGone(void *pCtx)
{
    return !ZxcProcessExists(((TSWINRUN *)pCtx)->proc.pidReported);
}

/* The fixture logs "exit" right before it ends by itself and "term" when
 * SIGTERM, the library's forced exit, ends it. */
int TsWinWaitEnded(TSWINRUN *pRun)
{
    if (!TestWaitFor(IsGone, pRun, ZXC_WAIT_MS))
        return TS_WIN_RUNNING;
    if (ZxcCountLog(&pRun->proc, "term") > 0)
        return TS_WIN_FORCED;
    if (ZxcCountLog(&pRun->proc, "exit") > 0)
        return TS_WIN_BY_ITSELF;
    /* Gone without a word: SIGKILL. */
    return TS_WIN_FORCED;
}

bool TsWinWaitFront(TSWINRUN *pRun, int iWindow, TSWINRUN *pOther)
{
    FRONTCTX front;

    front.pX = &g_x;
    front.pA = &pRun->proc;
    front.pB = pOther != NULL ? &pOther->proc : NULL;
    front.wnd = pRun->proc.aWindows[iWindow].wnd;
    return TestWaitFor(TestXIsInFront, &front, ZXC_WAIT_MS) != 0;
}

/* ---- The host ------------------------------------------------------------------ */

TSHOST *TsHostOpen(void)
{
    TSHOST *pHost = new TSHOST();

    if (!TestXOpen(&pHost->x, NULL)) {
        delete pHost;
        return NULL;
    }
    pHost->atomMsg = TestXAtom(&pHost->x, "ZELMXCC_MESSAGE");
    pHost->wnd = TestXCreateWindow(&pHost->x, 0, 0);
    return pHost;
}

void TsHostClose(TSHOST *pHost)
{
    if (pHost == NULL)
        return;
    TestXClose(&pHost->x);
    delete pHost;
}

HWND TsHostWindow(TSHOST *pHost)
{
    return (HWND)(uintptr_t)pHost->wnd;
}

int TsHostCount(TSHOST *pHost, ULONG ulMsg)
{
    int n = 0;

    for (ULONG ul : pHost->notices) {
        if (ul == ulMsg)
            n++;
    }
    return n;
}

bool TsHostWaitNotice(TSHOST *pHost, ULONG ulMsg)
{
    xcb_client_message_event_t msg;

    while (TsHostCount(pHost, ulMsg) == 0) {
        if (!TestXWaitMessage(&pHost->x, pHost->atomMsg, &msg, ZXC_WAIT_MS))
            return false;
        if (msg.window != pHost->wnd || msg.format != 32 || msg.data.data32[1] != 0 ||
            msg.data.data32[2] != 0)
            pHost->nMalformed++;
        pHost->notices.push_back(msg.data.data32[0]);
    }
    return true;
}

int TsHostMalformed(TSHOST *pHost)
{
    return pHost->nMalformed;
}

bool TsHostAlive(TSHOST *pHost)
{
    return TestXMapState(&pHost->x, pHost->wnd) != -1;
}
