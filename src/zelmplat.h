/* SPDX-License-Identifier: MIT */
/*
 * zelmplat.h - what the class session service needs of the operating
 * system. One header, the one contract; behind it one backend per platform,
 * chosen at link time, cut by concern into the same rooms on both:
 *
 *   sync   locks, threads, sleeping, shared handles
 *   proc   class programs: start, identity, waits, forced exit, collection
 *   file   message lines, paths, directories, temporary names, file writes
 *   wnd    top-level windows (X11: conn the connection, wnd the window
 *          operations, close the wait after the close requests)
 *
 *   Linux    zelmplat.sync.posix.cpp, zelmplat.proc.posix.cpp,
 *            zelmplat.file.posix.cpp (zelmplat.posix.h), with a window
 *            backend: zelmplat.conn.x11.cpp, zelmplat.wnd.x11.cpp,
 *            zelmplat.close.x11.cpp (zelmplat.x11.h), or
 *            zelmplat.wnd.nowin.cpp (no windows at all: nothing is found,
 *            nothing is sent)
 *   Win32    zelmplat.sync.windows.cpp, zelmplat.proc.windows.cpp,
 *            zelmplat.file.windows.cpp, zelmplat.wnd.windows.cpp
 *            (zelmplat.windows.h)
 *
 * The small header of a backend holds what its files share; this one holds
 * everything the core may call, and what each call must do.
 *
 * Codes returned as LONG are the system's own error codes (errno on POSIX,
 * GetLastError on Windows), 0 meaning success, unless a function says
 * otherwise.
 */
#ifndef ZELMPLAT_H
#define ZELMPLAT_H

#include "zelmxcc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Types -------------------------------------------------------------- */

/* A 32-bit truth value, as on Windows; the public header leaves it out on
 * Linux, where X's headers define a BOOL of their own. */
#if !defined(_WIN32) && !defined(ZELM_BOOL_DEFINED)
#define ZELM_BOOL_DEFINED
typedef int32_t BOOL;
#endif
#ifdef _WIN32
typedef DWORD PLATTHREADRC;
#define PLATTHREADAPI WINAPI
#define PLATWINDOWAPI CALLBACK
#else
typedef void *PLATTHREADRC;
#define PLATTHREADAPI
#define PLATWINDOWAPI
#endif

/* Start routine of a thread; its result carries nothing. */
typedef PLATTHREADRC(PLATTHREADAPI *PFNPLATTHREAD)(PVOID pArg);

/* Window enumeration callback: TRUE goes on, FALSE ends the enumeration. */
typedef BOOL(PLATWINDOWAPI *PFNPLATWINDOW)(HWND hwnd, ULONG processId);

/* Results of PlatWaitMutex. */
#define PLAT_WAIT_OBTAINED  0L
#define PLAT_WAIT_ABANDONED 128L
#define PLAT_WAIT_TIMEOUT   258L
#define PLAT_WAIT_FAILED    (-1L)

#define PLAT_INFINITE 0xFFFFFFFFUL

/* ---- Locks: unnamed, process-local, re-entrant per thread --------------- */

/*
 * Create a lock owned by the calling thread and install it in *phmtx, when
 * *phmtx is still null. Safe when two threads do it at once: exactly one
 * lock is installed. *pfCreated tells whether the caller's lock was the one
 * installed (it then holds it); when FALSE, another thread's lock stands in
 * *phmtx and the caller must wait for it. Returns 0 or the creation's code.
 */
LONG PlatCreateMutex(HANDLE *phmtx, BOOL *pfCreated);

/* Wait at most ulMilliseconds for the lock: PLAT_WAIT_OBTAINED,
 * PLAT_WAIT_ABANDONED (the caller then holds it, made consistent),
 * PLAT_WAIT_TIMEOUT or PLAT_WAIT_FAILED. */
LONG PlatWaitMutex(HANDLE hmtx, ULONG ulMilliseconds);

/* Give back one hold. Returns 0 or the system's code. */
LONG PlatReleaseMutex(HANDLE hmtx);

/* A lock for short critical sections that needs no creation (the error
 * texts). Not re-entrant; never fails. */
void PlatEnterTextLock(void);
void PlatLeaveTextLock(void);

/* ---- Processes that fork ------------------------------------------------ */

