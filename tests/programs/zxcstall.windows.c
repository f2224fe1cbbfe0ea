/* SPDX-License-Identifier: MIT */
/*
 * zxcstall - a class program for the tests whose DLL (zxcstalldll) never
 * returns from its DllMain, so that the program holds the loader lock for
 * good and no new thread of it (the exit thread that an end call makes in
 * it, among others) ever runs (Win32 GUI).
 *
 *   zxcstall --stall process|thread --record FILE INPUTS
 *
 * The DLL reads the options from the command line itself:
 *   --stall process  its DllMain blocks on process attach: the program
 *                    never reaches its own code
 *   --stall thread   the program starts a thread and the DLL's DllMain
 *                    blocks on that thread's attach
 *   --record FILE    right before it blocks, the DLL writes pid=N to
 *                    FILE.tmp and renames it to FILE
 */
#include <windows.h>

__declspec(dllimport) int ZxcStallLoaded(void);

static DWORD WINAPI Nothing(LPVOID pv)
{
    (void)pv;
    return 0;
}

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR pszCmdLine, int nCmdShow)
{
    HANDLE hThread;

    (void)hInstance;
    (void)hPrevInstance;
    (void)pszCmdLine;
    (void)nCmdShow;

    if (!ZxcStallLoaded())
        return 90;
    hThread = CreateThread(NULL, 0, Nothing, NULL, 0, NULL);
    if (hThread == NULL)
        return 91;
    CloseHandle(hThread);
    for (;;)
        Sleep(INFINITE);
}
