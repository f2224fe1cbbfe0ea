/* SPDX-License-Identifier: MIT */
/*
 * zxcwidthdll - the DLL of the zxcwidth fixture: when the process ends
 * through ExitProcess, its DLL_PROCESS_DETACH writes "detach" to the file
 * that the program named (ZxcWidthDetachFile); a process terminated from
 * outside gets no detach, and the file stays missing. Only kernel32 is
 * called from DllMain.
 */
#include <windows.h>

static char pcDetach[MAX_PATH + 1];

__declspec(dllexport) void ZxcWidthDetachFile(const char *pszFile)
{
    lstrcpynA(pcDetach, pszFile, sizeof(pcDetach));
}

BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pReserved)
{
    HANDLE hFile;
    DWORD dwWritten = 0;

    (void)hInstance;
    /* pReserved is not null when the whole process ends. */
    if (dwReason == DLL_PROCESS_DETACH && pReserved != NULL && pcDetach[0] != '\0') {
        hFile = CreateFileA(pcDetach, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            NULL);
        if (hFile != INVALID_HANDLE_VALUE) {
            WriteFile(hFile, "detach\n", 7, &dwWritten, NULL);
            CloseHandle(hFile);
        }
    }
    return TRUE;
}
