/* SPDX-License-Identifier: MIT */
/*
 * session_test.x11.cpp - the session scenarios of X11 alone, through
 * libzelmxcc.so with real X clients: a program that asks its user (the
 * question window, pings, an answer, a hang), one that puts a new window in
 * place of the one asked, one that lingers; the library's X connection
 * (descriptors, forks, servers that stop, never answer or come back). The
 * scenarios both targets share are the table in session_test.cpp. Runs
 * once under a bare Xvfb and once under openbox.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "tswin.h"
#include "x11test.h"
#include "zelmref.h"
#include "zelmxcc.h"

/* One session of the library with its zxcwin. */
typedef struct _SESSION {
    ZXCPROC proc;     /* pid 0: the library's child, never collected here */
    SIMWSOBJ hObj;
    PVOID hSession;
    ULONG ulRC;
    int fReady;
} SESSION;

static HWND Hwnd(uint32_t wnd)
{
    return (HWND)(uintptr_t)wnd;
}

static uint32_t Wnd(const SESSION *pSession, int i)
{
    return pSession->proc.aWindows[i].wnd;
}

/* Start zxcwin as a class program and wait until its windows are in place. */
static int StartSession(SESSION *pSession, const char *pszKinds, const char *pszExtra, HWND hwnd,
                        ULONG ulMsg)
{
    char achCommand[1024];

    memset(pSession, 0, sizeof(*pSession));
    if (!ZxcPrepare(&pSession->proc))
        return 0;
    ZxcCommand(&pSession->proc, pszKinds, pszExtra, achCommand, sizeof(achCommand));
    pSession->hObj = ZelmWsCreateObj(0, FALSE);
    ZelmWsSetData(pSession->hObj, "zxc", 3);
    pSession->ulRC = SimOpsStartClass(hwnd, ulMsg, pSession->hObj, 0, achCommand, NULL, NULL,
                                      NULL, &pSession->hSession);
    if (pSession->ulRC != ZELMXCC_OK || pSession->hSession == NULL)
        return 0;
    pSession->fReady = ZxcWaitReady(&pSession->proc, ZXC_WAIT_MS);
    if (!pSession->fReady)
        ZxcDumpLog(&pSession->proc, "not ready");
    return pSession->fReady;
}

/* End the session if still open, and clean up. */
static void EndSession(SESSION *pSession)
{
    if (pSession->hSession != NULL)
        SimOpsEndClass(pSession->hSession);
    pSession->hSession = NULL;
    if (pSession->hObj != NULL)
        ZelmWsDestroyObj(pSession->hObj);
    pSession->hObj = NULL;
    ZxcStop(&pSession->proc);
}

typedef struct _GONECTX {
    pid_t pid;
} GONECTX;

static int IsProcessGone(void *pCtx)
{
    return !ZxcProcessExists(((GONECTX *)pCtx)->pid);
}

static int WaitProcessGone(pid_t pid)
{
    GONECTX gone;
    gone.pid = pid;
    return TestWaitFor(IsProcessGone, &gone, ZXC_WAIT_MS);
}

/* ---- End: a program that asks its user, or takes its time to close ------- */

/* An end call on a thread of its own, since it may wait for long. */
typedef struct _ENDCALL {
    PVOID hSession;
    ULONG ulRC;
    long long tStartUs;
    long long tDoneUs;
    int fDone;            /* atomic */
    pthread_t th;
} ENDCALL;

static void *EndCallThread(void *pArg)
{
    ENDCALL *pCall = (ENDCALL *)pArg;

    pCall->ulRC = SimOpsEndClass(pCall->hSession);
    pCall->tDoneUs = TestNowUs();
    __atomic_store_n(&pCall->fDone, 1, __ATOMIC_RELEASE);
    return NULL;
}

static int StartEndCall(ENDCALL *pCall, SESSION *pSession)
{
    memset(pCall, 0, sizeof(*pCall));
    pCall->hSession = pSession->hSession;
    pCall->tStartUs = TestNowUs();
    if (pthread_create(&pCall->th, NULL, EndCallThread, pCall) != 0)
        return 0;
    pSession->hSession = NULL;
    return 1;
}

static int IsEndCallDone(void *pCtx)
{
    return __atomic_load_n(&((ENDCALL *)pCtx)->fDone, __ATOMIC_ACQUIRE);
}

/* Wait for the end call to return, at most nTimeoutMs; it is joined
 * either way (a call that does not return holds the test up: a failure). */
static int JoinEndCall(ENDCALL *pCall, int nTimeoutMs)
{
    int fDone = TestWaitFor(IsEndCallDone, pCall, nTimeoutMs);
    pthread_join(pCall->th, NULL);
    return fDone;
}

typedef struct _LOGCTX {
    const ZXCPROC *pProc;
    const char *pszWhat;
} LOGCTX;

static int HasLogged(void *pCtx)
{
    LOGCTX *pLogCtx = (LOGCTX *)pCtx;
    return ZxcCountLog(pLogCtx->pProc, pLogCtx->pszWhat) > 0;
}

/* The first log line of this kind, within ZXC_WAIT_MS; 0 when none came. */
static int WaitLogged(const ZXCPROC *pProc, const char *pszWhat, ZXCLOG *pEntry)
{
    static ZXCLOG aLog[ZXC_MAX_LOG];
    LOGCTX ctx;
    int n;
    int i;

    ctx.pProc = pProc;
    ctx.pszWhat = pszWhat;
    if (!TestWaitFor(HasLogged, &ctx, ZXC_WAIT_MS))
        return 0;
    n = ZxcReadLog(pProc, aLog, ZXC_MAX_LOG);
    for (i = 0; i < n; i++) {
        if (strcmp(aLog[i].achWhat, pszWhat) == 0) {
            *pEntry = aLog[i];
            return 1;
        }
    }
    return 0;
}

