/* SPDX-License-Identifier: MIT */
/*
 * zelmxcc.cpp - the class session service.
 *
 * SimOpsStartClass starts a class program for a working-set object with one
 * inputs file as its argument and registers it as a class session; a monitor
 * thread posts the host's message when the program ends. SimOpsSetClass
 * brings the program's first window to the front. SimOpsEndClass closes the
 * program's visible windows, forces it to exit, deletes the inputs file the
 * library wrote and frees the session.
 *
 * Every exported call holds the API lock for its whole body; the session
 * registry has a lock of its own, always taken after the API lock. Failures
 * are written into the two error buffers and printed, one line each, on
 * standard error at the end of the exported call.
 *
 * Everything that touches the operating system goes through zelmplat.h.
 */
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "zelmxccint.h"

/* ======================================================================== */
/* Process-wide state                                                        */
/* ======================================================================== */

HANDLE hmtxCCAPI = NULL;         /* API lock: one exported call at a time */
HANDLE hmtxCCInfo = NULL;        /* registry lock */
CHAR cErrorMsg[CCMSG_SIZE];      /* every text but the restore texts */
CHAR cErrorMsg2[CCMSG_SIZE];     /* the restore texts of the start call */
POPSCCINFO pFirstCCInfo = NULL;  /* registry head: the oldest session */
POPSCCINFO pLastCCInfo = NULL;   /* registry tail: the newest session */
ULONG ulCCInfoCount = 0;         /* records in the registry */
POPSCCINFO *ppCCIndex = NULL;    /* the registry's index by monitor handle, or null */
ULONG ulCCIndexSlots = 0;        /* its slots, a power of two; 0 without an index */

/* The activation call reads a record's hProc under the API lock alone while
 * a monitor may clear it under the registry lock: every access is atomic. */
static HANDLE GetProcHandle(POPSCCINFO pCCInfo)
{
    return PlatAtomicLoad(&pCCInfo->hProc);
}

static void SetProcHandle(POPSCCINFO pCCInfo, HANDLE hProc)
{
    PlatAtomicStore(&pCCInfo->hProc, hProc);
}

/* A lock's handle, read as atomically as its first request installed it. */
static HANDLE LockOf(HANDLE *phmtx)
{
    return PlatAtomicLoad(phmtx);
}

static void InitRcStruct(RCSTRUCT *pRc)
{
    memset(pRc, 0, sizeof(*pRc));
    pRc->ulStruct = (ULONG)sizeof(RCSTRUCT);
}

/* ======================================================================== */
/* Error texts                                                               */
/* ======================================================================== */

/*
 * Monitor threads and threads that failed to get a lock write texts without
 * holding the API lock, so every write, emptying and test of a buffer, and
 * the copy that a print takes of it, happens under the text lock and no
 * text is ever torn. Nothing waits for standard error under that lock.
 */

/* Replace the buffer's text: copied when it has no placeholder, formatted
 * when it has one. */
void SetErrorMsg(PSZ pcBuffer, const char *pszFormat, ...)
{
    va_list args;

    va_start(args, pszFormat);
    PlatEnterTextLock();
    vsnprintf(pcBuffer, CCMSG_SIZE, pszFormat, args);
    PlatLeaveTextLock();
    va_end(args);
}

void ClearErrorMsg(PSZ pcBuffer)
{
    PlatEnterTextLock();
    pcBuffer[0] = '\0';
    PlatLeaveTextLock();
}

/* Copy a whole text buffer into another. */
static void CopyErrorMsg(PSZ pcTo, PSZ pcFrom)
{
    PlatEnterTextLock();
    memcpy(pcTo, pcFrom, CCMSG_SIZE);
    PlatLeaveTextLock();
}

/* Print the buffer as one line when it holds text; the buffer keeps it.
 * The text is copied under the text lock and written outside it, so that
 * a standard error that is slow to take it holds up no other thread. */
void PrintErrorMsg(PSZ pcBuffer)
{
    CHAR pcLine[CCMSG_SIZE];

    PlatEnterTextLock();
    memcpy(pcLine, pcBuffer, CCMSG_SIZE);
    PlatLeaveTextLock();
    pcLine[CCMSG_SIZE - 1] = '\0';
    if (pcLine[0] != '\0') {
        ErrorMsg(pcLine);
    }
}

/* One line on standard error, written by itself; a line that standard
 * error does not take within a second is lost. */
void ErrorMsg(PSZ pszText)
{
    PlatWriteErrorLine(pszText);
}

/* ======================================================================== */
/* Locks                                                                     */
/* ======================================================================== */

/* In a forked child: the parent's sessions and their index, kept out of
 * the registry (still reachable: they are the parent's, not a leak). */
static POPSCCINFO pParentCCInfo = NULL;
static POPSCCINFO *ppParentCCIndex = NULL;

/*
 * A forked child starts afresh: the parent's sessions stay the parent's
 * (its monitors do not run here, and its handles in the child's calls are
 * the host's error), and the error texts are empty. Runs in the child, on
 * its one thread, after the backend has made every lock free again (a
 * thread of the parent's that the child does not have may have held one).
 */
