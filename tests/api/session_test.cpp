/* SPDX-License-Identifier: MIT */
/*
 * session_test.cpp - the window and session scenarios, stated once and run
 * by both targets: the X11 suite (under a bare Xvfb and under openbox) and
 * the Windows suite (under Wine). Three tables: the end call on a program
 * with windows (which windows are asked to close, in what order and at what
 * pace, how the program ends, that nobody is notified), the activation, and
 * the host's notification. A row that runs on one target only says why
 * beside it. What each target observes, and how, is in its adapter
 * (support/tswin.*); scenarios of one target alone are in
 * session_test.x11.cpp and session_test.windows.cpp.
 */
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tswin.h"
#include "zelmref.h"
#include "zelmxcc.h"

namespace {

/* The notification numbers the tests use: WM_APP + 0x500 + n on Windows,
 * and as good as any on X11. */
const ULONG ulMsgBase = 0x8500;

/* ---- The tables ----------------------------------------------------------------- */

/* The end call on a program with windows, ended by its host while another
 * program with windows runs. Windows that take part are asked to close,
 * topmost first, one at a time with a pause of 100 ms after each; nobody
 * is notified of a program that the host ended. */
struct EndRow {
    const char *pszName;
    const char *pszWindows;
    const char *pszOnClose;
    int nMaxCloses;       /* requests before the program is gone; 0: every window taking part */
    int nEnded;           /* TS_WIN_FORCED or TS_WIN_BY_ITSELF */
    const char *pszOnly;  /* null: every target; else the one it runs on */
};

const EndRow aEndRows[] = {
    /* It ignores every request: each shown window is asked, the hidden one
     * is not, then the program is made to exit. */
    {"ShownWindowsTopmostFirstThenForcedExit", "vhvv", "ignore", 0, TS_WIN_FORCED, NULL},
    /* X11 only: a window outside the close protocol (n: no WM_DELETE_WINDOW)
     * is passed over but still costs its pause, an iconified one (i) is
     * asked; a Windows window has no such kinds, each takes WM_CLOSE. */
    {"WindowsOutsideTheProtocolAndIconified", "vnhvi", "ignore", 0, TS_WIN_FORCED, "x11"},
    /* It exits on the first request, during the end call: no second
     * request, and its monitor does not announce it. */
    {"ProgramThatExitsOnTheFirstRequest", "vv", "exit", 1, TS_WIN_BY_ITSELF, NULL},
};

/* The activation: the program's first window (its topmost, the one made
 * last) comes to the front, another program's windows keep their order. */
struct FrontRow {
    const char *pszName;
    const char *pszWindows;
    int iFront;           /* the window expected in front */
    const char *pszOnly;
    bool fManagerOnly;    /* X11: only under a window manager */
};

const FrontRow aFrontRows[] = {
    {"TopmostOfTwoShownWindows", "vv", 1, NULL, false},
    {"TopmostOfThreeShownWindows", "vvv", 2, NULL, false},
    {"ShownWindowAboveAHiddenOne", "hv", 1, NULL, false},
    /* The window made last is hidden: the first window is the first in the
     * stacking order, hidden or not. Windows: the hidden window lies first
     * in the program's z-order, and the activation takes it. X11 under a
     * window manager: a window never mapped is not managed, so not in the
     * stacking order, and the shown one below it is the first. A bare X
     * server stacks the hidden window first among the root's children; it
     * is raised but cannot take the focus, so nothing shows in front: the
     * row runs only under a manager there. */
    {"HiddenWindowOnTop", "vh", 1, "windows", false},
    {"ShownWindowBelowAHiddenOne", "vh", 0, "x11", true},
};

/* The host's notification when a program ends, started all at once. */
struct NoticeRow {
    const char *pszName;
    const char *pszWindows;
    unsigned long ulExitAfterMs; /* 0: runs until ended */
    int nExitCode;
    bool fHostWindow;     /* a host window given; else none */
    bool fEndedByHost;
    int nNotices;         /* notifications expected */
};

const NoticeRow aNoticeRows[] = {
    {"EndsByItself", "v", 200, 7, true, false, 1},
    {"EndsByItselfWithAHiddenWindow", "vh", 400, 3, true, false, 1},
    {"EndsByItselfWithoutAHostWindow", "v", 100, 7, false, false, 0},
    {"EndedByTheHost", "v", 0, 7, true, true, 0},
};

/* Rows print as their names. */
void PrintTo(const EndRow &row, std::ostream *pOut)
{
    *pOut << row.pszName;
}

void PrintTo(const FrontRow &row, std::ostream *pOut)
{
    *pOut << row.pszName;
}

template <class Row, size_t N>
std::vector<Row> RowsOfThisTarget(const Row (&aRows)[N])
{
    std::vector<Row> rows;

    for (const Row &row : aRows) {
        if (row.pszOnly == NULL || strcmp(row.pszOnly, TsWinTarget()) == 0) {
            rows.push_back(row);
        }
    }
    return rows;
}

/* ---- The fixture ------------------------------------------------------------------ */

/* A class session of the fixture program. */
struct Session {
    TSWINRUN *pRun = NULL;
    SIMWSOBJ hObj = NULL;
    PVOID hSession = NULL;
};

class SessionTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TsWinSetUp()) << "no display";
        sDir = TsMakeTempDir("zelmsess");
        ASSERT_FALSE(sDir.empty());
        /* The inputs files are made here. */
        TsSetTempDir(sDir.c_str());
        ulBlocks = ZelmEnvBlocksInUse();
    }

    void TearDown() override
    {
        for (Session *pRun : apRuns) {
            if (pRun->hSession != NULL) {
                SimOpsEndClass(pRun->hSession);
            }
            ZelmWsDestroyObj(pRun->hObj);
            TsWinFree(pRun->pRun);
            delete pRun;
        }
        TsHostClose(pHost);
        TsSetTempDir(NULL);
        EXPECT_EQ(ZelmEnvBlocksInUse(), ulBlocks) << "memory blocks left in use";
        TsRemoveTree(sDir);
        TsWinTearDown();
    }

    /* Start the fixture as a class program told to hwnd with ulMsg, and
     * wait until its windows are there; null when it did not start. */
    Session *Start(const char *pszWindows, const char *pszOnClose, int nExitCode,
               unsigned long ulExitAfterMs, HWND hwnd, ULONG ulMsg)
    {
        Session *pRun = new Session();

        apRuns.push_back(pRun);
        pRun->pRun = TsWinPrepare(pszWindows, pszOnClose, nExitCode, ulExitAfterMs);
        if (pRun->pRun == NULL) {
            ADD_FAILURE() << "cannot prepare the fixture";
            return NULL;
        }
        std::string command = TsWinCommand(pRun->pRun);
        pRun->hObj = ZelmWsCreateObj(0, FALSE);
        EXPECT_EQ(ZelmWsSetData(pRun->hObj, "zxc", 3), 0u);
        ULONG ulRC = SimOpsStartClass(hwnd, ulMsg, pRun->hObj, 0, (PSZ)command.c_str(), NULL, NULL,
                                      NULL, &pRun->hSession);
        if (ulRC != ZELMXCC_OK || pRun->hSession == NULL) {
            ADD_FAILURE() << "start: " << ulRC << " for " << command;
            return NULL;
        }
        if (!TsWinWaitReady(pRun->pRun)) {
            ADD_FAILURE() << "the fixture did not make its windows: " << command;
            return NULL;
        }
        return pRun;
    }

    ULONG End(Session *pRun)
    {
        ULONG ulRC = SimOpsEndClass(pRun->hSession);
        pRun->hSession = NULL;
        return ulRC;
    }

    TSHOST *OpenHost(void)
    {
        pHost = TsHostOpen();
        return pHost;
    }

    /* A program that ends by itself after everything before it: once the
     * host has its notification, one for an earlier program would have
     * come too. */
    void AwaitSentinel(ULONG ulMsg)
    {
        Session *pSentinel = Start("v", "ignore", 7, 300, TsHostWindow(pHost), ulMsg);
        ASSERT_NE(pSentinel, nullptr);
        EXPECT_TRUE(TsHostWaitNotice(pHost, ulMsg)) << "the sentinel was not announced";
        EXPECT_EQ(TsWinWaitEnded(pSentinel->pRun), TS_WIN_BY_ITSELF);
    }

    std::string sDir;
    ULONG ulBlocks = 0;
    std::vector<Session *> apRuns;
    TSHOST *pHost = NULL;
};

