/* SPDX-License-Identifier: MIT */
/*
 * programs_test.cpp - class programs on the POSIX backend: the argument
 * vector, the start (session, descriptors, directory, signals), killing,
 * waiting and collecting, through real runs of the probe program.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include "platutil.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

typedef std::vector<std::string> ARGS;


/* ---- Splitting ------------------------------------------------------------- */

TEST_F(PlatPosixTest, SplitFollowsTheCommandLineRules)
{
    static const struct {
        const char *pszText;
        ARGS astrArgs;
    } aCases[] = {
        {"prog", {"prog"}},
        {"  prog   a\tb  ", {"prog", "a", "b"}},
        {"", {}},
        {" \t  ", {}},
        {"a \"b c\" d", {"a", "b c", "d"}},
        {"\"a b\"c\" d\"", {"a bc d"}},
        {"a\"\"b", {"ab"}},
        {"\"\"", {""}},
        {"a \"\" b", {"a", "", "b"}},
        {"\"unterminated b", {"unterminated b"}},
        {"\"tab\tinside\"", {"tab\tinside"}},
        /* backslashes not before a quote are literal */
        {"a\\\\b c\\d", {"a\\\\b", "c\\d"}},
        {"trail\\", {"trail\\"}},
        {"\\\\server\\share x", {"\\\\server\\share", "x"}},
        /* 2n+1 backslashes and a quote: n backslashes and a literal quote */
        {"a\\\"b", {"a\"b"}},
        {"a\\\\\\\"b", {"a\\\"b"}},
        {"\"x \\\" y\"", {"x \" y"}},
        /* 2n backslashes and a quote: n backslashes, the quote groups */
        {"a\\\\\"b c\"", {"a\\b c"}},
        {"\"x\\\\\" y", {"x\\", "y"}},
        {"\"x\\\\\\\\\"", {"x\\\\"}},
    };

    for (const auto &c : aCases) {
        SCOPED_TRACE(std::string("text [") + c.pszText + "]");
        int nTextArgs = -1;
        EXPECT_EQ(TsSplit(c.pszText, NULL, &nTextArgs), c.astrArgs);
        EXPECT_EQ(nTextArgs, (int)c.astrArgs.size());
    }
}

TEST_F(PlatPosixTest, SplitAppendsTheExtraAsOneArgument)
{
    static const struct {
        const char *pszText;
        const char *pszExtra;
        ARGS astrArgs;
        int nTextArgs;
    } aCases[] = {
        {"prog a", "in put\"\\ \"x\"", {"prog", "a", "in put\"\\ \"x\""}, 2},
        {"prog", "", {"prog", ""}, 1},
        {"", "lonely", {"lonely"}, 0},
        {"\"unterminated", "x y", {"unterminated", "x y"}, 1},
    };

    for (const auto &c : aCases) {
        SCOPED_TRACE(std::string("text [") + c.pszText + "] extra [" + c.pszExtra + "]");
        int nTextArgs = -1;
        EXPECT_EQ(TsSplit(c.pszText, c.pszExtra, &nTextArgs), c.astrArgs);
        EXPECT_EQ(nTextArgs, c.nTextArgs);
    }
}

TEST_F(PlatPosixTest, SplitRecoversQuotedArguments)
{
    static const char *const apszArgs[] = {
        "", "a", "a b", "\"", "\\", "\\\"", "a\\", "a\\\\ b", "\" \\ \t\"\\\\", "\\\\\\",
        "\"\"", "x\\\"y\\\\\"z", " lead", "trail ", "tab\there",
    };

    for (const char *psz1 : apszArgs) {
        for (const char *psz2 : apszArgs) {
            std::string strText = "prog " + TsQuote(psz1) + " " + TsQuote(psz2);
            SCOPED_TRACE("text [" + strText + "]");
            int nTextArgs = -1;
            EXPECT_EQ(TsSplit(strText.c_str(), NULL, &nTextArgs), (ARGS{"prog", psz1, psz2}));
        }
    }
}

/* ---- Starting -------------------------------------------------------------- */

TEST_F(PlatPosixTest, StartPassesTheSplitArgumentsToTheProgram)
{
    static const struct {
        const char *pszOptions;
        ARGS astrArgs;
    } aCases[] = {
        {"", {}},
        {"a \"b c\" d", {"a", "b c", "d"}},
        {"x\\\"y \"p\\\\\" q\\r", {"x\"y", "p\\", "q\\r"}},
        {"\"\" \"$HOME\" `id` ';' '*'", {"", "$HOME", "`id`", "';'", "'*'"}},
    };

    for (const auto &c : aCases) {
        SCOPED_TRACE(std::string("options [") + c.pszOptions + "]");
        RECORD rec;
        ASSERT_TRUE(RunRecorded(c.pszOptions, "inputs", &rec));
        ASSERT_EQ(rec["argc"], std::to_string(4 + c.astrArgs.size()));
        EXPECT_EQ(rec["arg1"], "--record");
        EXPECT_EQ(rec["arg2"], rec["@record"]);
        for (size_t i = 0; i < c.astrArgs.size(); i++)
            EXPECT_EQ(rec["arg" + std::to_string(3 + i)], c.astrArgs[i]) << "argument " << i;
        EXPECT_EQ(rec["arg" + std::to_string(3 + c.astrArgs.size())], "inputs");
    }
}