/* Answer the fixture's question as its user would: 1 discard, 2 cancel. */
static void AnswerQuestion(TESTX *pX, uint32_t wndQuestion, uint32_t ulAnswer)
{
    xcb_client_message_event_t evMsg;

    memset(&evMsg, 0, sizeof(evMsg));
    evMsg.response_type = XCB_CLIENT_MESSAGE;
    evMsg.format = 32;
    evMsg.window = wndQuestion;
    evMsg.type = TestXAtom(pX, "ZXCWIN_ANSWER");
    evMsg.data.data32[0] = ulAnswer;
    xcb_send_event(pX->pConn, 0, wndQuestion, XCB_EVENT_MASK_NO_EVENT, (const char *)&evMsg);
    TestXSync(pX);
}

/* While its question is up, the program is waited for, well past the time
 * after which an unresponsive one is hung, since it answers its pings; its
 * user's answer decides: discard, and it ends by itself; cancel, and it is
 * forced out (it runs its SIGTERM handler). The end call returns 0 either
 * way. */
TEST(X11Session, EndWaitsWhileTheProgramAsksThenFollowsTheAnswer)
{
    static const struct {
        uint32_t ulAnswer;
        int nWaitMs;          /* before answering */
        const char *pszLast;  /* how it ended: exit (by itself) or term */
    } aCases[] = {
        {1, 6000, "exit"},
        {2, 300, "term"},
    };
    TESTX x;
    SESSION s;
    ENDCALL call;
    ZXCLOG ask;
    ZXCLOG last;
    size_t iCase;

    ASSERT_TRUE(TestXOpen(&x, NULL));
    for (iCase = 0; iCase < sizeof(aCases) / sizeof(aCases[0]); iCase++) {
        SCOPED_TRACE(aCases[iCase].pszLast);
        memset(&s, 0, sizeof(s));
        if (!StartSession(&s, "vv", "--on-close ask", NULL, 0)) {
            ADD_FAILURE() << "the session did not start";
            EndSession(&s);
            continue;
        }
        ASSERT_TRUE(StartEndCall(&call, &s));
        if (WaitLogged(&s.proc, "ask", &ask)) {
            usleep((useconds_t)aCases[iCase].nWaitMs * 1000U);
            EXPECT_FALSE(IsEndCallDone(&call)) << "the end call did not wait for the answer";
            EXPECT_TRUE(ZxcProcessExists(s.proc.pidReported));
            EXPECT_EQ(0, ZxcCountLog(&s.proc, "term"));
            EXPECT_EQ(0, ZxcCountLog(&s.proc, "exit"));
            if (aCases[iCase].nWaitMs > 5000) {
                EXPECT_GT(ZxcCountLog(&s.proc, "ping"), 0) << "never pinged";
            }
            AnswerQuestion(&x, ask.wnd, aCases[iCase].ulAnswer);
        } else {
            ADD_FAILURE() << "no question";
        }
        EXPECT_TRUE(JoinEndCall(&call, ZXC_WAIT_MS)) << "the end call did not return";
        EXPECT_EQ(ZELMXCC_OK, call.ulRC);
        EXPECT_TRUE(WaitProcessGone(s.proc.pidReported));
        EXPECT_TRUE(WaitLogged(&s.proc, aCases[iCase].pszLast, &last));
        EXPECT_EQ(0, ZxcCountLog(&s.proc, strcmp(aCases[iCase].pszLast, "exit") == 0 ? "term"
                                                                                     : "exit"));
        /* The second window's request came while the question was up. */
        EXPECT_EQ(2, ZxcCountLog(&s.proc, "close"));
        EndSession(&s);
    }
    TestXClose(&x);
}

/* While the end call waits for one program's question, the other sessions'
 * monitors go on: a program that ends meanwhile is announced at once, not
 * after the answer. */
TEST(X11Session, MonitorsGoOnWhileTheEndCallWaits)
{
    TSHOST *pHost = TsHostOpen();
    TESTX x;
    SESSION asking;
    SESSION other;
    ENDCALL call;
    ZXCLOG ask;

    memset(&asking, 0, sizeof(asking));
    memset(&other, 0, sizeof(other));
    ASSERT_NE(pHost, nullptr);
    ASSERT_TRUE(TestXOpen(&x, NULL));
    if (StartSession(&asking, "v", "--on-close ask", NULL, 0) &&
        StartSession(&other, "v", "--exit-after 1500", TsHostWindow(pHost), 0x508)) {
        ASSERT_TRUE(StartEndCall(&call, &asking));
        EXPECT_TRUE(WaitLogged(&asking.proc, "ask", &ask));
        EXPECT_TRUE(TsHostWaitNotice(pHost, 0x508)) << "not announced while the end call waits";
        EXPECT_FALSE(IsEndCallDone(&call)) << "the end call did not wait for the answer";
        AnswerQuestion(&x, ask.wnd, 1);
        EXPECT_TRUE(JoinEndCall(&call, ZXC_WAIT_MS)) << "the end call did not return";
        EXPECT_EQ(ZELMXCC_OK, call.ulRC);
        EXPECT_EQ(1, TsHostCount(pHost, 0x508));
        EXPECT_EQ(0, TsHostMalformed(pHost));
    } else {
        ADD_FAILURE() << "the sessions did not start";
    }
    EndSession(&asking);
    EndSession(&other);
    TestXClose(&x);
    TsHostClose(pHost);
}

/* A program that stops answering while its question is up is hung: forced
 * out about 5 s after it stopped, never before. */