static void ForgetParentSessions(void)
{
    if (pFirstCCInfo != NULL) {
        pParentCCInfo = pFirstCCInfo;
    }
    if (ppCCIndex != NULL) {
        ppParentCCIndex = ppCCIndex;
    }
    pFirstCCInfo = NULL;
    pLastCCInfo = NULL;
    ForgetCCIndex();
    ClearErrorMsg(cErrorMsg);
    ClearErrorMsg(cErrorMsg2);
}

/*
 * Take the lock whose handle *phmtx holds, creating it on the first request.
 * TRUE when the calling thread holds it. A lock found abandoned by a thread
 * that ended while holding it counts as a failure; it is released again at
 * once, so that a failed request never leaves the caller holding it.
 */
BOOL RequestLock(HANDLE *phmtx)
{
    BOOL fResult = TRUE;
    LONG lCode = 0;
    BOOL fCreated = FALSE;
    HANDLE hmtx = PlatAtomicLoad(phmtx);

    if (hmtx == NULL) {
        /* Before the first lock, so before any session. */
        PlatWatchForks(ForgetParentSessions);
        lCode = PlatCreateMutex(phmtx, &fCreated);
        hmtx = PlatAtomicLoad(phmtx);
    }
    if (lCode == 0 && !fCreated) {
        lCode = PlatWaitMutex(hmtx, CCLOCK_TIMEOUT);
        if (lCode == PLAT_WAIT_ABANDONED) {
            PlatReleaseMutex(hmtx);
        }
    }
    if (lCode != 0) {
        fResult = FALSE;
        SetErrorMsg(cErrorMsg, "Error in request lock: rc=%ld", (long)lCode);
    }
    return fResult;
}

/* Give back one hold of the lock. */
void ReleaseLock(HANDLE hmtx)
{
    LONG lCode = 0;

    if (hmtx != NULL) {
        lCode = PlatReleaseMutex(hmtx);
        if (lCode != 0) {
            SetErrorMsg(cErrorMsg, "Error in release lock: rc=%ld", (long)lCode);
        }
    }
}

/* ======================================================================== */
/* Session registry                                                          */
/* ======================================================================== */

/*
 * The registry's index. A monitor finds its session by its handle while it
 * holds the registry lock, which every other monitor and call that needs
 * the registry waits for meanwhile; with many sessions a walk from the head
 * would make that wait grow with their number. So once the registry holds
 * more than CCINDEX_FROM records, an index stands beside the list: a table
 * of slots (a power of two, at least as many as records) from the memory
 * service, each the head of a chain of the records whose monitor handle
 * falls into it, in registration order, so that the first record of a
 * chain with a handle is the first from the registry's head. A record is
 * in the slot of hProcIndexed, the monitor handle it was linked with (the
 * monitor clears hProcMonitor later; the search compares hProcMonitor).
 *
 * The table is read and changed under the registry lock, by AddCCInfo and
 * RemoveCCInfo alone; a new table is obtained and an old one released
 * outside it (both are reached only from exported calls, which hold the
 * API lock, so the sizes they read outside it stay as they are). A table
 * that cannot be had costs only speed: the old one serves on with longer
 * chains, and without one searches walk the list. Its releases are not
 * examined, like those of the start call's working blocks.
 */

static ULONG SlotOfHandle(HANDLE hProc, ULONG ulSlots)
{
    unsigned long long ullKey = (unsigned long long)(uintptr_t)hProc * 0x9E3779B97F4A7C15ULL;

    return (ULONG)(ullKey >> 32) & (ulSlots - 1);
}

/* The slots of the table that ulRecords records need, or 0 when the
 * present table, or the list alone, will do. */
static ULONG NeededCCIndexSlots(ULONG ulRecords)
{
    ULONG ulSlots = 0;

    if (ulRecords > CCINDEX_FROM && ulRecords > ulCCIndexSlots) {
        ulSlots = CCINDEX_SLOTS;
        while (ulSlots < ulRecords && ulSlots < CCINDEX_MAX) {
            ulSlots *= 2;
        }
        if (ulSlots <= ulCCIndexSlots) {
            ulSlots = 0;
        }
    }
    return ulSlots;
}

/* An empty table of ulSlots slots, or null when none can be had. */
static POPSCCINFO *NewCCIndex(ULONG ulSlots)
{
    POPSCCINFO *ppIndex = NULL;
    RCSTRUCT rcStruct;

    InitRcStruct(&rcStruct);
    if (SimOpsAllocMem(ulSlots * (ULONG)sizeof(POPSCCINFO), (PPVOID)&ppIndex, &rcStruct) != 0 ||
        ppIndex == NULL) {
        ppIndex = NULL;
    } else {
        memset(ppIndex, 0, ulSlots * sizeof(POPSCCINFO));
    }
    return ppIndex;
}

static void FreeCCIndex(POPSCCINFO *ppIndex)
{
    RCSTRUCT rcStruct;

    if (ppIndex != NULL) {
        InitRcStruct(&rcStruct);
        SimOpsFreeMem(ppIndex, &rcStruct);
    }
}

/* Put every record of the registry into the empty table: from the tail,
 * each at the head of its chain, so that each chain is in registration
 * order. Under the registry lock. */