TEST_F(PlatPosixTest, StartPassesTheInputsAsOneArgument)
{
    static const char *const apszNames[] = {
        "plain.txt",
        "with blank.txt",
        "quo\"te.txt",
        "back\\slash.txt",
        "trail\\",
        "\\\"both\" \\\\ \tmixed",
        " lead and trail ",
        "--forever",
        "semi;colon $HOME `id` *.txt",
    };

    for (const char *pszName : apszNames) {
        SCOPED_TRACE(std::string("name [") + pszName + "]");
        std::string strInputs = m_strDir + "/" + pszName;
        std::string strContent = std::string("inputs of ") + pszName + "\n";
        std::string strCopy;
        RECORD rec;

        ASSERT_TRUE(TsWriteFile(strInputs, strContent));
        ASSERT_TRUE(RunRecorded("", strInputs.c_str(), &rec));
        EXPECT_EQ(rec["argc"], "4");
        EXPECT_EQ(rec["arg3"], strInputs);
        EXPECT_EQ(rec["inputs_size"], std::to_string(strContent.size()));
        EXPECT_TRUE(TsReadFile(rec["@record"] + ".inputs", &strCopy));
        EXPECT_EQ(strCopy, strContent);
    }

    /* An empty name is still one argument. */
    RECORD rec;
    ASSERT_TRUE(RunRecorded("", "", &rec));
    EXPECT_EQ(rec["argc"], "4");
    EXPECT_EQ(rec.count("arg3"), 1u);
    EXPECT_EQ(rec["arg3"], "");
    EXPECT_EQ(rec["inputs_size"], "-1");
}

TEST_F(PlatPosixTest, StartFailsWithTheSystemCode)
{
    std::string strNoExec = m_strDir + "/not-executable";
    std::string strQuotedNoExec = TsQuote(strNoExec);
    ASSERT_TRUE(TsWriteFile(strNoExec, "#!/bin/sh\nexit 0\n"));
    ASSERT_EQ(chmod(strNoExec.c_str(), 0600), 0);

    static const struct {
        const char *pszProgram;
        LONG lRC;
    } aCases[] = {
        {"/nonexistent/zxc/prog --x", ENOENT},
        {"zxc-no-such-program-anywhere", ENOENT},
        {"", ENOENT},
        {" \t ", ENOENT},
        {"\"\" a", ENOENT},
        {NULL, EACCES},
    };

    ASSERT_EQ(ENOENT, 2);
    for (const auto &c : aCases) {
        const char *pszProgram = c.pszProgram != NULL ? c.pszProgram : strQuotedNoExec.c_str();
        SCOPED_TRACE(std::string("program [") + pszProgram + "]");
        HANDLE hProc = (HANDLE)1;
        ULONG ulPid = 1;
        /* The inputs name a program that would start, were it taken for one. */
        EXPECT_EQ(PlatStartProgram((PSZ) "ignored", (PSZ)pszProgram, (PSZ)m_strProbe.c_str(),
                                   &hProc, &ulPid),
                  c.lRC);
        EXPECT_EQ(hProc, nullptr);
        EXPECT_EQ(ulPid, 0u);
        if (hProc != NULL && hProc != (HANDLE)1) {
            PlatKillProgram(hProc);
            PlatWaitProgram(hProc, PLAT_INFINITE);
            PlatCloseProgram(hProc);
        }
    }
}

TEST_F(PlatPosixTest, StartFindsTheProgramOnThePath)
{
    std::string strPath = getenv("PATH") != NULL ? getenv("PATH") : "";
    std::string strProbeDir = m_strProbe.substr(0, m_strProbe.rfind('/'));
    std::string strName = m_strProbe.substr(m_strProbe.rfind('/') + 1);
    std::string strRecord = m_strDir + "/found";
    std::string strProgram = strName + " --record " + TsQuote(strRecord);
    HANDLE hProc = NULL;
    ULONG ulPid = 0;
    RECORD rec;

    setenv("PATH", ("/nonexistent/zxc:" + strProbeDir + ":" + strPath).c_str(), 1);
    LONG lRC = PlatStartProgram((PSZ) "ignored", (PSZ)strProgram.c_str(), (PSZ) "in", &hProc, &ulPid);
    setenv("PATH", strPath.c_str(), 1);
    ASSERT_EQ(lRC, 0);
    EXPECT_TRUE(PlatWaitProgram(hProc, PLAT_INFINITE));
    PlatCloseProgram(hProc);
    ASSERT_TRUE(TsReadReport(strRecord, 0, &rec));
    EXPECT_EQ(rec["arg3"], "in");
}