TEST(X11Session, ProgramThatHangsWhileAskingIsForcedOut)
{
    TESTX x;
    SESSION s;
    ENDCALL call;
    ZXCLOG hang;
    ZXCLOG term;

    memset(&s, 0, sizeof(s));
    ASSERT_TRUE(TestXOpen(&x, NULL));
    if (StartSession(&s, "v", "--on-close ask --hang-after 1000", NULL, 0)) {
        ASSERT_TRUE(StartEndCall(&call, &s));
        EXPECT_TRUE(WaitLogged(&s.proc, "hang", &hang));
        EXPECT_TRUE(JoinEndCall(&call, ZXC_WAIT_MS + 10000)) << "the end call did not return";
        EXPECT_EQ(ZELMXCC_OK, call.ulRC);
        EXPECT_TRUE(WaitProcessGone(s.proc.pidReported));
        ASSERT_TRUE(WaitLogged(&s.proc, "term", &term)) << "not forced out";
        /* A ping sent just before it stopped may be the first unanswered
         * one: half a second of slack below the 5 s. */
        EXPECT_GE(term.tUs - hang.tUs, 4500000LL);
        EXPECT_GE(call.tDoneUs - call.tStartUs, 5500000LL);
        EXPECT_GT(ZxcCountLog(&s.proc, "ping"), 0) << "never pinged";
        EXPECT_EQ(0, ZxcCountLog(&s.proc, "exit"));
    } else {
        ADD_FAILURE() << "the session did not start";
    }
    EndSession(&s);
    TestXClose(&x);
}

/* A program that puts an ordinary window in the place of the one asked to
 * close is not asking its user: once the window asked has gone, it has the
 * closing program's time to end, and is then forced out. */
TEST(X11Session, NewOrdinaryWindowIsNoQuestion)
{
    SESSION s;
    ZXCLOG reopen;
    ZXCLOG term;

    memset(&s, 0, sizeof(s));
    if (StartSession(&s, "v", "--on-close reopen", NULL, 0)) {
        EXPECT_EQ(ZELMXCC_OK, SimOpsEndClass(s.hSession));
        s.hSession = NULL;
        EXPECT_TRUE(WaitProcessGone(s.proc.pidReported));
        EXPECT_TRUE(WaitLogged(&s.proc, "reopen", &reopen));
        EXPECT_TRUE(WaitLogged(&s.proc, "term", &term)) << "not forced out";
        EXPECT_EQ(0, ZxcCountLog(&s.proc, "exit"));
    } else {
        ADD_FAILURE() << "the session did not start";
    }
    EndSession(&s);
}

/* A program whose windows have gone on the request ends by itself, even
 * when that takes it half a second; one that shows no reaction is forced
 * out at once (the existing close test), without that time. */
TEST(X11Session, ProgramThatClosesItsWindowsIsGivenTimeToEnd)
{
    SESSION s;
    ZXCLOG exitLine;
    ZXCLOG close;
    long long tEndUs;

    memset(&s, 0, sizeof(s));
    if (StartSession(&s, "v", "--on-close exit --linger 500", NULL, 0)) {
        tEndUs = TestNowUs();
        EXPECT_EQ(ZELMXCC_OK, SimOpsEndClass(s.hSession));
        tEndUs = TestNowUs() - tEndUs;
        s.hSession = NULL;
        EXPECT_TRUE(WaitProcessGone(s.proc.pidReported));
        EXPECT_TRUE(WaitLogged(&s.proc, "close", &close));
        EXPECT_TRUE(WaitLogged(&s.proc, "exit", &exitLine)) << "it did not end by itself";
        EXPECT_EQ(0, ZxcCountLog(&s.proc, "term"));
        EXPECT_GE(exitLine.tUs - close.tUs, 500000LL);
        EXPECT_GE(tEndUs, 500000LL) << "the end call did not wait for it";
    } else {
        ADD_FAILURE() << "the session did not start";
    }
    EndSession(&s);
}

/* ---- The connection: descriptors, forks, servers that do not answer ---------- */

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

/* A session of "true" told to window wnd with ulMsg; 1 when the host got
 * the message. */
static int NotifiedOnce(TESTX *pX, xcb_atom_t atomMsg, uint32_t wnd, ULONG ulMsg)
{
    SIMWSOBJ hObj = ZelmWsCreateObj(0, FALSE);
    PVOID hSession = NULL;
    xcb_client_message_event_t msg;
    int fGot = 0;

    ZelmWsSetData(hObj, "n", 1);
    if (SimOpsStartClass(Hwnd(wnd), ulMsg, hObj, 0, (PSZ) "true", NULL, NULL, NULL,
                         &hSession) == 0) {
        while (TestXWaitMessage(pX, atomMsg, &msg, 5000)) {
            if (msg.data.data32[0] == ulMsg) {
                fGot = 1;
                break;
            }
        }
        SimOpsEndClass(hSession);
    }
    ZelmWsDestroyObj(hObj);
    return fGot;
}

/* A host that runs with descriptor 2 closed: the library's X socket does not
 * take it, so the message line of a failing call goes nowhere near the X
 * stream, and the notifications before and after it arrive. */
