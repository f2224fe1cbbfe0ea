/* SPDX-License-Identifier: MIT */
/*
 * zelmhostplat.windows.c - the host's platform seam on Windows.
 *
 * The host owns a hidden top-level window of its own class; its message
 * loop takes the notifications (WM_APP + N) and the input lines, which a
 * reader thread hands it one at a time, each once the one before was taken.
 * Notifications are always on, so a session's end is told by them alone.
 * The program a start call has started is found in a process snapshot (the
 * child that was not there before the call), and its command line, whose
 * last argument is the inputs file, is read from it.
 */
#include <windows.h>
#include <winternl.h>
#include <tlhelp32.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zelmhostplat.h"

#define HOST_WM_LINE (WM_USER + 1) /* wParam: 1 at the end of the input; lParam: the line */
#define HOST_WM_WAKE (WM_USER + 2)

/* How long the command line of a program just started is waited for: the
 * system may fill it in after the start call has returned. */
#define HOST_CMDLINE_WAIT_MS 5000

struct _HOSTPROG {
    DWORD dwPid;
};

static volatile LONG g_nSignal;   /* a console event asks the host to leave */
static HWND g_hwndNotify;         /* the host's window */
static HANDLE g_hLineTaken;       /* the reader may read the next line */
static FILE *g_pInput;
static BOOL g_fInputEof;
static BOOL g_fPrompt;            /* show a prompt */
static BOOL g_fPromptShown;       /* a prompt is on the console */

/* The host's children alive at the last HostPlatBeforeStart. */
static DWORD *g_adwMarked;
static size_t g_cMarked;

/* ---- Time, signals ------------------------------------------------------- */

long long HostPlatNow(void)
{
    return (long long)GetTickCount64();
}

int HostPlatSignal(void)
{
    return (int)g_nSignal;
}

/* Ctrl+C is a console event that asks the host to leave, here. */
BOOL HostPlatTakeInterrupt(void)
{
    return FALSE;
}

static BOOL WINAPI HostOnCtrl(DWORD dwCtrl)
{
    InterlockedExchange(&g_nSignal, dwCtrl == CTRL_C_EVENT ? 2 : 15);
    if (g_hwndNotify != NULL)
        PostMessageA(g_hwndNotify, HOST_WM_WAKE, 0, 0);
    return TRUE;
}

/* ---- The window ------------------------------------------------------------ */

static LRESULT CALLBACK HostWndProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg > HOST_MSG_BASE && uMsg <= HOST_MSG_BASE + HOST_MAX_SESSION) {
        HostNotified((ULONG)uMsg);
        return 0;
    }
    return DefWindowProcA(hwnd, uMsg, wParam, lParam);
}

HWND HostPlatNotifyWindow(void)
{
    return g_hwndNotify;
}

