/* SPDX-License-Identifier: MIT */
/*
 * zelmplat.file.windows.cpp - message lines, paths, directories and drives,
 * temporary names and file writes on Win32 (zelmplat.windows.h).
 */
#include "zelmplat.windows.h"

#define PLAT_REMOVE_WAIT   5000U  /* longest wait for an ending program to let go of a file, ms */

/* ---- Message lines ------------------------------------------------------------ */

#define PLAT_LINE_BEGIN    1000U  /* longest wait for the writer to begin its write, ms */
#define PLAT_LINE_WAIT     1000U  /* longest wait for standard error to take a line, ms */
#define PLAT_LINE_TRY      100U   /* the same while it is known to be stalled, ms */
#define PLAT_LINE_CANCELS  10     /* cancellations of a write given up on, ... */
#define PLAT_LINE_CANCEL_WAIT 10U /* ... this many ms apart */
#define PLAT_LINE_STACK    0x4000 /* stack of the thread that writes a line */
#define PLAT_LINE_MAX      510    /* characters of a line, without its end */

/* A line on its way: the caller and its writer each hold a reference; the
 * last to let go frees it. */
typedef struct _PLATLINE {
    LONG lRefs;
    LONG lGivenUp;  /* the caller gave up: a write not yet begun is not made */
    LONG lWritten;  /* the whole line went out */
    HANDLE hBegun;  /* set by the writer right before its write */
    int fd;
    int cch;
    CHAR pcLine[PLAT_LINE_MAX + 2];
} PLATLINE;

/* Set once standard error did not take a line in time: until it takes one
 * again, a line is given PLAT_LINE_TRY only. */
static LONG lStderrStalled = 0;
/* A writer that could not be stopped (its write cannot be cancelled): while
 * it runs, later lines are lost without a try, so that none overtakes its
 * line and no second writer piles up behind it. */
static HANDLE hLineWriter = NULL;

static void PlatLetGoLine(PLATLINE *pLine)
{
    if (InterlockedDecrement(&pLine->lRefs) == 0) {
        CloseHandle(pLine->hBegun);
        free(pLine);
    }
}

/* One write of the whole line through the C runtime's standard error
 * descriptor, as fprintf would make it (a descriptor in text mode gets its
 * CR); TRUE when all of it went out. */
static BOOL PlatWriteLine(PLATLINE *pLine)
{
    return _write(pLine->fd, pLine->pcLine, (unsigned int)pLine->cch) == pLine->cch;
}

static DWORD WINAPI PlatLineWriter(LPVOID pv)
{
    PLATLINE *pLine = (PLATLINE *)pv;

    SetEvent(pLine->hBegun);
    if (InterlockedCompareExchange(&pLine->lGivenUp, 0, 0) == 0 && PlatWriteLine(pLine)) {
        InterlockedExchange(&pLine->lWritten, 1);
    }
    PlatLetGoLine(pLine);
    return 0;
}

/* The line by a writer thread, waited for within the bounds; the writer
 * is left running only when its write could not be cancelled. TRUE when
 * it was written, *pfTimedOut when standard error did not take it in time. */