/* A routine of the caller's, run in a forked child. */
typedef void (*PFNPLATFORKED)(void);

/*
 * From now on pfnChild runs in the child of every fork of the process, on
 * its one thread, once the backend's own locks there are free again (a
 * thread of the parent's may have held one at the fork, and the child does
 * not have that thread). The last routine given counts; giving it again
 * changes nothing. Never fails. Windows has no fork: nothing is done.
 */
void PlatWatchForks(PFNPLATFORKED pfnChild);

/* ---- Shared handles ----------------------------------------------------- */

/*
 * A handle that one thread writes while others read it without a common
 * lock: read with acquire order (what the writer did before its store is
 * seen after the load) and written with release order, each whole. Never
 * fail.
 */
HANDLE PlatAtomicLoad(HANDLE *ph);
void PlatAtomicStore(HANDLE *ph, HANDLE h);

/* ---- Threads ------------------------------------------------------------ */

/* Start a detached thread with at least ulStackSize bytes of stack (raised
 * to the platform's minimum). Nothing keeps its handle. Returns 0 or code. */
LONG PlatStartThread(PFNPLATTHREAD pfnStart, PVOID pArg, ULONG ulStackSize);

void PlatSleep(ULONG ulMilliseconds);

/* ---- Class programs ------------------------------------------------------ */

/*
 * Start a class program in a session / console of its own, with the
 * process's environment, in the current directory (below), and no inherited handle
 * beyond the standard streams. pszCommandLine is the whole command line:
 * pszProgram, a blank, and pszInputs in double quotes. A backend that
 * passes arguments as a vector splits pszProgram by the command-line rules
 * and passes pszInputs as exactly one argument; a backend that passes a
 * command line passes pszCommandLine. On success *phProc receives the
 * process handle and *pulProcId its identifier. Returns 0 or the code.
 */
LONG PlatStartProgram(PSZ pszCommandLine, PSZ pszProgram, PSZ pszInputs, HANDLE *phProc,
                      ULONG *pulProcId);

/* A second handle of the same process, closed on its own (it may carry the
 * same value). Returns 0 or code. */
LONG PlatDuplicateProgram(HANDLE hProc, HANDLE *phDup);

/* Wait for the process to end: at most ulMilliseconds, or PLAT_INFINITE.
 * TRUE when it has ended. The ended process keeps its identifier until its
 * handles are closed. */
BOOL PlatWaitProgram(HANDLE hProc, ULONG ulMilliseconds);

/*
 * Force the program to exit with exit code 0, letting its own exit run
 * where the platform can, and wait for its end. POSIX: SIGTERM (and
 * SIGCONT, so that a stopped program gets to handle it), then SIGKILL when
 * it has not ended within PLAT_KILL_GRACE ms, and up to PLAT_KILL_WAIT ms
 * more for its end. Windows: ExitProcess run in the program by a thread of
 * the caller's making, up to PLAT_KILL_GRACE ms for its end, then
 * TerminateProcess (at once where no thread can be made) and up to
 * PLAT_KILL_WAIT ms more. Returns 0 once the program has ended (at most
 * about PLAT_KILL_GRACE + PLAT_KILL_WAIT ms), else the code: ETIMEDOUT
 * (POSIX) or WAIT_TIMEOUT (Windows) when it outlives the wait, or the
 * system's code of a step that failed.
 */
#define PLAT_KILL_GRACE 1000UL
#define PLAT_KILL_WAIT  5000UL
LONG PlatKillProgram(HANDLE hProc);

/* Close the handle. The process is collected only once its last handle is
 * closed, so its identifier stays its own while any handle names it; one
 * that still runs then is collected whenever it ends, without the caller
 * waiting for it. Nothing is left of it. */
void PlatCloseProgram(HANDLE hProc);

/* ---- Messages ------------------------------------------------------------ */

/* Write pszText and a line end on standard error at once. A line that
 * cannot be written is lost, and nothing else happens to the process. */
void PlatWriteErrorLine(PSZ pszText);

/* ---- Directories, drives and files --------------------------------------- */

/*
 * The current directory of these calls: on Windows the process's own (the
 * C runtime's); on POSIX the library's own, which is the process's until
 * PlatChangeDir moves it, so that the start call never moves the host's
 * current directory under its other threads. Relative names given to the
 * calls below, and the program that PlatStartProgram starts (its name and
 * the directory it starts in), are resolved against it.
 */

