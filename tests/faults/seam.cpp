/* SPDX-License-Identifier: MIT */
/* seam.cpp - the wrappers around the platform calls for the fault suite
 * (linked with --wrap, so only the test build has them), made from the list
 * in seamcalls.h, and the few extras that go beyond a failed call. */
#include "seam.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>

SeamState g_seam;

static const char *const apszCallNames[SEAM_CALLS] = {
#define SEAM_CALL(ret, name, params, args, fail, via, log) #name,
#include "seamcalls.h"
#undef SEAM_CALL
};

/* Whether a failure kind of seamcalls.h can be injected. */
#define SEAM_CAN_CODE    true
#define SEAM_CAN_NULL    true
#define SEAM_CAN_MINUS1  true
#define SEAM_CAN_FALSE   true
#define SEAM_CAN_NOTHING true
#define SEAM_CAN_AFTER   true
#define SEAM_CAN_OBTAIN  true
#define SEAM_CAN_NEVER   false

static const bool afCanFail[SEAM_CALLS] = {
#define SEAM_CALL(ret, name, params, args, fail, via, log) SEAM_CAN_##fail,
#include "seamcalls.h"
#undef SEAM_CALL
};

void SeamReset(void)
{
    std::lock_guard<SeamLock> lock(g_seam.mtx);
    g_seam.idTest = SeamThisThread();
    g_seam.events.clear();
    for (int i = 0; i < SEAM_CALLS; i++) {
        g_seam.aFaults[i] = SeamFault();
        g_seam.anCalls[i] = 0;
        g_seam.anCallsTest[i] = 0;
    }
    g_seam.sTempName.clear();
    g_seam.fDeleteInputsBeforeStart = false;
    g_seam.writes.clear();
    g_seam.fnDuringEnum = nullptr;
    g_seam.fFakeWindows = false;
    g_seam.windows.clear();
}

void SeamFail(SEAMCALL call, int nAt, LONG lCode, int nTimes, SEAMTHREADS threads)
{
    std::lock_guard<SeamLock> lock(g_seam.mtx);
    SeamFault &f = g_seam.aFaults[call];
    f = SeamFault();
    f.nAt = nAt;
    f.nTimes = nTimes;
    f.lCode = lCode;
    f.threads = threads;
}

void SeamHeal(SEAMCALL call)
{
    std::lock_guard<SeamLock> lock(g_seam.mtx);
    g_seam.aFaults[call] = SeamFault();
}

int SeamFailed(SEAMCALL call)
{
    std::lock_guard<SeamLock> lock(g_seam.mtx);
    return g_seam.aFaults[call].nFailed;
}

int SeamCalls(SEAMCALL call, SEAMTHREADS threads)
{
    std::lock_guard<SeamLock> lock(g_seam.mtx);
    switch (threads) {
    case SEAM_TEST_THREAD:
        return g_seam.anCallsTest[call];
    case SEAM_OTHER_THREADS:
        return g_seam.anCalls[call] - g_seam.anCallsTest[call];
    default:
        return g_seam.anCalls[call];
    }
}

const char *SeamCallName(SEAMCALL call)
{
    return apszCallNames[call];
}

bool SeamCanFail(SEAMCALL call)
{
    return afCanFail[call];
}

void SeamFakeWindows(const std::vector<FakeWindow> &windows)
{
    std::lock_guard<SeamLock> lock(g_seam.mtx);
    g_seam.fFakeWindows = true;
    g_seam.windows = windows;
}

void SeamLog(const std::string &event)
{
    std::lock_guard<SeamLock> lock(g_seam.mtx);
    g_seam.events.push_back(event);
}

std::vector<std::string> SeamEvents(void)
{
    std::lock_guard<SeamLock> lock(g_seam.mtx);
    return g_seam.events;
}

std::string SeamHwndText(HWND hwnd)
{
    return std::to_string((unsigned long)(uintptr_t)hwnd);
}

/* Count the call and tell whether it fails, with which code. */
static bool SeamEnter(SEAMCALL call, LONG *plCode)
{
    std::lock_guard<SeamLock> lock(g_seam.mtx);
    bool fTest = SeamSameThread(SeamThisThread(), g_seam.idTest);
    SeamFault &f = g_seam.aFaults[call];

    g_seam.anCalls[call]++;
    if (fTest) {
        g_seam.anCallsTest[call]++;
    }
    if (f.nAt <= 0 || !afCanFail[call] || (f.threads == SEAM_TEST_THREAD && !fTest) ||
        (f.threads == SEAM_OTHER_THREADS && fTest)) {
        return false;
    }
    f.nSeen++;
    if (f.nSeen < f.nAt || (f.nTimes != SEAM_EVERY && f.nSeen >= f.nAt + f.nTimes)) {
        return false;
    }
    f.nFailed++;
    *plCode = f.lCode;
    return true;
}

/* The system's "last error" of a call that reports failure by its result. */
static void SeamSetError(LONG lCode)
{
    errno = (int)lCode;
#ifdef _WIN32
    SetLastError((DWORD)lCode);
#endif
}

/* ---- The wrappers ----------------------------------------------------------- */

#define SEAM_LOG_NOLOG
#define SEAM_LOG_LOG(text) SeamLog(text);

