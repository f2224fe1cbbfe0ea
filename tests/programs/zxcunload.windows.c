/* SPDX-License-Identifier: MIT */
/*
 * zxcunload - a host that loads ZELMXCC.dll at run time, runs one class
 * session, ends it and frees the library, then lives on (Win32 console).
 *
 *   zxcunload DLLDIR PROGRAM REPORT
 *
 * Loads DLLDIR\ZELMXCC.dll, starts a session of PROGRAM (a command line that
 * writes REPORT once it runs), waits for REPORT, ends the session and frees
 * the library. The session's monitor thread still runs then: it wakes when
 * the program has been made to exit. The host waits for every thread that
 * the library started to end, and exits 0. Any other exit code or a crash
 * is a fault; a line on standard error says which step failed.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>
#include <tlhelp32.h>

#define UNLOAD_WAIT_MS 30000
#define UNLOAD_MAX_THREADS 256

typedef ULONG(WINAPI *PFNSTART)(HWND, ULONG, PVOID, ULONG, PCSTR, PCSTR, PCSTR, PVOID, PVOID *);
typedef ULONG(WINAPI *PFNEND)(PVOID);

/* Identifiers of this process's threads; -1 when they cannot be listed. */
static int ListThreads(DWORD *adwIds, int nMax)
{
    DWORD dwSelf = GetCurrentProcessId();
    THREADENTRY32 entry;
    HANDLE hSnap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    int n = 0;

    if (hSnap == INVALID_HANDLE_VALUE)
        return -1;
    entry.dwSize = sizeof(entry);
    if (Thread32First(hSnap, &entry)) {
        do {
            if (entry.th32OwnerProcessID == dwSelf && n < nMax)
                adwIds[n++] = entry.th32ThreadID;
        } while (Thread32Next(hSnap, &entry));
    }
    CloseHandle(hSnap);
    return n;
}

static int Fail(const char *pszStep, int nCode)
{
    fprintf(stderr, "zxcunload: %s (error %lu)\n", pszStep, (unsigned long)GetLastError());
    return nCode;
}

int main(int argc, char **argv)
{
    static DWORD adwBefore[UNLOAD_MAX_THREADS];
    static DWORD adwAfter[UNLOAD_MAX_THREADS];
    char pcDll[MAX_PATH + 32];
    HMODULE hmod;
    PFNSTART pfnStart;
    PFNEND pfnEnd;
    PVOID hSession = NULL;
    DWORD dwStart;
    int nBefore;
    int nAfter;
    int i;
    int j;

    if (argc != 4)
        return Fail("usage: zxcunload DLLDIR PROGRAM REPORT", 2);
    snprintf(pcDll, sizeof(pcDll), "%s\\ZELMXCC.dll", argv[1]);

    nBefore = ListThreads(adwBefore, UNLOAD_MAX_THREADS);
    if (nBefore < 0)
        return Fail("cannot list threads", 3);
    hmod = LoadLibraryA(pcDll);
    if (hmod == NULL)
        return Fail("LoadLibrary", 4);
    pfnStart = (PFNSTART)(void (*)(void))GetProcAddress(hmod, "SimOpsStartClass");
    pfnEnd = (PFNEND)(void (*)(void))GetProcAddress(hmod, "SimOpsEndClass");
    if (pfnStart == NULL || pfnEnd == NULL)
        return Fail("GetProcAddress", 5);

    if (pfnStart(NULL, 0, NULL, 0, argv[2], NULL, NULL, NULL, &hSession) != 0 || hSession == NULL)
        return Fail("start call", 6);
    dwStart = GetTickCount();
    while (GetFileAttributesA(argv[3]) == INVALID_FILE_ATTRIBUTES) {
        if (GetTickCount() - dwStart > UNLOAD_WAIT_MS)
            return Fail("the program did not report", 7);
        Sleep(10);
    }
    if (pfnEnd(hSession) != 0)
        return Fail("end call", 8);

    /* The monitor thread of the session still runs, in the library. */
    if (!FreeLibrary(hmod))
        return Fail("FreeLibrary", 9);
    if (GetModuleHandleA(pcDll) == NULL)
        return Fail("the library was unloaded under its threads", 10);

    /* Every thread that came with the session ends. */
    nAfter = ListThreads(adwAfter, UNLOAD_MAX_THREADS);
    if (nAfter < 0)
        return Fail("cannot list threads", 3);
    for (i = 0; i < nAfter; i++) {
        HANDLE hThread;
        int fOld = 0;

        for (j = 0; j < nBefore; j++)
            fOld = fOld || adwBefore[j] == adwAfter[i];
        if (fOld)
            continue;
        hThread = OpenThread(SYNCHRONIZE, FALSE, adwAfter[i]);
        if (hThread == NULL)
            continue; /* already gone */
        if (WaitForSingleObject(hThread, UNLOAD_WAIT_MS) != WAIT_OBJECT_0) {
            CloseHandle(hThread);
            return Fail("a thread of the library did not end", 11);
        }
        CloseHandle(hThread);
    }
    return 0;
}
