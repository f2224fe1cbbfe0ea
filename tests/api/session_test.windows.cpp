/* SPDX-License-Identifier: MIT */
/*
 * session_test.windows.cpp - the session scenarios of Windows alone, end to
 * end: ZELMXCC.dll with the reference host DLLs, real class programs
 * (zxcprobe, zxcwin, zxcstall, zxcunload), real windows, a real message
 * loop and real files. The command line and inputs file, drives, a
 * program that asks with a message box or hangs over WM_CLOSE, one held in
 * a DllMain, one that sends to its host during the end call, a host that
 * frees the library. The scenarios both targets share are the table in
 * session_test.cpp.
 */
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "wintest.h"
#include "zelmref.h"
#include "zelmxcc.h"

namespace {

const ULONG ulClassId = 4711;
const unsigned long ulReportWait = 30000; /* a program's report appears within this, ms */

class Session : public ::testing::Test {
protected:
    void SetUp() override
    {
        sDir = TsMakeTempDir("zelmwin");
        sTemp = TsJoin(sDir, "temp");
        ASSERT_TRUE(TsMakeDir(sTemp));
        /* The inputs files are made in the temporary directory. */
        TsSetTempDir(sTemp.c_str());
        sCwd = TsGetCwd();
        ulBlocks = ZelmEnvBlocksInUse();
    }

    void TearDown() override
    {
        for (SIMWSOBJ hObj : ahObjs) {
            ZelmWsDestroyObj(hObj);
        }
        TsChangeDir(sCwd);
        TsSetTempDir(NULL);
        EXPECT_EQ(ZelmEnvBlocksInUse(), ulBlocks) << "memory blocks left in use";
        TsRemoveTree(sDir);
    }

    /* An external object whose data bytes become the inputs file. */
    SIMWSOBJ DataObject(const std::string &data)
    {
        SIMWSOBJ hObj = ZelmWsCreateObj(SIMWS_TYPE_EXTERNAL, FALSE);
        EXPECT_NE(hObj, nullptr);
        EXPECT_EQ(ZelmWsSetData(hObj, data.data(), (ULONG)data.size()), 0u);
        ahObjs.push_back(hObj);
        return hObj;
    }

    std::string Path(const char *pszName)
    {
        return TsJoin(sDir, pszName);
    }