/* Absolute, normalised path of pszPath into pcOut; null when the result
 * with its terminator does not fit in ulLimit characters. */
PSZ PlatFullPath(PSZ pcOut, PSZ pszPath, ULONG ulLimit);

/* Current directory into pcOut; null when it does not fit in ulLimit. */
PSZ PlatGetCwd(PSZ pcOut, ULONG ulLimit);

/* Make pszDir current; 0 on success. It must be a directory that the
 * process may enter. */
int PlatChangeDir(PSZ pszDir);

/* Current drive, 1 for A; 0 where there are no drives. */
int PlatGetDrive(void);

/* Make drive nDrive (1 for A) current; 0 on success. */
int PlatChangeDrive(int nDrive);

/* A new unique absolute name for a temporary file into pcOut (at least
 * 261 characters); null when none can be made. */
PSZ PlatTempName(PSZ pcOut);

/* Create the file exclusively, for the owner only, for writing in binary
 * mode, not inherited by programs started later. Fails, and touches
 * nothing, when a file or link of that name exists. Returns its descriptor
 * (on POSIX never 0, 1 or 2), or -1 on failure. */
int PlatCreateNewFile(PSZ pszName);

/* Write at most ulLength bytes with one write of the system; returns the
 * number of bytes written (fewer on a short write) or -1 on failure. */
LONG PlatWriteFile(int fd, const void *pData, ULONG ulLength);

/* Close the file; 0 when it was closed and everything written went to it. */
int PlatCloseFile(int fd);

/* Delete the file; 0 when it was deleted. hProcEnding, when not null, is a
 * program that has just been told to exit and may still hold the file
 * open: where an open file cannot be deleted, the backend gives it a short,
 * bounded time to end before it tries once more. */
int PlatRemoveFile(PSZ pszName, HANDLE hProcEnding);

/* ---- Top-level windows ---------------------------------------------------- */

/* Call pfn for every top-level window, topmost first, with ulParam, until it
 * returns FALSE. A platform without windows calls it for none. */
void PlatEnumWindows(PFNPLATWINDOW pfn, ULONG ulParam);

/* Identifier of the process that created hwnd; FALSE when it cannot be told. */
BOOL PlatGetWindowProcessId(HWND hwnd, ULONG *pulProcId);

BOOL PlatIsWindowVisible(HWND hwnd);

/* Ask the window to close and wait until the request has been delivered
 * (on Windows: handled, unless the program hangs). The backend notes the
 * window as asked to close, for the next PlatAwaitClose. */
void PlatCloseWindow(HWND hwnd);

/*
 * After the close requests of PlatCloseWindow to the windows of program
 * hProc (identifier ulProcId): wait while the program answers them, and
 * return when it has ended or is to be forced out. Forgets the windows
 * noted since the last call. A backend whose close request is handled by
 * the time PlatCloseWindow returns (Windows) returns at once. The X11
 * backend waits:
 *   - while the program shows a dialog (a window transient for another, or
 *     of the dialog type) that it did not show when it was first asked (its
 *     question to its user) and stays responsive; one that takes part in
 *     _NET_WM_PING and has not answered for 5 s while the server answers
 *     is hung, and the wait ends; a look at the program that fails (the
 *     server pauses) changes nothing, and only a server that cannot be
 *     asked for 30 s in a row ends the wait;
 *   - up to 2 s for the program's end once none of its windows is shown any
 *     more (it is closing); not at all once it has ended;
 *   - not at all when no window was asked to close; 300 ms when the
 *     windows asked are all still shown and no other is (no reaction);
 *     1 s after a question has gone while the windows asked are still
 *     shown (its user cancelled).
 * Nothing is reported.
 */
void PlatAwaitClose(HANDLE hProc, ULONG ulProcId);

/* Queue message ulMsg with both parameters 0 for hwnd, behind those queued
 * before; does not wait (the X11 backend writes its queue from a thread of
 * its own when the server can take it). */
void PlatPostMessage(HWND hwnd, ULONG ulMsg);

/* Make hwnd the foreground window as far as the platform lets. */
void PlatSetForegroundWindow(HWND hwnd);

#ifdef __cplusplus
}
#endif

#endif /* ZELMPLAT_H */