TEST_F(PlatPosixTest, StartGivesOwnSessionStandardStreamsCwdAndDefaultSignals)
{
    std::vector<int> anStd;
    std::string strStd;
    int fdNoCloexec = open("/dev/null", O_RDONLY);
    int afdPipe[2] = {-1, -1};
    struct sigaction saTerm, saTermOld;
    sigset_t sigUsr2, sigOld;
    std::string strSub = m_strDir + "/work dir";
    RECORD rec;

    ASSERT_GE(fdNoCloexec, 0);
    ASSERT_EQ(pipe(afdPipe), 0);
    for (int fd = 0; fd < 3; fd++) {
        if (fcntl(fd, F_GETFD) >= 0)
            strStd += (strStd.empty() ? "" : ",") + std::to_string(fd);
    }

    /* What a host may have set up that must not reach the program. */
    memset(&saTerm, 0, sizeof(saTerm));
    saTerm.sa_handler = SIG_IGN;
    sigemptyset(&saTerm.sa_mask);
    sigaction(SIGTERM, &saTerm, &saTermOld);
    sigemptyset(&sigUsr2);
    sigaddset(&sigUsr2, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &sigUsr2, &sigOld);
    ASSERT_EQ(mkdir(strSub.c_str(), 0700), 0);
    ASSERT_EQ(chdir(strSub.c_str()), 0);

    bool fRan = RunRecorded("", "in", &rec);

    pthread_sigmask(SIG_SETMASK, &sigOld, NULL);
    sigaction(SIGTERM, &saTermOld, NULL);
    close(fdNoCloexec);
    close(afdPipe[0]);
    close(afdPipe[1]);
    ASSERT_TRUE(fRan);

    long lPid = atol(rec["@pid"].c_str());
    EXPECT_EQ(rec["pid"], rec["@pid"]);
    EXPECT_EQ(atol(rec["sid"].c_str()), lPid) << "not a session leader";
    EXPECT_EQ(atol(rec["pgid"].c_str()), lPid);
    EXPECT_NE(atol(rec["sid"].c_str()), (long)getsid(0));
    EXPECT_EQ(atol(rec["ppid"].c_str()), (long)getpid());
    EXPECT_EQ(rec["fds"], strStd) << "descriptors beyond the standard streams inherited";
    EXPECT_EQ(rec["cwd"], strSub);
    unsigned long long ullIgn = strtoull(rec["sigign"].c_str(), NULL, 16);
    unsigned long long ullBlk = strtoull(rec["sigblk"].c_str(), NULL, 16);
    EXPECT_EQ(ullIgn & (1ULL << (SIGTERM - 1)), 0ULL) << "SIGTERM still ignored";
    EXPECT_EQ(ullBlk & (1ULL << (SIGUSR2 - 1)), 0ULL) << "SIGUSR2 still blocked";
}

TEST_F(PlatPosixTest, StartFromManyThreadsLeaksNothingIntoPrograms)
{
    const int cThreads = 4;
    const int cEach = 4;
    std::string strStd;
    std::vector<std::string> astrFds(cThreads * cEach);
    std::vector<LONG> alRC(cThreads * cEach, -1);
    std::vector<std::thread> ath;

    for (int fd = 0; fd < 3; fd++) {
        if (fcntl(fd, F_GETFD) >= 0)
            strStd += (strStd.empty() ? "" : ",") + std::to_string(fd);
    }
    for (int t = 0; t < cThreads; t++) {
        ath.emplace_back([&, t] {
            for (int i = 0; i < cEach; i++) {
                int n = t * cEach + i;
                std::string strRecord = m_strDir + "/rec" + std::to_string(n);
                std::string strProgram = TsQuote(m_strProbe) + " --record " + TsQuote(strRecord);
                HANDLE hProc = NULL;
                ULONG ulPid = 0;
                RECORD rec;
                alRC[n] = PlatStartProgram((PSZ) "", (PSZ)strProgram.c_str(), (PSZ) "in", &hProc,
                                           &ulPid);
                if (alRC[n] != 0)
                    continue;
                PlatWaitProgram(hProc, PLAT_INFINITE);
                PlatCloseProgram(hProc);
                if (TsReadReport(strRecord, 0, &rec))
                    astrFds[n] = rec["fds"];
            }
        });
    }
    for (std::thread &th : ath)
        th.join();
    for (int n = 0; n < cThreads * cEach; n++) {
        EXPECT_EQ(alRC[n], 0) << "start " << n;
        EXPECT_EQ(astrFds[n], strStd) << "start " << n;
    }
}

/* ---- Handles, killing and waiting ------------------------------------------ */

