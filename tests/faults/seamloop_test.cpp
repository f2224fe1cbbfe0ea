/* SPDX-License-Identifier: MIT */
/*
 * seamloop_test.cpp - every seam call of a start and an end, failed in
 * turn. A clean run counts how often each call happens, on the test's
 * thread and on the monitor's; then, for each call and each n, the n-th
 * call alone fails, and the outcome must be one the interface documents:
 * a known result code, known message lines (at least one with a code other
 * than 0), nothing left behind, and a library that works normally after.
 */
#include "zxctest.h"

#include <string.h>

#include "seam.h"

namespace {

/* What a failed call reports where it reports a system code: EIO on
 * Linux, ERROR_ACCESS_DENIED on Windows. */
const LONG lLoopCode = 5;

/* A short wait for a monitor that may have been kept from its work. */
const unsigned long ulMonitorWaitMs = 3000;

struct LoopCase {
    const char *pszName;
    bool fDataFile;     /* an object with a data file; else one with data bytes (a temp file) */
    bool fWorkingDir;   /* in a working directory of its own; else the host's */
    bool fEndsByItself; /* the program ends, and its monitor is done, before the end call */
};

const LoopCase aLoopCases[] = {
    {"TempFileInAWorkingDirectory", false, true, false},
    {"DataFile", true, false, false},
    {"ProgramThatEndedByItself", false, false, true},
};

/* The message lines the library knows, exactly or up to the code. */
bool IsLibraryLine(const std::string &sLine)
{
    static const char *const apszExact[] = {
        "Invalid input parameter", "Out of memory", "Error in data file name",
        "Error in get buffer", "Error in get full path", "Error in get current directory",
        "Error in change directory", "Error in change drive", "Error in generate filename",
        "Error in open file", "Error in write file", "Error in restore drive",
        "Error in restore directory", "Error in remove file"};
    static const char *const apszWithCode[] = {
        "Error in working set query: rc=", "Error in working set store: rc=",
        "Error in start session: rc=", "Error in request lock: rc=", "Error in release lock: rc=",
        "Error in end program: rc="};

    for (const char *psz : apszExact) {
        if (sLine == psz) {
            return true;
        }
    }
    for (const char *psz : apszWithCode) {
        size_t cch = strlen(psz);
        if (sLine.compare(0, cch, psz) == 0 && sLine.size() > cch) {
            size_t i = cch + (sLine[cch] == '-' ? 1 : 0);
            if (i < sLine.size() && sLine.find_first_not_of("0123456789", i) == std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

bool HasLine(const Lines &lines, const char *pszLine)
{
    for (const std::string &s : lines) {
        if (s == pszLine) {
            return true;
        }
    }
    return false;
}

bool IsRegistered(PVOID hSession)
{
    for (POPSCCINFO p = pFirstCCInfo; p != NULL; p = (POPSCCINFO)p->pNext) {
        if (p == hSession) {
            return true;
        }
    }
    return false;
}

std::string Show(const Lines &lines)
{
    std::string s;
    for (const std::string &line : lines) {
        s += "\n    " + line;
    }
    return s.empty() ? " (none)" : s;
}

class SeamLoopTest : public ClassTest, public ::testing::WithParamInterface<LoopCase> {
protected:
    SIMWSOBJ hBytes = NULL;
    SIMWSOBJ hFile = NULL;
    std::string sDataFile;
    ULONG ulBlocksLoop = 0;

    void SetUp() override
    {
        SeamReset();
        ClassTest::SetUp();
        sDataFile = TsJoin(sWork, "data file");
        ASSERT_TRUE(TsWriteFile(sDataFile, "the object's data"));
        hBytes = MakeBytesObject("the object's bytes");
        hFile = MakeFileObject(sDataFile.c_str());
        ulBlocksLoop = ZelmEnvBlocksInUse();
    }
    void TearDown() override
    {
        ClassTest::TearDown();
        SeamReset();
        EXPECT_EQ(pFirstCCInfo, nullptr) << "sessions left in the registry";
    }

    /* One start and one end of the case; the end call is repeated once for
     * a session that the first one could not remove. Every line printed
     * goes to *pAll. */
    void RunOnce(const LoopCase &c, Lines *pAll, ULONG *pulStartRC, bool fClean)
    {
        std::string sReport = NewReportPath();
        std::string sProgram = ProbeProgram(sReport, c.fEndsByItself ? "--exit 0" : "--forever");
        PVOID hSentinel = (PVOID)&sReport;
        PVOID hSession = hSentinel;

        CallResult r = Start(c.fDataFile ? hFile : hBytes, sProgram.c_str(),
                             c.fWorkingDir ? sWork.c_str() : NULL, &hSession, (HWND)0x51, 51);
        *pulStartRC = r.ulRC;
        pAll->insert(pAll->end(), r.lines.begin(), r.lines.end());
        CheckStart(r, hSession, hSentinel);
        if (hSession == NULL || hSession == hSentinel) {
            return;
        }

        ULONG ulPid = ((POPSCCINFO)hSession)->procId;
        if (c.fEndsByItself) {
            /* Its monitor has closed every handle of it once it is done. */
            bool fDone = TsWaitDescriptors(nDescriptors0, fClean ? ZXC_WAIT_MS : ulMonitorWaitMs);
            if (fClean) {
                EXPECT_TRUE(fDone) << "the monitor of a program that ended is done";
            }
        } else {
            SeamFakeWindows({{0x61, ulPid + 1, TRUE}, {0x62, ulPid, FALSE}, {0x63, ulPid, TRUE}});
        }
        for (int i = 0; i < 2; i++) {
            r = End(hSession);
            pAll->insert(pAll->end(), r.lines.begin(), r.lines.end());
            EXPECT_EQ(r.ulRC, ZELMXCC_OK) << "end" << Show(r.lines);
            CheckLines(r.lines);
            if (!IsRegistered(hSession)) {
                break;
            }
        }
        EXPECT_FALSE(IsRegistered(hSession)) << "a second end call removes the session";
        if (SeamFailed(SEAM_PlatKillProgram) > 0 && TsProcessRunning(ulPid)) {
            /* A forced exit that could not be made is reported, and
             * nothing else could stop it: the host's to stop. */
            TsKillProcess(ulPid);
        }
    }

    void CheckLines(const Lines &lines)
    {
        EXPECT_LE(lines.size(), 3u) << Show(lines);
        for (const std::string &s : lines) {
            EXPECT_TRUE(IsLibraryLine(s)) << "unknown line: " << s;
        }
    }

    void CheckStart(const CallResult &r, PVOID hSession, PVOID hSentinel)
    {
        static const ULONG aulCodes[] = {ZELMXCC_OK, ZELMXCC_RC_OUT_OF_MEMORY,
                                         ZELMXCC_RC_INVALID_PARAM, ZELMXCC_RC_FILE_ERROR,
                                         ZELMXCC_RC_START_ERROR};
        bool fKnown = false;
        for (ULONG ul : aulCodes) {
            fKnown = fKnown || r.ulRC == ul;
        }
        EXPECT_TRUE(fKnown) << "start: unknown result " << r.ulRC;
        CheckLines(r.lines);
        if (r.ulRC != ZELMXCC_OK) {
            EXPECT_EQ(hSession, nullptr) << "a failed start leaves no handle";
            /* Only a monitor thread that cannot be started has no line. */
            if (SeamFailed(SEAM_PlatStartThread) == 0) {
                EXPECT_FALSE(r.lines.empty()) << "start " << r.ulRC << " without a line";
            }
        } else {
            for (const std::string &s : r.lines) {
                EXPECT_TRUE(s.compare(0, 21, "Error in request lock") == 0 ||
                            s.compare(0, 21, "Error in release lock") == 0)
                    << "a start that succeeded printed: " << s;
            }
            if (hSession == hSentinel) {
                EXPECT_GT(SeamFailed(SEAM_PlatWaitMutex), 0)
                    << "only a start without the API lock leaves the handle as it was";
                EXPECT_TRUE(r.lines.empty());
            } else {
                EXPECT_NE(hSession, nullptr) << "a start that succeeded gives a handle";
            }
        }
    }

    /* Nothing left behind, apart from what a printed line says the library
     * could not undo; that is cleaned up here. The baseline moves on after
     * a failure so that later rounds are judged on their own. */
    void CheckNothingLeft(const Lines &lines)
    {
        if (HasLine(lines, "Error in restore directory") || HasLine(lines, "Error in restore drive")) {
            /* The host's, and the library's own where it has one (POSIX):
             * a restore that the system refuses brings that back by
             * itself, one that was failed here did not run. */
            TsChangeDir(sHostCwd);
            PlatChangeDir((PSZ)sHostCwd.c_str());
        }
        std::vector<std::string> left = TsListDir(sTmp);
        if (HasLine(lines, "Error in remove file")) {
            for (const std::string &s : left) {
                TsRemoveTree(TsJoin(sTmp, s));
            }
            left.clear();
        }
        EXPECT_TRUE(TsWaitChildren(nChildren0, ZXC_WAIT_MS))
            << "child processes left: " << TsCountChildren() - nChildren0;
        EXPECT_TRUE(TsWaitDescriptors(nDescriptors0, ZXC_WAIT_MS))
            << "descriptors left: " << TsCountDescriptors() - nDescriptors0;
        EXPECT_EQ(ZelmEnvBlocksInUse(), ulBlocksLoop) << "memory-service blocks left";
        EXPECT_TRUE(left.empty()) << "temporary files left, first: "
                                  << (left.empty() ? "" : left[0]);
        EXPECT_EQ(TsGetCwd(), sHostCwd) << "current directory";
        EXPECT_EQ(pFirstCCInfo, nullptr) << "sessions left in the registry";
        if (HasFailure()) {
            for (const std::string &s : left) {
                TsRemoveTree(TsJoin(sTmp, s));
            }
            TsChangeDir(sHostCwd);
            nChildren0 = TsCountChildren();
            nDescriptors0 = TsCountDescriptors();
            ulBlocksLoop = ZelmEnvBlocksInUse();
        }
    }

    /* A session as a host makes one: started, running, ended, silently. */
    void CheckWorksNormally(void)
    {
        ProbeReport report;
        std::string sReport = NewReportPath();
        PVOID hSession = NULL;
        CallResult r = Start(hBytes, ProbeProgram(sReport, "--forever").c_str(), NULL, &hSession);
        EXPECT_EQ(r.ulRC, ZELMXCC_OK) << "afterwards";
        EXPECT_EQ(r.lines, Lines()) << "afterwards";
        EXPECT_TRUE(WaitReport(sReport, &report)) << "afterwards: the program ran";
        EXPECT_EQ(report.inputs, "the object's bytes");
        r = End(hSession);
        EXPECT_EQ(r.ulRC, ZELMXCC_OK) << "afterwards";
        EXPECT_EQ(r.lines, Lines()) << "afterwards";
        CheckNothingLeft(Lines());
    }
};

/* The codes a failed call is tried with. */
std::vector<LONG> CodesFor(SEAMCALL call)
{
    if (call == SEAM_PlatWaitMutex) {
        return {PLAT_WAIT_TIMEOUT, PLAT_WAIT_ABANDONED, PLAT_WAIT_FAILED};
    }
    return {lLoopCode};
}

TEST_P(SeamLoopTest, EveryFailedSeamCallOfAStartAndAnEndIsReportedAndLeavesNothing)
{
    const LoopCase &c = GetParam();
    const SEAMTHREADS aThreads[] = {SEAM_TEST_THREAD, SEAM_OTHER_THREADS};
    int anCount[SEAM_CALLS][2];
    Lines all;
    ULONG ulStartRC = 0;

    /* The clean run: how often each call happens, and on which thread. */
    SeamReset();
    RunOnce(c, &all, &ulStartRC, true);
    ASSERT_EQ(ulStartRC, ZELMXCC_OK);
    ASSERT_EQ(all, Lines());
    CheckNothingLeft(all);
    ASSERT_FALSE(HasFailure());
    int nRounds = 0;
    for (int i = 0; i < SEAM_CALLS; i++) {
        for (int t = 0; t < 2; t++) {
            anCount[i][t] = SeamCalls((SEAMCALL)i, aThreads[t]);
            if (SeamCanFail((SEAMCALL)i)) {
                nRounds += anCount[i][t] * (int)CodesFor((SEAMCALL)i).size();
            }
        }
    }
    std::string sCounts;
    for (int i = 0; i < SEAM_CALLS; i++) {
        if (anCount[i][0] + anCount[i][1] > 0) {
            sCounts += std::string(" ") + SeamCallName((SEAMCALL)i) + "=" +
                       std::to_string(anCount[i][0]) + "+" + std::to_string(anCount[i][1]);
        }
    }
    RecordProperty("calls", sCounts); /* test's thread + monitor's, in the clean run */
    RecordProperty("rounds", nRounds);
    EXPECT_GT(anCount[SEAM_PlatStartProgram][0], 0);
    EXPECT_GT(anCount[SEAM_PlatWaitProgram][1], 0) << "the monitor's calls are counted";
    EXPECT_GT(nRounds, 20);

    for (int i = 0; i < SEAM_CALLS; i++) {
        SEAMCALL call = (SEAMCALL)i;
        if (!SeamCanFail(call)) {
            continue;
        }
        for (int t = 0; t < 2; t++) {
            for (int n = 1; n <= anCount[i][t]; n++) {
                for (LONG lCode : CodesFor(call)) {
                    SCOPED_TRACE(std::string(SeamCallName(call)) + " call " + std::to_string(n) +
                                 (t == 0 ? " of the test's thread" : " of the monitor") +
                                 " fails with " + std::to_string(lCode));
                    all.clear();
                    SeamReset();
                    SeamFail(call, n, lCode, 1, aThreads[t]);
                    RunOnce(c, &all, &ulStartRC, false);
                    CheckNothingLeft(all); /* the monitor is done too */
                    EXPECT_EQ(SeamFailed(call), 1) << "the call happened as often as counted";
                    SeamReset();
                    CheckWorksNormally();
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Seam, SeamLoopTest, ::testing::ValuesIn(aLoopCases),
                         [](const ::testing::TestParamInfo<LoopCase> &info) {
                             return std::string(info.param.pszName);
                         });

} // namespace