static BOOL PlatWriteLineBounded(PLATLINE *pLine, BOOL fStalled, BOOL *pfTimedOut)
{
    BOOL fWritten = FALSE;
    HANDLE hThread = NULL;
    HANDLE hOld;
    HANDLE ah[2];
    DWORD dwWait;
    int nTry;

    if (PlatWinPinModule() == 0) {
        hThread = CreateThread(NULL, PLAT_LINE_STACK, PlatLineWriter, pLine, 0, NULL);
    }
    if (hThread == NULL) {
        PlatLetGoLine(pLine); /* the writer's reference */
        return FALSE;
    }
    /* The bound is standard error's: a writer that the system is slow to
     * run gets its own second to begin. */
    ah[0] = hThread;
    ah[1] = pLine->hBegun;
    dwWait = WaitForMultipleObjects(2, ah, FALSE, PLAT_LINE_BEGIN);
    if (dwWait == WAIT_OBJECT_0 + 1) {
        dwWait = WaitForSingleObject(hThread, fStalled ? PLAT_LINE_TRY : PLAT_LINE_WAIT);
    }
    if (dwWait != WAIT_OBJECT_0) {
        *pfTimedOut = TRUE;
        InterlockedExchange(&pLine->lGivenUp, 1);
        /* Again and again: the writer may be just about to begin. */
        for (nTry = 0; nTry < PLAT_LINE_CANCELS && dwWait != WAIT_OBJECT_0; nTry++) {
            CancelSynchronousIo(hThread);
            dwWait = WaitForSingleObject(hThread, PLAT_LINE_CANCEL_WAIT);
        }
    }
    fWritten = InterlockedCompareExchange(&pLine->lWritten, 0, 0) != 0;
    if (dwWait == WAIT_OBJECT_0) {
        CloseHandle(hThread);
    } else {
        hOld = InterlockedExchangePointer((PVOID volatile *)&hLineWriter, hThread);
        if (hOld != NULL) {
            CloseHandle(hOld);
        }
    }
    return fWritten;
}

/*
 * One line on standard error, or none. A write to a pipe that nobody reads
 * (or to a console whose output is paused) blocks until it is read, and
 * Windows has no write of a synchronous handle that gives up by itself. So
 * a line for anything but a disk file is written by a thread of its own,
 * which the caller waits for: a second to begin, then PLAT_LINE_WAIT for
 * the write (PLAT_LINE_TRY while standard error is known to be stalled). A
 * write still under way by then is cancelled (CancelSynchronousIo), and the
 * line is lost. A writer whose write cannot be cancelled (one held by a
 * lock of the C runtime, say) is left to end by itself, and lines are lost
 * without a try until it has. No line is ever cut: a pipe takes a write
 * whole or, cancelled, not at all. A disk file takes its line at once, on
 * the caller's thread. The caller holds no lock of the library's text; the
 * host's last error and errno stay as they were.
 */
void PlatWriteErrorLine(PSZ pszText)
{
    DWORD dwLastError = GetLastError();
    int nErrno = errno;
    PLATLINE *pLine = NULL;
    HANDLE hOld;
    BOOL fTimedOut = FALSE;
    BOOL fWritten = FALSE;
    BOOL fStalled = InterlockedCompareExchange(&lStderrStalled, 0, 0) != 0;
    size_t cch = strlen(pszText);
    int fd = _fileno(stderr);

    hOld = InterlockedExchangePointer((PVOID volatile *)&hLineWriter, NULL);
    if (hOld != NULL && WaitForSingleObject(hOld, 0) == WAIT_TIMEOUT) {
        /* The writer that could not be stopped still runs. */
        hOld = InterlockedExchangePointer((PVOID volatile *)&hLineWriter, hOld);
        fd = -1;
    }
    if (hOld != NULL) {
        CloseHandle(hOld);
    }
    if (fd >= 0) {
        pLine = (PLATLINE *)malloc(sizeof(PLATLINE));
    }
    if (pLine != NULL) {
        if (cch > PLAT_LINE_MAX) {
            cch = PLAT_LINE_MAX;
        }
        memcpy(pLine->pcLine, pszText, cch);
        pLine->pcLine[cch++] = '\n';
        pLine->cch = (int)cch;
        pLine->fd = fd;
        pLine->lRefs = 2;
        pLine->lGivenUp = 0;
        pLine->lWritten = 0;
        pLine->hBegun = CreateEventA(NULL, TRUE, FALSE, NULL);
        if (pLine->hBegun == NULL) {
            free(pLine);
            pLine = NULL;
        }
    }
    if (pLine != NULL) {
        if (GetFileType((HANDLE)_get_osfhandle(fd)) == FILE_TYPE_DISK) {
            fWritten = PlatWriteLine(pLine);
            PlatLetGoLine(pLine); /* no writer */
        } else {
            fWritten = PlatWriteLineBounded(pLine, fStalled, &fTimedOut);
        }
        if (fWritten) {
            InterlockedExchange(&lStderrStalled, 0);
        } else if (fTimedOut) {
            InterlockedExchange(&lStderrStalled, 1);
        }
        PlatLetGoLine(pLine);
    }
    errno = nErrno;
    SetLastError(dwLastError);
}

