/* SPDX-License-Identifier: MIT */
/*
 * zxcstalldll - the DLL of the zxcstall fixture: its DllMain blocks for
 * good, on process attach or on the attach of the program's second thread,
 * as the program's command line says (see zxcstall.windows.c). Only
 * kernel32 is called from DllMain.
 */
#include <string.h>
#include <windows.h>

#define STALL_NONE    0
#define STALL_PROCESS 1
#define STALL_THREAD  2

static int nStall = STALL_NONE;
static char pcRecord[MAX_PATH + 1];

/* The next word of the command line (double quotes group, and go), into
 * pcOut; the position after it. */
static const char *NextWord(const char *psz, char *pcOut, size_t cbOut)
{
    size_t n = 0;
    int fQuoted = 0;

    while (*psz == ' ' || *psz == '\t')
        psz++;
    while (*psz != '\0' && (fQuoted || (*psz != ' ' && *psz != '\t'))) {
        if (*psz == '"') {
            fQuoted = !fQuoted;
        } else if (n + 1 < cbOut) {
            pcOut[n++] = *psz;
        }
        psz++;
    }
    pcOut[n] = '\0';
    return psz;
}

static void ReadOptions(void)
{
    const char *psz = GetCommandLineA();
    char pcWord[MAX_PATH + 1];

    psz = NextWord(psz, pcWord, sizeof(pcWord)); /* the program */
    while (*psz != '\0') {
        psz = NextWord(psz, pcWord, sizeof(pcWord));
        if (strcmp(pcWord, "--stall") == 0) {
            psz = NextWord(psz, pcWord, sizeof(pcWord));
            nStall = strcmp(pcWord, "process") == 0  ? STALL_PROCESS
                     : strcmp(pcWord, "thread") == 0 ? STALL_THREAD
                                                     : STALL_NONE;
        } else if (strcmp(pcWord, "--record") == 0) {
            psz = NextWord(psz, pcRecord, sizeof(pcRecord));
        }
    }
}

/* pid=N into the report, then block with the loader lock held. */
static void Stall(void)
{
    char pcTmp[MAX_PATH + 8];
    char pcLine[32];
    HANDLE hFile;
    DWORD dwWritten = 0;
    DWORD dwPid = GetCurrentProcessId();
    int n = 0;
    char pcDigits[16];
    int nDigits = 0;

    if (pcRecord[0] != '\0') {
        memcpy(pcLine, "pid=", 4);
        n = 4;
        do {
            pcDigits[nDigits++] = (char)('0' + dwPid % 10);
            dwPid /= 10;
        } while (dwPid != 0);
        while (nDigits > 0)
            pcLine[n++] = pcDigits[--nDigits];
        pcLine[n++] = '\n';
        lstrcpyA(pcTmp, pcRecord);
        lstrcatA(pcTmp, ".tmp");
        hFile = CreateFileA(pcTmp, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        if (hFile != INVALID_HANDLE_VALUE) {
            WriteFile(hFile, pcLine, (DWORD)n, &dwWritten, NULL);
            CloseHandle(hFile);
            MoveFileExA(pcTmp, pcRecord, MOVEFILE_REPLACE_EXISTING);
        }
    }
    for (;;)
        Sleep(INFINITE);
}

__declspec(dllexport) int ZxcStallLoaded(void)
{
    return 1;
}

BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pReserved)
{
    (void)hInstance;
    (void)pReserved;

    if (dwReason == DLL_PROCESS_ATTACH) {
        ReadOptions();
        if (nStall == STALL_PROCESS)
            Stall();
    } else if (dwReason == DLL_THREAD_ATTACH && nStall == STALL_THREAD) {
        Stall();
    }
    return TRUE;
}