static void FillCCIndex(POPSCCINFO *ppIndex, ULONG ulSlots)
{
    POPSCCINFO pCCInfo;
    ULONG ulSlot;

    for (pCCInfo = pLastCCInfo; pCCInfo != NULL; pCCInfo = (POPSCCINFO)pCCInfo->pPrior) {
        ulSlot = SlotOfHandle(pCCInfo->hProcIndexed, ulSlots);
        pCCInfo->pNextIndexed = ppIndex[ulSlot];
        ppIndex[ulSlot] = pCCInfo;
    }
}

/* Put the newest record at the end of its chain. Under the registry lock. */
static void IndexCCInfo(POPSCCINFO pCCInfo)
{
    POPSCCINFO *ppLink = &ppCCIndex[SlotOfHandle(pCCInfo->hProcIndexed, ulCCIndexSlots)];

    while (*ppLink != NULL) {
        ppLink = &(*ppLink)->pNextIndexed;
    }
    pCCInfo->pNextIndexed = NULL;
    *ppLink = pCCInfo;
}

/* Take the record that was just unlinked out of its chain. Returns the
 * table, now out of use, when the registry has become small enough to be
 * walked, else null. Under the registry lock. */
static POPSCCINFO *UnindexCCInfo(POPSCCINFO pCCInfo)
{
    POPSCCINFO *ppLink;
    POPSCCINFO *ppUnused = NULL;

    if (ppCCIndex != NULL) {
        ppLink = &ppCCIndex[SlotOfHandle(pCCInfo->hProcIndexed, ulCCIndexSlots)];
        while (*ppLink != NULL && *ppLink != pCCInfo) {
            ppLink = &(*ppLink)->pNextIndexed;
        }
        if (*ppLink != NULL) {
            *ppLink = pCCInfo->pNextIndexed;
        }
        if (ulCCInfoCount <= CCINDEX_FROM / 2) {
            ppUnused = ppCCIndex;
            ppCCIndex = NULL;
            ulCCIndexSlots = 0;
        }
    }
    pCCInfo->pNextIndexed = NULL;
    return ppUnused;
}

/* Forget the index and the count of records without releasing anything:
 * for a registry that is emptied by forgetting its records. */
void ForgetCCIndex(void)
{
    ppCCIndex = NULL;
    ulCCIndexSlots = 0;
    ulCCInfoCount = 0;
}

/* Append the record to the registry. A larger index, when the registry
 * needs one, is obtained before the registry lock is taken. */
void AddCCInfo(POPSCCINFO pCCInfo)
{
    ULONG ulNewSlots = NeededCCIndexSlots(ulCCInfoCount + 1);
    POPSCCINFO *ppNewIndex = ulNewSlots != 0 ? NewCCIndex(ulNewSlots) : NULL;
    POPSCCINFO *ppOldIndex = NULL;

    if (RequestLock(&hmtxCCInfo)) {
        pCCInfo->pNext = NULL;
        pCCInfo->pPrior = pLastCCInfo;
        if (pLastCCInfo != NULL) {
            pLastCCInfo->pNext = pCCInfo;
        }
        pLastCCInfo = pCCInfo;
        if (pFirstCCInfo == NULL) {
            pFirstCCInfo = pCCInfo;
        }
        ulCCInfoCount++;
        pCCInfo->hProcIndexed = pCCInfo->hProcMonitor;
        if (ppNewIndex != NULL) {
            FillCCIndex(ppNewIndex, ulNewSlots);
            ppOldIndex = ppCCIndex;
            ppCCIndex = ppNewIndex;
            ulCCIndexSlots = ulNewSlots;
            ppNewIndex = NULL;
        } else if (ppCCIndex != NULL) {
            IndexCCInfo(pCCInfo);
        }
        ReleaseLock(LockOf(&hmtxCCInfo));
    }
    FreeCCIndex(ppOldIndex);
    FreeCCIndex(ppNewIndex);
}

/*
 * The first record, from the head, whose monitor handle is hProc. A monitor
 * keeps its handle open until after its search, and a session's record
 * forgets the value once its monitor has found it, so no other session can
 * carry the value meanwhile. The caller holds the registry lock across the
 * search and the use of the record. Through the index when there is one,
 * else along the list.
 */
POPSCCINFO SearchCCInfo(HANDLE hProc)
{
    POPSCCINFO pCCInfo = NULL;

    if (hProc != NULL && RequestLock(&hmtxCCInfo)) {
        if (ppCCIndex != NULL) {
            pCCInfo = ppCCIndex[SlotOfHandle(hProc, ulCCIndexSlots)];
            while (pCCInfo != NULL && pCCInfo->hProcMonitor != hProc) {
                pCCInfo = pCCInfo->pNextIndexed;
            }
        } else {
            pCCInfo = pFirstCCInfo;
            while (pCCInfo != NULL && pCCInfo->hProcMonitor != hProc) {
                pCCInfo = (POPSCCINFO)pCCInfo->pNext;
            }
        }
        ReleaseLock(LockOf(&hmtxCCInfo));
    }
    return pCCInfo;
}

/* Window enumeration callback of the removal: ask each visible top-level
 * window of the program to close, one after the other. */
BOOL PLATWINDOWAPI CloseWindowInProc(HWND hwnd, ULONG processId)
{
    ULONG ulWindowProcId = 0;

    if (PlatGetWindowProcessId(hwnd, &ulWindowProcId) && ulWindowProcId == processId &&
        PlatIsWindowVisible(hwnd)) {
        PlatCloseWindow(hwnd);
        PlatSleep(CCCLOSE_PAUSE);
    }
    return TRUE;
}

