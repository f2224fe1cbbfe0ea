/* SPDX-License-Identifier: MIT */
/*
 * zelmplat.proc.windows.cpp - class programs on Win32 (zelmplat.windows.h): the
 * start, waits, the forced exit.
 */
#include "zelmplat.windows.h"

/* K32EnumProcessModulesEx and K32GetModuleBaseNameA, in kernel32. */
#define PSAPI_VERSION 2
#include <psapi.h>

#define PLAT_KILL_STACK    0x4000 /* stack of the exit thread in the program */
#define PLAT_EXIT_WAIT     1000U  /* how long the exit thread is given to end the program, ms */
#define PLAT_TERMINATE_WAIT 5000U /* longest wait for a terminated program to be gone, ms */
#define PLAT_MODULES_MAX   256    /* modules of a program looked through for its kernel32 */
#define PLAT_EXPORTS_MAX   0x100000U /* longest export directory read from a program, bytes */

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

/* ---- The forced exit ------------------------------------------------------------ */

/* Within one process image: the span [ulOffset, ulOffset + cb) lies in a
 * block of cbBlock bytes. */
static BOOL PlatSpanFits(ULONG ulOffset, ULONG cb, ULONG cbBlock)
{
    return ulOffset <= cbBlock && cb <= cbBlock - ulOffset;
}

/*
 * The address of the export pszName of the module at pbBase in the
 * program, read from the program's memory: its headers (PE32 or PE32+,
 * whatever this library's width), then its export directory in one read.
 * NULL when it cannot be read, is not there, or is forwarded to another
 * module.
 */
static ULONG_PTR PlatRemoteExport(HANDLE hProc, ULONG_PTR pbBase, PCSTR pszName)
{
    ULONG_PTR pbResult = 0;
    IMAGE_DOS_HEADER dos;
    BYTE pbNt[sizeof(IMAGE_NT_HEADERS64)];
    const IMAGE_DATA_DIRECTORY *pDir = NULL;
    ULONG ulDir;
    ULONG cbDir;
    BYTE *pbExports = NULL;
    const IMAGE_EXPORT_DIRECTORY *pExp;
    const DWORD *pulNames;
    const WORD *pusOrdinals;
    const DWORD *pulFunctions;
    size_t cchName = strlen(pszName);
    SIZE_T cbRead = 0;
    DWORD i;
    WORD usMagic;

    if (!ReadProcessMemory(hProc, (LPCVOID)pbBase, &dos, sizeof(dos), &cbRead) ||
        cbRead != sizeof(dos) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0 ||
        !ReadProcessMemory(hProc, (LPCVOID)(pbBase + (ULONG)dos.e_lfanew), pbNt, sizeof(pbNt),
                           &cbRead) ||
        cbRead != sizeof(pbNt) || ((IMAGE_NT_HEADERS32 *)pbNt)->Signature != IMAGE_NT_SIGNATURE) {
        return 0;
    }
    usMagic = ((IMAGE_NT_HEADERS32 *)pbNt)->OptionalHeader.Magic;
    if (usMagic == IMAGE_NT_OPTIONAL_HDR32_MAGIC &&
        ((IMAGE_NT_HEADERS32 *)pbNt)->OptionalHeader.NumberOfRvaAndSizes > 0) {
        pDir = &((IMAGE_NT_HEADERS32 *)pbNt)->OptionalHeader.DataDirectory[0];
    } else if (usMagic == IMAGE_NT_OPTIONAL_HDR64_MAGIC &&
               ((IMAGE_NT_HEADERS64 *)pbNt)->OptionalHeader.NumberOfRvaAndSizes > 0) {
        pDir = &((IMAGE_NT_HEADERS64 *)pbNt)->OptionalHeader.DataDirectory[0];
    }
    if (pDir == NULL || pDir->Size < sizeof(IMAGE_EXPORT_DIRECTORY) ||
        pDir->Size > PLAT_EXPORTS_MAX) {
        return 0;
    }
    ulDir = pDir->VirtualAddress;
    cbDir = pDir->Size;
    pbExports = (BYTE *)malloc(cbDir);
    if (pbExports == NULL) {
        return 0;
    }
    /* The directory's span holds its tables and the names, as linkers lay
     * them out; a table outside it is not looked for. */
    if (ReadProcessMemory(hProc, (LPCVOID)(pbBase + ulDir), pbExports, cbDir, &cbRead) &&
        cbRead == cbDir) {
        pExp = (const IMAGE_EXPORT_DIRECTORY *)pbExports;
        if (pExp->AddressOfNames - ulDir <= cbDir && pExp->AddressOfNameOrdinals - ulDir <= cbDir &&
            pExp->AddressOfFunctions - ulDir <= cbDir && pExp->AddressOfNames >= ulDir &&
            pExp->AddressOfNameOrdinals >= ulDir && pExp->AddressOfFunctions >= ulDir &&
            pExp->NumberOfNames <= cbDir / 4 && pExp->NumberOfFunctions <= cbDir / 4 &&
            PlatSpanFits(pExp->AddressOfNames - ulDir, pExp->NumberOfNames * 4, cbDir) &&
            PlatSpanFits(pExp->AddressOfNameOrdinals - ulDir, pExp->NumberOfNames * 2, cbDir) &&
            PlatSpanFits(pExp->AddressOfFunctions - ulDir, pExp->NumberOfFunctions * 4, cbDir)) {
            pulNames = (const DWORD *)(pbExports + (pExp->AddressOfNames - ulDir));
            pusOrdinals = (const WORD *)(pbExports + (pExp->AddressOfNameOrdinals - ulDir));
            pulFunctions = (const DWORD *)(pbExports + (pExp->AddressOfFunctions - ulDir));
            for (i = 0; i < pExp->NumberOfNames && pbResult == 0; i++) {
                if (pulNames[i] >= ulDir &&
                    PlatSpanFits(pulNames[i] - ulDir, (ULONG)cchName + 1, cbDir) &&
                    memcmp(pbExports + (pulNames[i] - ulDir), pszName, cchName + 1) == 0) {
                    /* A function inside the directory is a forwarder's text. */
                    if (pusOrdinals[i] < pExp->NumberOfFunctions &&
                        pulFunctions[pusOrdinals[i]] != 0 &&
                        pulFunctions[pusOrdinals[i]] - ulDir >= cbDir) {
                        pbResult = pbBase + pulFunctions[pusOrdinals[i]];
                    }
                    break;
                }
            }
        }
    }
    free(pbExports);
    return pbResult;
}