/* ---- Directories, drives and files ------------------------------------------- */

PSZ PlatFullPath(PSZ pcOut, PSZ pszPath, ULONG ulLimit)
{
    return _fullpath(pcOut, pszPath, ulLimit);
}

PSZ PlatGetCwd(PSZ pcOut, ULONG ulLimit)
{
    return _getcwd(pcOut, (int)ulLimit);
}

int PlatChangeDir(PSZ pszDir)
{
    return _chdir(pszDir);
}

int PlatGetDrive(void)
{
    return _getdrive();
}

int PlatChangeDrive(int nDrive)
{
    /* The runtime treats a drive outside A to Z as a fault of the caller's. */
    return (nDrive >= 1 && nDrive <= 26) ? _chdrive(nDrive) : -1;
}

/*
 * A name in the temporary directory (GetTempPath: TMP, TEMP, ...) that no
 * file has yet: the process id and a process-wide count keep names of this
 * and every other process apart, and a name that is somehow taken is
 * skipped. The file is not created here; whoever creates it does so
 * exclusively. Null when the name would not fit in 260 characters.
 */
PSZ PlatTempName(PSZ pcOut)
{
    static LONG lCounter = 0;
    PSZ pszResult = NULL;
    CHAR pcDir[MAX_PATH + 1];
    DWORD dwDirLength;
    int nLength;
    int nTry;

    dwDirLength = GetTempPathA(sizeof(pcDir), pcDir);
    if (dwDirLength > 0 && dwDirLength < sizeof(pcDir)) {
        for (nTry = 0; pszResult == NULL && nTry < 1000; nTry++) {
            nLength = snprintf(pcOut, MAX_PATH + 1, "%szx%lx_%lx.tmp", pcDir,
                               (unsigned long)GetCurrentProcessId(),
                               (unsigned long)InterlockedIncrement(&lCounter));
            if (nLength <= 0 || nLength > MAX_PATH) {
                break;
            }
            /* Free when nothing has the name; a missing directory is found
             * out by whoever creates the file. */
            if (GetFileAttributesA(pcOut) == INVALID_FILE_ATTRIBUTES &&
                (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND)) {
                pszResult = pcOut;
            }
        }
    }
    return pszResult;
}

int PlatCreateNewFile(PSZ pszName)
{
    /* Not inherited: a process that another thread of the host starts
     * meanwhile must not keep the file open. */
    return _open(pszName, _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY | _O_NOINHERIT,
                 _S_IREAD | _S_IWRITE);
}

LONG PlatWriteFile(int fd, const void *pData, ULONG ulLength)
{
    return (LONG)_write(fd, pData, (unsigned int)ulLength);
}

int PlatCloseFile(int fd)
{
    return _close(fd) == 0 ? 0 : -1;
}

/*
 * A file that a program still has open cannot be deleted. A program that
 * has just been told to exit lets go of it when it ends: it is given a few
 * seconds for that, and the deletion is tried once more.
 */
int PlatRemoveFile(PSZ pszName, HANDLE hProcEnding)
{
    int nResult = remove(pszName);

    if (nResult != 0 && errno == EACCES && hProcEnding != NULL &&
        WaitForSingleObject(hProcEnding, PLAT_REMOVE_WAIT) == WAIT_OBJECT_0) {
        nResult = remove(pszName);
    }
    return nResult;
}

