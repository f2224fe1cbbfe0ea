/* SPDX-License-Identifier: MIT */
/*
 * outer.c - a program of a project that includes zelmxcc with
 * add_subdirectory: it sees the headers and the version, and calls the
 * library, with the reference host services, once. A start call without a
 * program starts nothing and succeeds. Prints "outer: VERSION rc".
 */
#include <stdio.h>

#include "zelmref.h"
#include "zelmxcc.h"

int main(void)
{
    PVOID hSession = NULL;
    ULONG ulRC = SimOpsStartClass(NULL, 0, NULL, 0, NULL, NULL, NULL, NULL, &hSession);

    printf("outer: %d.%d.%d %s %lu\n", ZELMXCC_VERSION_MAJOR, ZELMXCC_VERSION_MINOR,
           ZELMXCC_VERSION_PATCH, ZELMXCC_VERSION_STRING, (unsigned long)ulRC);
    return ulRC == ZELMXCC_OK && hSession == NULL ? 0 : 1;
}
