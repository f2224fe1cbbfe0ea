/* SPDX-License-Identifier: MIT */
/*
 * zxckill - the backend's forced exit (PlatKillProgram) run from a program
 * of its own, built for the other width than the test's (bin/other), so
 * that a host of one width ends a program of the other.
 *
 *   zxckill PID
 *
 * Opens process PID with the rights a started program's handle has, ends
 * it with PlatKillProgram and prints "kill=RC". Exit status 0 when it
 * returned 0, 1 when it did not, 2 when the process could not be opened.
 */
#include <stdio.h>
#include <stdlib.h>

#include "zelmplat.windows.h"

int main(int argc, char **argv)
{
    HANDLE hProc;
    LONG lRC;

    if (argc != 2)
        return 2;
    hProc = OpenProcess(PROCESS_ALL_ACCESS, FALSE, (DWORD)strtoul(argv[1], NULL, 10));
    if (hProc == NULL) {
        printf("open=%lu\n", (unsigned long)GetLastError());
        return 2;
    }
    lRC = PlatKillProgram(hProc);
    printf("kill=%ld\n", (long)lRC);
    CloseHandle(hProc);
    return lRC == 0 ? 0 : 1;
}
