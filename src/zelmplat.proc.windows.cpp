/* SPDX-License-Identifier: MIT */
/*
 * zelmplat.proc.windows.cpp - class programs on Win32 (zelmplat.windows.h): the
 * start, waits, the forced exit.
 */
#include "zelmplat.windows.h"

#define PLAT_KILL_STACK    0x4000 /* stack of the exit thread in the program */
#define PLAT_EXIT_WAIT     1000U  /* how long the exit thread is given to end the program, ms */
#define PLAT_TERMINATE_WAIT 5000U /* longest wait for a terminated program to be gone, ms */

/* ---- Class programs -------------------------------------------------------- */

LONG PlatStartProgram(PSZ pszCommandLine, PSZ pszProgram, PSZ pszInputs, HANDLE *phProc,
                      ULONG *pulProcId)
{
    LONG lCode = 0;
    STARTUPINFOA si;
    PROCESS_INFORMATION pi;
    size_t ulLength = strlen(pszCommandLine);
    PSZ pcCommandLine;

    (void)pszProgram;
    (void)pszInputs;

    /* CreateProcessA may write into the command line it is given. */
    pcCommandLine = (PSZ)malloc(ulLength + 1);
    if (pcCommandLine == NULL) {
        lCode = ERROR_NOT_ENOUGH_MEMORY;
    } else {
        memcpy(pcCommandLine, pszCommandLine, ulLength + 1);
        memset(&si, 0, sizeof(si));
        si.cb = sizeof(si);
        GetStartupInfoA(&si);
        /* The host's own startup information, but for what names handles of
         * the host: none is inherited, so its standard handles and its C
         * runtime's file table would mean nothing to the program, which
         * gets those of its new console. */
        si.dwFlags &= ~(DWORD)STARTF_USESTDHANDLES;
        si.hStdInput = NULL;
        si.hStdOutput = NULL;
        si.hStdError = NULL;
        si.cbReserved2 = 0;
        si.lpReserved2 = NULL;
        memset(&pi, 0, sizeof(pi));
        if (!CreateProcessA(NULL, pcCommandLine, NULL, NULL, FALSE, CREATE_NEW_CONSOLE, NULL,
                            NULL, &si, &pi)) {
            lCode = (LONG)GetLastError();
        } else {
            CloseHandle(pi.hThread);
            *phProc = pi.hProcess;
            *pulProcId = pi.dwProcessId;
        }
        free(pcCommandLine);
    }
    return lCode;
}

LONG PlatDuplicateProgram(HANDLE hProc, HANDLE *phDup)
{
    LONG lCode = 0;
    HANDLE hSelf = GetCurrentProcess();

    if (!DuplicateHandle(hSelf, hProc, hSelf, phDup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        lCode = (LONG)GetLastError();
    }
    return lCode;
}

BOOL PlatWaitProgram(HANDLE hProc, ULONG ulMilliseconds)
{
    return WaitForSingleObject(hProc, ulMilliseconds) == WAIT_OBJECT_0;
}

/*
 * A thread started inside the program at ExitProcess, with 0 as its
 * argument, so that the program's DLLs are told it detaches. The system
 * DLLs sit at the same address in every process of a session, so the
 * address this library imports is valid there too.
 *
 * A created thread is no ended program: a new thread runs only once the
 * loader lock is free, so a program held in a DllMain that blocks (on
 * process or thread attach), or in an ExitProcess whose DLL detach blocks,
 * keeps running with the exit thread waiting in it. So the program is given
 * a short while (1 s) to end; then, or at once when no thread can be made
 * in it (a 64-bit program from a 32-bit host, a protected one), it is
 * terminated from outside with the same exit code, and that is waited for
 * too. 0 once the program has ended; otherwise the system's code of what
 * failed (WAIT_TIMEOUT when it still runs after all).
 */
LONG PlatKillProgram(HANDLE hProc)
{
    LONG lCode = 0;
    HANDLE hThread;
    BOOL fEnded = FALSE;
    DWORD dwWait;
    LPTHREAD_START_ROUTINE pfnExit = (LPTHREAD_START_ROUTINE)(void (*)(void))ExitProcess;

    hThread = CreateRemoteThread(hProc, NULL, PLAT_KILL_STACK, pfnExit, (LPVOID)0, 0, NULL);
    if (hThread != NULL) {
        CloseHandle(hThread);
        fEnded = WaitForSingleObject(hProc, PLAT_EXIT_WAIT) == WAIT_OBJECT_0;
    }
    if (!fEnded) {
        /* A program that is ending already refuses to be terminated
         * (access denied): what counts is whether it is gone. */
        if (!TerminateProcess(hProc, 0)) {
            lCode = (LONG)GetLastError();
        }
        dwWait = WaitForSingleObject(hProc, PLAT_TERMINATE_WAIT);
        if (dwWait == WAIT_OBJECT_0) {
            lCode = 0;
        } else if (lCode == 0) {
            lCode = dwWait == WAIT_TIMEOUT ? (LONG)WAIT_TIMEOUT : (LONG)GetLastError();
        }
    }
    return lCode;
}

void PlatCloseProgram(HANDLE hProc)
{
    CloseHandle(hProc);
}