TEST_F(PlatPosixTest, ProgramHandlesAreCloseOnExec)
{
    HANDLE hProc = NULL;
    HANDLE hDup = NULL;
    ULONG ulPid = 0;

    ASSERT_EQ(StartProbe("--forever", "in", &hProc, &ulPid), 0);
    ASSERT_NE(hProc, nullptr);
    EXPECT_NE(ulPid, 0u);
    ASSERT_EQ(PlatDuplicateProgram(hProc, &hDup), 0);
    ASSERT_NE(hDup, nullptr);
    EXPECT_NE(fcntl(PlatProgramDescriptor(hProc), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(PlatProgramDescriptor(hDup), F_GETFD) & FD_CLOEXEC, 0);

    /* Either handle outlives the other. */
    PlatCloseProgram(hDup);
    EXPECT_EQ(PlatKillProgram(hProc), 0);
    Finish(hProc);
    EXPECT_TRUE(TsProcessGone(ulPid));
}

/* A host that runs with standard streams closed keeps them closed: the
 * program's handle lands above them, and the program reads nothing of the
 * host's input. */
TEST_F(PlatPosixTest, HandlesLandAboveClosedStandardStreams)
{
    int afdSaved[3];
    HANDLE ahProc[2] = {NULL, NULL};
    HANDLE hDup = NULL;
    ULONG ulPid = 0;
    bool afdClosed[3] = {false, false, false};
    int fd = 0;

    for (fd = 0; fd < 3; fd++) {
        afdSaved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 10);
        ASSERT_GE(afdSaved[fd], 0);
    }
    close(0);
    close(2);
    LONG lRC0 = StartProbe("--forever", "in", &ahProc[0], &ulPid);
    close(1);
    LONG lRC1 = StartProbe("--forever", "in", &ahProc[1], &ulPid);
    if (lRC1 == 0)
        PlatDuplicateProgram(ahProc[1], &hDup);
    for (fd = 0; fd < 3; fd++)
        afdClosed[fd] = fcntl(fd, F_GETFD) < 0;
    for (fd = 0; fd < 3; fd++) {
        dup2(afdSaved[fd], fd);
        close(afdSaved[fd]);
    }

    ASSERT_EQ(lRC0, 0);
    ASSERT_EQ(lRC1, 0);
    EXPECT_TRUE(afdClosed[0] && afdClosed[1] && afdClosed[2]) << "a standard stream was taken";
    EXPECT_GT(PlatProgramDescriptor(ahProc[0]), 2);
    EXPECT_GT(PlatProgramDescriptor(ahProc[1]), 2);
    EXPECT_GT(PlatProgramDescriptor(hDup), 2);
    PlatCloseProgram(hDup);
    for (HANDLE hProc : ahProc) {
        EXPECT_EQ(PlatKillProgram(hProc), 0);
        Finish(hProc);
    }
}

TEST_F(PlatPosixTest, ProgramReadsNothingOfTheHostsInput)
{
    int afdPipe[2] = {-1, -1};
    int fdSaved = fcntl(0, F_DUPFD_CLOEXEC, 10);
    RECORD rec;

    ASSERT_GE(fdSaved, 0);
    ASSERT_EQ(pipe(afdPipe), 0);
    dup2(afdPipe[0], 0);
    bool fRan = RunRecorded("", "in", &rec);
    dup2(fdSaved, 0);
    close(fdSaved);
    close(afdPipe[0]);
    close(afdPipe[1]);
    ASSERT_TRUE(fRan);
    EXPECT_EQ(rec["stdin"], "/dev/null");
}

TEST_F(PlatPosixTest, KillEndsTheProgramAndClosingAfterTheWaitCollectsIt)
{
    HANDLE hProc = NULL;
    ULONG ulPid = 0;
    long long llStart = 0;

    ASSERT_EQ(StartProbe("--forever --ignore-term", "in", &hProc, &ulPid), 0);
    EXPECT_FALSE(PlatWaitProgram(hProc, 0));
    llStart = (long long)TsNowMs();
    EXPECT_FALSE(PlatWaitProgram(hProc, 100));
    EXPECT_GE((long long)TsNowMs() - llStart, 99);
    EXPECT_FALSE(TsProcessGone(ulPid));

    EXPECT_EQ(PlatKillProgram(hProc), 0);
    EXPECT_TRUE(PlatWaitProgram(hProc, 0)) << "the forced exit returned before the end";
    EXPECT_FALSE(TsProcessGone(ulPid)) << "its identifier is kept until the handle is closed";

    /* Ended: killing and waiting again are harmless. */
    EXPECT_EQ(PlatKillProgram(hProc), 0);
    EXPECT_TRUE(PlatWaitProgram(hProc, 0));
    EXPECT_TRUE(PlatWaitProgram(hProc, PLAT_INFINITE));
    Untrack(hProc);
    PlatCloseProgram(hProc);
    EXPECT_TRUE(TsProcessGone(ulPid)) << "left as a zombie";
}

/* The forced exit returns once the program has ended, not once SIGKILL is
 * sent: a program that ignores SIGTERM and takes a while to be torn down
 * (many threads) is gone by then, every time. */