    std::string sDir;
    std::string sTemp;
    std::string sCwd;
    ULONG ulBlocks = 0;
    std::vector<SIMWSOBJ> ahObjs;
};

/* ---- Start: command line, inputs file, temporary files --------------------------- */

TEST_F(Session, InputsFileIsWrittenPassedQuotedAndDeletedAtTheEnd)
{
    /* Bytes that a text-mode write would change. */
    const std::string data("line one\r\nline two\n\0\x1a\xff end", 24);
    std::string report = Path("probe.txt");
    std::string program = WtProgram("zxcprobe") + " --record " + report;
    std::vector<std::string> lines;
    PVOID hClass = NULL;

    ASSERT_EQ(SimOpsStartClass(NULL, 0, DataObject(data), ulClassId, (PSZ)program.c_str(), NULL,
                               NULL, NULL, &hClass),
              ZELMXCC_OK);
    ASSERT_NE(hClass, nullptr);
    ASSERT_TRUE(TsReadReport(report, ulReportWait, &lines));

    /* One argument after the program's own: an absolute name in the
     * temporary directory, quoted on the command line. */
    std::string inputs = TsValue(lines, "arg3");
    EXPECT_EQ(TsValue(lines, "argc"), "4");
    EXPECT_EQ(TsValue(lines, "arg2"), report);
    ASSERT_EQ(inputs.compare(0, sTemp.size() + 1, sTemp + "\\"), 0) << inputs;
    EXPECT_LE(inputs.size(), 260u);
    EXPECT_EQ(TsValue(lines, "cmdline"), program + " " + WtQuote(inputs));

    /* The file holds the object's bytes exactly, and stays while the
     * session lasts. */
    std::string copy;
    ASSERT_TRUE(TsReadFile(report + ".inputs", &copy));
    EXPECT_EQ(copy, data);
    EXPECT_TRUE(TsFileExists(inputs));

    EXPECT_EQ(SimOpsEndClass(hClass), ZELMXCC_OK);
    EXPECT_FALSE(TsFileExists(inputs));
    EXPECT_TRUE(TsListDir(sTemp).empty());
}

TEST_F(Session, InputsFileHeldOpenByTheProgramIsDeletedOnceTheProgramHasExited)
{
    std::string report = Path("probe.txt");
    std::string program = WtProgram("zxcprobe") + " --hold-inputs --forever --record " + report;
    std::vector<std::string> lines;
    PVOID hClass = NULL;

    ASSERT_EQ(SimOpsStartClass(NULL, 0, DataObject("held"), ulClassId, (PSZ)program.c_str(), NULL,
                               NULL, NULL, &hClass),
              ZELMXCC_OK);
    ASSERT_TRUE(TsReadReport(report, ulReportWait, &lines));
    std::string inputs = TsValue(lines, "arg5");
    ASSERT_TRUE(TsFileExists(inputs)) << inputs;
    /* While the program runs, the file cannot go. */
    EXPECT_FALSE(DeleteFileA(inputs.c_str()));

    TsCaptureStderrBegin();
    ULONG ulRC = SimOpsEndClass(hClass);
    std::string errors = TsCaptureStderrEnd();
    EXPECT_EQ(ulRC, ZELMXCC_OK);
    EXPECT_EQ(errors, "");
    EXPECT_FALSE(TsFileExists(inputs));
}

TEST_F(Session, QuotedProgramPathWithBlanksAndItsArgumentsArePassedOn)
{
    std::string spaced = TsJoin(sDir, "class programs");
    std::string copy = TsJoin(spaced, "zxcprobe.exe");
    std::string report = Path("probe.txt");
    std::string program = WtQuote(copy) + " --exit 0 --record " + WtQuote(report);
    std::vector<std::string> lines;
    PVOID hClass = NULL;

    ASSERT_TRUE(TsMakeDir(spaced));
    ASSERT_TRUE(CopyFileA(WtProgram("zxcprobe").c_str(), copy.c_str(), TRUE));
    ASSERT_EQ(SimOpsStartClass(NULL, 0, DataObject("x"), ulClassId, (PSZ)program.c_str(), NULL,
                               NULL, NULL, &hClass),
              ZELMXCC_OK);
    ASSERT_TRUE(TsReadReport(report, ulReportWait, &lines));
    EXPECT_EQ(TsValue(lines, "argc"), "6");
    EXPECT_EQ(TsValue(lines, "arg4"), report);
    EXPECT_EQ(TsValue(lines, "cmdline").compare(0, program.size() + 1, program + " "), 0);
    EXPECT_EQ(SimOpsEndClass(hClass), ZELMXCC_OK);
}

TEST_F(Session, MissingProgramFailsWithTheSystemsCodeAndLeavesNothing)
{
    const char *apszPrograms[] = {
        "Z:\\no\\such\\directory\\zelm-missing.exe",
        "zelm-missing-program-on-no-path.exe --record x",
    };

    for (const char *pszProgram : apszPrograms) {
        SCOPED_TRACE(pszProgram);
        PVOID hClass = (PVOID)&hClass;
        TsCaptureStderrBegin();
        ULONG ulRC = SimOpsStartClass(NULL, 0, DataObject("inputs"), ulClassId, (PSZ)pszProgram,
                                      NULL, NULL, NULL, &hClass);
        std::vector<std::string> errors = TsLines(TsCaptureStderrEnd());
        EXPECT_EQ(ulRC, ZELMXCC_RC_START_ERROR);
        EXPECT_EQ(hClass, nullptr);
        EXPECT_NE(std::find(errors.begin(), errors.end(), "Error in start session: rc=2"),
                  errors.end())
            << ::testing::PrintToString(errors);
        /* The inputs file written for it is gone again. */
        EXPECT_TRUE(TsListDir(sTemp).empty());
        EXPECT_EQ(ZelmEnvBlocksInUse(), ulBlocks);
    }
}

/* ---- Standard error that takes nothing ------------------------------------------ */

const ULONG ulStallCallMs = 10000; /* far above the second a line may cost */

/* Everything the pipe holds now. */
std::string DrainPipe(HANDLE hRead)
{
    std::string text;
    char buf[4096];
    DWORD dwAvail = 0;
    DWORD dwRead = 0;

    while (PeekNamedPipe(hRead, NULL, 0, NULL, &dwAvail, NULL) && dwAvail > 0 &&
           ReadFile(hRead, buf, std::min<DWORD>(dwAvail, sizeof(buf)), &dwRead, NULL) &&
           dwRead > 0) {
        text.append(buf, dwRead);
    }
    return text;
}

DWORD WINAPI StallSetThread(LPVOID pv)
{
    ULONGLONG ullStart = GetTickCount64();

    SimOpsSetClass(NULL);
    *(ULONG *)pv = (ULONG)(GetTickCount64() - ullStart);
    return 0;
}

/* A pipe filled to its size (a filler thread, in case it blocks after all),
 * or false. */
bool FillPipe(HANDLE hWrite, DWORD cbFill)
{
    struct Fill {
        HANDLE h;
        DWORD cb;
        static DWORD WINAPI Run(LPVOID pv)
        {
            Fill *p = (Fill *)pv;
            std::string bytes(p->cb, 'x');
            DWORD dwWritten = 0;
            return WriteFile(p->h, bytes.data(), p->cb, &dwWritten, NULL) && dwWritten == p->cb
                       ? 0
                       : 1;
        }
    } fill = {hWrite, cbFill};
    DWORD dwCode = 1;
    HANDLE hThread = CreateThread(NULL, 0, Fill::Run, &fill, 0, NULL);

    if (hThread == NULL) {
        return false;
    }
    if (WaitForSingleObject(hThread, ulStallCallMs) != WAIT_OBJECT_0) {
        CancelSynchronousIo(hThread);
        WaitForSingleObject(hThread, INFINITE);
    }
    GetExitCodeThread(hThread, &dwCode);
    CloseHandle(hThread);
    return dwCode == 0;
}

/* Standard error is a full pipe that nobody reads: the failing calls lose
 * their lines whole and return, another thread's call is not held up, and
 * once the pipe is drained the lines come again, whole and in order. */
TEST_F(Session, StandardErrorThatTakesNothingCostsACallAtMostAboutASecond)
{
    const DWORD cbPipe = 4096;
    const std::string sFill(cbPipe, 'x');
    const char *pszMissing = "Z:\\no\\such\\directory\\zelm-missing.exe";
    HANDLE hRead = NULL;
    HANDLE hWrite = NULL;
    PVOID hClass = NULL;
    ULONG ulSetMs = ~0UL;
    ULONGLONG ullStart;
    std::string text;

    ASSERT_TRUE(CreatePipe(&hRead, &hWrite, NULL, cbPipe));
    fflush(stderr);
    int fdSaved = _dup(2);
    int fdPipe = _open_osfhandle((intptr_t)hWrite, _O_WRONLY | _O_BINARY);
    ASSERT_GE(fdPipe, 0);
    ASSERT_EQ(_dup2(fdPipe, 2), 0);
    _close(fdPipe);
    ASSERT_TRUE(FillPipe((HANDLE)_get_osfhandle(2), cbPipe));

    /* A start refused for its arguments. */
    ullStart = GetTickCount64();
    EXPECT_EQ(SimOpsStartClass(NULL, 0, NULL, ulClassId, (PSZ) "x", NULL, NULL, NULL, NULL),
              ZELMXCC_RC_INVALID_PARAM);
    EXPECT_LT(GetTickCount64() - ullStart, ulStallCallMs);

    /* A start whose program is missing, while another thread asks to set. */
    ullStart = GetTickCount64();
    HANDLE hSetter = CreateThread(NULL, 0, StallSetThread, &ulSetMs, 0, NULL);
    ASSERT_NE(hSetter, nullptr);
    EXPECT_EQ(SimOpsStartClass(NULL, 0, DataObject("inputs"), ulClassId, (PSZ)pszMissing, NULL,
                               NULL, NULL, &hClass),
              ZELMXCC_RC_START_ERROR);
    EXPECT_EQ(hClass, nullptr);
    EXPECT_LT(GetTickCount64() - ullStart, ulStallCallMs);
    EXPECT_EQ(WaitForSingleObject(hSetter, ulStallCallMs), WAIT_OBJECT_0);
    CloseHandle(hSetter);
    EXPECT_LT(ulSetMs, ulStallCallMs);
    EXPECT_TRUE(TsListDir(sTemp).empty());

    /* What the pipe held is the filling alone: no line, not even part of one. */
    EXPECT_EQ(DrainPipe(hRead), sFill);

    /* Drained, it takes lines again: once one has gone out (the first may
     * be given only a short try), the lines of later calls arrive whole and
     * in order. */
    for (int nTry = 0; nTry < 50 && text.empty(); nTry++) {
        SimOpsStartClass(NULL, 0, NULL, ulClassId, (PSZ) "x", NULL, NULL, NULL, NULL);
        text = DrainPipe(hRead);
        EXPECT_EQ(text.size() % 24, 0u) << text;
        EXPECT_EQ(text, text.empty() ? "" : "Invalid input parameter\n") << text;
    }
    EXPECT_EQ(SimOpsStartClass(NULL, 0, NULL, ulClassId, (PSZ) "x", NULL, NULL, NULL, NULL),
              ZELMXCC_RC_INVALID_PARAM);
    EXPECT_EQ(SimOpsStartClass(NULL, 0, DataObject("inputs"), ulClassId, (PSZ)pszMissing, NULL,
                               NULL, NULL, &hClass),
              ZELMXCC_RC_START_ERROR);
    EXPECT_EQ(DrainPipe(hRead), "Invalid input parameter\nError in start session: rc=2\n");

    fflush(stderr);
    _dup2(fdSaved, 2);
    _close(fdSaved);
    CloseHandle(hRead);
}

/* ---- Working directory and drive ------------------------------------------------- */

TEST_F(Session, WorkingDirectoryOnAnotherDriveIsUsedAndTheHostsIsRestored)
{
    /* The build lies on Z: (Wine maps the Unix root there), the temporary
     * directory on C:. The drive letter is given in lower case. */
    std::string onC = TsJoin(sDir, "work");
    std::string onZ = WtBinDir();
    ASSERT_TRUE(TsMakeDir(onC));
    ASSERT_EQ(toupper((unsigned char)onC[0]), 'C') << onC;
    ASSERT_EQ(toupper((unsigned char)onZ[0]), 'Z') << onZ;

    struct DirCase {
        std::string hostDir;
        std::string workingDir;
        int nDrive;
    };
    std::vector<DirCase> aCases = {
        {onZ, "c" + onC.substr(1), 3},
        {onC, "z" + onZ.substr(1), 26},
        {onC, "C" + onC.substr(1), 3},
    };

    int nCase = 0;
    for (const DirCase &c : aCases) {
        SCOPED_TRACE(c.workingDir);
        std::string report = Path(("dir" + std::to_string(++nCase) + ".txt").c_str());
        std::string program = WtProgram("zxcprobe") + " --record " + report;
        std::vector<std::string> lines;
        PVOID hClass = NULL;

        ASSERT_TRUE(TsChangeDir(c.hostDir));
        std::string hostCwd = TsGetCwd();
        int nHostDrive = _getdrive();

        ASSERT_EQ(SimOpsStartClass(NULL, 0, DataObject("d"), ulClassId, (PSZ)program.c_str(),
                                   (PSZ)c.workingDir.c_str(), NULL, NULL, &hClass),
                  ZELMXCC_OK);
        EXPECT_EQ(TsGetCwd(), hostCwd);
        EXPECT_EQ(_getdrive(), nHostDrive);

        ASSERT_TRUE(TsReadReport(report, ulReportWait, &lines));
        EXPECT_EQ(_stricmp(TsValue(lines, "cwd").c_str(), c.workingDir.c_str()), 0)
            << TsValue(lines, "cwd");
        EXPECT_EQ(TsValue(lines, "drive"), std::to_string(c.nDrive));
        EXPECT_EQ(SimOpsEndClass(hClass), ZELMXCC_OK);
    }
}

/* ---- End ------------------------------------------------------------------------------ */

/* The end call from a thread of its own, as a host's second thread would
 * make it, so that the test's thread can play the user meanwhile. */
struct EndCall {
    PVOID hClass;
    ULONG ulRC;
};

void RunEndCall(void *pv)
{
    EndCall *pCall = (EndCall *)pv;

    pCall->ulRC = SimOpsEndClass(pCall->hClass);
}

TEST_F(Session, EndCallWaitsWhileTheProgramAsksItsUserAndGoesOnOnceAnswered)
{
    std::string log = Path("close.log");
    std::string report = Path("win.txt");
    std::string program = WtProgram("zxcwin") + " --on-close ask --exit 5 --log " + log +
                          " --record " + report;
    std::vector<std::string> lines;
    PVOID hClass = NULL;

    ASSERT_EQ(SimOpsStartClass(NULL, 0, DataObject("a"), ulClassId, (PSZ)program.c_str(), NULL,
                               NULL, NULL, &hClass),
              ZELMXCC_OK);
    ASSERT_TRUE(TsReadReport(report, ulReportWait, &lines));
    unsigned long ulPid = strtoul(TsValue(lines, "pid").c_str(), NULL, 10);
    HANDLE hProc = WtOpenProcess(ulPid);
    ASSERT_NE(hProc, nullptr);

    EndCall call = {hClass, 0xFFFFFFFFUL};
    HANDLE hEnd = (HANDLE)TsStartThread(RunEndCall, &call);
    HWND hwndBox = WtWaitProcessWindow(ulPid, "#32770", ulReportWait);
    EXPECT_NE(hwndBox, nullptr) << "no box came up";

    /* The user takes his time: the end call waits for him, and the
     * program lives on. */
    EXPECT_EQ(WaitForSingleObject(hEnd, 6000), (DWORD)WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(hProc, 0), (DWORD)WAIT_TIMEOUT);

    /* He answers "No": the program ends, and so does the end call. */
    if (hwndBox != NULL) {
        EXPECT_TRUE(PostMessageA(hwndBox, WM_COMMAND, MAKEWPARAM(IDNO, BN_CLICKED),
                                 (LPARAM)GetDlgItem(hwndBox, IDNO)));
    }
    bool fEnded = WaitForSingleObject(hEnd, 30000) == WAIT_OBJECT_0;
    EXPECT_TRUE(fEnded) << "the end call still waits";
    if (!fEnded) {
        /* Never leave the end call running on a record of this test. */
        TerminateProcess(hProc, 99);
    }
    TsJoinThread(hEnd);
    EXPECT_EQ(call.ulRC, ZELMXCC_OK);
    EXPECT_NE(WtWaitExit(hProc, 30000), -1);
    CloseHandle(hProc);

    /* The program was told the answer before the end call went on. */
    std::string text;
    ASSERT_TRUE(TsReadFile(log, &text));
    std::vector<std::string> logLines = TsLines(text);
    ASSERT_EQ(logLines.size(), 2u) << text;
    EXPECT_EQ(logLines[0].compare(0, 6, "close "), 0) << text;
    EXPECT_EQ(logLines[1], "answer=" + std::to_string(IDNO));
}

TEST_F(Session, ProgramThatHangsOverTheRequestHoldsTheEndCallOnlyUntilItCountsAsHung)
{
    std::string log = Path("close.log");
    std::string report = Path("win.txt");
    std::string program = WtProgram("zxcwin") + " --windows vv --on-close hang --log " + log +
                          " --record " + report;
    std::vector<std::string> lines;
    PVOID hClass = NULL;

    ASSERT_EQ(SimOpsStartClass(NULL, 0, DataObject("h"), ulClassId, (PSZ)program.c_str(), NULL,
                               NULL, NULL, &hClass),
              ZELMXCC_OK);
    ASSERT_TRUE(TsReadReport(report, ulReportWait, &lines));
    HANDLE hProc = WtOpenProcess(strtoul(TsValue(lines, "pid").c_str(), NULL, 10));
    ASSERT_NE(hProc, nullptr);

    /* The first request hangs the program (its thread sleeps). The system
     * counts a thread as hung once it has not asked for a message for 5 s:
     * the end call waits that long, then goes on without a request to the
     * second window and forces the program out. */
    unsigned long long ullStart = TsNowMs();
    EXPECT_EQ(SimOpsEndClass(hClass), ZELMXCC_OK);
    unsigned long long ullTaken = TsNowMs() - ullStart;
    EXPECT_GE(ullTaken, 4500u) << "the end call did not wait for the program";
    EXPECT_LT(ullTaken, 20000u) << "the end call waited for a hung program";
    EXPECT_EQ(WtWaitExit(hProc, 30000), 0);
    std::string text;
    ASSERT_TRUE(TsReadFile(log, &text));
    EXPECT_EQ(TsLines(text).size(), 1u) << text;
    CloseHandle(hProc);
}

/* A program held in its loader (a DllMain that does not return, the loader
 * lock held) never runs the exit thread made in it: the end call ends it
 * from outside after a short wait, and returns only once it is gone. */
TEST_F(Session, ProgramHeldInADllMainIsEndedBeforeTheEndCallReturns)
{
    struct StallCase {
        const char *pszStall;
        bool fWaitForIt; /* end once it is held; else at once after the start */
    };
    const StallCase aCases[] = {
        {"process", true},
        {"thread", true},
        {"thread", false},
    };
    int nChildren0 = TsCountChildren();

    int nCase = 0;
    for (const StallCase &c : aCases) {
        SCOPED_TRACE(std::string(c.pszStall) + (c.fWaitForIt ? ", held" : ", at once"));
        std::string report = Path(("stall" + std::to_string(++nCase) + ".txt").c_str());
        std::string program = WtProgram("zxcstall") + " --stall " + c.pszStall + " --record " +
                              report;
        std::vector<std::string> lines;
        PVOID hClass = NULL;
        HANDLE hProc = NULL;
        unsigned long ulPid = 0;

        ASSERT_EQ(SimOpsStartClass(NULL, 0, DataObject("s"), ulClassId, (PSZ)program.c_str(), NULL,
                                   NULL, NULL, &hClass),
                  ZELMXCC_OK);
        if (c.fWaitForIt) {
            ASSERT_TRUE(TsReadReport(report, ulReportWait, &lines));
            ulPid = strtoul(TsValue(lines, "pid").c_str(), NULL, 10);
            hProc = WtOpenProcess(ulPid);
            ASSERT_NE(hProc, nullptr);
        }

        unsigned long long ullStart = TsNowMs();
        TsCaptureStderrBegin();
        ULONG ulRC = SimOpsEndClass(hClass);
        std::string errors = TsCaptureStderrEnd();
        unsigned long long ullTaken = TsNowMs() - ullStart;

        EXPECT_EQ(ulRC, ZELMXCC_OK);
        EXPECT_EQ(errors, "");
        /* Gone when the call returns, not a moment later. */
        EXPECT_EQ(TsCountChildren(), nChildren0) << "a program is left";
        if (hProc != NULL) {
            EXPECT_EQ(WtWaitExit(hProc, 0), 0) << "still running, or not exit code 0";
            if (WaitForSingleObject(hProc, 0) != WAIT_OBJECT_0) {
                TsKillProcess(ulPid);
            }
            CloseHandle(hProc);
        }
        /* About a second for the exit thread, then the program is
         * terminated: a bound that only a call waiting for good misses. */
        EXPECT_LT(ullTaken, 15000u);
        EXPECT_TRUE(TsListDir(sTemp).empty());
    }
}

/* What the host's window procedure sees and does while an end call runs on
 * its thread. */
struct HostSeen {
    bool fInEndCall = false;   /* set around the end call */
    bool fDuringCall = false;  /* the data came while the end call ran */
    std::string data;          /* what WM_COPYDATA brought */
    PVOID hSame = NULL;        /* the session being ended */
    PVOID hOther = NULL;       /* another session */
    ULONG ulSameRC = 0xFFFFFFFFUL;
    ULONG ulOtherRC = 0xFFFFFFFFUL;
    ULONG ulSetRC = 0xFFFFFFFFUL;
};

HostSeen *pHostSeen = NULL;

/* Keeps the data, then calls the library as a host may from there: the
 * end call of the session being ended (nothing to do), the activation and
 * the end of another session (done as usual). Answers 42. */
LRESULT CALLBACK HostProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_COPYDATA && pHostSeen != NULL) {
        const COPYDATASTRUCT *pcds = (const COPYDATASTRUCT *)lParam;
        pHostSeen->data.assign((const char *)pcds->lpData, pcds->cbData);
        pHostSeen->fDuringCall = pHostSeen->fInEndCall;
        pHostSeen->ulSameRC = SimOpsEndClass(pHostSeen->hSame);
        pHostSeen->ulSetRC = SimOpsSetClass(pHostSeen->hOther);
        pHostSeen->ulOtherRC = SimOpsEndClass(pHostSeen->hOther);
        return 42;
    }
    return DefWindowProcA(hwnd, uMsg, wParam, lParam);
}

