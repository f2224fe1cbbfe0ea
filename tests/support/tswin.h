/* SPDX-License-Identifier: MIT */
/*
 * tswin.h - the windowed fixture program (zxcwin) and the host's window,
 * in words that mean the same on every target: what the portable session
 * table (api/session_test.cpp) needs to start the fixture as a class
 * program, see its windows, watch the close requests it gets and how it
 * ends, and collect the host's notifications. One adapter per target:
 * tswin.x11.cpp (the test's own X connection, X RECORD for the times at
 * which the server delivers each request) and tswin.windows.cpp (window
 * handles, the thread's message queue, the fixture's own clock).
 *
 * The fixture's vocabulary, on both targets:
 *   windows   one letter per top-level window, made in that order (a window
 *             made later lies above): v shown, h never shown; the X11
 *             fixture also has n (shown, takes no part in the close
 *             protocol) and i (shown iconified)
 *   on-close  what the program does on a close request: ignore (carries
 *             on), exit (ends by itself, with its exit code)
 *   exit      the code with which it ends by itself
 *   exit-after ends by itself this many ms after it is ready
 * Windows are named by their index in that order (0 first).
 */
#ifndef TSWIN_H
#define TSWIN_H

#include <string>
#include <vector>

#include "testsys.h"
#include "zelmxcc.h"

/* Which target the adapter serves: "x11" or "windows". */
const char *TsWinTarget(void);

/* Whether a window manager runs (X11); false on Windows, which has none
 * apart from the system. */
bool TsWinHaveManager(void);

/* Before and after every test of the table (the X11 adapter opens and
 * closes its connection). */
bool TsWinSetUp(void);
void TsWinTearDown(void);

/* One run of the fixture. */
typedef struct _TSWINRUN TSWINRUN;

/* A run prepared with these windows, close behaviour, exit code and
 * exit-after (0: none); the command line for the library is TsWinCommand. */
TSWINRUN *TsWinPrepare(const char *pszWindows, const char *pszOnClose, int nExitCode,
                       unsigned long ulExitAfterMs);
std::string TsWinCommand(const TSWINRUN *pRun);
/* Wait until the program has made its windows and said so (ZXC-style
 * generous limit); false when it did not. */
bool TsWinWaitReady(TSWINRUN *pRun);
/* The inputs file the program was given ("" when unknown). */
std::string TsWinInputs(const TSWINRUN *pRun);
/* The program's shown windows, topmost first, by index. */
std::vector<int> TsWinStack(TSWINRUN *pRun);
/* Whether window i is shown now. */
bool TsWinShown(TSWINRUN *pRun, int i);
/* Kill the program if it still runs, remove its files, free the run. */
void TsWinFree(TSWINRUN *pRun);

/* Watch the close requests that the program's windows get, from before the
 * end call to after it (X11: as the server delivers them). */
bool TsWinWatchBegin(TSWINRUN *pRun);
void TsWinWatchEnd(TSWINRUN *pRun);
/* A close request as delivered: the window's index and a time in ms. */
typedef struct _TSCLOSE {
    int iWindow;
    long long llMs;
} TSCLOSE;
/* The requests watched, in the order delivered. */
std::vector<TSCLOSE> TsWinDelivered(TSWINRUN *pRun);
/* How far two delivery times may be off from the true gap, ms. */
int TsWinClockSlackMs(void);
/* The windows, by index, in the order the program logged their requests. */
std::string TsWinLogged(TSWINRUN *pRun);

/* Client messages other than close requests that the program's windows
 * got (X11: the fixture logs each; the Windows fixture logs none: 0). */
int TsWinOtherMessages(TSWINRUN *pRun);

/* How the program ended. */
enum { TS_WIN_RUNNING = 0, TS_WIN_BY_ITSELF = 1, TS_WIN_FORCED = 2, TS_WIN_UNKNOWN = 3 };
/* Wait until the program has ended (generous limit) and tell how:
 * by itself (its exit code) or made to exit by the library (UNKNOWN: an
 * exit code that tells neither). */
int TsWinWaitEnded(TSWINRUN *pRun);
/* Whether it runs now. */
bool TsWinRunning(TSWINRUN *pRun);

/* Whether window iWindow of pRun becomes the one in front (focused,
 * active, and above the windows of pRun and pOther; pOther may be null)
 * within the generous limit. */
bool TsWinWaitFront(TSWINRUN *pRun, int iWindow, TSWINRUN *pOther);

/* The host's window and the notifications it gets. */
typedef struct _TSHOST TSHOST;
TSHOST *TsHostOpen(void);
void TsHostClose(TSHOST *pHost);
HWND TsHostWindow(TSHOST *pHost);
/* Take the notifications that come until one numbered ulMsg has come (or
 * the generous limit); true when it came. */
bool TsHostWaitNotice(TSHOST *pHost, ULONG ulMsg);
/* How many numbered ulMsg came so far. */
int TsHostCount(TSHOST *pHost, ULONG ulMsg);
/* Notices that were not as sent: another window, parameters not zero. */
int TsHostMalformed(TSHOST *pHost);
/* Whether the host's window still exists. */
bool TsHostAlive(TSHOST *pHost);

#endif /* TSWIN_H */