/* Handle what has arrived but input lines, without waiting. */
static void HostPumpEvents(void)
{
    MSG msg;

    while (PeekMessageA(&msg, NULL, 0, HOST_WM_LINE - 1, PM_REMOVE) ||
           PeekMessageA(&msg, NULL, HOST_WM_LINE + 1, 0xFFFFFFFFU, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

/* Wait a little for messages: at most 50 ms, and not past the deadline
 * (-1: none). */
static void HostWaitMessages(long long llDeadline)
{
    long long llLeft = 50;

    if (llDeadline >= 0) {
        llLeft = llDeadline - HostPlatNow();
        if (llLeft > 50)
            llLeft = 50;
        if (llLeft < 0)
            llLeft = 0;
    }
    MsgWaitForMultipleObjects(0, NULL, FALSE, (DWORD)llLeft, QS_ALLINPUT);
}

void HostPlatSleep(long long llMs)
{
    long long llDeadline = HostPlatNow() + llMs;

    for (;;) {
        HostPumpEvents();
        if (g_nSignal != 0 || HostPlatNow() >= llDeadline)
            break;
        HostWaitMessages(llDeadline);
    }
}

/* ---- Input ------------------------------------------------------------------- */

/* A line of the input into a new block, without its end; null at the end. */
static char *HostReadLine(FILE *pFile)
{
    size_t cb = 256;
    size_t cch = 0;
    char *pc = (char *)HostAlloc(cb);
    int ch;

    while ((ch = fgetc(pFile)) != EOF && ch != '\n') {
        if (cch + 2 >= cb) {
            cb *= 2;
            pc = (char *)HostRealloc(pc, cb);
        }
        pc[cch++] = (char)ch;
    }
    if (ch == EOF && cch == 0) {
        free(pc);
        return NULL;
    }
    if (cch > 0 && pc[cch - 1] == '\r')
        cch--;
    pc[cch] = '\0';
    return pc;
}

/* The reader thread: one line at a time to the window, each once the last
 * one was taken. */
static DWORD WINAPI HostReader(LPVOID pArg)
{
    char *pszLine;

    (void)pArg;
    for (;;) {
        pszLine = HostReadLine(g_pInput);
        PostMessageA(g_hwndNotify, HOST_WM_LINE, pszLine == NULL ? 1 : 0, (LPARAM)pszLine);
        if (pszLine == NULL)
            break;
        WaitForSingleObject(g_hLineTaken, INFINITE);
    }
    return 0;
}

BOOL HostPlatOpenInput(const char *pszScript)
{
    g_pInput = pszScript == NULL ? stdin : fopen(pszScript, "r");
    return g_pInput != NULL;
}

BOOL HostPlatInputIsTerminal(void)
{
    return g_pInput == stdin && _isatty(_fileno(stdin));
}

void HostPlatBreakPrompt(void)
{
    if (g_fPromptShown) {
        fputc('\n', stdout);
        g_fPromptShown = FALSE;
    }
}

int HostPlatNextLine(char **ppszLine)
{
    MSG msg;

    if (g_fInputEof)
        return LINE_END;
    if (g_fPrompt && !g_fPromptShown) {
        fputs(HOST_PROMPT, stdout);
        fflush(stdout);
        g_fPromptShown = TRUE;
    }
    while (g_nSignal == 0 && GetMessageA(&msg, NULL, 0, 0) > 0) {
        if (msg.message == HOST_WM_LINE && msg.hwnd == g_hwndNotify) {
            g_fPromptShown = FALSE;
            if (msg.wParam != 0) {
                g_fInputEof = TRUE;
                return LINE_END;
            }
            *ppszLine = (char *)msg.lParam;
            SetEvent(g_hLineTaken);
            return LINE_READ;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return LINE_END;
}

/* ---- Start and end -------------------------------------------------------------- */

BOOL HostPlatInit(BOOL fPrompt)
{
    WNDCLASSA wc;
    HANDLE hThread;

    g_fPrompt = fPrompt;
    memset(&wc, 0, sizeof(wc));
    wc.lpfnWndProc = HostWndProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "ZelmxccHost";
    RegisterClassA(&wc);
    /* A top-level window of its own, never shown. */
    g_hwndNotify = CreateWindowExA(0, "ZelmxccHost", HOST_NAME, WS_OVERLAPPEDWINDOW, 0, 0, 1, 1,
                                   NULL, NULL, wc.hInstance, NULL);
    if (g_hwndNotify == NULL) {
        HostNote("no window: notifications are off, wait cannot tell when a program ends");
        return FALSE;
    }
    SetConsoleCtrlHandler(HostOnCtrl, TRUE);
    g_hLineTaken = CreateEventA(NULL, FALSE, FALSE, NULL);
    hThread = g_hLineTaken != NULL ? CreateThread(NULL, 0, HostReader, NULL, 0, NULL) : NULL;
    if (hThread == NULL) {
        HostNote("cannot start the input reader");
        return FALSE;
    }
    CloseHandle(hThread);
    HostSay("notifications: window 0x%lx", (unsigned long)(ULONG_PTR)g_hwndNotify);
    return TRUE;
}

/* The reader thread may still be reading the input when the host leaves;
 * the process's end takes it, and the event it waits on, with it. */
void HostPlatDone(void)
{
    if (g_hwndNotify != NULL)
        DestroyWindow(g_hwndNotify);
    g_hwndNotify = NULL;
    free(g_adwMarked);
    g_adwMarked = NULL;
    g_cMarked = 0;
}

/* ---- Programs ---------------------------------------------------------------------- */

/* The host's children alive now, into a new array; their number into *pc. */
static DWORD *HostListChildren(size_t *pc)
{
    HANDLE hSnap;
    PROCESSENTRY32 pe;
    DWORD dwSelf = GetCurrentProcessId();
    DWORD *adw = NULL;
    size_t c = 0;
    size_t cMax = 0;

    *pc = 0;
    hSnap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (hSnap == INVALID_HANDLE_VALUE)
        return NULL;
    pe.dwSize = sizeof(pe);
    if (Process32First(hSnap, &pe)) {
        do {
            if (pe.th32ParentProcessID != dwSelf || pe.th32ProcessID == dwSelf)
                continue;
            if (c == cMax) {
                cMax = cMax * 2 + 8;
                adw = (DWORD *)HostRealloc(adw, cMax * sizeof(DWORD));
            }
            adw[c++] = pe.th32ProcessID;
        } while (Process32Next(hSnap, &pe));
    }
    CloseHandle(hSnap);
    *pc = c;
    return adw;
}

/* The command line of a running process, read from its process parameters,
 * into a new block; null when it cannot be read (yet). */
static WCHAR *HostReadCommandLine(HANDLE hProcess)
{
    PROCESS_BASIC_INFORMATION pbi;
    PEB peb;
    RTL_USER_PROCESS_PARAMETERS params;
    ULONG cbGot = 0;
    SIZE_T cbRead = 0;
    WCHAR *pwsz;

    if (NtQueryInformationProcess(hProcess, ProcessBasicInformation, &pbi, sizeof(pbi), &cbGot) <
            0 ||
        pbi.PebBaseAddress == NULL)
        return NULL;
    if (!ReadProcessMemory(hProcess, pbi.PebBaseAddress, &peb, sizeof(peb), &cbRead) ||
        cbRead != sizeof(peb) || peb.ProcessParameters == NULL)
        return NULL;
    if (!ReadProcessMemory(hProcess, peb.ProcessParameters, &params, sizeof(params), &cbRead) ||
        cbRead != sizeof(params) || params.CommandLine.Buffer == NULL ||
        params.CommandLine.Length == 0)
        return NULL;
    pwsz = (WCHAR *)HostAlloc(params.CommandLine.Length + sizeof(WCHAR));
    if (!ReadProcessMemory(hProcess, params.CommandLine.Buffer, pwsz, params.CommandLine.Length,
                           &cbRead) ||
        cbRead != params.CommandLine.Length) {
        free(pwsz);
        return NULL;
    }
    pwsz[params.CommandLine.Length / sizeof(WCHAR)] = L'\0';
    return pwsz;
}

/* The last argument of a command line the library made: the inputs file's
 * name, in double quotes, at its end. Null when the line does not end so. */
static char *HostLastArgument(const WCHAR *pwszLine)
{
    size_t cwch = wcslen(pwszLine);
    size_t iOpen;
    int cb;
    char *psz;

    while (cwch > 0 && (pwszLine[cwch - 1] == L' ' || pwszLine[cwch - 1] == L'\t'))
        cwch--;
    if (cwch < 2 || pwszLine[cwch - 1] != L'"')
        return NULL;
    iOpen = cwch - 1;
    while (iOpen > 0 && pwszLine[iOpen - 1] != L'"')
        iOpen--;
    if (iOpen == 0)
        return NULL;
    /* The name as the library had it: in the ANSI code page. */
    cb = WideCharToMultiByte(CP_ACP, 0, pwszLine + iOpen, (int)(cwch - 1 - iOpen), NULL, 0, NULL,
                             NULL);
    if (cb <= 0)
        return NULL;
    psz = (char *)HostAlloc((size_t)cb + 1);
    if (WideCharToMultiByte(CP_ACP, 0, pwszLine + iOpen, (int)(cwch - 1 - iOpen), psz, cb, NULL,
                            NULL) != cb) {
        free(psz);
        return NULL;
    }
    psz[cb] = '\0';
    return psz;
}

/* The last argument of the process, waiting a little for its command line
 * to be there; null when it cannot be had. */
static char *HostProcessLastArgument(DWORD dwPid)
{
    HANDLE hProcess;
    WCHAR *pwszLine = NULL;
    char *psz = NULL;
    long long llDeadline = HostPlatNow() + HOST_CMDLINE_WAIT_MS;

    hProcess = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, dwPid);
    if (hProcess == NULL)
        return NULL;
    for (;;) {
        pwszLine = HostReadCommandLine(hProcess);
        if (pwszLine != NULL || HostPlatNow() >= llDeadline ||
            WaitForSingleObject(hProcess, 0) != WAIT_TIMEOUT)
            break;
        Sleep(10);
    }
    CloseHandle(hProcess);
    if (pwszLine != NULL)
        psz = HostLastArgument(pwszLine);
    free(pwszLine);
    return psz;
}

/* A program started here has a console of its own: its output does not
 * reach the host's. */
void HostPlatBeforeStart(ULONG ulNumber)
{
    (void)ulNumber;
    free(g_adwMarked);
    g_adwMarked = HostListChildren(&g_cMarked);
}

void HostPlatAfterStart(BOOL fStarted)
{
    (void)fStarted;
}

void HostPlatFindProgram(PHOSTSESSION pSession, char **ppszLastArg)
{
    DWORD *adw;
    size_t c = 0;
    size_t i;
    size_t j;
    DWORD dwFound = 0;
    int cCandidates = 0;
    PHOSTSESSION pOther;
    BOOL fOld;

    *ppszLastArg = NULL;
    adw = HostListChildren(&c);
    for (i = 0; i < c; i++) {
        fOld = FALSE;
        for (j = 0; j < g_cMarked && !fOld; j++)
            fOld = adw[i] == g_adwMarked[j];
        for (pOther = g_pFirstSession; pOther != NULL && !fOld; pOther = pOther->pNext)
            fOld = pOther->pProg != NULL && pOther->pProg->dwPid == adw[i];
        if (!fOld) {
            dwFound = adw[i];
            cCandidates++;
        }
    }
    free(adw);
    if (cCandidates != 1)
        return;
    pSession->pProg = (PHOSTPROG)HostAlloc(sizeof(HOSTPROG));
    pSession->pProg->dwPid = dwFound;
    /* The process id is not shown here: pSession->lPid stays 0. */
    if (pSession->nInputs == INPUTS_LIBRARY)
        *ppszLastArg = HostProcessLastArgument(dwFound);
}

void HostPlatForgetProgram(PHOSTSESSION pSession)
{
    free(pSession->pProg);
    pSession->pProg = NULL;
}

/* Notifications are always on here: a session's end is told by them. */
BOOL HostPlatProgramEnded(PHOSTSESSION pSession)
{
    (void)pSession;
    return FALSE;
}

BOOL HostPlatWaitSession(PHOSTSESSION pSession, long long llDeadline, BOOL *pfCannot)
{
    *pfCannot = FALSE;
    for (;;) {
        HostPumpEvents();
        if (pSession->fEnded)
            return TRUE;
        if (g_nSignal != 0 || (llDeadline >= 0 && HostPlatNow() >= llDeadline))
            return FALSE;
        HostWaitMessages(llDeadline);
    }
}

/* ---- Files ---------------------------------------------------------------------------- */

BOOL HostPlatFileExists(const char *pszName)
{
    return GetFileAttributesA(pszName) != INVALID_FILE_ATTRIBUTES;
}

char **HostPlatListTempDir(const char *pszWorkDir, size_t *pc)
{
    char acDir[MAX_PATH + 1];
    char acPattern[MAX_PATH + 8];
    WIN32_FIND_DATAA fd;
    HANDLE hFind;
    DWORD dwLength;
    char **apsz = NULL;
    size_t c = 0;
    size_t cMax = 0;

    (void)pszWorkDir;
    *pc = 0;
    dwLength = GetTempPathA(sizeof(acDir), acDir);
    if (dwLength == 0 || dwLength >= sizeof(acDir))
        return NULL;
    snprintf(acPattern, sizeof(acPattern), "%s*", acDir);
    hFind = FindFirstFileA(acPattern, &fd);
    if (hFind == INVALID_HANDLE_VALUE)
        return NULL;
    do {
        if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            continue;
        if (c == cMax) {
            cMax = cMax * 2 + 16;
            apsz = (char **)HostRealloc(apsz, cMax * sizeof(char *));
        }
        apsz[c] = (char *)HostAlloc(strlen(acDir) + strlen(fd.cFileName) + 1);
        sprintf(apsz[c], "%s%s", acDir, fd.cFileName);
        c++;
    } while (FindNextFileA(hFind, &fd));
    FindClose(hFind);
    *pc = c;
    return apsz;
}