#define SEAM_FAIL_CODE(name, args)    return (LONG)lCode
#define SEAM_FAIL_NULL(name, args)    return (SeamSetError(lCode), nullptr)
#define SEAM_FAIL_MINUS1(name, args)  return (SeamSetError(lCode), -1)
#define SEAM_FAIL_FALSE(name, args)   return (SeamSetError(lCode), FALSE)
#define SEAM_FAIL_NOTHING(name, args) return
#define SEAM_FAIL_AFTER(name, args)   return ((void)__real_##name args, (LONG)lCode)
#define SEAM_FAIL_OBTAIN(name, args)                                                          \
    return ((lCode == PLAT_WAIT_ABANDONED ? (void)__real_##name args : (void)0), (LONG)lCode)
#define SEAM_FAIL_NEVER(name, args)   /* never chosen by SeamEnter */

#define SEAM_VIA_REAL(name)  __real_##name
#define SEAM_VIA_EXTRA(name) SeamExtra##name

extern "C" {
#define SEAM_CALL(ret, name, params, args, fail, via, log) ret __real_##name params;
#include "seamcalls.h"
#undef SEAM_CALL
}

#define SEAM_EXTRA_REAL(ret, name, params)
#define SEAM_EXTRA_EXTRA(ret, name, params) static ret SeamExtra##name params;
#define SEAM_CALL(ret, name, params, args, fail, via, log) SEAM_EXTRA_##via(ret, name, params)
#include "seamcalls.h"
#undef SEAM_CALL

extern "C" {
#define SEAM_CALL(ret, name, params, args, fail, via, log)                                    \
    ret __wrap_##name params                                                                  \
    {                                                                                         \
        LONG lCode = 0;                                                                       \
        SEAM_LOG_##log                                                                        \
        if (SeamEnter(SEAM_##name, &lCode)) {                                                 \
            SEAM_FAIL_##fail(name, args);                                                     \
        }                                                                                     \
        return SEAM_VIA_##via(name) args;                                                     \
    }
#include "seamcalls.h"
#undef SEAM_CALL
}

/* ---- Extras --------------------------------------------------------------------- */

static PSZ SeamExtraPlatTempName(PSZ pcOut)
{
    std::string sName;
    {
        std::lock_guard<SeamLock> lock(g_seam.mtx);
        sName.swap(g_seam.sTempName);
    }
    if (!sName.empty()) {
        snprintf(pcOut, CCPATH_SIZE, "%s", sName.c_str());
        return pcOut;
    }
    return __real_PlatTempName(pcOut);
}

static LONG SeamExtraPlatStartProgram(PSZ pszCommandLine, PSZ pszProgram, PSZ pszInputs,
                                      HANDLE *phProc, ULONG *pulProcId)
{
    bool fDelete;
    {
        std::lock_guard<SeamLock> lock(g_seam.mtx);
        fDelete = g_seam.fDeleteInputsBeforeStart;
    }
    if (fDelete) {
        __real_PlatRemoveFile(pszInputs, NULL);
    }
    return __real_PlatStartProgram(pszCommandLine, pszProgram, pszInputs, phProc, pulProcId);
}

static LONG SeamExtraPlatWriteFile(int fd, const void *pData, ULONG ulLength)
{
    {
        std::lock_guard<SeamLock> lock(g_seam.mtx);
        g_seam.writes.push_back(ulLength);
    }
    return __real_PlatWriteFile(fd, pData, ulLength);
}

static void SeamExtraPlatEnumWindows(PFNPLATWINDOW pfn, ULONG ulParam)
{
    std::vector<FakeWindow> windows;
    std::function<void(void)> fnDuring;
    bool fFake;
    {
        std::lock_guard<SeamLock> lock(g_seam.mtx);
        fFake = g_seam.fFakeWindows;
        windows = g_seam.windows;
        fnDuring.swap(g_seam.fnDuringEnum);
    }
    if (fnDuring) {
        fnDuring();
    }
    if (!fFake) {
        __real_PlatEnumWindows(pfn, ulParam);
        return;
    }
    for (const FakeWindow &w : windows) {
        if (!pfn((HWND)(uintptr_t)w.ulHwnd, ulParam)) {
            break;
        }
    }
}

/* The made-up window hwnd, under the seam's lock; null when there is none. */
static const FakeWindow *FindFake(HWND hwnd)
{
    for (const FakeWindow &w : g_seam.windows) {
        if ((HWND)(uintptr_t)w.ulHwnd == hwnd) {
            return &w;
        }
    }
    return NULL;
}

static BOOL SeamExtraPlatGetWindowProcessId(HWND hwnd, ULONG *pulProcId)
{
    {
        std::lock_guard<SeamLock> lock(g_seam.mtx);
        if (g_seam.fFakeWindows) {
            const FakeWindow *pWin = FindFake(hwnd);
            if (pWin != NULL) {
                *pulProcId = pWin->ulProcId;
            }
            return pWin != NULL;
        }
    }
    return __real_PlatGetWindowProcessId(hwnd, pulProcId);
}

static BOOL SeamExtraPlatIsWindowVisible(HWND hwnd)
{
    {
        std::lock_guard<SeamLock> lock(g_seam.mtx);
        if (g_seam.fFakeWindows) {
            const FakeWindow *pWin = FindFake(hwnd);
            return pWin != NULL && pWin->fVisible;
        }
    }
    return __real_PlatIsWindowVisible(hwnd);
}

static bool SeamFaking(void)
{
    std::lock_guard<SeamLock> lock(g_seam.mtx);
    return g_seam.fFakeWindows;
}

static void SeamExtraPlatCloseWindow(HWND hwnd)
{
    if (!SeamFaking()) {
        __real_PlatCloseWindow(hwnd);
    }
}

static void SeamExtraPlatSetForegroundWindow(HWND hwnd)
{
    if (!SeamFaking()) {
        __real_PlatSetForegroundWindow(hwnd);
    }
}