TEST_F(PlatPosixTest, ForcedExitWaitsForTheEnd)
{
    HANDLE hProc = NULL;
    ULONG ulPid = 0;
    int nOutlived = 0;
    int i;

    for (i = 0; i < 20; i++) {
        std::string strRecord = m_strDir + "/ready" + std::to_string(i);
        ASSERT_EQ(StartProbe("--record " + TsQuote(strRecord) +
                                 " --forever --ignore-term --threads 200",
                             "in", &hProc, &ulPid),
                  0);
        while (access(strRecord.c_str(), F_OK) != 0 && !PlatWaitProgram(hProc, 1))
            ;
        EXPECT_EQ(PlatKillProgram(hProc), 0);
        if (!PlatWaitProgram(hProc, 0))
            nOutlived++;
        Finish(hProc);
    }
    EXPECT_EQ(nOutlived, 0) << "of 20 kills, returned before the program had ended";
}

TEST_F(PlatPosixTest, ClosingAfterTheWaitCollectsAProgramThatEndsByItself)
{
    const ULONG aulWaits[] = {PLAT_INFINITE, 60000};

    for (ULONG ulWait : aulWaits) {
        SCOPED_TRACE("wait " + std::to_string(ulWait));
        HANDLE hProc = NULL;
        ULONG ulPid = 0;

        ASSERT_EQ(StartProbe("--sleep 100 --exit 7", "in", &hProc, &ulPid), 0);
        EXPECT_TRUE(PlatWaitProgram(hProc, ulWait));
        EXPECT_FALSE(TsProcessGone(ulPid)) << "its identifier is kept until the handle is closed";
        Untrack(hProc);
        PlatCloseProgram(hProc);
        EXPECT_TRUE(TsProcessGone(ulPid)) << "left as a zombie";
    }
}

TEST_F(PlatPosixTest, WaitCountsAProgramCollectedElsewhereAsEnded)
{
    HANDLE hProc = NULL;
    ULONG ulPid = 0;
    int nStatus = 0;

    ASSERT_EQ(StartProbe("--exit 3", "in", &hProc, &ulPid), 0);
    ASSERT_EQ(waitpid((pid_t)ulPid, &nStatus, 0), (pid_t)ulPid);
    EXPECT_TRUE(PlatWaitProgram(hProc, 1000));
    EXPECT_TRUE(PlatWaitProgram(hProc, PLAT_INFINITE));
    EXPECT_EQ(PlatKillProgram(hProc), 0);
    Untrack(hProc);
    PlatCloseProgram(hProc);
}

TEST_F(PlatPosixTest, MonitorOnDuplicateSurvivesSignalsAndSeesTheKill)
{
    HANDLE hProc = NULL;
    HANDLE hDup = NULL;
    ULONG ulPid = 0;
    std::atomic<bool> fDone(false);
    BOOL fEnded = FALSE;

    ASSERT_EQ(StartProbe("--forever", "in", &hProc, &ulPid), 0);
    ASSERT_EQ(PlatDuplicateProgram(hProc, &hDup), 0);
    TsInstallInterruptHandler();
    std::thread thMonitor([&] {
        fEnded = PlatWaitProgram(hDup, PLAT_INFINITE);
        fDone = true;
    });
    for (int i = 0; i < 5; i++) {
        PlatSleep(20);
        pthread_kill(thMonitor.native_handle(), SIGUSR1);
    }
    PlatSleep(20);
    EXPECT_FALSE(fDone) << "the wait ended on a signal";

    EXPECT_EQ(PlatKillProgram(hProc), 0);
    thMonitor.join();
    TsRestoreInterruptHandler();
    EXPECT_TRUE(fEnded);
    PlatCloseProgram(hDup);
    EXPECT_FALSE(TsProcessGone(ulPid)) << "collected while a handle still names it";
    Untrack(hProc);
    PlatCloseProgram(hProc);
    EXPECT_TRUE(TsProcessGone(ulPid)) << "left as a zombie";
}

/* The last handle of a program that still runs is closed: the caller goes
 * on at once, and the program is collected whenever it ends. */
TEST_F(PlatPosixTest, ClosingTheLastHandleOfARunningProgramCollectsItLater)
{
    HANDLE hProc = NULL;
    ULONG ulPid = 0;
    long long llStart = 0;

    ASSERT_EQ(StartProbe("--sleep 300", "in", &hProc, &ulPid), 0);
    int fd = PlatProgramDescriptor(hProc);
    Untrack(hProc);
    llStart = (long long)TsNowMs();
    PlatCloseProgram(hProc);
    EXPECT_LT((long long)TsNowMs() - llStart, 200) << "the close waited for the program";
    EXPECT_FALSE(TsProcessGone(ulPid));
    for (int i = 0; i < 2000 && !TsProcessGone(ulPid); i++)
        PlatSleep(5);
    EXPECT_TRUE(TsProcessGone(ulPid)) << "left as a zombie";
    /* The collecting thread lets its descriptor go as well. */
    for (int i = 0; i < 2000 && fcntl(fd, F_GETFD) >= 0; i++)
        PlatSleep(5);
    EXPECT_LT(fcntl(fd, F_GETFD), 0) << "descriptor left open";
}