/* Ends a program that the test has not seen end within a minute, so that a
 * call that waits for good fails the test instead of holding it. */
struct Watchdog {
    HANDLE hCancel;
    unsigned long ulPid;
};

void RunWatchdog(void *pv)
{
    Watchdog *pDog = (Watchdog *)pv;

    if (WaitForSingleObject(pDog->hCancel, 60000) == WAIT_TIMEOUT) {
        TsKillProcess(pDog->ulPid);
    }
}

TEST_F(Session, ProgramThatSendsToItsHostWhileClosingIsServedDuringTheEndCall)
{
    WNDCLASSA wc;
    memset(&wc, 0, sizeof(wc));
    wc.lpfnWndProc = HostProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "ZelmTestCopyHost";
    RegisterClassA(&wc);
    HWND hwndHost = CreateWindowExA(0, wc.lpszClassName, "zelm host", WS_OVERLAPPEDWINDOW, 300,
                                    300, 200, 120, NULL, NULL, wc.hInstance, NULL);
    ASSERT_NE(hwndHost, nullptr);
    char pcHost[32];
    snprintf(pcHost, sizeof(pcHost), "%lx", (unsigned long)(ULONG_PTR)hwndHost);

    std::string report = Path("win.txt");
    std::string saved = Path("saved.txt");
    std::string program = WtProgram("zxcwin") + " --on-close send --host " + pcHost +
                          " --save " + saved + " --exit 6 --record " + report;
    std::string otherReport = Path("other.txt");
    std::string other = WtProgram("zxcwin") + " --on-close exit --exit 3 --record " + otherReport;
    std::vector<std::string> lines;
    std::vector<std::string> otherLines;
    HostSeen seen;
    PVOID hClass = NULL;
    PVOID hOther = NULL;

    ASSERT_EQ(SimOpsStartClass(NULL, 0, DataObject("c"), ulClassId, (PSZ)program.c_str(), NULL,
                               NULL, NULL, &hClass),
              ZELMXCC_OK);
    ASSERT_EQ(SimOpsStartClass(NULL, 0, DataObject("o"), ulClassId, (PSZ)other.c_str(), NULL, NULL,
                               NULL, &hOther),
              ZELMXCC_OK);
    ASSERT_TRUE(TsReadReport(report, ulReportWait, &lines));
    ASSERT_TRUE(TsReadReport(otherReport, ulReportWait, &otherLines));
    unsigned long ulPid = strtoul(TsValue(lines, "pid").c_str(), NULL, 10);
    HANDLE hProc = WtOpenProcess(ulPid);
    HANDLE hOtherProc = WtOpenProcess(strtoul(TsValue(otherLines, "pid").c_str(), NULL, 10));
    ASSERT_NE(hProc, nullptr);
    ASSERT_NE(hOtherProc, nullptr);

    /* A message posted to the host is no message sent to it: the end call
     * leaves it queued. */
    const UINT ulPosted = WM_APP + 5;
    ASSERT_TRUE(PostMessageA(hwndHost, ulPosted, 0, 0));

    Watchdog dog = {CreateEventA(NULL, TRUE, FALSE, NULL), ulPid};
    ASSERT_NE(dog.hCancel, nullptr);
    void *hDog = TsStartThread(RunWatchdog, &dog);
    seen.hSame = hClass;
    seen.hOther = hOther;
    pHostSeen = &seen;
    seen.fInEndCall = true;
    TsCaptureStderrBegin();
    ULONG ulRC = SimOpsEndClass(hClass);
    std::string errors = TsCaptureStderrEnd();
    seen.fInEndCall = false;
    pHostSeen = NULL;
    SetEvent(dog.hCancel);
    TsJoinThread(hDog);
    CloseHandle(dog.hCancel);

    EXPECT_EQ(ulRC, ZELMXCC_OK);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(seen.data, "state of win1");
    EXPECT_TRUE(seen.fDuringCall) << "the host got nothing during the end call";
    EXPECT_EQ(seen.ulSameRC, ZELMXCC_OK);
    EXPECT_EQ(seen.ulSetRC, ZELMXCC_OK);
    EXPECT_EQ(seen.ulOtherRC, ZELMXCC_OK);

    /* The program saved with the host's answer and ended by itself. */
    std::string text;
    EXPECT_TRUE(TsReadFile(saved, &text));
    EXPECT_EQ(text, "reply=42\n");
    EXPECT_EQ(WtWaitExit(hProc, 30000), 6);
    /* The other session was ended from the window procedure, as usual. */
    EXPECT_NE(WtWaitExit(hOtherProc, 30000), -1);
    CloseHandle(hProc);
    CloseHandle(hOtherProc);

    MSG msg;
    EXPECT_TRUE(PeekMessageA(&msg, hwndHost, ulPosted, ulPosted, PM_REMOVE))
        << "the posted message was taken";
    /* Both inputs files are gone: both sessions were removed. */
    EXPECT_TRUE(TsListDir(sTemp).empty());
    DestroyWindow(hwndHost);
}