/*
 * Unlink the record and tear its session down: close the program's visible
 * windows and force it to exit when it still runs, delete the inputs file
 * the library wrote, release the record (and the registry's index, when
 * the registry has become small enough to be walked). Returns the memory
 * service's result for the record's release, or 0 when the registry lock
 * could not be taken (nothing was done then). The program's end is waited
 * for only as the platform's close wait (a program that asks its user, or
 * is closing) and its forced exit (bounded) do; one that cannot be ended
 * even so is reported, after the file's text, so that it is the line
 * printed: "Error in end program: rc=N".
 *
 * The registry lock guards the registry alone: it is held only to unlink
 * the record. A monitor finds its session only by searching the registry
 * under that lock, so once the record is unlinked no monitor can reach it;
 * one that found it first has finished with it (closed its process handle,
 * posted its message) before the unlink could take the lock. The teardown
 * after the unlink therefore works on a record that only this call sees,
 * while the monitors of other sessions go on; the API lock, held by every
 * caller of the removal, keeps the exported calls one at a time.
 *
 * While a close request is handled, the calling thread may serve messages
 * that other threads send to its windows (Windows), so a host's window
 * procedure may call the library from within this call, on this thread,
 * through the re-entrant API lock. The record is marked as being removed
 * first: an end call for it made so does nothing (it cannot be found in the
 * registry any more, and it is this call's to free). Such calls print their
 * own texts; this call's texts are kept aside meanwhile, so that neither
 * prints the other's.
 */
ULONG RemoveCCInfo(POPSCCINFO pCCInfo)
{
    ULONG ulRC = 0;
    RCSTRUCT rcStruct;
    POPSCCINFO pPrior;
    POPSCCINFO pNext;
    POPSCCINFO *ppUnusedIndex = NULL;
    HANDLE hProc = NULL;
    BOOL fUnlinked = FALSE;
    LONG lKill = 0;
    CHAR pcKeptMsg[CCMSG_SIZE];
    CHAR pcKeptMsg2[CCMSG_SIZE];

    if (RequestLock(&hmtxCCInfo)) {
        ClearErrorMsg(cErrorMsg);
        InitRcStruct(&rcStruct);

        pPrior = (POPSCCINFO)pCCInfo->pPrior;
        pNext = (POPSCCINFO)pCCInfo->pNext;
        /* A linked record leaves the index and the count as well. */
        if (pPrior != NULL || pFirstCCInfo == pCCInfo) {
            ulCCInfoCount--;
            ppUnusedIndex = UnindexCCInfo(pCCInfo);
        }
        if (pPrior != NULL) {
            pPrior->pNext = pNext;
        }
        if (pNext != NULL) {
            pNext->pPrior = pPrior;
        }
        if (pFirstCCInfo == pCCInfo) {
            pFirstCCInfo = pNext;
        }
        if (pLastCCInfo == pCCInfo) {
            pLastCCInfo = pPrior;
        }
        pCCInfo->pNext = NULL;
        pCCInfo->pPrior = NULL;
        pCCInfo->fRemoving = TRUE;
        hProc = GetProcHandle(pCCInfo);
        ReleaseLock(LockOf(&hmtxCCInfo));
        fUnlinked = TRUE;
    }

    if (fUnlinked) {
        if (hProc != NULL) {
            CopyErrorMsg(pcKeptMsg, cErrorMsg);
            CopyErrorMsg(pcKeptMsg2, cErrorMsg2);
            PlatEnumWindows(CloseWindowInProc, pCCInfo->procId);
            PlatAwaitClose(hProc, pCCInfo->procId);
            CopyErrorMsg(cErrorMsg, pcKeptMsg);
            CopyErrorMsg(cErrorMsg2, pcKeptMsg2);
            lKill = PlatKillProgram(hProc);
        }

        /* Tried whether or not the program still ran; it may still hold the
         * file open while it ends, so its handle is closed only afterwards.
         * A program that could not be ended is not waited for. */
        if (pCCInfo->pcFilename[0] != '\0' &&
            PlatRemoveFile(pCCInfo->pcFilename, lKill == 0 ? hProc : NULL) != 0) {
            SetErrorMsg(cErrorMsg, "Error in remove file");
        }
        if (lKill != 0) {
            SetErrorMsg(cErrorMsg, "Error in end program: rc=%ld", (long)lKill);
        }

        if (hProc != NULL) {
            PlatCloseProgram(hProc);
            SetProcHandle(pCCInfo, NULL);
        }

        ulRC = SimOpsFreeMem(pCCInfo, &rcStruct);
        FreeCCIndex(ppUnusedIndex);
    }
    return ulRC;
}

/*
 * Monitor thread of one session. Its argument is the monitor's own handle
 * of the program, never the record: the record may be released by an end
 * call before the thread first runs. It waits for the program to end, then
 * finds its session by that handle, marks it ended (closing the session's
 * process handle) and posts the host's message. A session already removed
 * is not found, and nothing is posted for it.
 *
 * A monitor whose wait fails waits again; one that cannot get the registry
 * lock asks again until it does (its text stays in cErrorMsg each time):
 * were it to give up, its session would
 * never be marked ended, and the value of its handle, once closed, could
 * lead a later session's monitor to that session instead of its own.
 */