/* A host that collects every child itself, or has SIGCHLD ignored, or every
 * signal blocked: the end is seen all the same, once the program has
 * ended, and the handle closes without a trace. */
TEST_F(PlatPosixTest, EndIsSeenWhateverTheHostDoesWithItsChildren)
{
    static const char *const apszHosts[] = {"reaps", "ignores", "blocks"};

    for (const char *pszHost : apszHosts) {
        SCOPED_TRACE(pszHost);
        struct sigaction sa, saOld;
        sigset_t sigAll, sigOld;
        HANDLE hProc = NULL;
        ULONG ulPid = 0;
        int nStatus = 0;

        memset(&sa, 0, sizeof(sa));
        sigemptyset(&sa.sa_mask);
        sa.sa_handler = strcmp(pszHost, "ignores") == 0 ? SIG_IGN : SIG_DFL;
        sigaction(SIGCHLD, &sa, &saOld);
        sigfillset(&sigAll);
        pthread_sigmask(strcmp(pszHost, "blocks") == 0 ? SIG_BLOCK : SIG_UNBLOCK, &sigAll, &sigOld);
        LONG lRC = StartProbe("--sleep 50", "in", &hProc, &ulPid);
        if (lRC == 0 && strcmp(pszHost, "reaps") == 0) {
            EXPECT_EQ(waitpid((pid_t)ulPid, &nStatus, 0), (pid_t)ulPid);
        }
        BOOL fEnded = lRC == 0 ? PlatWaitProgram(hProc, 60000) : FALSE;
        pthread_sigmask(SIG_SETMASK, &sigOld, NULL);
        sigaction(SIGCHLD, &saOld, NULL);
        ASSERT_EQ(lRC, 0);
        EXPECT_TRUE(fEnded);
        EXPECT_TRUE(PlatWaitProgram(hProc, 0));
        Untrack(hProc);
        PlatCloseProgram(hProc);
        EXPECT_TRUE(TsProcessGone(ulPid));
    }
}

TEST_F(PlatPosixTest, BoundedWaitKeepsItsTimeWhenInterrupted)
{
    HANDLE hProc = NULL;
    ULONG ulPid = 0;
    std::atomic<bool> fDone(false);
    BOOL fEnded = TRUE;
    long long llElapsed = 0;

    ASSERT_EQ(StartProbe("--forever", "in", &hProc, &ulPid), 0);
    TsInstallInterruptHandler();
    std::thread thWaiter([&] {
        long long llStart = (long long)TsNowMs();
        fEnded = PlatWaitProgram(hProc, 300);
        llElapsed = (long long)TsNowMs() - llStart;
        fDone = true;
    });
    for (int i = 0; i < 10 && !fDone; i++) {
        PlatSleep(20);
        if (!fDone)
            pthread_kill(thWaiter.native_handle(), SIGUSR1);
    }
    thWaiter.join();
    TsRestoreInterruptHandler();
    EXPECT_FALSE(fEnded);
    EXPECT_GE(llElapsed, 299);

    EXPECT_EQ(PlatKillProgram(hProc), 0);
    Finish(hProc);
    EXPECT_TRUE(TsProcessGone(ulPid));
}

/* ---- The environment a program gets ---------------------------------------- */

/* What a program started in a Wayland session gets when the host's
 * environment gives none of these a value. */
static const ARGS s_astrOnX = {
    "GDK_BACKEND=x11",      "QT_QPA_PLATFORM=xcb", "SDL_VIDEODRIVER=x11",
    "SDL_VIDEO_DRIVER=x11", "CLUTTER_BACKEND=x11", "MOZ_ENABLE_WAYLAND=0",
    "ELECTRON_OZONE_PLATFORM_HINT=x11", "WINIT_UNIX_BACKEND=x11"};

static ARGS Joined(ARGS astr1, const ARGS &astr2)
{
    astr1.insert(astr1.end(), astr2.begin(), astr2.end());
    return astr1;
}

/* s_astrOnX less the entries named in astrNames. */
static ARGS OnXWithout(const ARGS &astrNames)
{
    ARGS astr;
    for (const std::string &str : s_astrOnX) {
        bool fOut = false;
        for (const std::string &strName : astrNames)
            fOut = fOut || str.compare(0, strName.size() + 1, strName + "=") == 0;
        if (!fOut)
            astr.push_back(str);
    }
    return astr;
}

/* A null-terminated vector over the strings of astr (which must live on). */
static std::vector<char *> EnvVector(ARGS &astr)
{
    std::vector<char *> appsz;
    for (std::string &str : astr)
        appsz.push_back(&str[0]);
    appsz.push_back(NULL);
    return appsz;
}

