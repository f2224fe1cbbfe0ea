/* SPDX-License-Identifier: MIT */
/*
 * zelmplat.windows.h - what the files of the Win32 backend of zelmplat.h
 * share. Built into the 32-bit ZELMXCC.dll (and the 64-bit build), all
 * with the system's own calls, cut by concern:
 *
 *   zelmplat.sync.windows.cpp  locks, threads (with the module pinned),
 *                              sleeping
 *   zelmplat.proc.windows.cpp  class programs: the start, waits, the forced
 *                              exit
 *   zelmplat.file.windows.cpp  message lines, paths, directories and
 *                              drives, temporary names and file writes
 *   zelmplat.wnd.windows.cpp   top-level windows: walks, close requests,
 *                              the wait after them, posts, activation
 */
#ifndef ZELMPLAT_WINDOWS_H
#define ZELMPLAT_WINDOWS_H

#include <direct.h>
#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "zelmplat.h"
#include "zelmws.h"

/* Pin this module in the process, so that FreeLibrary never unmaps the
 * code that a thread of the library runs (zelmplat.sync.windows.cpp); 0 or
 * the system's code. A file that starts a thread calls it first. */
LONG PlatWinPinModule(void);

/* ---- The records that cross to the host services -------------------------- */

/* The host services are built apart from this library, possibly by another
 * compiler: the records' layout is fixed to the byte, per width (zelmws.h
 * checks the sizes for hosts too). */
#if defined(_WIN64)
static_assert(sizeof(RCSTRUCT) == 56, "RCSTRUCT is 56 bytes");
static_assert(offsetof(RCSTRUCT, ulExtReason) == 24, "RCSTRUCT.ulExtReason");
static_assert(offsetof(RCSTRUCT, pApplData) == 32, "RCSTRUCT.pApplData");
static_assert(offsetof(RCSTRUCT, ulApplData) == 40, "RCSTRUCT.ulApplData");
static_assert(offsetof(RCSTRUCT, ulReserved) == 44, "RCSTRUCT.ulReserved");
static_assert(offsetof(RCSTRUCT, hErrLog) == 48, "RCSTRUCT.hErrLog");
static_assert(sizeof(SIMBUFFERSTRUCT) == 24, "SIMBUFFERSTRUCT is 24 bytes");
static_assert(offsetof(SIMBUFFERSTRUCT, pucBuffer) == 8, "SIMBUFFERSTRUCT.pucBuffer");
static_assert(offsetof(SIMBUFFERSTRUCT, ulSize) == 16, "SIMBUFFERSTRUCT.ulSize");
#else
static_assert(sizeof(RCSTRUCT) == 44, "RCSTRUCT is 44 bytes");
static_assert(offsetof(RCSTRUCT, ulExtReason) == 24, "RCSTRUCT.ulExtReason");
static_assert(offsetof(RCSTRUCT, pApplData) == 28, "RCSTRUCT.pApplData");
static_assert(offsetof(RCSTRUCT, ulApplData) == 32, "RCSTRUCT.ulApplData");
static_assert(offsetof(RCSTRUCT, ulReserved) == 36, "RCSTRUCT.ulReserved");
static_assert(offsetof(RCSTRUCT, hErrLog) == 40, "RCSTRUCT.hErrLog");
static_assert(sizeof(SIMBUFFERSTRUCT) == 12, "SIMBUFFERSTRUCT is 12 bytes");
static_assert(offsetof(SIMBUFFERSTRUCT, pucBuffer) == 4, "SIMBUFFERSTRUCT.pucBuffer");
static_assert(offsetof(SIMBUFFERSTRUCT, ulSize) == 8, "SIMBUFFERSTRUCT.ulSize");
#endif
/* The same on both widths. */
static_assert(offsetof(RCSTRUCT, ulStruct) == 0, "RCSTRUCT.ulStruct");
static_assert(offsetof(RCSTRUCT, ulRC) == 4, "RCSTRUCT.ulRC");
static_assert(offsetof(RCSTRUCT, usReserved) == 8, "RCSTRUCT.usReserved");
static_assert(offsetof(RCSTRUCT, usParam) == 10, "RCSTRUCT.usParam");
static_assert(offsetof(RCSTRUCT, ulParam1) == 12, "RCSTRUCT.ulParam1");
static_assert(offsetof(RCSTRUCT, ulParam2) == 16, "RCSTRUCT.ulParam2");
static_assert(offsetof(RCSTRUCT, ulExtRC) == 20, "RCSTRUCT.ulExtRC");
static_assert(offsetof(SIMBUFFERSTRUCT, ulStruct) == 0, "SIMBUFFERSTRUCT.ulStruct");

#endif /* ZELMPLAT_WINDOWS_H */