PLATTHREADRC PLATTHREADAPI ExternalObjectMonitor(PVOID pHandOver)
{
    HANDLE hProcMonitor = (HANDLE)pHandOver;
    POPSCCINFO pCCInfo;
    HANDLE hProc;

    /* A wait that failed tells nothing of the program, which may well
     * still run: wait again. */
    while (!PlatWaitProgram(hProcMonitor, PLAT_INFINITE)) {
        PlatSleep(CCRETRY_PAUSE);
    }

    while (!RequestLock(&hmtxCCInfo)) {
        PlatSleep(CCRETRY_PAUSE);
    }
    pCCInfo = SearchCCInfo(hProcMonitor);
    if (pCCInfo != NULL) {
        /* The handle is closed below and its value may come back for
         * another session's monitor: an ended session keeps no trace of
         * it. */
        pCCInfo->hProcMonitor = NULL;
        hProc = GetProcHandle(pCCInfo);
        SetProcHandle(pCCInfo, NULL);
        PlatCloseProgram(hProc);
        if (pCCInfo->hwndNotify != NULL) {
            PlatPostMessage(pCCInfo->hwndNotify, pCCInfo->ulMsgNotify);
        }
    }
    ReleaseLock(LockOf(&hmtxCCInfo));

    PlatCloseProgram(hProcMonitor);
    return 0;
}

/* ======================================================================== */
/* Class start                                                               */
/* ======================================================================== */

/* Working state of one start call. */
typedef struct _CCSTART {
    SIMWSOBJ hWsObj;
    ULONG ulClassId;
    POPSCCINFO pCCInfo;           /* the session record under construction */
    LONG aRC;                     /* system code of the process or thread creation */
    HANDLE hProcMonitor;          /* second handle of the program, until its monitor has it */
    BOOL fExternalObj;
    BOOL fRestorePrevDir;
    BOOL fRestorePrevDrive;
    int nPrevDrive;
    int nTargetDrive;
    CHAR pcPgmInputs[CCPATH_SIZE];   /* the inputs file's name; empty while none */
    CHAR pcPrevWkDir[CCPATH_SIZE];   /* the current directory before the switch */
    CHAR pcTargetWkDir[CCPATH_SIZE]; /* full path of the class working directory */
    PSZ pszFileName;                 /* data file name from the store, until released */
    SIMBUFFERSTRUCT buffer;          /* data bytes from the store, until released */
    RCSTRUCT rcStruct;
} CCSTART;

/* TRUE when the working-set object is external: object type 0, or object
 * type 4 without the internal flag. A failed query counts as not external
 * and leaves its text in cErrorMsg. */
BOOL IsExternalObj(SIMWSOBJ hWsObj)
{
    BOOL fExternalObj = FALSE;
    ULONG ulRC = 0;
    BOOL fInternalObj = FALSE;
    SIMOBJ objType = 0;
    RCSTRUCT rcStruct;

    InitRcStruct(&rcStruct);
    ulRC = SimWsQueryObj(hWsObj, CCMODE_DEFAULT, CCATTR_OBJTYPE, &objType, &rcStruct);
    if (ulRC == 0) {
        if (objType == CCOBJ_EXTERNAL) {
            fExternalObj = TRUE;
        } else if (objType == CCOBJ_ASKFLAG) {
            ulRC = SimWsQueryObj(hWsObj, CCMODE_DEFAULT, CCATTR_INTERNAL, &fInternalObj, &rcStruct);
            if (ulRC == 0) {
                fExternalObj = (fInternalObj == 0);
            }
        }
    }
    if (ulRC != 0) {
        SetErrorMsg(cErrorMsg, "Error in working set query: rc=%lu", (unsigned long)ulRC);
    }
    return fExternalObj;
}

static void FreeStoreBlock(PVOID *ppBlock, RCSTRUCT *pRc)
{
    if (*ppBlock != NULL) {
        SimOpsFreeMem(*ppBlock, pRc);
        *ppBlock = NULL;
    }
}

/* The object's own data: its data file name or else its data bytes, for an
 * external object. Returns the store's code of a failed query. */
static ULONG GetObjectData(CCSTART *pStart)
{
    ULONG ulRC = 0;

    pStart->fExternalObj = IsExternalObj(pStart->hWsObj);
    if (pStart->fExternalObj) {
        ulRC = SimWsQueryObj(pStart->hWsObj, CCMODE_DEFAULT, CCATTR_DATAFILE, &pStart->pszFileName,
                             &pStart->rcStruct);
        if (ulRC != 0) {
            pStart->pszFileName = NULL;
            SetErrorMsg(cErrorMsg, "Error in data file name");
        } else if (pStart->pszFileName != NULL && pStart->pszFileName[0] != '\0') {
            strncpy(pStart->pcPgmInputs, pStart->pszFileName, CCPATH_LIMIT);
            FreeStoreBlock((PVOID *)&pStart->pszFileName, &pStart->rcStruct);
        } else {
            FreeStoreBlock((PVOID *)&pStart->pszFileName, &pStart->rcStruct);
            ulRC = SimWsQueryObj(pStart->hWsObj, CCMODE_DEFAULT, CCATTR_BUFFER, &pStart->buffer,
                                 &pStart->rcStruct);
            if (ulRC != 0) {
                pStart->buffer.pucBuffer = NULL;
                SetErrorMsg(cErrorMsg, "Error in get buffer");
            }
        }
    }
    return ulRC;
}

