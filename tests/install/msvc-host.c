/* SPDX-License-Identifier: MIT */
/*
 * msvc-host.c - a small host linked the way a Windows host author with
 * Microsoft's linker links it: lld-link, the kit's ZELMXCC.lib, no C
 * runtime. Its three calls bind through the import library's names (on
 * 32-bit the decorated ones) to the DLL's plain exports, or the program
 * does not load. Exit status 0 when every call returned 0 and the start
 * gave no handle (no program to start).
 */
#include "zelmxcc.h"

void HostMain(void)
{
    PVOID hSession = (PVOID)&hSession;
    ULONG ulRC = SimOpsStartClass(NULL, 0, NULL, 0, NULL, NULL, NULL, NULL, &hSession);

    ulRC |= SimOpsSetClass(NULL);
    ulRC |= SimOpsEndClass(NULL);
    ExitProcess(ulRC == 0 && hSession == NULL ? 0 : 1);
}