TEST(X11Connection, HostWithStandardErrorClosedKeepsItsNotifications)
{
    TESTX x;
    ASSERT_TRUE(TestXOpen(&x, NULL));
    xcb_atom_t atomMsg = TestXAtom(&x, ZELMXCC_X11_MESSAGE);
    uint32_t wnd = TestXCreateWindow(&x, x.wndRoot, 0);
    int fdErr = fcntl(2, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(fdErr, 3);
    close(2);

    int fBefore = NotifiedOnce(&x, atomMsg, wnd, 0x501);
    EXPECT_EQ(SimOpsStartClass(NULL, 0, NULL, 0, (PSZ) "true", NULL, NULL, NULL, NULL),
              ZELMXCC_RC_INVALID_PARAM);
    int fAfter = NotifiedOnce(&x, atomMsg, wnd, 0x502);
    int fdTwoFree = fcntl(fdErr, F_DUPFD, 2) == 2;

    dup2(fdErr, 2);
    close(fdErr);
    EXPECT_TRUE(fBefore);
    EXPECT_TRUE(fAfter) << "the message line went into the X stream";
    EXPECT_TRUE(fdTwoFree) << "the library took descriptor 2";
    TestXClose(&x);
}

/* LeakSanitizer cannot check a child forked from a process with other
 * threads (it cannot stop threads that the child does not have, and what
 * their stacks hold looks lost): the children forked in this file
 * skip it (the library's post writer is such a thread). */
static volatile int g_fForkedChild;

extern "C" int __lsan_is_turned_off(void)
{
    return g_fForkedChild;
}

/* A forked child that exits without a call of the library leaves the
 * parent's connection working. */
TEST(X11Connection, ChildThatExitsLeavesTheParentsConnectionAlone)
{
    TESTX x;
    int nStatus = -1;
    ASSERT_TRUE(TestXOpen(&x, NULL));
    xcb_atom_t atomMsg = TestXAtom(&x, ZELMXCC_X11_MESSAGE);
    uint32_t wnd = TestXCreateWindow(&x, x.wndRoot, 0);

    ASSERT_TRUE(NotifiedOnce(&x, atomMsg, wnd, 0x511)) << "the connection is open";
    pid_t pid = fork();
    if (pid == 0) {
        g_fForkedChild = 1;
        exit(0);
    }
    ASSERT_GT(pid, 0);
    ASSERT_EQ(waitpid(pid, &nStatus, 0), pid);
    EXPECT_TRUE(WIFEXITED(nStatus));
    EXPECT_TRUE(NotifiedOnce(&x, atomMsg, wnd, 0x512)) << "the child shut the connection";
    TestXClose(&x);
}

/* DISPLAY names a listener of the test's own that accepts and never
 * answers: the first use of X gives up within its bound, quietly, and the
 * calls after it do not wait again. */
TEST(X11Connection, DisplayThatNeverAnswersCostsOneBoundedWait)
{
    int fdListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr;
    int nDisplay = -1;
    char achDisplay[32];

    ASSERT_GE(fdListen, 0);
    for (int n = 150; n < 400 && nDisplay < 0; n++) {
        memset(&addr, 0, sizeof(addr));
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons((uint16_t)(6000 + n));
        if (bind(fdListen, (struct sockaddr *)&addr, sizeof(addr)) == 0)
            nDisplay = n;
    }
    ASSERT_GE(nDisplay, 0);
    ASSERT_EQ(listen(fdListen, 4), 0);
    snprintf(achDisplay, sizeof(achDisplay), "127.0.0.1:%d", nDisplay);
    setenv("DISPLAY", achDisplay, 1);

    SIMWSOBJ hObj = ZelmWsCreateObj(0, FALSE);
    PVOID hSession = NULL;
    ZelmWsSetData(hObj, "q", 1);
    ASSERT_EQ(SimOpsStartClass(NULL, 0, hObj, 0, (PSZ) "tail -q -n0 -f /dev/null", NULL, NULL,
                               NULL, &hSession),
              ZELMXCC_OK);
    long long t0 = TestNowUs();
    EXPECT_EQ(SimOpsSetClass(hSession), ZELMXCC_OK);
    long long tSet = TestNowUs() - t0;
    t0 = TestNowUs();
    EXPECT_EQ(SimOpsEndClass(hSession), ZELMXCC_OK);
    long long tEnd = TestNowUs() - t0;
    EXPECT_LT(tSet, 15000000LL) << "the opening waited without a bound";
    EXPECT_LT(tEnd, tSet) << "the end call waited again";
    ZelmWsDestroyObj(hObj);
    close(fdListen);
}

/* The server stops (SIGSTOP) while a program with a window runs: the end
 * call gives up on X within its bound and still stops the program. */
TEST(X11Connection, StoppedServerDuringTheEndCallCostsABoundedWait)
{
    PRIVX priv;
    SESSION s;
    char achDisplay[32];

    ASSERT_TRUE(PrivXStart(&priv, 0));
    snprintf(achDisplay, sizeof(achDisplay), ":%d", priv.nDisplay);
    setenv("DISPLAY", achDisplay, 1);
    if (!StartSession(&s, "v", NULL, NULL, 0)) {
        EndSession(&s);
        PrivXStop(&priv, SIGKILL);
        FAIL() << "the session did not start";
    }
    EXPECT_EQ(SimOpsSetClass(s.hSession), ZELMXCC_OK) << "the library's connection is open";
    pid_t pid = s.proc.pidReported;
    kill(priv.pid, SIGSTOP);
    long long t0 = TestNowUs();
    EXPECT_EQ(SimOpsEndClass(s.hSession), ZELMXCC_OK);
    long long tEnd = TestNowUs() - t0;
    s.hSession = NULL;
    EXPECT_LT(tEnd, 15000000LL);
    EXPECT_TRUE(WaitProcessGone(pid)) << "the program was not stopped";
    kill(priv.pid, SIGCONT);
    EndSession(&s);
    PrivXStop(&priv, SIGKILL);
}

/* ---- A connection that comes back ------------------------------------------ */

#include <pthread.h>
#include <sys/resource.h>

/* The host's side on a private server: its connection, a window for the
 * notifications and their type. */
typedef struct _PRIVHOST {
    PRIVX priv;
    TESTX y;
    char achDisplay[32];
    uint32_t wnd;
    xcb_atom_t atomMsg;
} PRIVHOST;

/* Connect the host to the private server (already started) and make it the
 * process's display; 1 when so. */
static int PrivHostConnect(PRIVHOST *pHost)
{
    snprintf(pHost->achDisplay, sizeof(pHost->achDisplay), ":%d", pHost->priv.nDisplay);
    setenv("DISPLAY", pHost->achDisplay, 1);
    if (!TestXOpen(&pHost->y, pHost->achDisplay))
        return 0;
    pHost->atomMsg = TestXAtom(&pHost->y, ZELMXCC_X11_MESSAGE);
    pHost->wnd = TestXCreateWindow(&pHost->y, pHost->y.wndRoot, 0);
    return 1;
}

/* Everything that needs X works again: three programs that end by
 * themselves, one after the other, are each told; a set call brings a
 * program's window to the front, and the end call asks its windows to
 * close. */
static void CheckEverythingWorks(PRIVHOST *pHost, ULONG ulMsgBase)
{
    SESSION s;
    FRONTCTX front;

    for (ULONG i = 0; i < 3; i++)
        EXPECT_TRUE(NotifiedOnce(&pHost->y, pHost->atomMsg, pHost->wnd, ulMsgBase + i))
            << "session " << i << " was not told";
    if (!StartSession(&s, "vv", NULL, NULL, 0)) {
        ADD_FAILURE() << "the session did not start";
    } else {
        EXPECT_EQ(ZELMXCC_OK, SimOpsSetClass(s.hSession));
        front.pX = &pHost->y;
        front.pA = &s.proc;
        front.pB = NULL;
        front.wnd = Wnd(&s, 1);
        EXPECT_TRUE(TestWaitFor(TestXIsInFront, &front, ZXC_WAIT_MS)) << "set found no window";
        EXPECT_EQ(ZELMXCC_OK, SimOpsEndClass(s.hSession));
        s.hSession = NULL;
        EXPECT_EQ(s.proc.nWindows, ZxcCountLog(&s.proc, "close")) << "end found no window";
    }
    EndSession(&s);
}

/* The server is stopped (SIGSTOP) during an end call for longer than the
 * library waits for it, then continued: the connection that broke is
 * replaced on a later use. */
TEST(X11Connection, ComesBackAfterTheServerWasStopped)
{
    PRIVHOST host;
    SESSION s;

    memset(&host, 0, sizeof(host));
    ASSERT_TRUE(PrivXStart(&host.priv, 0));
    if (!PrivHostConnect(&host)) {
        PrivXStop(&host.priv, SIGKILL);
        FAIL() << "cannot connect to the private server";
    }
    EXPECT_TRUE(NotifiedOnce(&host.y, host.atomMsg, host.wnd, 0x600)) << "the connection is open";
    if (StartSession(&s, "v", NULL, NULL, 0)) {
        kill(host.priv.pid, SIGSTOP);
        EXPECT_EQ(ZELMXCC_OK, SimOpsEndClass(s.hSession));
        s.hSession = NULL;
        usleep(1000000);
        kill(host.priv.pid, SIGCONT);
        CheckEverythingWorks(&host, 0x610);
    } else {
        ADD_FAILURE() << "the session did not start";
    }
    EndSession(&s);
    TestXClose(&host.y);
    PrivXStop(&host.priv, SIGKILL);
}

/* The server stops (SIGSTOP) while the program asks its user, for a short
 * while and for longer than any reply is waited for: the end call keeps
 * waiting through it and after it (the program answers its pings once the
 * server runs again), the question stays up, and the user's answer,
 * given afterwards, lets the program end by itself. */
TEST(X11Connection, ServerThatPausesDuringAQuestionCostsNoWork)
{
    static const int anPauseMs[] = {3500, 10000};
    PRIVHOST host;
    SESSION s;
    ENDCALL call;
    ZXCLOG ask;
    ZXCLOG last;

    memset(&host, 0, sizeof(host));
    ASSERT_TRUE(PrivXStart(&host.priv, 0));
    if (!PrivHostConnect(&host)) {
        PrivXStop(&host.priv, SIGKILL);
        FAIL() << "cannot connect to the private server";
    }
    for (int nPauseMs : anPauseMs) {
        SCOPED_TRACE(nPauseMs);
        if (!StartSession(&s, "v", "--on-close ask", NULL, 0)) {
            ADD_FAILURE() << "the session did not start";
            EndSession(&s);
            continue;
        }
        ASSERT_TRUE(StartEndCall(&call, &s));
        if (!WaitLogged(&s.proc, "ask", &ask)) {
            ADD_FAILURE() << "no question";
        } else {
            kill(host.priv.pid, SIGSTOP);
            usleep((useconds_t)nPauseMs * 1000U);
            kill(host.priv.pid, SIGCONT);
            /* Past the time a program that answers no ping is hung. */
            usleep(6000000U);
            EXPECT_FALSE(IsEndCallDone(&call)) << "the end call gave up on the question";
            EXPECT_TRUE(ZxcProcessExists(s.proc.pidReported));
            EXPECT_EQ(0, ZxcCountLog(&s.proc, "term"));
            EXPECT_EQ(0, ZxcCountLog(&s.proc, "exit"));
            EXPECT_EQ(XCB_MAP_STATE_VIEWABLE, TestXMapState(&host.y, ask.wnd))
                << "the question is not up";
            AnswerQuestion(&host.y, ask.wnd, 1);
        }
        EXPECT_TRUE(JoinEndCall(&call, ZXC_WAIT_MS)) << "the end call did not return";
        EXPECT_EQ(ZELMXCC_OK, call.ulRC);
        EXPECT_TRUE(WaitProcessGone(s.proc.pidReported));
        EXPECT_TRUE(WaitLogged(&s.proc, "exit", &last)) << "it did not end by itself";
        EXPECT_EQ(0, ZxcCountLog(&s.proc, "term"));
        EndSession(&s);
    }
    TestXClose(&host.y);
    PrivXStop(&host.priv, SIGKILL);
}

/* Programs of several sessions end while the server is stopped for 10 s:
 * their notifications wait for the server, not the registry, so the calls
 * for other sessions made meanwhile return within X's own bounds and none
 * is refused a lock; once the server runs again every notification arrives,
 * once. */
TEST(X11Connection, NotificationsDueWhileTheServerIsStoppedHoldNoCallUp)
{
    const int nEnding = 4;
    const ULONG ulMsgBase = 0xB00;
    PRIVHOST host;
    PVOID ahSession[nEnding];
    SIMWSOBJ ahObj[nEnding];
    int anSeen[nEnding];
    xcb_client_message_event_t msg;
    long long tLongestUs = 0;
    int nCalls = 0;

    memset(&host, 0, sizeof(host));
    ASSERT_TRUE(PrivXStart(&host.priv, 0));
    if (!PrivHostConnect(&host)) {
        PrivXStop(&host.priv, SIGKILL);
        FAIL() << "cannot connect to the private server";
    }
    EXPECT_TRUE(NotifiedOnce(&host.y, host.atomMsg, host.wnd, 0xAFF)) << "the connection is open";
    for (int i = 0; i < nEnding; i++) {
        anSeen[i] = 0;
        ahSession[i] = NULL;
        ahObj[i] = ZelmWsCreateObj(0, FALSE);
        ZelmWsSetData(ahObj[i], "e", 1);
        EXPECT_EQ(ZELMXCC_OK, SimOpsStartClass(Hwnd(host.wnd), ulMsgBase + (ULONG)i, ahObj[i], 0,
                                               (PSZ) "sh -c \"sleep 2\"", NULL, NULL, NULL,
                                               &ahSession[i]));
    }

    kill(host.priv.pid, SIGSTOP);
    long long tResumeUs = TestNowUs() + 10000000LL;
    TsCaptureStderrBegin();
    while (TestNowUs() < tResumeUs) {
        SIMWSOBJ hObj = ZelmWsCreateObj(0, FALSE);
        PVOID hSession = NULL;
        ZelmWsSetData(hObj, "o", 1);
        long long t0 = TestNowUs();
        if (SimOpsStartClass(NULL, 0, hObj, 0, (PSZ) "tail -q -n0 -f /dev/null", NULL, NULL,
                             NULL, &hSession) ==
                ZELMXCC_OK &&
            hSession != NULL) {
            long long t1 = TestNowUs();
            SimOpsSetClass(hSession);
            long long t2 = TestNowUs();
            SimOpsEndClass(hSession);
            long long t3 = TestNowUs();
            tLongestUs = std::max(tLongestUs, std::max(t1 - t0, std::max(t2 - t1, t3 - t2)));
            nCalls += 3;
        }
        ZelmWsDestroyObj(hObj);
    }
    std::string strLines = TsCaptureStderrEnd();
    kill(host.priv.pid, SIGCONT);

    EXPECT_GT(nCalls, 0);
    EXPECT_EQ(std::string::npos, strLines.find("Error in request lock")) << strLines;
    /* A set or end call waits for X at most about as long as an opening
     * and one reply: far less than a lock's 30 s. */
    EXPECT_LT(tLongestUs, 12000000LL) << "a call was held up";

    int nMissing = nEnding;
    long long tEndUs = TestNowUs() + ZXC_WAIT_MS * 1000LL;
    while (TestNowUs() < tEndUs) {
        if (!TestXWaitMessage(&host.y, host.atomMsg, &msg, nMissing > 0 ? 1000 : 500)) {
            if (nMissing == 0)
                break;
            continue;
        }
        ULONG ulMsg = msg.data.data32[0];
        if (ulMsg >= ulMsgBase && ulMsg < ulMsgBase + (ULONG)nEnding &&
            anSeen[ulMsg - ulMsgBase]++ == 0)
            nMissing--;
    }
    for (int i = 0; i < nEnding; i++) {
        EXPECT_EQ(1, anSeen[i]) << "notification " << i;
        SimOpsEndClass(ahSession[i]);
        ZelmWsDestroyObj(ahObj[i]);
    }
    TestXClose(&host.y);
    PrivXStop(&host.priv, SIGKILL);
}

/* The server ends and a new one starts on the same display; the host
 * connects to it again, and so does the library, on its next use. */
TEST(X11Connection, ComesBackAfterTheServerWasRestarted)
{
    PRIVHOST host;
    int nDisplay;

    memset(&host, 0, sizeof(host));
    ASSERT_TRUE(PrivXStart(&host.priv, 0));
    if (!PrivHostConnect(&host)) {
        PrivXStop(&host.priv, SIGKILL);
        FAIL() << "cannot connect to the private server";
    }
    EXPECT_TRUE(NotifiedOnce(&host.y, host.atomMsg, host.wnd, 0x700)) << "the connection is open";
    nDisplay = host.priv.nDisplay;
    TestXClose(&host.y);
    PrivXStop(&host.priv, SIGTERM);
    ASSERT_TRUE(PrivXStartOn(&host.priv, 0, nDisplay)) << "no server again on :" << nDisplay;
    if (PrivHostConnect(&host)) {
        CheckEverythingWorks(&host, 0x710);
        TestXClose(&host.y);
    } else {
        ADD_FAILURE() << "cannot connect to the new server";
    }
    PrivXStop(&host.priv, SIGKILL);
}

/* The first use of X finds no descriptor free; once some are free again,
 * the next program to end is told. */
TEST(X11Connection, DescriptorsExhaustedAtTheFirstUse)
{
    TESTX x;
    struct rlimit rlBefore;
    struct rlimit rlLow;
    static int afdFill[4096];
    int nFill = 0;
    int fd;

    ASSERT_TRUE(TestXOpen(&x, NULL));
    xcb_atom_t atomMsg = TestXAtom(&x, ZELMXCC_X11_MESSAGE);
    uint32_t wnd = TestXCreateWindow(&x, x.wndRoot, 0);
    SIMWSOBJ hObj = ZelmWsCreateObj(0, FALSE);
    PVOID hSession = NULL;
    ZelmWsSetData(hObj, "d", 1);
    ASSERT_EQ(ZELMXCC_OK, SimOpsStartClass(NULL, 0, hObj, 0, (PSZ) "tail -q -n0 -f /dev/null",
                                           NULL, NULL, NULL, &hSession));

    /* Few descriptors, and all of them taken. */
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rlBefore));
    rlLow = rlBefore;
    rlLow.rlim_cur = 1024;
    if (rlLow.rlim_cur > rlBefore.rlim_cur)
        rlLow.rlim_cur = rlBefore.rlim_cur;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &rlLow));
    while (nFill < (int)(sizeof(afdFill) / sizeof(afdFill[0])) &&
           (fd = fcntl(0, F_DUPFD_CLOEXEC, 0)) >= 0)
        afdFill[nFill++] = fd;
    int nErrFill = errno;
    EXPECT_EQ(ZELMXCC_OK, SimOpsSetClass(hSession)) << "the first use of X";
    while (nFill > 0)
        close(afdFill[--nFill]);
    setrlimit(RLIMIT_NOFILE, &rlBefore);
    EXPECT_EQ(EMFILE, nErrFill) << "the descriptors were not all taken";

    EXPECT_TRUE(NotifiedOnce(&x, atomMsg, wnd, 0x801)) << "the next program to end was not told";
    EXPECT_EQ(ZELMXCC_OK, SimOpsEndClass(hSession));
    ZelmWsDestroyObj(hObj);
    TestXClose(&x);
}