static BOOL HasDriveLetter(PSZ pszPath)
{
    return isalpha((unsigned char)pszPath[0]) && pszPath[1] == ':';
}

/* Make the class working directory, and its drive, current; remember what
 * to restore. A path without a drive letter has no drive step. */
static ULONG ChangeWorkingDir(CCSTART *pStart, PSZ pszWorkingDir)
{
    ULONG ulRC = 0;

    if (PlatFullPath(pStart->pcTargetWkDir, pszWorkingDir, CCPATH_LIMIT) == NULL) {
        SetErrorMsg(cErrorMsg, "Error in get full path");
        ulRC = CCRC_FILE_ERROR;
    }
    if (ulRC == 0 && PlatGetCwd(pStart->pcPrevWkDir, CCPATH_LIMIT) == NULL) {
        SetErrorMsg(cErrorMsg, "Error in get current directory");
        ulRC = CCRC_FILE_ERROR;
    }
    if (ulRC == 0 && PlatChangeDir(pStart->pcTargetWkDir) != 0) {
        SetErrorMsg(cErrorMsg, "Error in change directory");
        ulRC = CCRC_FILE_ERROR;
    }
    if (ulRC == 0) {
        pStart->fRestorePrevDir = TRUE;
        if (HasDriveLetter(pStart->pcTargetWkDir)) {
            /* Read after the directory change: the directory restore brings
             * the host's previous drive back. */
            pStart->nPrevDrive = PlatGetDrive();
            pStart->nTargetDrive = toupper((unsigned char)pStart->pcTargetWkDir[0]) - 'A' + 1;
            if (PlatChangeDrive(pStart->nTargetDrive) != 0) {
                SetErrorMsg(cErrorMsg, "Error in change drive");
                ulRC = CCRC_FILE_ERROR;
            } else {
                pStart->fRestorePrevDrive = TRUE;
            }
        }
    }
    return ulRC;
}

/* Bring the host's drive and directory back. */
static ULONG RestoreWorkingDir(CCSTART *pStart)
{
    ULONG ulRC = 0;

    if (pStart->fRestorePrevDrive && PlatChangeDrive(pStart->nPrevDrive) != 0) {
        SetErrorMsg(cErrorMsg2, "Error in restore drive");
        ulRC = CCRC_FILE_ERROR;
    }
    if (pStart->fRestorePrevDir && PlatChangeDir(pStart->pcPrevWkDir) != 0) {
        SetErrorMsg(cErrorMsg2, "Error in restore directory");
        ulRC = CCRC_FILE_ERROR;
    }
    return ulRC;
}

/*
 * Write the data bytes into a new inputs file, in pieces of at most 32000
 * bytes. Only a file written completely is recorded in the session (and so
 * deleted with it); a partly written one is deleted at once.
 */
static ULONG WriteInputsFile(CCSTART *pStart)
{
    ULONG ulRC = 0;
    int fd;
    ULONG ulDataLength;
    PUCHAR pcData;
    BOOL bContinue = TRUE;
    ULONG ulWriteLength;
    LONG lActWriteLength;

    fd = PlatCreateNewFile(pStart->pcPgmInputs);
    if (fd < 0) {
        SetErrorMsg(cErrorMsg, "Error in open file");
        ulRC = CCRC_FILE_ERROR;
    } else {
        ulDataLength = pStart->buffer.ulSize;
        pcData = pStart->buffer.pucBuffer;
        while (bContinue) {
            ulWriteLength = ulDataLength <= CCWRITE_PIECE ? ulDataLength : CCWRITE_PIECE;
            lActWriteLength = PlatWriteFile(fd, pcData, ulWriteLength);
            if (lActWriteLength >= 0 && (ULONG)lActWriteLength == ulWriteLength) {
                ulDataLength -= ulWriteLength;
                pcData += ulWriteLength;
                bContinue = (ulDataLength > 0);
            } else {
                SetErrorMsg(cErrorMsg, "Error in write file");
                bContinue = FALSE;
                ulRC = CCRC_FILE_ERROR;
            }
        }
        /* A file system may report a failed write only when the file is
         * closed: a failed close is a failed write as well. */
        if (PlatCloseFile(fd) != 0 && ulRC == 0) {
            SetErrorMsg(cErrorMsg, "Error in write file");
            ulRC = CCRC_FILE_ERROR;
        }
        if (ulRC == 0) {
            strcpy(pStart->pCCInfo->pcFilename, pStart->pcPgmInputs);
        } else {
            PlatRemoveFile(pStart->pcPgmInputs, NULL);
        }
    }
    FreeStoreBlock((PVOID *)&pStart->buffer.pucBuffer, &pStart->rcStruct);
    return ulRC;
}

/* Settle the inputs file under a new temporary name: written from the data
 * bytes of an external object, or else stored there by the working set. */
