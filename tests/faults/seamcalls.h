/* SPDX-License-Identifier: MIT */
/*
 * seamcalls.h - every platform call of zelmplat.h that the core makes, one
 * line each. The fault suite builds everything it knows of the seam from
 * this list: the linker's --wrap options (tests/wrapped.cmake), the
 * __real_ prototypes, the __wrap_ functions, one fault record and one call
 * counter per call. Define SEAM_CALL, include this file, undefine it.
 *
 *   SEAM_CALL(ret, name, params, args, fail, via, log)
 *
 *   ret     the result type
 *   name    the call
 *   params  its parameter list, in parentheses
 *   args    its argument list, in parentheses
 *   fail    how a failed call shows, lCode being the fault's code:
 *             CODE     returns lCode (calls that return the system's code)
 *             NULL     returns null, with errno / the last error set to lCode
 *             MINUS1   returns -1, with errno / the last error set to lCode
 *             FALSE    returns FALSE, with errno / the last error set to lCode
 *             NOTHING  does nothing (calls without a result)
 *             AFTER    the real call is made, then lCode is returned (a lock
 *                      given back, yet reported as not given back)
 *             OBTAIN   returns lCode; for PLAT_WAIT_ABANDONED the real wait
 *                      is made first (obtained, as after a holder that ended)
 *             NEVER    the call's contract has no failure: it is counted and
 *                      never failed
 *   via     REAL: a call that is not failed goes to the backend; EXTRA: it
 *           goes to SeamExtra<name> in seam.cpp, which goes to the backend
 *           unless a test asked for more than a failure (made-up windows, a
 *           planted temporary name, inputs deleted before the start)
 *   log     NOLOG, or LOG(text): the event written to the suite's log at
 *           every call, failed or not (text may use the parameters)
 *
 * Left out: PlatEnterTextLock, PlatLeaveTextLock, PlatAtomicLoad,
 * PlatAtomicStore and PlatWatchForks, which cannot fail.
 * tests/wrapped.cmake reads the name from every line that starts with
 * "SEAM_CALL(": keep "SEAM_CALL(ret, name," on one line.
 */

/* ---- Locks and threads ---- */
SEAM_CALL(LONG, PlatCreateMutex, (HANDLE *phmtx, BOOL *pfCreated), (phmtx, pfCreated),
          CODE, REAL, NOLOG)
SEAM_CALL(LONG, PlatWaitMutex, (HANDLE hmtx, ULONG ulMilliseconds), (hmtx, ulMilliseconds),
          OBTAIN, REAL, NOLOG)
SEAM_CALL(LONG, PlatReleaseMutex, (HANDLE hmtx), (hmtx), AFTER, REAL, NOLOG)
SEAM_CALL(LONG, PlatStartThread, (PFNPLATTHREAD pfnStart, PVOID pArg, ULONG ulStackSize),
          (pfnStart, pArg, ulStackSize), CODE, REAL, NOLOG)
SEAM_CALL(void, PlatSleep, (ULONG ulMilliseconds), (ulMilliseconds), NOTHING, REAL,
          LOG("sleep " + std::to_string(ulMilliseconds)))

/* ---- Class programs ---- */
SEAM_CALL(LONG, PlatStartProgram, (PSZ pszCommandLine, PSZ pszProgram, PSZ pszInputs,
          HANDLE *phProc, ULONG *pulProcId), (pszCommandLine, pszProgram, pszInputs, phProc,
          pulProcId), CODE, EXTRA, NOLOG)
SEAM_CALL(LONG, PlatDuplicateProgram, (HANDLE hProc, HANDLE *phDup), (hProc, phDup), CODE, REAL,
          NOLOG)
SEAM_CALL(BOOL, PlatWaitProgram, (HANDLE hProc, ULONG ulMilliseconds), (hProc, ulMilliseconds),
          FALSE, REAL, NOLOG)
SEAM_CALL(LONG, PlatKillProgram, (HANDLE hProc), (hProc), CODE, REAL, LOG("kill"))
SEAM_CALL(void, PlatCloseProgram, (HANDLE hProc), (hProc), NEVER, REAL, NOLOG)

/* ---- Messages ---- */
SEAM_CALL(void, PlatWriteErrorLine, (PSZ pszText), (pszText), NOTHING, REAL, NOLOG)

/* ---- Directories, drives and files ---- */
SEAM_CALL(PSZ, PlatFullPath, (PSZ pcOut, PSZ pszPath, ULONG ulLimit), (pcOut, pszPath, ulLimit),
          NULL, REAL, NOLOG)
SEAM_CALL(PSZ, PlatGetCwd, (PSZ pcOut, ULONG ulLimit), (pcOut, ulLimit), NULL, REAL, NOLOG)
SEAM_CALL(int, PlatChangeDir, (PSZ pszDir), (pszDir), MINUS1, REAL, NOLOG)
SEAM_CALL(int, PlatGetDrive, (void), (), NEVER, REAL, NOLOG)
SEAM_CALL(int, PlatChangeDrive, (int nDrive), (nDrive), MINUS1, REAL,
          LOG("chdrive " + std::to_string(nDrive)))
SEAM_CALL(PSZ, PlatTempName, (PSZ pcOut), (pcOut), NULL, EXTRA, NOLOG)
SEAM_CALL(int, PlatCreateNewFile, (PSZ pszName), (pszName), MINUS1, REAL, NOLOG)
SEAM_CALL(LONG, PlatWriteFile, (int fd, const void *pData, ULONG ulLength), (fd, pData, ulLength),
          MINUS1, EXTRA, NOLOG)
SEAM_CALL(int, PlatCloseFile, (int fd), (fd), AFTER, REAL, NOLOG)
SEAM_CALL(int, PlatRemoveFile, (PSZ pszName, HANDLE hProcEnding), (pszName, hProcEnding), MINUS1,
          REAL, NOLOG)

/* ---- Top-level windows ---- */
SEAM_CALL(void, PlatEnumWindows, (PFNPLATWINDOW pfn, ULONG ulParam), (pfn, ulParam), NOTHING,
          EXTRA, LOG("enum"))
SEAM_CALL(BOOL, PlatGetWindowProcessId, (HWND hwnd, ULONG *pulProcId), (hwnd, pulProcId), FALSE,
          EXTRA, NOLOG)
SEAM_CALL(BOOL, PlatIsWindowVisible, (HWND hwnd), (hwnd), FALSE, EXTRA, NOLOG)
SEAM_CALL(void, PlatCloseWindow, (HWND hwnd), (hwnd), NOTHING, EXTRA,
          LOG("close " + SeamHwndText(hwnd)))
SEAM_CALL(void, PlatAwaitClose, (HANDLE hProc, ULONG ulProcId), (hProc, ulProcId), NOTHING,
          REAL, NOLOG)
SEAM_CALL(void, PlatPostMessage, (HWND hwnd, ULONG ulMsg), (hwnd, ulMsg), NOTHING, REAL,
          LOG("post " + SeamHwndText(hwnd) + " " + std::to_string(ulMsg)))
SEAM_CALL(void, PlatSetForegroundWindow, (HWND hwnd), (hwnd), NOTHING, EXTRA,
          LOG("foreground " + SeamHwndText(hwnd)))