TEST_F(PlatPosixTest, ProgramEnvironmentPutsToolkitsOnXOnlyInAWaylandSessionWithAnXDisplay)
{
    static const ARGS astrSession = {"DISPLAY=:0", "WAYLAND_DISPLAY=wayland-0", "HOME=/h"};
    static const struct {
        const char *pszWhat;
        BOOL fOnX;
        ARGS astrHost;
        bool fChanged;
        ARGS astrExpected; /* when changed */
    } aCases[] = {
        {"X alone", TRUE, {"DISPLAY=:0", "HOME=/h"}, false, {}},
        {"empty", TRUE, {}, false, {}},
        {"Wayland alone: X toolkits would find no display", TRUE,
         {"WAYLAND_DISPLAY=wayland-0", "XDG_SESSION_TYPE=wayland"}, false, {}},
        {"Wayland with an empty DISPLAY", TRUE, {"DISPLAY=", "WAYLAND_DISPLAY=wayland-0"}, false, {}},
        {"a window backend that is not X", FALSE, astrSession, false, {}},
        {"Wayland and X", TRUE, astrSession, true, Joined(astrSession, s_astrOnX)},
        {"a Wayland session named only by its type", TRUE,
         {"XDG_SESSION_TYPE=wayland", "DISPLAY=:1"}, true,
         Joined({"XDG_SESSION_TYPE=wayland", "DISPLAY=:1"}, s_astrOnX)},
        {"an X session with an empty WAYLAND_DISPLAY", TRUE,
         {"DISPLAY=:0", "WAYLAND_DISPLAY=", "XDG_SESSION_TYPE=x11"}, false, {}},
        {"names that only begin alike", TRUE,
         {"DISPLAYS=:0", "WAYLAND_DISPLAY_X=w", "WAYLAND_DISPLAY=w"}, false, {}},
        {"the host's own choices stay, empty ones are replaced", TRUE,
         {"GDK_BACKEND=wayland", "DISPLAY=:0", "QT_QPA_PLATFORM=", "WAYLAND_DISPLAY=w",
          "SDL_VIDEODRIVER=x11", "GDK_BACKENDS=x", "QT_QPA_PLATFORM=wayland"},
         true,
         Joined({"GDK_BACKEND=wayland", "DISPLAY=:0", "WAYLAND_DISPLAY=w", "SDL_VIDEODRIVER=x11",
                 "GDK_BACKENDS=x"},
                OnXWithout({"GDK_BACKEND", "SDL_VIDEODRIVER"}))},
        {"every toolkit chosen by the host", TRUE, Joined(astrSession, {
             "GDK_BACKEND=wayland", "QT_QPA_PLATFORM=wayland;xcb", "SDL_VIDEODRIVER=wayland",
             "SDL_VIDEO_DRIVER=wayland", "CLUTTER_BACKEND=wayland", "MOZ_ENABLE_WAYLAND=1",
             "ELECTRON_OZONE_PLATFORM_HINT=auto", "WINIT_UNIX_BACKEND=wayland"}),
         false, {}},
        {"kept on Wayland", TRUE, Joined(astrSession, {"ZELMXCC_WAYLAND=keep"}), false, {}},
        {"any other word than keep", TRUE, Joined(astrSession, {"ZELMXCC_WAYLAND=Keep"}), true,
         Joined(Joined(astrSession, {"ZELMXCC_WAYLAND=Keep"}), s_astrOnX)},
        {"keep empty", TRUE, Joined({"ZELMXCC_WAYLAND="}, astrSession), true,
         Joined(Joined({"ZELMXCC_WAYLAND="}, astrSession), s_astrOnX)},
    };

    for (const auto &c : aCases) {
        SCOPED_TRACE(c.pszWhat);
        ARGS astrHost = c.astrHost;
        std::vector<char *> appszHost = EnvVector(astrHost);
        std::vector<char *> appszBefore = appszHost;
        char **ppszEnv = NULL;

        ASSERT_EQ(PlatChildEnvironment(appszHost.data(), c.fOnX, &ppszEnv), 0);
        EXPECT_EQ(appszHost, appszBefore) << "the host's environment changed";
        EXPECT_EQ(ARGS(c.astrHost), astrHost);
        if (!c.fChanged) {
            EXPECT_EQ(ppszEnv, appszHost.data()) << "not the host's environment as it is";
            continue;
        }
        ASSERT_NE(ppszEnv, appszHost.data());
        ARGS astrGot;
        for (size_t i = 0; ppszEnv[i] != NULL; i++)
            astrGot.push_back(ppszEnv[i]);
        EXPECT_EQ(astrGot, c.astrExpected);
        free(ppszEnv);
    }

    char **ppszEnv = (char **)&ppszEnv;
    EXPECT_EQ(PlatChildEnvironment(NULL, TRUE, &ppszEnv), 0);
    EXPECT_EQ(ppszEnv, (char **)NULL);
}