/* ---- Forks against a busy connection ------------------------------------------ */

#define FORK_BUSY_THREADS 2
#define FORK_CHILDREN     120
#define FORK_CHILD_MS     10000   /* a child that takes longer hangs */

typedef struct _FORKBUSY {
    uint32_t wnd;
    int fStop;               /* atomic */
    unsigned nSeed[FORK_BUSY_THREADS];
    int nCycles;             /* atomic */
} FORKBUSY;

static FORKBUSY g_forkBusy;

/* Sessions whose programs end at random, each told to the host window and
 * activated, ended sooner or later. */
static void *ForkBusyThread(void *pArg)
{
    int iThread = (int)(uintptr_t)pArg;
    unsigned *pnSeed = &g_forkBusy.nSeed[iThread];
    char achProgram[64];
    SIMWSOBJ hObj;
    PVOID hSession;

    while (!__atomic_load_n(&g_forkBusy.fStop, __ATOMIC_ACQUIRE)) {
        snprintf(achProgram, sizeof(achProgram), "sh -c \"sleep 0.0%02u\"", rand_r(pnSeed) % 40);
        hObj = ZelmWsCreateObj(0, FALSE);
        ZelmWsSetData(hObj, "f", 1);
        hSession = NULL;
        if (SimOpsStartClass(Hwnd(g_forkBusy.wnd), 0x900, hObj, 0, achProgram, NULL, NULL, NULL,
                             &hSession) == ZELMXCC_OK) {
            SimOpsSetClass(hSession);
            usleep((useconds_t)(rand_r(pnSeed) % 40) * 1000U);
            SimOpsEndClass(hSession);
        }
        ZelmWsDestroyObj(hObj);
        __atomic_add_fetch(&g_forkBusy.nCycles, 1, __ATOMIC_RELAXED);
    }
    return NULL;
}

