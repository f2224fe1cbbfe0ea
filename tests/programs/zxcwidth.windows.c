/* SPDX-License-Identifier: MIT */
/*
 * zxcwidth - a class program that runs until it is ended from outside,
 * built for both widths (the other width's build beside the test's own,
 * in bin/other), as a window program (zxcwidth) and as a console program
 * (zxcwidth_console), to see how a host of either width ends it.
 *
 *   zxcwidth --record FILE [--window]
 *
 * It names FILE.detach to its DLL (zxcwidthdll), which writes it when the
 * process ends through ExitProcess; with --window it shows a top-level
 * window; then it writes "pid=N" and "width=32|64" to FILE.tmp, renames
 * that to FILE, and waits (taking its window's messages) for good.
 */
#include <stdio.h>
#include <string.h>
#include <windows.h>

__declspec(dllimport) void ZxcWidthDetachFile(const char *pszFile);

int main(int argc, char **argv)
{
    const char *pszRecord = NULL;
    int fWindow = 0;
    char pcTmp[MAX_PATH + 16];
    char pcDetach[MAX_PATH + 16];
    FILE *pFile;
    HWND hwnd;
    MSG msg;
    int i;

    for (i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--record") == 0 && i + 1 < argc)
            pszRecord = argv[++i];
        else if (strcmp(argv[i], "--window") == 0)
            fWindow = 1;
    }
    if (pszRecord == NULL)
        return 2;
    snprintf(pcDetach, sizeof(pcDetach), "%s.detach", pszRecord);
    ZxcWidthDetachFile(pcDetach);
    if (fWindow) {
        hwnd = CreateWindowExA(0, "STATIC", "zxcwidth", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20, 20,
                               200, 100, NULL, NULL, GetModuleHandleA(NULL), NULL);
        if (hwnd == NULL)
            return 3;
    }
    snprintf(pcTmp, sizeof(pcTmp), "%s.tmp", pszRecord);
    pFile = fopen(pcTmp, "wb");
    if (pFile == NULL)
        return 4;
    fprintf(pFile, "pid=%lu\nwidth=%d\n", (unsigned long)GetCurrentProcessId(),
            (int)(sizeof(void *) * 8));
    fclose(pFile);
    if (!MoveFileExA(pcTmp, pszRecord, MOVEFILE_REPLACE_EXISTING))
        return 5;
    for (;;) {
        if (fWindow) {
            if (GetMessageA(&msg, NULL, 0, 0) <= 0)
                break;
            DispatchMessageA(&msg);
        } else {
            Sleep(INFINITE);
        }
    }
    return 0;
}