/* A host that frees the library after ending its sessions, while their
 * monitor threads still run in it, lives on. */
TEST_F(Session, HostThatFreesTheLibraryAfterEndingItsSessionLivesOnAndExitsZero)
{
    std::string report = Path("unload.txt");
    std::string probe = WtQuote(WtProgram("zxcprobe")) + " --forever --record " + WtQuote(report);
    std::string cmd = WtQuote(WtProgram("zxcunload")) + " " + WtQuote(WtBinDir()) + " " +
                      WtQuote(probe) + " " + WtQuote(report);
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    std::vector<char> line(cmd.begin(), cmd.end());

    line.push_back('\0');
    memset(&si, 0, sizeof(si));
    si.cb = sizeof(si);
    ASSERT_TRUE(CreateProcessA(NULL, line.data(), NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi));
    CloseHandle(pi.hThread);
    long lExit = WtWaitExit(pi.hProcess, 120000);
    if (lExit == -1) {
        TerminateProcess(pi.hProcess, 99);
        WaitForSingleObject(pi.hProcess, 10000);
    }
    CloseHandle(pi.hProcess);
    EXPECT_EQ(lExit, 0) << "exit code " << std::hex << lExit;
    /* (The host passes no external object: its inputs file is the working
     * set's, which the end call leaves to it, in the temporary directory.) */
}

} // namespace
