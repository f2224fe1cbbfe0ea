/* SPDX-License-Identifier: MIT */
/*
 * tswin.windows.cpp - the session table's adapter on Windows: zxcwin's
 * report and log, window handles and the foreground, the host window with
 * the test thread's message queue.
 */
#include "tswin.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "wintest.h"

/* Generous limit for anything waited for here, ms. */
static const unsigned long ulTsWinWait = 30000;

struct _TSWINRUN {
    std::string dir;
    std::string report;
    std::string log;
    std::string command;
    int nExitCode;
    unsigned long ulPid;
    HANDLE hProc;
    std::vector<HWND> ahwnd;  /* by index */
    std::string inputs;
};

struct _TSHOST {
    HWND hwnd;
    std::vector<ULONG> notices;
    int nMalformed;
};

const char *TsWinTarget(void)
{
    return "windows";
}

bool TsWinHaveManager(void)
{
    return false;
}

bool TsWinSetUp(void)
{
    return true;
}

void TsWinTearDown(void)
{
}

TSWINRUN *TsWinPrepare(const char *pszWindows, const char *pszOnClose, int nExitCode,
                       unsigned long ulExitAfterMs)
{
    TSWINRUN *pRun = new TSWINRUN();

    pRun->dir = TsMakeTempDir("zxcwin");
    pRun->report = TsJoin(pRun->dir, "win.txt");
    pRun->log = TsJoin(pRun->dir, "close.log");
    pRun->nExitCode = nExitCode;
    pRun->ulPid = 0;
    pRun->hProc = NULL;
    /* Each request is sent and waited for: the program takes its time over
     * each, so that an end call that did not wait for the program would be
     * done before it had seen them all. */
    pRun->command = WtProgram("zxcwin") + " --windows " + pszWindows + " --on-close " +
                    pszOnClose + " --close-delay 300 --exit " + std::to_string(nExitCode) +
                    " --log " + pRun->log + " --record " + pRun->report;
    if (ulExitAfterMs != 0)
        pRun->command += " --exit-after " + std::to_string(ulExitAfterMs);
    return pRun;
}

std::string TsWinCommand(const TSWINRUN *pRun)
{
    return pRun->command;
}

bool TsWinWaitReady(TSWINRUN *pRun)
{
    std::vector<std::string> lines;

    if (!TsReadReport(pRun->report, ulTsWinWait, &lines)) {
        return false;
    }
    pRun->ulPid = strtoul(TsValue(lines, "pid").c_str(), NULL, 10);
    pRun->inputs = TsValue(lines, "inputs");
    pRun->hProc = WtOpenProcess(pRun->ulPid);
    for (const std::string &line : TsLinesStarting(lines, "window=")) {
        pRun->ahwnd.push_back(WtHwnd(TsField(line, "window")));
    }
    return pRun->hProc != NULL;
}

std::string TsWinInputs(const TSWINRUN *pRun)
{
    return pRun->inputs;
}

static int IndexOf(const TSWINRUN *pRun, HWND hwnd)
{
    for (size_t i = 0; i < pRun->ahwnd.size(); i++) {
        if (pRun->ahwnd[i] == hwnd) {
            return (int)i;
        }
    }
    return -1;
}

std::vector<int> TsWinStack(TSWINRUN *pRun)
{
    std::vector<int> aiStack;
    int iWindow;

    for (HWND hwnd : WtProcessWindows(pRun->ulPid)) {
        iWindow = IndexOf(pRun, hwnd);
        if (iWindow >= 0 && IsWindowVisible(hwnd)) {
            aiStack.push_back(iWindow);
        }
    }
    return aiStack;
}

bool TsWinShown(TSWINRUN *pRun, int i)
{
    return IsWindowVisible(pRun->ahwnd[i]) != FALSE;
}

void TsWinFree(TSWINRUN *pRun)
{
    if (pRun == NULL) {
        return;
    }
    if (pRun->hProc != NULL) {
        if (WaitForSingleObject(pRun->hProc, 0) == WAIT_TIMEOUT) {
            TerminateProcess(pRun->hProc, 99);
            WaitForSingleObject(pRun->hProc, 10000);
        }
        CloseHandle(pRun->hProc);
    }
    TsRemoveTree(pRun->dir);
    delete pRun;
}

/* The program's own log shows the requests: each is sent and waited for,
 * so it takes them as they are sent. */
bool TsWinWatchBegin(TSWINRUN *pRun)
{
    (void)pRun;
    return true;
}

void TsWinWatchEnd(TSWINRUN *pRun)
{
    (void)pRun;
}