/* Whether the child ends within the limit (*pnStatus: how); a child that
 * does not is killed. */
static int ChildEnds(pid_t pid, int *pnStatus)
{
    long long tEnd = TestNowUs() + FORK_CHILD_MS * 1000LL;

    while (TestNowUs() < tEnd) {
        if (waitpid(pid, pnStatus, WNOHANG) == pid)
            return 1;
        usleep(1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, pnStatus, 0);
    return 0;
}

/* How the children of ForkWhileBusy ended. */
typedef struct _FORKCOUNTS {
    int nHung;     /* still there after FORK_CHILD_MS (killed) */
    int nFailed;   /* the fork failed, or the child did not exit with 0 or 2 */
    int nSlow;     /* exited with 2 */
} FORKCOUNTS;

/* Fork nChildren, one after the other, while two threads keep the library
 * busy (sessions started, brought forward and ended; their monitors notify
 * the window wnd); child i exits with what pfnChild(i) returns. */
static void ForkWhileBusy(uint32_t wnd, unsigned nSeed, int nChildren, int (*pfnChild)(int),
                          FORKCOUNTS *pCounts)
{
    pthread_t ath[FORK_BUSY_THREADS];
    int nStarted = 0;
    int nStatus = 0;

    memset(pCounts, 0, sizeof(*pCounts));
    memset(&g_forkBusy, 0, sizeof(g_forkBusy));
    g_forkBusy.wnd = wnd;
    for (int i = 0; i < FORK_BUSY_THREADS; i++) {
        g_forkBusy.nSeed[i] = nSeed + (unsigned)i;
        if (pthread_create(&ath[nStarted], NULL, ForkBusyThread, (void *)(uintptr_t)i) == 0)
            nStarted++;
    }
    EXPECT_EQ(FORK_BUSY_THREADS, nStarted);
    for (int i = 0; i < nChildren; i++) {
        pid_t pid = fork();
        if (pid == 0) {
            g_fForkedChild = 1;
            _exit(pfnChild(i));
        }
        if (pid < 0)
            pCounts->nFailed++;
        else if (!ChildEnds(pid, &nStatus))
            pCounts->nHung++;
        else if (WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 2)
            pCounts->nSlow++;
        else if (!WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0)
            pCounts->nFailed++;
        usleep((useconds_t)(i % 7) * 1000U);
    }
    __atomic_store_n(&g_forkBusy.fStop, 1, __ATOMIC_RELEASE);
    for (int i = 0; i < nStarted; i++)
        pthread_join(ath[i], NULL);
    EXPECT_GT(__atomic_load_n(&g_forkBusy.nCycles, __ATOMIC_RELAXED), 0);
}

/* A child that leaves at once: exit runs the process's destructors, the
 * library's among them (and, under the thread sanitizer, a pause of its
 * own: hence fewer of these). */
static int ChildLeaves(int i)
{
    if (i % 4 == 0)
        exit(0);
    return 0;
}

/* The host forks while its threads keep the library's connection busy;
 * children that exit with exit and with _exit all end. */
TEST(X11Connection, ForksWhileTheConnectionIsBusy)
{
    TESTX x;
    FORKCOUNTS counts;

    ASSERT_TRUE(TestXOpen(&x, NULL));
    ForkWhileBusy(TestXCreateWindow(&x, x.wndRoot, 0), 1234u, FORK_CHILDREN, ChildLeaves,
                  &counts);
    EXPECT_EQ(0, counts.nHung) << "children that did not end";
    EXPECT_EQ(0, counts.nFailed) << "children that did not exit with 0, or forks that failed";

    /* The parent's connection came through it all. */
    EXPECT_TRUE(NotifiedOnce(&x, TestXAtom(&x, ZELMXCC_X11_MESSAGE), g_forkBusy.wnd, 0x901));
    TestXClose(&x);
}

/* What a forked child does with the library: a session of its own, started,
 * brought to the front and ended, each call within FORK_CALL_MS. Its exit
 * status: 0 when so, 1 when a call failed, 2 when one took longer. */
#define FORK_CALL_MS 5000

#if defined(__SANITIZE_THREAD__)
#define FORK_CHILD_NO_THREADS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FORK_CHILD_NO_THREADS 1
#endif
#endif

static int ChildUsesTheLibrary(int i)
{
    (void)i;
#ifdef FORK_CHILD_NO_THREADS
    /* The thread sanitizer does not support a child of a process with
     * threads that starts threads of its own (it ends it; told to go on,
     * 3 of about 25 runs did not end, cause not found), and the library's
     * calls start them (a monitor, an X opening): under it the children
     * only leave, and the plain and address-sanitizer builds make the
     * calls. */
    return 0;
#endif
    SIMWSOBJ hObj = ZelmWsCreateObj(0, FALSE);
    PVOID hSession = NULL;
    long long t0;
    long long tLongest = 0;
    ULONG aulRC[3];

    ZelmWsSetData(hObj, "c", 1);
    t0 = TestNowUs();
    aulRC[0] = SimOpsStartClass(NULL, 0, hObj, 0, (PSZ) "tail -q -n0 -f /dev/null", NULL, NULL,
                                NULL, &hSession);
    tLongest = std::max(tLongest, TestNowUs() - t0);
    if (aulRC[0] != ZELMXCC_OK || hSession == NULL)
        return 1;
    t0 = TestNowUs();
    aulRC[1] = SimOpsSetClass(hSession);
    tLongest = std::max(tLongest, TestNowUs() - t0);
    t0 = TestNowUs();
    aulRC[2] = SimOpsEndClass(hSession);
    tLongest = std::max(tLongest, TestNowUs() - t0);
    ZelmWsDestroyObj(hObj);
    if (aulRC[1] != ZELMXCC_OK || aulRC[2] != ZELMXCC_OK)
        return 1;
    return tLongest < FORK_CALL_MS * 1000LL ? 0 : 2;
}

/* The host forks while its threads are inside start, set and end calls and
 * monitors notify; every child starts afresh: its calls are never held by
 * a lock the parent's threads held at the fork, and they work. */
TEST(X11Connection, ForkedChildrenUseTheLibraryWhileTheParentIsInsideIt)
{
    TESTX x;
    FORKCOUNTS counts;
    const int nChildren = 40;

    ASSERT_TRUE(TestXOpen(&x, NULL));
    ForkWhileBusy(TestXCreateWindow(&x, x.wndRoot, 0), 4321u, nChildren, ChildUsesTheLibrary,
                  &counts);
    EXPECT_EQ(0, counts.nHung) << "of " << nChildren << " children, blocked";
    EXPECT_EQ(0, counts.nSlow) << "of " << nChildren << " children, held up in a call";
    EXPECT_EQ(0, counts.nFailed) << "of " << nChildren << " children, a call failed";
    EXPECT_TRUE(NotifiedOnce(&x, TestXAtom(&x, ZELMXCC_X11_MESSAGE), g_forkBusy.wnd, 0x902));
    TestXClose(&x);
}

