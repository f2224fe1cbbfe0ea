/* SPDX-License-Identifier: MIT */
/*
 * platutil.posix.cpp - helpers of the POSIX backend tests.
 */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include "platutil.h"

#include <algorithm>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef ZXCPROBE_PATH
#error "ZXCPROBE_PATH must name the probe program"
#endif

static struct sigaction g_saUsr1Old;

std::vector<std::string> TsSplit(const char *pszText, const char *pszExtra, int *pnTextArgs)
{
    std::vector<std::string> astrArgs;
    char **ppszArgs = PlatSplitCommandLine((PSZ)pszText, (PSZ)pszExtra, pnTextArgs);
    if (ppszArgs == NULL)
        return astrArgs;
    for (char **pp = ppszArgs; *pp != NULL; pp++)
        astrArgs.push_back(*pp);
    free(ppszArgs);
    return astrArgs;
}

std::string TsQuote(const std::string &strArg)
{
    std::string strOut;
    size_t cBackslashes = 0;

    if (!strArg.empty() && strArg.find_first_of(" \t\"") == std::string::npos)
        return strArg;
    strOut = "\"";
    for (size_t i = 0; i < strArg.size(); i++) {
        char ch = strArg[i];
        if (ch == '\\') {
            cBackslashes++;
            continue;
        }
        if (ch == '"') {
            strOut.append(cBackslashes * 2 + 1, '\\');
        } else {
            strOut.append(cBackslashes, '\\');
        }
        cBackslashes = 0;
        strOut += ch;
    }
    strOut.append(cBackslashes * 2, '\\');
    strOut += '"';
    return strOut;
}

std::vector<int> TsListFds(void)
{
    std::vector<int> anFds;
    DIR *pdir = opendir("/proc/self/fd");
    struct dirent *pent = NULL;
    int fdDir = -1;

    if (pdir == NULL)
        return anFds;
    fdDir = dirfd(pdir);
    while ((pent = readdir(pdir)) != NULL) {
        if (pent->d_name[0] < '0' || pent->d_name[0] > '9')
            continue;
        int fd = atoi(pent->d_name);
        if (fd != fdDir)
            anFds.push_back(fd);
    }
    closedir(pdir);
    std::sort(anFds.begin(), anFds.end());
    return anFds;
}

bool TsProcessGone(unsigned long ulPid)
{
    std::string strProc = "/proc/" + std::to_string(ulPid);
    struct stat st;
    return stat(strProc.c_str(), &st) != 0 && errno == ENOENT;
}

static void OnInterrupt(int)
{
}

void TsInstallInterruptHandler(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGUSR1, &sa, &g_saUsr1Old);
}

void TsRestoreInterruptHandler(void)
{
    sigaction(SIGUSR1, &g_saUsr1Old, NULL);
}

/* ---- Fixture ------------------------------------------------------------- */

void PlatPosixTest::SetUp()
{
    const char *pszTmp = getenv("TMPDIR");
    std::string strTemplate;

    m_strCwd = TsGetCwd();
    m_fHadTmpDir = pszTmp != NULL;
    m_strTmpDir = pszTmp != NULL ? pszTmp : "";
    strTemplate = std::string(pszTmp != NULL && pszTmp[0] == '/' ? pszTmp : "/tmp") +
                  "/zxcplat-XXXXXX";
    std::vector<char> achTemplate(strTemplate.begin(), strTemplate.end());
    achTemplate.push_back('\0');
    ASSERT_NE(mkdtemp(achTemplate.data()), nullptr) << strerror(errno);
    m_strDir = TsRealPath(achTemplate.data());
    ASSERT_FALSE(m_strDir.empty());
    m_strProbe = ZXCPROBE_PATH;
    m_anFds = TsListFds();
}

void PlatPosixTest::TearDown()
{
    siginfo_t si;

    for (HANDLE hProc : m_ahProcs) {
        PlatKillProgram(hProc);
        PlatWaitProgram(hProc, PLAT_INFINITE);
        PlatCloseProgram(hProc);
    }
    m_ahProcs.clear();

    if (!m_strCwd.empty()) {
        EXPECT_EQ(chdir(m_strCwd.c_str()), 0);
    }
    if (m_fHadTmpDir)
        setenv("TMPDIR", m_strTmpDir.c_str(), 1);
    else
        unsetenv("TMPDIR");
    TsRemoveTree(m_strDir);

    EXPECT_EQ(TsListFds(), m_anFds) << "descriptors left open";
    memset(&si, 0, sizeof(si));
    EXPECT_EQ(waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT), -1)
        << "a child process is left, pid " << si.si_pid;
}

LONG PlatPosixTest::StartProbe(const std::string &strOptions, const char *pszInputs,
                               HANDLE *phProc, ULONG *pulPid)
{
    std::string strProgram = TsQuote(m_strProbe) + " " + strOptions;
    std::string strLine = strProgram + " \"" + (pszInputs != NULL ? pszInputs : "") + "\"";
    LONG lRC = PlatStartProgram((PSZ)strLine.c_str(), (PSZ)strProgram.c_str(), (PSZ)pszInputs,
                                phProc, pulPid);
    if (lRC == 0)
        m_ahProcs.push_back(*phProc);
    return lRC;
}

void PlatPosixTest::Untrack(HANDLE hProc)
{
    for (size_t i = 0; i < m_ahProcs.size(); i++) {
        if (m_ahProcs[i] == hProc) {
            m_ahProcs.erase(m_ahProcs.begin() + (long)i);
            break;
        }
    }
}

void PlatPosixTest::Finish(HANDLE hProc)
{
    EXPECT_TRUE(PlatWaitProgram(hProc, PLAT_INFINITE));
    Untrack(hProc);
    PlatCloseProgram(hProc);
}

bool PlatPosixTest::RunRecorded(const std::string &strOptions, const char *pszInputs,
                                RECORD *pRecord)
{
    std::string strRecord = m_strDir + "/record" + std::to_string(++m_nRecords);
    HANDLE hProc = NULL;
    ULONG ulPid = 0;
    LONG lRC = StartProbe("--record " + TsQuote(strRecord) + " " + strOptions, pszInputs, &hProc,
                          &ulPid);

    pRecord->clear();
    EXPECT_EQ(lRC, 0);
    if (lRC != 0)
        return false;
    Finish(hProc);
    EXPECT_TRUE(TsProcessGone(ulPid));
    if (!TsReadReport(strRecord, 0, pRecord))
        return false;
    (*pRecord)["@record"] = strRecord;
    (*pRecord)["@pid"] = std::to_string(ulPid);
    return true;
}
