/* SPDX-License-Identifier: MIT */
/*
 * faults_test.cpp - class sessions with failures that the system cannot
 * produce on demand, injected at the platform seam, and with the windows
 * and notifications of the seam in view.
 */
#include "zxctest.h"

#include <algorithm>

#include <errno.h>

#include "seam.h"

namespace {

class FaultTest : public ClassTest {
protected:
    void SetUp() override
    {
        SeamReset();
        ClassTest::SetUp();
    }
    void TearDown() override
    {
        ClassTest::TearDown();
        SeamReset();
        EXPECT_EQ(pFirstCCInfo, nullptr) << "sessions left in the registry";
    }
};

/* ---- Start: the monitor cannot be set up ------------------------------------ */

/* The monitor's thread cannot be started (no text of its own), or the
 * program cannot be watched at all (a failed start): either way the program
 * is stopped and collected, and the session is gone. */
TEST_F(FaultTest, ProgramThatCannotBeMonitoredIsStoppedAndCollected)
{
    struct Case {
        SEAMCALL call;
        LONG lCode;
        Lines lines;
    } aCases[] = {{SEAM_PlatStartThread, 11, {}},
                  {SEAM_PlatDuplicateProgram, 24, {"Error in start session: rc=24"}}};

    for (const Case &c : aCases) {
        SIMWSOBJ hObj = MakeBytesObject("bytes");
        std::string sReport = NewReportPath();
        PVOID hSession = (PVOID)&hSession;

        const char *pszWhat = SeamCallName(c.call);
        SeamFail(c.call, 1, c.lCode);
        CallResult r = Start(hObj, ProbeProgram(sReport, "--forever").c_str(), NULL, &hSession);
        EXPECT_EQ(SeamFailed(c.call), 1) << pszWhat;
        SeamHeal(c.call);
        EXPECT_EQ(r.ulRC, ZELMXCC_RC_START_ERROR) << pszWhat;
        EXPECT_EQ(r.lines, c.lines) << pszWhat;
        EXPECT_EQ(hSession, nullptr);
        EXPECT_EQ(pFirstCCInfo, nullptr);
        EXPECT_TRUE(TsWaitChildren(nChildren0, ZXC_WAIT_MS)) << "the program was stopped and collected";
    }
}

/* The failure's text, then the removal's, then the restore's, each a line. */
TEST_F(FaultTest, FailedStartPrintsItsTextThenTheRemovalsThenTheRestores)
{
    SIMWSOBJ hObj = MakeBytesObject("bytes");
    PVOID hSession = (PVOID)&hSession;
    std::string sMissing = TsJoin(sWork, "no-such-program");

    {
        std::lock_guard<SeamLock> lock(g_seam.mtx);
        g_seam.fDeleteInputsBeforeStart = true; /* the removal cannot delete it */
    }
    SeamFail(SEAM_PlatChangeDir, 2, ENOENT); /* the restore after the switch */
    CallResult r = Start(hObj, sMissing.c_str(), sWork.c_str(), &hSession);
    EXPECT_EQ(r.ulRC, ZELMXCC_RC_FILE_ERROR);
    EXPECT_EQ(r.lines, Lines({"Error in start session: rc=2", "Error in remove file",
                              "Error in restore directory"}));
    EXPECT_EQ(hSession, nullptr);
    /* The restore failed here never ran: the library's own directory
     * (POSIX) is brought back as that restore would have. */
    PlatChangeDir((PSZ)sHostCwd.c_str());
}

/* A file or link planted under the temporary name is neither followed nor
 * truncated nor deleted. */
TEST_F(FaultTest, FilePlantedUnderTheTemporaryNameIsLeftAlone)
{
    std::string sVictim = TsJoin(sWork, "victim");
    std::string sLink = TsJoin(sTmp, "planted-link");
    std::string sFile = TsJoin(sTmp, "planted-file");
    std::vector<std::string> planted = {sFile};
    ASSERT_TRUE(TsWriteFile(sVictim, "precious"));
    ASSERT_TRUE(TsWriteFile(sFile, "planted"));
    if (TsMakeLink(sVictim, sLink)) {
        planted.push_back(sLink);
    }

    for (const std::string &sPlanted : planted) {
        SIMWSOBJ hObj = MakeBytesObject("attacker's bytes");
        PVOID hSession = (PVOID)&hSession;
        {
            std::lock_guard<SeamLock> lock(g_seam.mtx);
            g_seam.sTempName = sPlanted;
        }
        CallResult r = Start(hObj, ProbeProgram(ReportPath("report")).c_str(), NULL, &hSession);
        EXPECT_EQ(r.ulRC, ZELMXCC_RC_FILE_ERROR);
        EXPECT_EQ(r.lines, Lines({"Error in open file"}));
        EXPECT_EQ(hSession, nullptr);
        EXPECT_TRUE(TsFileExists(sPlanted));
    }
    std::string content;
    EXPECT_TRUE(TsReadFile(sVictim, &content));
    EXPECT_EQ(content, "precious");
    EXPECT_TRUE(TsReadFile(sFile, &content));
    EXPECT_EQ(content, "planted");
    TsRemoveTree(sLink);
    TsRemoveTree(sFile);
}

/* ---- The monitor and its notification ---------------------------------------- */

TEST_F(FaultTest, ProgramThatEndsByItselfIsNotifiedOnceWithTheHostsMessage)
{
    struct Case {
        HWND hwnd;
        ULONG ulMsg;
        Lines posts;
    } aCases[] = {{(HWND)0x4711, 1234, {"post 18193 1234"}}, {NULL, 99, {}}};

    int nCase = 0;
    for (const Case &c : aCases) {
        ProbeReport report;
        SeamReset();
        std::string sName = "ends" + std::to_string(nCase++);
        PVOID hSession = StartRunning(sName.c_str(), &report, c.hwnd, c.ulMsg, "--exit 5");
        ASSERT_TRUE(TsWaitProcessGone(report.Pid(), ZXC_WAIT_MS));
        ASSERT_TRUE(TsWaitDescriptors(nDescriptors0, ZXC_WAIT_MS)) << "the monitor is done";
        Lines posts;
        for (const std::string &e : SeamEvents()) {
            if (e.compare(0, 5, "post ") == 0) {
                posts.push_back(e);
            }
        }
        EXPECT_EQ(posts, c.posts);
        /* The session is marked ended: neither activation nor the end call
         * looks for its windows or stops it. */
        SeamReset();
        EXPECT_EQ(Set(hSession).ulRC, ZELMXCC_OK);
        EXPECT_EQ(End(hSession).ulRC, ZELMXCC_OK);
        EXPECT_EQ(SeamEvents(), Lines());
    }
}

/* Sessions whose programs end one after the other, each kept until the
 * end: the handles of the later ones take the values of the earlier ones,
 * and each is still told with its own window and message. */
TEST_F(FaultTest, ProgramsEndingOneAfterAnotherAreEachNotifiedWithTheirOwnMessage)
{
    const int nSessions = 4;
    PVOID ahSession[nSessions];
    Lines expected;

    for (int i = 0; i < nSessions; i++) {
        ProbeReport report;
        std::string sName = "seq" + std::to_string(i);
        ahSession[i] = StartRunning(sName.c_str(), &report, (HWND)(uintptr_t)(i + 1), 100 + i,
                                    "--exit 0");
        ASSERT_TRUE(TsWaitProcessGone(report.Pid(), ZXC_WAIT_MS));
        ASSERT_TRUE(TsWaitDescriptors(nDescriptors0, ZXC_WAIT_MS)) << "the monitor is done";
        expected.push_back("post " + std::to_string(i + 1) + " " + std::to_string(100 + i));
    }
    Lines posts;
    for (const std::string &e : SeamEvents()) {
        if (e.compare(0, 5, "post ") == 0) {
            posts.push_back(e);
        }
    }
    EXPECT_EQ(posts, expected);
    for (int i = 0; i < nSessions; i++) {
        EXPECT_EQ(End(ahSession[i]).ulRC, ZELMXCC_OK);
    }
}

/* More sessions at once than the registry walks (it is indexed then), in
 * every position: those whose programs are killed are each told with their
 * own window and message, those ended first are not told at all. */
TEST_F(FaultTest, ManyLiveSessionsAreEachNotifiedWithTheirOwnMessage)
{
    const int nSessions = (int)CCINDEX_FROM + 8;
    std::vector<PVOID> vLive;
    std::vector<ULONG> vPids;
    Lines expected;

    for (int i = 0; i < nSessions; i++) {
        ProbeReport report;
        std::string sName = "many" + std::to_string(i);
        vLive.push_back(StartRunning(sName.c_str(), &report, (HWND)(uintptr_t)(i + 1), 500 + i));
        vPids.push_back(report.Pid());
    }
    EXPECT_NE(ppCCIndex, nullptr);
    /* Every third one ended while it runs, the others' programs killed,
     * newest first. */
    for (int i = 0; i < nSessions; i += 3) {
        EXPECT_EQ(End(vLive[i]).ulRC, ZELMXCC_OK);
    }
    for (int i = nSessions - 1; i >= 0; i--) {
        if (i % 3 != 0) {
            ASSERT_TRUE(TsKillProcess(vPids[i]));
            expected.push_back("post " + std::to_string(i + 1) + " " + std::to_string(500 + i));
        }
    }
    ASSERT_TRUE(TsWaitDescriptors(nDescriptors0, ZXC_WAIT_MS)) << "the monitors are done";
    Lines posts;
    for (const std::string &e : SeamEvents()) {
        if (e.compare(0, 5, "post ") == 0) {
            posts.push_back(e);
        }
    }
    std::sort(posts.begin(), posts.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(posts, expected);
    for (int i = 0; i < nSessions; i++) {
        if (i % 3 != 0) {
            EXPECT_EQ(End(vLive[i]).ulRC, ZELMXCC_OK);
        }
    }
    EXPECT_EQ(ppCCIndex, nullptr);
}

/* A monitor that is refused the registry lock asks again: its session is
 * still marked ended and its host still told, once. */
TEST_F(FaultTest, MonitorRefusedTheRegistryLockStillMarksAndNotifies)
{
    ProbeReport report;
    PVOID hSession = StartRunning("refused", &report, (HWND)0x7, 77);

    /* The monitor's first two requests of the registry lock. */
    SeamFail(SEAM_PlatWaitMutex, 1, PLAT_WAIT_TIMEOUT, 2, SEAM_OTHER_THREADS);
    ASSERT_TRUE(TsKillProcess(report.Pid()));
    ASSERT_TRUE(TsWaitDescriptors(nDescriptors0, ZXC_WAIT_MS)) << "the monitor is done";
    EXPECT_EQ(SeamFailed(SEAM_PlatWaitMutex), 2);
    Lines posts;
    for (const std::string &e : SeamEvents()) {
        if (e.compare(0, 5, "post ") == 0) {
            posts.push_back(e);
        }
    }
    EXPECT_EQ(posts, Lines({"post 7 77"}));
    EXPECT_STREQ(cErrorMsg, "Error in request lock: rc=258");
    SeamReset();
    EXPECT_EQ(End(hSession).ulRC, ZELMXCC_OK);
    EXPECT_EQ(SeamEvents(), Lines()) << "ended: no windows, no forced exit";
}

/* A session whose registration was refused the registry lock is not in the
 * registry, so its monitor cannot mark it ended: its program's identifier
 * stays taken, as an ended but uncollected process, until the end call. */
TEST_F(FaultTest, UnregisteredSessionKeepsItsProgramsIdentifierUntilTheEndCall)
{
    ProbeReport report;
    PVOID hSession = NULL;
    std::string sReport = NewReportPath();

    ASSERT_NE(hmtxCCInfo, nullptr);
    /* The start's second lock request is the registration's. */
    SeamFail(SEAM_PlatWaitMutex, 2, PLAT_WAIT_TIMEOUT);
    CallResult r = Start(MakeBytesObject("unregistered"), ProbeProgram(sReport).c_str(), NULL,
                         &hSession, (HWND)0x5, 55);
    ASSERT_EQ(r.ulRC, ZELMXCC_OK);
    ASSERT_NE(hSession, nullptr);
    EXPECT_EQ(r.lines, Lines({"Error in request lock: rc=258"}));
    EXPECT_EQ(SeamFailed(SEAM_PlatWaitMutex), 1);
    int nWaitsAfterStart = SeamCalls(SEAM_PlatWaitMutex);
    ASSERT_TRUE(WaitReport(sReport, &report));
    unsigned long long ullDeadline = TsNowMs() + ZXC_WAIT_MS;
    while (TsProcessRunning(report.Pid()) && TsNowMs() < ullDeadline) {
        TsSleepMs(5);
    }
    ASSERT_FALSE(TsProcessRunning(report.Pid()));
    /* The monitor has seen the end once it asks for the registry lock: its
     * search and its lookup each take it. */
    for (bool fAsked = false; !fAsked && TsNowMs() < ullDeadline; TsSleepMs(5)) {
        fAsked = SeamCalls(SEAM_PlatWaitMutex) >= nWaitsAfterStart + 2;
    }
    EXPECT_FALSE(TsWaitProcessGone(report.Pid(), 500)) << "collected while the session names it";
    EXPECT_EQ(TsCountDescriptors(), nDescriptors0 + 1) << "one descriptor for the program";
    for (const std::string &e : SeamEvents()) {
        EXPECT_NE(e.compare(0, 5, "post "), 0) << e;
    }
    EXPECT_EQ(End(hSession).ulRC, ZELMXCC_OK);
    EXPECT_TRUE(TsWaitProcessGone(report.Pid(), ZXC_WAIT_MS));
}

/* A session ended first gets no notification, and its monitor leaves the
 * next session alone even when that one's handles take the same values. */
TEST_F(FaultTest, MonitorOfARemovedSessionNeverTouchesAnotherSession)
{
    ProbeReport first;
    ProbeReport second;
    PVOID hFirst = StartRunning("first", &first, (HWND)0x1, 1);
    ASSERT_EQ(End(hFirst).ulRC, ZELMXCC_OK);
    PVOID hSecond = StartRunning("second", &second, (HWND)0x2, 2);

    ASSERT_TRUE(TsWaitProcessGone(first.Pid(), ZXC_WAIT_MS));
    /* Only the second session's handles remain open: on POSIX one pidfd that
     * the session and its monitor share, on Windows the session's process
     * handle and its monitor's duplicate. */
#ifdef _WIN32
    const int nSecondsHandles = 2;
#else
    const int nSecondsHandles = 1;
#endif
    ASSERT_TRUE(TsWaitDescriptors(nDescriptors0 + nSecondsHandles, ZXC_WAIT_MS));
    for (const std::string &e : SeamEvents()) {
        EXPECT_NE(e.compare(0, 5, "post "), 0) << e;
    }
    SeamReset();
    EXPECT_EQ(Set(hSecond).ulRC, ZELMXCC_OK);
    EXPECT_EQ(SeamEvents(), Lines({"enum"})) << "the second session still counts as running";
    EXPECT_TRUE(TsProcessRunning(second.Pid()));
    SeamReset();
    EXPECT_EQ(End(hSecond).ulRC, ZELMXCC_OK);
    ASSERT_TRUE(TsWaitProcessGone(second.Pid(), ZXC_WAIT_MS));
    ASSERT_TRUE(TsWaitDescriptors(nDescriptors0, ZXC_WAIT_MS));
    for (const std::string &e : SeamEvents()) {
        EXPECT_NE(e.compare(0, 5, "post "), 0) << e;
    }
}

/* ---- Ending and activating, with windows ---------------------------------- */

TEST_F(FaultTest, EndingClosesEachVisibleWindowOfTheProgramThenForcesItsExit)
{
    ProbeReport report;
    PVOID hSession = StartRunning("windows", &report);
    ULONG ulPid = report.Pid();

    SeamFakeWindows({{1, ulPid + 1, TRUE}, {2, ulPid, TRUE}, {3, ulPid, FALSE},
                     {4, ulPid + 1, TRUE}, {5, ulPid, TRUE}});
    CallResult r = End(hSession);
    EXPECT_EQ(r.ulRC, ZELMXCC_OK);
    EXPECT_EQ(SeamEvents(),
              Lines({"enum", "close 2", "sleep 100", "close 5", "sleep 100", "kill"}));
    EXPECT_TRUE(TsWaitProcessGone(ulPid, ZXC_WAIT_MS));
}

TEST_F(FaultTest, ProgramWithoutAVisibleWindowIsForcedToExitAtOnce)
{
    ProbeReport report;
    PVOID hSession = StartRunning("hidden", &report);

    SeamFakeWindows({{7, report.Pid(), FALSE}, {8, report.Pid() + 1, TRUE}});
    EXPECT_EQ(End(hSession).ulRC, ZELMXCC_OK);
    EXPECT_EQ(SeamEvents(), Lines({"enum", "kill"}));
}

/* The first window of the program in enumeration order comes to the front,
 * hidden or not, and no other. */
TEST_F(FaultTest, ActivationBringsTheProgramsFirstWindowToTheFront)
{
    ProbeReport report;
    PVOID hSession = StartRunning("activate", &report);
    ULONG ulPid = report.Pid();

    SeamFakeWindows({{1, ulPid + 1, TRUE}, {2, ulPid, FALSE}, {3, ulPid, TRUE}});
    EXPECT_EQ(Set(hSession).ulRC, ZELMXCC_OK);
    EXPECT_EQ(SeamEvents(), Lines({"enum", "foreground 2"}));

    SeamReset();
    SeamFakeWindows({{1, ulPid + 1, TRUE}});
    EXPECT_EQ(Set(hSession).ulRC, ZELMXCC_OK);
    EXPECT_EQ(SeamEvents(), Lines({"enum"}));
    EXPECT_EQ(End(hSession).ulRC, ZELMXCC_OK);
}

/* ---- Ending: what may fail --------------------------------------------------- */

/* A program that the forced exit cannot end is the host's to know of: the
 * end call says so; the session goes all the same. Both ways the forced
 * exit fails: a step of it that fails (5), and a program that outlives its
 * wait for the end (a process that the system holds in an uninterruptible
 * sleep, which no test can make on demand). */
TEST_F(FaultTest, ForcedExitThatCannotBeMadeIsReportedAndTheSessionGoes)
{
#ifdef _WIN32
    static const LONG alCodes[] = {5, (LONG)WAIT_TIMEOUT};
#else
    static const LONG alCodes[] = {5, ETIMEDOUT};
#endif
    for (LONG lCode : alCodes) {
        SCOPED_TRACE(lCode);
        ProbeReport report;
        PVOID hSession = StartRunning(("survivor" + std::to_string(lCode)).c_str(), &report);

        SeamFail(SEAM_PlatKillProgram, 1, lCode);
        CallResult r = End(hSession);
        EXPECT_EQ(SeamFailed(SEAM_PlatKillProgram), 1);
        EXPECT_EQ(r.ulRC, ZELMXCC_OK);
        EXPECT_EQ(r.lines, Lines({"Error in end program: rc=" + std::to_string(lCode)}));
        EXPECT_FALSE(TsFileExists(report.LastArg()));
        EXPECT_TRUE(TsProcessRunning(report.Pid())) << "nothing stopped it";
        TsKillProcess(report.Pid()); /* its monitor collects it */
        EXPECT_TRUE(TsWaitProcessGone(report.Pid(), ZXC_WAIT_MS));
        SeamReset();
    }
}

/* The removal cannot get the registry lock: 0 and the lock's line; the
 * session stays as it was, and a later end call removes it. */
TEST_F(FaultTest, EndCallWithoutTheRegistryLockReportsItAndKeepsTheSession)
{
    ProbeReport report;
    PVOID hSession = StartRunning("kept", &report);

    /* The call's second request: the API lock's, then the registry's. */
    SeamFail(SEAM_PlatWaitMutex, 2, PLAT_WAIT_TIMEOUT);
    CallResult r = End(hSession);
    EXPECT_EQ(SeamFailed(SEAM_PlatWaitMutex), 1);
    SeamHeal(SEAM_PlatWaitMutex);
    vSessions.push_back(hSession);
    EXPECT_EQ(r.ulRC, ZELMXCC_OK);
    EXPECT_EQ(r.lines, Lines({"Error in request lock: rc=258"}));
    EXPECT_TRUE(TsProcessRunning(report.Pid()));
    EXPECT_EQ(pFirstCCInfo, (POPSCCINFO)hSession);

    r = End(hSession);
    EXPECT_EQ(r.ulRC, ZELMXCC_OK);
    EXPECT_EQ(r.lines, Lines());
    EXPECT_TRUE(TsWaitProcessGone(report.Pid(), ZXC_WAIT_MS));
}

/* A failed release of the API lock is written after the call's print: that
 * call does not print it, and the next call discards it. */
TEST_F(FaultTest, FailedReleaseOfTheApiLockIsNotPrintedByItsCall)
{
    SeamFail(SEAM_PlatReleaseMutex, 1, 1); /* the API lock's: the only one */
    CallResult r = End(NULL);
    EXPECT_EQ(SeamFailed(SEAM_PlatReleaseMutex), 1);
    EXPECT_EQ(r.ulRC, ZELMXCC_OK);
    EXPECT_EQ(r.lines, Lines());
    EXPECT_STREQ(cErrorMsg, "Error in release lock: rc=1");
    r = Set(NULL);
    EXPECT_EQ(r.lines, Lines());
    EXPECT_STREQ(cErrorMsg, "");
}

/* An exported call that cannot get the API lock does nothing, prints
 * nothing, and keeps the lock's text for nobody. */
TEST_F(FaultTest, CallsWithoutTheApiLockReturnZeroAndDoNothing)
{
    SIMWSOBJ hObj = MakeBytesObject("x");
    PVOID hSession = (PVOID)&hSession;
    ProbeReport report;
    PVOID hRunning = StartRunning("running", &report);

    /* Each call's first request is the API lock's. */
    SeamFail(SEAM_PlatWaitMutex, 1, PLAT_WAIT_FAILED, SEAM_EVERY);
    CallResult r = Start(hObj, ProbeProgram(ReportPath("report")).c_str(), NULL, &hSession);
    EXPECT_EQ(r.ulRC, ZELMXCC_OK);
    EXPECT_EQ(r.lines, Lines());
    EXPECT_EQ(hSession, (PVOID)&hSession);
    r = End(hRunning);
    vSessions.push_back(hRunning);
    EXPECT_EQ(r.ulRC, ZELMXCC_OK);
    EXPECT_EQ(r.lines, Lines());
    r = Set(hRunning);
    EXPECT_EQ(r.lines, Lines());
    EXPECT_STREQ(cErrorMsg, "Error in request lock: rc=-1");
    EXPECT_EQ(SeamFailed(SEAM_PlatWaitMutex), 3);
    SeamHeal(SEAM_PlatWaitMutex);
    EXPECT_TRUE(TsProcessRunning(report.Pid()));
    EXPECT_FALSE(TsFileExists(ReportPath("report")));
}

} // namespace

/* ---- The removal and the monitors ------------------------------------------- */

struct RegistryProbe {
    PVOID hRemoved;
    bool fLockFree = false;
    bool fRemovedUnlinked = false;
};

static void ProbeRegistryFromAnotherThread(void *pArg)
{
    RegistryProbe *pProbe = (RegistryProbe *)pArg;

    if (RequestLock(&hmtxCCInfo)) {
        pProbe->fLockFree = true;
        pProbe->fRemovedUnlinked = true;
        for (POPSCCINFO p = pFirstCCInfo; p != NULL; p = (POPSCCINFO)p->pNext) {
            if (p == pProbe->hRemoved) {
                pProbe->fRemovedUnlinked = false;
            }
        }
        ReleaseLock(hmtxCCInfo);
    }
}

static bool HasEvent(const std::string &sEvent)
{
    for (const std::string &e : SeamEvents()) {
        if (e == sEvent) {
            return true;
        }
    }
    return false;
}

/* While an end call closes its program's windows, the registry is free: the
 * record being torn down is no longer in it, and another session's program
 * that ends meanwhile is notified at once, not after the end call. */
TEST_F(FaultTest, RemovalTearsDownOutsideTheRegistryLockWhileOtherMonitorsGoOn)
{
    ProbeReport reportA;
    ProbeReport reportB;
    PVOID hA = StartRunning("removed", &reportA, (HWND)0x10, 1);
    PVOID hB = StartRunning("other", &reportB, (HWND)0x20, 2);
    RegistryProbe probe;
    bool fNotifiedDuring = false;

    probe.hRemoved = hA;
    g_seam.fnDuringEnum = [&]() {
        void *hThread = TsStartThread(ProbeRegistryFromAnotherThread, &probe);
        TsJoinThread(hThread);
        TsKillProcess(reportB.Pid());
        unsigned long long ullEnd = TsNowMs() + ZXC_WAIT_MS;
        while (!(fNotifiedDuring = HasEvent("post 32 2")) && TsNowMs() < ullEnd) {
            TsSleepMs(5);
        }
    };
    CallResult r = End(hA);
    EXPECT_EQ(r.ulRC, ZELMXCC_OK);
    EXPECT_EQ(r.lines, Lines());
    EXPECT_TRUE(probe.fLockFree) << "the registry lock was held through the window walk";
    EXPECT_TRUE(probe.fRemovedUnlinked) << "a monitor could still reach the record";
    EXPECT_TRUE(fNotifiedDuring) << "the other session's monitor waited for the end call";
    EXPECT_TRUE(TsWaitProcessGone(reportA.Pid(), ZXC_WAIT_MS));
    EXPECT_FALSE(HasEvent("post 16 1")) << "the removed session was notified";
    EXPECT_EQ(End(hB).ulRC, ZELMXCC_OK);
}

/* Calls made on the ending thread while its program's windows are asked to
 * close (on Windows a host's window procedure may run then, served by the
 * end call): an end call of the session being ended does nothing, others
 * work as usual and print their own lines, once. */
TEST_F(FaultTest, CallsMadeOnTheEndingThreadDuringTheWindowWalkWorkAsUsual)
{
    ProbeReport reportA;
    ProbeReport reportB;
    PVOID hA = StartRunning("ending", &reportA);
    PVOID hB = StartRunning("other", &reportB);
    ULONG ulSameRC = 1;
    ULONG ulStartRC = 0;
    ULONG ulOtherRC = 1;
    bool fStillLinked = true;

    g_seam.fnDuringEnum = [&]() {
        ulSameRC = SimOpsEndClass(hA);
        ulStartRC = SimOpsStartClass(NULL, 0, NULL, 0, (PSZ) "x", NULL, NULL, NULL, NULL);
        ulOtherRC = SimOpsEndClass(hB);
        fStillLinked = pFirstCCInfo != NULL; /* A was unlinked first */
    };
    CallResult r = End(hA);
    vSessions.erase(std::remove(vSessions.begin(), vSessions.end(), hB), vSessions.end());
    EXPECT_EQ(r.ulRC, ZELMXCC_OK);
    EXPECT_EQ(ulSameRC, ZELMXCC_OK);
    EXPECT_EQ(ulStartRC, ZELMXCC_RC_INVALID_PARAM);
    EXPECT_EQ(ulOtherRC, ZELMXCC_OK);
    EXPECT_FALSE(fStillLinked) << "the other session was not removed";
    /* The failed start's line, printed by that call alone. */
    EXPECT_EQ(r.lines, Lines({"Invalid input parameter"}));
    EXPECT_EQ(pFirstCCInfo, nullptr);
    EXPECT_TRUE(TsWaitProcessGone(reportA.Pid(), ZXC_WAIT_MS));
    EXPECT_TRUE(TsWaitProcessGone(reportB.Pid(), ZXC_WAIT_MS));
}

/* ---- Writing the inputs file -------------------------------------------------- */

/* Pieces of at most 32000 bytes, one write each; a failed write or close
 * deletes the partly written file at once and starts nothing. */
TEST_F(FaultTest, InputsFileIsWrittenInPiecesAndAFailedWriteOrCloseLeavesNoFile)
{
    struct Case {
        const char *pszWhat;
        int nWriteFailAt;
        bool fCloseFails;
        ULONG ulRC;
        Lines lines;
        std::vector<ULONG> writes;
    } aCases[] = {
        {"whole", 0, false, 0, {}, {32000, 32000, 6000}},
        {"second write fails", 2, false, ZELMXCC_RC_FILE_ERROR, {"Error in write file"}, {32000}},
        {"close fails", 0, true, ZELMXCC_RC_FILE_ERROR, {"Error in write file"}, {32000, 32000, 6000}},
    };
    std::string sData(70000, 'p');
    for (size_t i = 0; i < sData.size(); i += 997) {
        sData[i] = (char)('a' + i % 26);
    }

    for (const Case &c : aCases) {
        SCOPED_TRACE(c.pszWhat);
        SIMWSOBJ hObj = MakeBytesObject(sData);
        std::string sReport = NewReportPath();
        PVOID hSession = (PVOID)&hSession;
        ProbeReport report;

        SeamReset();
        if (c.nWriteFailAt > 0) {
            SeamFail(SEAM_PlatWriteFile, c.nWriteFailAt, EIO);
        }
        if (c.fCloseFails) {
            SeamFail(SEAM_PlatCloseFile, 1, EIO);
        }
        CallResult r = Start(hObj, ProbeProgram(sReport).c_str(), NULL, &hSession);
        EXPECT_EQ(SeamFailed(SEAM_PlatWriteFile), c.nWriteFailAt > 0 ? 1 : 0);
        EXPECT_EQ(SeamFailed(SEAM_PlatCloseFile), c.fCloseFails ? 1 : 0);
        SeamHeal(SEAM_PlatWriteFile);
        SeamHeal(SEAM_PlatCloseFile);
        EXPECT_EQ(r.ulRC, c.ulRC);
        EXPECT_EQ(r.lines, c.lines);
        {
            std::lock_guard<SeamLock> lock(g_seam.mtx);
            EXPECT_EQ(g_seam.writes, c.writes) << "the writes made, the failed one not among them";
        }
        if (c.ulRC == ZELMXCC_OK) {
            ASSERT_TRUE(WaitReport(sReport, &report));
            EXPECT_EQ(report.inputs, sData);
            End(hSession);
        } else {
            EXPECT_EQ(hSession, nullptr);
        }
        EXPECT_TRUE(TsWaitChildren(nChildren0, ZXC_WAIT_MS));
        EXPECT_EQ(TsListDir(sTmp), std::vector<std::string>()) << "an inputs file was left";
    }
}