/*
 * ExitProcess as the program has it: in its own kernel32, found in its
 * module list and that module's export table. A 32-bit program under a
 * 64-bit host has a kernel32 of its own width, at an address of its own;
 * a 64-bit program is out of a 32-bit host's reach (none of its threads
 * can be made). A program of this library's width whose loader has not
 * yet listed its kernel32 (one ended right after its start) gets this
 * library's ExitProcess: the system maps that kernel32 at the same address
 * in every process of the width, and a new thread runs only once the
 * program's loader is done. NULL when it cannot be found: the program's
 * width is out of reach, or a program of the other width has not listed
 * its kernel32.
 */
static LPTHREAD_START_ROUTINE PlatExitRoutineOf(HANDLE hProc)
{
    ULONG_PTR pbExit = 0;
    HMODULE ahmod[PLAT_MODULES_MAX];
    DWORD cbNeeded = 0;
    DWORD dwFilter = LIST_MODULES_DEFAULT;
    DWORD i;
    DWORD cMods;
    CHAR pcName[MAX_PATH + 1];
    BOOL fProcWow = FALSE;
    BOOL fSameWidth = FALSE;
    BOOL fFound = FALSE;
#if !defined(_WIN64)
    BOOL fSelfWow = FALSE;
#endif

    if (!IsWow64Process(hProc, &fProcWow)) {
        return NULL;
    }
#if defined(_WIN64)
    dwFilter = fProcWow ? LIST_MODULES_32BIT : LIST_MODULES_64BIT;
    fSameWidth = !fProcWow;
#else
    if (!IsWow64Process(GetCurrentProcess(), &fSelfWow) || (fSelfWow && !fProcWow)) {
        return NULL;
    }
    fSameWidth = TRUE;
#endif
    if (!EnumProcessModulesEx(hProc, ahmod, sizeof(ahmod), &cbNeeded, dwFilter)) {
        cbNeeded = 0;
    }
    cMods = cbNeeded / sizeof(HMODULE);
    if (cMods > PLAT_MODULES_MAX) {
        cMods = PLAT_MODULES_MAX;
    }
    for (i = 0; i < cMods && !fFound; i++) {
        if (GetModuleBaseNameA(hProc, ahmod[i], pcName, sizeof(pcName)) != 0 &&
            _stricmp(pcName, "kernel32.dll") == 0) {
            fFound = TRUE;
            pbExit = PlatRemoteExport(hProc, (ULONG_PTR)ahmod[i], "ExitProcess");
        }
    }
    if (!fFound && fSameWidth) {
        pbExit = (ULONG_PTR)(void (*)(void))ExitProcess;
    }
    return (LPTHREAD_START_ROUTINE)pbExit;
}

/*
 * A thread started inside the program at its own ExitProcess, with 0 as
 * its argument, so that the program's DLLs are told it detaches. The
 * address is the program's (PlatExitRoutineOf), never this library's:
 * a program of another width, or whose kernel32 lies elsewhere, would
 * crash at ours.
 *
 * A created thread is no ended program: a new thread runs only once the
 * loader lock is free, so a program held in a DllMain that blocks (on
 * process or thread attach), or in an ExitProcess whose DLL detach blocks,
 * keeps running with the exit thread waiting in it. So the program is given
 * a short while (1 s) to end; then, or at once when its ExitProcess is not
 * found or no thread can be made in it (a 64-bit program from a 32-bit
 * host, a protected one), it is terminated from outside with the same exit
 * code, and that is waited for too. 0 once the program has ended;
 * otherwise the system's code of what failed (WAIT_TIMEOUT when it still
 * runs after all).
 */
LONG PlatKillProgram(HANDLE hProc)
{
    LONG lCode = 0;
    HANDLE hThread;
    BOOL fEnded = FALSE;
    DWORD dwWait;
    LPTHREAD_START_ROUTINE pfnExit = PlatExitRoutineOf(hProc);

    hThread = pfnExit == NULL ? NULL
                              : CreateRemoteThread(hProc, NULL, PLAT_KILL_STACK, pfnExit,
                                                   (LPVOID)0, 0, NULL);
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