static ULONG PrepareInputsFile(CCSTART *pStart)
{
    ULONG ulRC = 0;
    SIMSRCFILE pszName;

    if (PlatTempName(pStart->pcPgmInputs) == NULL) {
        pStart->pcPgmInputs[0] = '\0';
        SetErrorMsg(cErrorMsg, "Error in generate filename");
        ulRC = CCRC_FILE_ERROR;
    } else if (pStart->buffer.pucBuffer != NULL && pStart->buffer.ulSize > 0 &&
               pStart->fExternalObj) {
        ulRC = WriteInputsFile(pStart);
    } else {
        pszName = pStart->pcPgmInputs;
        ulRC = SimWsStoreObj(pStart->hWsObj, pStart->ulClassId, CCMODE_DEFAULT, CCATTR_STORE,
                             &pszName, 0, &pStart->rcStruct);
        if (ulRC != 0) {
            SetErrorMsg(cErrorMsg, "Error in working set store: rc=%lu", (unsigned long)ulRC);
        }
    }
    return ulRC;
}

/* A started program that no monitor watches: stop it, and collect it (a
 * bounded wait) so that nothing is left of it. The handle is closed. */
static void StopUnwatchedProgram(HANDLE hProc)
{
    PlatKillProgram(hProc);
    PlatWaitProgram(hProc, CCREAP_TIMEOUT);
    PlatCloseProgram(hProc);
}

/*
 * Start the class program with the command line: the program text, a
 * blank, and the inputs file's name in double quotes. The call keeps a
 * second handle of the program for its monitor; until the monitor has it,
 * the start call is the one to collect a program that it had to stop.
 */
static ULONG StartClassProgram(CCSTART *pStart, PSZ pszPathAndPgm)
{
    ULONG ulRC = 0;
    ULONG ulCmdSize;
    PSZ pNewInputs = NULL;
    HANDLE hProc = NULL;

    ulCmdSize = (ULONG)(strlen(pStart->pcPgmInputs) + strlen(pszPathAndPgm) + CCCMDLINE_EXTRA);
    if (SimOpsAllocMem(ulCmdSize, (PPVOID)&pNewInputs, &pStart->rcStruct) != 0 ||
        pNewInputs == NULL) {
        pNewInputs = NULL;
        SetErrorMsg(cErrorMsg, "Out of memory");
        ulRC = CCRC_OUT_OF_MEMORY;
    } else {
        snprintf(pNewInputs, ulCmdSize, "%s \"%s\"", pszPathAndPgm, pStart->pcPgmInputs);
        pStart->aRC = PlatStartProgram(pNewInputs, pszPathAndPgm, pStart->pcPgmInputs, &hProc,
                                       &pStart->pCCInfo->procId);
        SimOpsFreeMem(pNewInputs, &pStart->rcStruct);
        if (pStart->aRC == 0) {
            pStart->aRC = PlatDuplicateProgram(hProc, &pStart->hProcMonitor);
            if (pStart->aRC != 0) {
                /* Without a handle to watch it by, the program cannot be
                 * a session. */
                StopUnwatchedProgram(hProc);
                pStart->hProcMonitor = NULL;
            }
        }
        if (pStart->aRC != 0) {
            SetErrorMsg(cErrorMsg, "Error in start session: rc=%ld", (long)pStart->aRC);
            ulRC = CCRC_START_ERROR;
        } else {
            SetProcHandle(pStart->pCCInfo, hProc);
        }
    }
    return ulRC;
}

/* Register the started session and start its monitor thread, which takes
 * over the start call's second handle of the program. */
static ULONG RegisterSession(CCSTART *pStart, HWND hWinNotify, ULONG ulMsgNotify)
{
    ULONG ulRC = 0;
    POPSCCINFO pCCInfo = pStart->pCCInfo;

    pCCInfo->hwndNotify = hWinNotify;
    pCCInfo->ulMsgNotify = ulMsgNotify;
    pCCInfo->hProcMonitor = pStart->hProcMonitor;
    AddCCInfo(pCCInfo);
    pStart->aRC = PlatStartThread(ExternalObjectMonitor, pStart->hProcMonitor, CCTHREAD_STACK);
    if (pStart->aRC != 0) {
        ulRC = CCRC_START_ERROR;
        /* No monitor: the record must not keep naming a handle that the
         * start call is about to close. Should even that be impossible, the
         * handle stays open with the record that the removal leaves. */
        if (RequestLock(&hmtxCCInfo)) {
            pCCInfo->hProcMonitor = NULL;
            ReleaseLock(LockOf(&hmtxCCInfo));
        } else {
            pStart->hProcMonitor = NULL;
        }
    } else {
        pStart->hProcMonitor = NULL; /* the monitor's now */
    }
    return ulRC;
}