std::string Indexes(const std::vector<int> &ai)
{
    std::string s;
    for (int i : ai) {
        s += std::to_string(i);
    }
    return s;
}

/* ---- The end call ------------------------------------------------------------------ */

class SessionEnd : public SessionTable, public ::testing::WithParamInterface<EndRow> {
};

TEST_P(SessionEnd, Row)
{
    const EndRow &row = GetParam();
    const ULONG ulMsg = ulMsgBase + 0x10;

    ASSERT_NE(OpenHost(), nullptr);
    Session *pA = Start(row.pszWindows, row.pszOnClose, 7, 0, TsHostWindow(pHost), ulMsg);
    ASSERT_NE(pA, nullptr);
    Session *pB = Start("vv", "ignore", 7, 0, NULL, 0);
    ASSERT_NE(pB, nullptr);

    /* The requests expected: the windows taking part (shown, and in the
     * close protocol), topmost first as the target stacks them. */
    std::vector<int> aiShown = TsWinStack(pA->pRun);
    std::string expect;
    for (int i : aiShown) {
        if (row.pszWindows[i] == 'v' || row.pszWindows[i] == 'i') {
            expect += std::to_string(i);
        }
    }
    size_t nShown = 0;
    for (const char *pc = row.pszWindows; *pc != '\0'; pc++) {
        nShown += *pc != 'h' ? 1 : 0;
    }
    ASSERT_EQ(aiShown.size(), nShown) << "shown: " << Indexes(aiShown);
    if (row.nMaxCloses > 0) {
        expect = expect.substr(0, (size_t)row.nMaxCloses);
    }
    std::string inputs = TsWinInputs(pA->pRun);
    EXPECT_TRUE(TsFileExists(inputs)) << "the inputs file " << inputs;
    std::vector<int> aiOtherStack = TsWinStack(pB->pRun);

    ASSERT_TRUE(TsWinWatchBegin(pA->pRun));
    unsigned long long ullStart = TsNowMs();
    EXPECT_EQ(End(pA), ZELMXCC_OK);
    unsigned long long ullTaken = TsNowMs() - ullStart;
    TsWinWatchEnd(pA->pRun);

    EXPECT_EQ(TsWinWaitEnded(pA->pRun), row.nEnded);
    EXPECT_EQ(TsWinLogged(pA->pRun), expect) << "the requests as the program took them";

    /* As delivered: in that order, none to another window, 100 ms apart. */
    std::string delivered;
    std::vector<TSCLOSE> aClose = TsWinDelivered(pA->pRun);
    for (size_t i = 0; i < aClose.size(); i++) {
        delivered += aClose[i].iWindow >= 0 ? std::to_string(aClose[i].iWindow) : "?";
        if (i > 0) {
            EXPECT_GE(aClose[i].llMs - aClose[i - 1].llMs, 100LL - TsWinClockSlackMs())
                << "requests closer than 100 ms, before window " << aClose[i].iWindow;
        }
    }
    EXPECT_EQ(delivered, expect) << "the requests as delivered";
    /* A pause follows each request (and, for a program that stays, each
     * shown window). */
    size_t nPauses = row.nEnded == TS_WIN_FORCED ? aiShown.size() : expect.size();
    EXPECT_GE(ullTaken, 100ULL * nPauses - (unsigned long long)TsWinClockSlackMs());
    EXPECT_FALSE(TsFileExists(inputs)) << "the inputs file is deleted";

    /* The other program and the host saw nothing of it. */
    EXPECT_TRUE(TsWinRunning(pB->pRun));
    EXPECT_EQ(TsWinLogged(pB->pRun), "");
    EXPECT_EQ(Indexes(TsWinStack(pB->pRun)), Indexes(aiOtherStack));
    EXPECT_TRUE(TsHostAlive(pHost));

    /* The host ended it: no notification, even for one that ended itself
     * during the end call. */
    AwaitSentinel(ulMsgBase + 0x11);
    EXPECT_EQ(TsHostCount(pHost, ulMsg), 0);
    EXPECT_EQ(TsHostMalformed(pHost), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, SessionEnd, ::testing::ValuesIn(RowsOfThisTarget(aEndRows)),
                         [](const ::testing::TestParamInfo<EndRow> &info) {
                             return std::string(info.param.pszName);
                         });

/* ---- The activation ------------------------------------------------------------------ */

class SessionFront : public SessionTable, public ::testing::WithParamInterface<FrontRow> {
};

TEST_P(SessionFront, Row)
{
    const FrontRow &row = GetParam();

    if (row.fManagerOnly && !TsWinHaveManager()) {
        GTEST_SKIP() << "runs under a window manager only";
    }
    Session *pA = Start(row.pszWindows, "ignore", 7, 0, NULL, 0);
    ASSERT_NE(pA, nullptr);
    Session *pB = Start("vv", "ignore", 7, 0, NULL, 0);
    ASSERT_NE(pB, nullptr);

    /* b in front first, so that each step moves the front. */
    EXPECT_EQ(SimOpsSetClass(pB->hSession), ZELMXCC_OK);
    ASSERT_TRUE(TsWinWaitFront(pB->pRun, 1, pA->pRun)) << "b's first window in front";
    std::vector<int> aiOtherStack = TsWinStack(pB->pRun);
    ASSERT_EQ(aiOtherStack.size(), 2u);

    EXPECT_EQ(SimOpsSetClass(pA->hSession), ZELMXCC_OK);
    EXPECT_TRUE(TsWinWaitFront(pA->pRun, row.iFront, pB->pRun))
        << "a's window " << row.iFront << " in front";
    EXPECT_EQ(Indexes(TsWinStack(pB->pRun)), Indexes(aiOtherStack)) << "b's windows keep their order";
    for (int i = 0; i < 2; i++) {
        EXPECT_TRUE(TsWinShown(pB->pRun, i)) << "b's window " << i;
    }
    EXPECT_EQ(TsWinLogged(pA->pRun), "") << "nothing asked to close";
    EXPECT_EQ(TsWinLogged(pB->pRun), "") << "nothing asked to close";
    EXPECT_EQ(TsWinOtherMessages(pB->pRun), 0) << "b was sent something";

    /* And back to b. */
    EXPECT_EQ(SimOpsSetClass(pB->hSession), ZELMXCC_OK);
    EXPECT_TRUE(TsWinWaitFront(pB->pRun, 1, pA->pRun)) << "b's first window in front";

    EXPECT_EQ(End(pA), ZELMXCC_OK);
    EXPECT_EQ(End(pB), ZELMXCC_OK);
}

INSTANTIATE_TEST_SUITE_P(Table, SessionFront, ::testing::ValuesIn(RowsOfThisTarget(aFrontRows)),
                         [](const ::testing::TestParamInfo<FrontRow> &info) {
                             return std::string(info.param.pszName);
                         });

/* ---- The notification ------------------------------------------------------------------ */

/* All rows at once, each with a number of its own: a notification for the
 * wrong program, or a second one, shows as a count that is off. */
TEST_F(SessionTable, NotifiesOncePerProgramThatEndsByItself)
{
    const size_t nRows = sizeof(aNoticeRows) / sizeof(aNoticeRows[0]);
    std::vector<Session *> apRun(nRows, nullptr);

    ASSERT_NE(OpenHost(), nullptr);
    for (size_t i = 0; i < nRows; i++) {
        const NoticeRow &row = aNoticeRows[i];
        apRun[i] = Start(row.pszWindows, "ignore", row.nExitCode, row.ulExitAfterMs,
                         row.fHostWindow ? TsHostWindow(pHost) : NULL, ulMsgBase + (ULONG)i);
        ASSERT_NE(apRun[i], nullptr) << row.pszName;
    }
    for (size_t i = 0; i < nRows; i++) {
        const NoticeRow &row = aNoticeRows[i];
        SCOPED_TRACE(row.pszName);
        if (row.fEndedByHost) {
            EXPECT_EQ(End(apRun[i]), ZELMXCC_OK);
        }
        if (row.nNotices > 0) {
            EXPECT_TRUE(TsHostWaitNotice(pHost, ulMsgBase + (ULONG)i)) << "not announced";
        }
        EXPECT_EQ(TsWinWaitEnded(apRun[i]->pRun),
                  row.fEndedByHost ? TS_WIN_FORCED : TS_WIN_BY_ITSELF);
    }

    AwaitSentinel(ulMsgBase + 0x0F);
    for (size_t i = 0; i < nRows; i++) {
        EXPECT_EQ(TsHostCount(pHost, ulMsgBase + (ULONG)i), aNoticeRows[i].nNotices)
            << aNoticeRows[i].pszName;
    }
    EXPECT_EQ(TsHostMalformed(pHost), 0) << "a notification to another window or with parameters";
}

} // namespace