TEST_F(PlatPosixTest, ProgramEnvironmentKeepsABigEnvironmentWhole)
{
    ARGS astrHost;
    for (int i = 0; i < 200000; i++)
        astrHost.push_back("V" + std::to_string(i) + "=" + std::string((size_t)(i % 7), 'x'));
    astrHost.push_back("DISPLAY=:0");
    astrHost.push_back("WAYLAND_DISPLAY=wayland-1");
    std::vector<char *> appszHost = EnvVector(astrHost);
    char **ppszEnv = NULL;

    ASSERT_EQ(PlatChildEnvironment(appszHost.data(), TRUE, &ppszEnv), 0);
    ASSERT_NE(ppszEnv, appszHost.data());
    size_t i = 0;
    for (i = 0; i < astrHost.size(); i++)
        ASSERT_EQ(ppszEnv[i], appszHost[i]) << "entry " << i << " is not the host's own";
    for (size_t j = 0; j < s_astrOnX.size(); j++)
        EXPECT_EQ(std::string(ppszEnv[i + j]), s_astrOnX[j]);
    EXPECT_EQ(ppszEnv[i + s_astrOnX.size()], (char *)NULL);
    free(ppszEnv);
}

/* The environment of a running process, from /proc: empty until the exec
 * has set up the new image, which the parent's wait does not cover. */
static ARGS ProcessEnvironment(ULONG ulPid)
{
    std::string strPath = "/proc/" + std::to_string(ulPid) + "/environ";
    std::string strAll;
    ARGS astr;
    unsigned long long ullDeadline = TsNowMs() + 15000;
    while (TsReadFile(strPath, &strAll) && strAll.empty() && TsNowMs() < ullDeadline)
        PlatSleep(5);
    size_t iStart = 0;
    for (size_t i = 0; i < strAll.size(); i++) {
        if (strAll[i] == '\0') {
            astr.push_back(strAll.substr(iStart, i - iStart));
            iStart = i + 1;
        }
    }
    return astr;
}

/* Sets variables for one test and puts the old values back afterwards. */
struct EnvGuard {
    std::vector<std::pair<std::string, std::string>> aOld;
    std::vector<std::string> astrUnset;
    void Set(const char *pszName, const char *pszValue)
    {
        const char *pszOld = getenv(pszName);
        if (pszOld != NULL)
            aOld.push_back({pszName, pszOld});
        else
            astrUnset.push_back(pszName);
        if (pszValue != NULL)
            setenv(pszName, pszValue, 1);
        else
            unsetenv(pszName);
    }
    ~EnvGuard()
    {
        for (auto it = aOld.rbegin(); it != aOld.rend(); ++it)
            setenv(it->first.c_str(), it->second.c_str(), 1);
        for (const std::string &str : astrUnset)
            unsetenv(str.c_str());
    }
};

TEST_F(PlatPosixTest, StartedProgramGetsTheToolkitsOnXAndTheHostKeepsItsEnvironment)
{
    EnvGuard env;
    for (const std::string &str : s_astrOnX)
        env.Set(str.substr(0, str.find('=')).c_str(), NULL);
    env.Set("ZELMXCC_WAYLAND", NULL);
    env.Set("XDG_SESSION_TYPE", "wayland");
    env.Set("DISPLAY", ":7");
    env.Set("WAYLAND_DISPLAY", "wayland-7");
    env.Set("GDK_BACKEND", "wayland"); /* the host's choice */

    std::vector<std::string> astrHostBefore;
    for (size_t i = 0; environ[i] != NULL; i++)
        astrHostBefore.push_back(environ[i]);

#ifdef ZELMPLAT_X11_WINDOWS
    const ARGS astrAdded = OnXWithout({"GDK_BACKEND"});
#else
    const ARGS astrAdded = {};
#endif
    for (const char *pszKeep : {(const char *)NULL, "keep"}) {
        SCOPED_TRACE(std::string("ZELMXCC_WAYLAND ") + (pszKeep != NULL ? pszKeep : "unset"));
        env.Set("ZELMXCC_WAYLAND", pszKeep);
        ARGS astrExpected;
        for (size_t i = 0; environ[i] != NULL; i++)
            astrExpected.push_back(environ[i]);
        if (pszKeep == NULL)
            astrExpected = Joined(astrExpected, astrAdded);

        HANDLE hProc = NULL;
        ULONG ulPid = 0;
        ASSERT_EQ(StartProbe("--forever", "in", &hProc, &ulPid), 0);
        EXPECT_EQ(ProcessEnvironment(ulPid), astrExpected);
        EXPECT_EQ(PlatKillProgram(hProc), 0);
        Finish(hProc);
    }

    env.Set("ZELMXCC_WAYLAND", NULL);
    std::vector<std::string> astrHostAfter;
    for (size_t i = 0; environ[i] != NULL; i++)
        astrHostAfter.push_back(environ[i]);
    EXPECT_EQ(astrHostAfter, astrHostBefore) << "the host's environment changed";
}
