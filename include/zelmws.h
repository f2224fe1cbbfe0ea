/* SPDX-License-Identifier: MIT */
/*
 * zelmws.h - the host services that the class session library calls:
 * the working-set object store and the memory service, with the records
 * that cross to them. The host provides these four calls.
 *
 * On Linux the library binds them by name: the host defines them, or links
 * libzelmws and libzelmenv. On Windows ZELMXCC.dll imports them by ordinal
 * alone, from two DLLs beside it: ZELMWS.dll (SimWsQueryObj 14,
 * SimWsStoreObj 18) and ZELMENV.dll (SimOpsAllocMem 104, SimOpsFreeMem 67),
 * the reference ones or the host's own, of the DLL's width, exporting
 * these ordinals (zelmws.def, zelmenv.def in the kit): defining the calls
 * in the host program does not do. On 32-bit Windows they are __stdcall.
 */
#ifndef ZELMWS_H
#define ZELMWS_H

#include "zelmxcc.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef ULONG SIMOBJ;   /* object type */
typedef ULONG HERR;     /* error log handle */
typedef PSZ SIMSRCFILE; /* file name */

/* Return-code record handed to every service call. */
typedef struct _RCSTRUCT {
    ULONG ulStruct;   /* size of this record in bytes, set by the caller */
    ULONG ulRC;
    USHORT usReserved;
    USHORT usParam;
    ULONG ulParam1;
    ULONG ulParam2;
    ULONG ulExtRC;
    ULONG ulExtReason;
    PVOID pApplData;
    ULONG ulApplData;
    ULONG ulReserved;
    HERR hErrLog;
} RCSTRUCT, *PRCSTRUCT;

/* Data buffer descriptor. */
typedef struct _SIMBUFFERSTRUCT {
    ULONG ulStruct;   /* size of this record in bytes, set by the caller */
    PUCHAR pucBuffer; /* null, or ulSize bytes */
    ULONG ulSize;
} SIMBUFFERSTRUCT, *PSIMBUFFERSTRUCT;

/* The records cross to host services built apart, possibly by another
 * compiler: their layout is fixed to the byte, per width. 32-bit Windows:
 * RCSTRUCT 44 bytes (pApplData at 28, hErrLog at 40), SIMBUFFERSTRUCT 12
 * (pucBuffer at 4, ulSize at 8). 64-bit Windows, with the pointers 8 bytes
 * wide and aligned: RCSTRUCT 56 (pApplData at 32, ulApplData at 40,
 * hErrLog at 48), SIMBUFFERSTRUCT 24 (pucBuffer at 8, ulSize at 16). */
#if defined(_WIN32)
#ifdef __cplusplus
#define ZELMWS_LAYOUT(expr, text) static_assert(expr, text)
#else
#define ZELMWS_LAYOUT(expr, text) _Static_assert(expr, text)
#endif
#if defined(_WIN64)
ZELMWS_LAYOUT(sizeof(RCSTRUCT) == 56, "RCSTRUCT is 56 bytes on 64-bit Windows");
ZELMWS_LAYOUT(sizeof(SIMBUFFERSTRUCT) == 24, "SIMBUFFERSTRUCT is 24 bytes on 64-bit Windows");
#else
ZELMWS_LAYOUT(sizeof(RCSTRUCT) == 44, "RCSTRUCT is 44 bytes on 32-bit Windows");
ZELMWS_LAYOUT(sizeof(SIMBUFFERSTRUCT) == 12, "SIMBUFFERSTRUCT is 12 bytes on 32-bit Windows");
#endif
#undef ZELMWS_LAYOUT
#endif

/* Attributes of a working-set object. */
#define SIMWS_ATTR_STORE_FILE   3UL  /* store: write the object into the named file (SIMSRCFILE *) */
#define SIMWS_ATTR_DATA_FILE    8UL  /* query: PSZ data file name, or null */
#define SIMWS_ATTR_INTERNAL     10UL /* query: 32-bit internal-object flag */
#define SIMWS_ATTR_DATA_BUFFER  19UL /* query: SIMBUFFERSTRUCT data bytes */
#define SIMWS_ATTR_OBJECT_TYPE  25UL /* query: SIMOBJ object type */

#define SIMWS_TYPE_EXTERNAL     0UL  /* external object */
#define SIMWS_TYPE_ASK_INTERNAL 4UL  /* external unless the internal flag is set */

/* Working-set store. Strings and bytes returned by queries come from the
 * memory service; the caller frees them with SimOpsFreeMem. */
ULONG ZELMAPI SimWsQueryObj(SIMWSOBJ hWsObj, ULONG ulMode, ULONG ulAttr, PVOID pValue,
                            PRCSTRUCT pRc);
ULONG ZELMAPI SimWsStoreObj(SIMWSOBJ hWsObj, ULONG ulClassId, ULONG ulMode, ULONG ulAttr,
                            PVOID pValue, ULONG ulFlags, PRCSTRUCT pRc);

/* Memory service. */
ULONG ZELMAPI SimOpsAllocMem(ULONG ulSize, PPVOID ppBlock, PRCSTRUCT pRc);
ULONG ZELMAPI SimOpsFreeMem(PVOID pBlock, PRCSTRUCT pRc);

#ifdef __cplusplus
}
#endif

#endif /* ZELMWS_H */