static std::vector<std::string> CloseLines(TSWINRUN *pRun)
{
    std::vector<std::string> lines;

    TsReadReport(pRun->log, 0, &lines);
    return TsLinesStarting(lines, "close ");
}

/* Windows are named winK, K = 1, 2, ... in the order made. */
static int IndexOfName(const std::string &name)
{
    return name.compare(0, 3, "win") == 0 ? atoi(name.c_str() + 3) - 1 : -1;
}

std::vector<TSCLOSE> TsWinDelivered(TSWINRUN *pRun)
{
    std::vector<TSCLOSE> aClose;
    TSCLOSE close;

    for (const std::string &line : CloseLines(pRun)) {
        close.iWindow = IndexOf(pRun, WtHwnd(TsField(line, "window")));
        close.llMs = (long long)(std::stoull(TsField(line, "us")) / 1000ULL);
        aClose.push_back(close);
    }
    return aClose;
}

int TsWinClockSlackMs(void)
{
    return 1; /* the times are cut to whole milliseconds */
}

std::string TsWinLogged(TSWINRUN *pRun)
{
    std::string logged;
    int iWindow;

    for (const std::string &line : CloseLines(pRun)) {
        iWindow = IndexOfName(TsField(line, "name"));
        if (iWindow != IndexOf(pRun, WtHwnd(TsField(line, "window")))) {
            logged += "?";
        }
        logged += std::to_string(iWindow);
    }
    return logged;
}

int TsWinOtherMessages(TSWINRUN *pRun)
{
    (void)pRun;
    return 0;
}

bool TsWinRunning(TSWINRUN *pRun)
{
    return pRun->hProc != NULL && WaitForSingleObject(pRun->hProc, 0) == WAIT_TIMEOUT;
}

/* The library's forced exit ends a program with exit code 0; the fixture
 * ends by itself with its own code (never 0 in the table). */
int TsWinWaitEnded(TSWINRUN *pRun)
{
    long lExit = WtWaitExit(pRun->hProc, ulTsWinWait);

    if (lExit == -1) {
        return TS_WIN_RUNNING;
    }
    if (lExit == 0) {
        return TS_WIN_FORCED;
    }
    return lExit == pRun->nExitCode ? TS_WIN_BY_ITSELF : TS_WIN_UNKNOWN;
}

/* One foreground window on the desktop: the other run need not be looked
 * at. The test thread's message loop runs meanwhile. */
bool TsWinWaitFront(TSWINRUN *pRun, int iWindow, TSWINRUN *pOther)
{
    (void)pOther;
    return WtWaitForeground(pRun->ahwnd[iWindow], ulTsWinWait);
}

/* ---- The host ------------------------------------------------------------------ */

TSHOST *TsHostOpen(void)
{
    TSHOST *pHost = new TSHOST();

    pHost->nMalformed = 0;
    pHost->hwnd = WtCreateHostWindow("zelm host");
    if (pHost->hwnd == NULL) {
        delete pHost;
        return NULL;
    }
    return pHost;
}

void TsHostClose(TSHOST *pHost)
{
    if (pHost == NULL) {
        return;
    }
    DestroyWindow(pHost->hwnd);
    delete pHost;
}

HWND TsHostWindow(TSHOST *pHost)
{
    return pHost->hwnd;
}

int TsHostCount(TSHOST *pHost, ULONG ulMsg)
{
    int n = 0;

    for (ULONG ul : pHost->notices) {
        if (ul == ulMsg) {
            n++;
        }
    }
    return n;
}

/* Runs the thread's message loop: the notifications (WM_APP and above) are
 * taken, everything else is dispatched. */
bool TsHostWaitNotice(TSHOST *pHost, ULONG ulMsg)
{
    unsigned long long ullEnd = TsNowMs() + ulTsWinWait;
    MSG msg;

    while (TsHostCount(pHost, ulMsg) == 0) {
        if (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE)) {
            if (msg.message >= WM_APP && msg.message <= 0xBFFF) {
                if (msg.hwnd != pHost->hwnd || msg.wParam != 0 || msg.lParam != 0) {
                    pHost->nMalformed++;
                }
                pHost->notices.push_back(msg.message);
            } else {
                TranslateMessage(&msg);
                DispatchMessageA(&msg);
            }
            continue;
        }
        if (TsNowMs() >= ullEnd) {
            return false;
        }
        MsgWaitForMultipleObjects(0, NULL, FALSE, 20, QS_ALLINPUT);
    }
    return true;
}

int TsHostMalformed(TSHOST *pHost)
{
    return pHost->nMalformed;
}

bool TsHostAlive(TSHOST *pHost)
{
    return IsWindow(pHost->hwnd) != FALSE;
}