ULONG ZELMAPI SimOpsStartClass(HWND hWinNotify, ULONG ulMsgNotify, SIMWSOBJ hWsObj,
                               ULONG ulClassId, PSZ pszPathAndPgm, PSZ pszWorkingDir,
                               PSZ pszParms, PVOID pReserved, PPVOID phObjId)
{
    ULONG ulRC = 0;
    BOOL fStart = FALSE;
    BOOL fDirStep = FALSE;
    CCSTART start;

    (void)pszParms;
    (void)pReserved;

    if (!RequestLock(&hmtxCCAPI)) {
        return 0;
    }

    memset(&start, 0, sizeof(start));
    start.hWsObj = hWsObj;
    start.ulClassId = ulClassId;
    start.buffer.ulStruct = (ULONG)sizeof(SIMBUFFERSTRUCT);
    InitRcStruct(&start.rcStruct);

    ClearErrorMsg(cErrorMsg);
    ClearErrorMsg(cErrorMsg2);

    if (phObjId == NULL) {
        SetErrorMsg(cErrorMsg, "Invalid input parameter");
        ulRC = CCRC_INVALID_PARAM;
    } else {
        *phObjId = NULL;
        fStart = (pszPathAndPgm != NULL);
    }

    /* The session record; the class handle from now on. */
    if (fStart) {
        ulRC = SimOpsAllocMem((ULONG)sizeof(OPSCCINFO), (PPVOID)&start.pCCInfo, &start.rcStruct);
        if (ulRC == 0 && start.pCCInfo != NULL) {
            memset(start.pCCInfo, 0, sizeof(OPSCCINFO));
            *phObjId = start.pCCInfo;
        } else {
            start.pCCInfo = NULL;
            SetErrorMsg(cErrorMsg, "Out of memory");
            ulRC = CCRC_OUT_OF_MEMORY;
        }
    }

    if (fStart && ulRC == 0 && hWsObj != NULL) {
        ulRC = GetObjectData(&start);
    }

    if (fStart && ulRC == 0) {
        fDirStep = TRUE;
        if (pszWorkingDir != NULL) {
            ulRC = ChangeWorkingDir(&start, pszWorkingDir);
        }
        if (ulRC == 0 && start.pcPgmInputs[0] == '\0') {
            ulRC = PrepareInputsFile(&start);
        }
        if (ulRC == 0) {
            ulRC = StartClassProgram(&start, pszPathAndPgm);
        }
    }

    /* A failed restore is the call's failure, whatever came before. */
    if (fDirStep && RestoreWorkingDir(&start) != 0) {
        ulRC = CCRC_FILE_ERROR;
    }

    if (fStart && ulRC == 0) {
        ulRC = RegisterSession(&start, hWinNotify, ulMsgNotify);
    }

    /* Rollback: the failure's text first, since the removal empties it. */
    if (ulRC != 0 && start.pCCInfo != NULL) {
        PrintErrorMsg(cErrorMsg);
        RemoveCCInfo(start.pCCInfo);
        *phObjId = NULL;
    }
    /* A started program that never got its monitor was stopped by the
     * removal: collect it, so that nothing is left behind. */
    if (start.hProcMonitor != NULL) {
        StopUnwatchedProgram(start.hProcMonitor);
    }
    /* Blocks received from the store go back on every path. */
    FreeStoreBlock((PVOID *)&start.pszFileName, &start.rcStruct);
    FreeStoreBlock((PVOID *)&start.buffer.pucBuffer, &start.rcStruct);

    PrintErrorMsg(cErrorMsg);
    PrintErrorMsg(cErrorMsg2);
    ReleaseLock(LockOf(&hmtxCCAPI));
    return ulRC;
}

/* ======================================================================== */
/* Class end and activation                                                  */
/* ======================================================================== */

/* Window enumeration callback of the activation: the program's first window,
 * hidden or not, becomes the foreground window and ends the enumeration. */
BOOL PLATWINDOWAPI ActivateWindowInProc(HWND hwnd, ULONG processId)
{
    BOOL fContinue = TRUE;
    ULONG ulWindowProcId = 0;

    if (PlatGetWindowProcessId(hwnd, &ulWindowProcId) && ulWindowProcId == processId) {
        PlatSetForegroundWindow(hwnd);
        fContinue = FALSE;
    }
    return fContinue;
}

ULONG ZELMAPI SimOpsSetClass(PVOID hObjId)
{
    ULONG ulRC = 0;
    POPSCCINFO pCCInfo = (POPSCCINFO)hObjId;

    if (!RequestLock(&hmtxCCAPI)) {
        return 0;
    }
    ClearErrorMsg(cErrorMsg);
    if (pCCInfo != NULL && GetProcHandle(pCCInfo) != NULL) {
        PlatEnumWindows(ActivateWindowInProc, pCCInfo->procId);
    }
    PrintErrorMsg(cErrorMsg);
    ReleaseLock(LockOf(&hmtxCCAPI));
    return ulRC;
}

ULONG ZELMAPI SimOpsEndClass(PVOID hObjId)
{
    ULONG ulRC = 0;
    POPSCCINFO pCCInfo = (POPSCCINFO)hObjId;

    if (!RequestLock(&hmtxCCAPI)) {
        return 0;
    }
    /* A session that an end call further up this thread is removing (this
     * one is made from a window procedure that the removal serves): that
     * call ends it; this one does nothing, and prints nothing. */
    if (pCCInfo == NULL || !pCCInfo->fRemoving) {
        ClearErrorMsg(cErrorMsg);
        if (pCCInfo != NULL) {
            ulRC = RemoveCCInfo(pCCInfo);
        }
        PrintErrorMsg(cErrorMsg);
    }
    ReleaseLock(LockOf(&hmtxCCAPI));
    return ulRC;
}
