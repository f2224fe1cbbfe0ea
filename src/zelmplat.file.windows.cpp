/* SPDX-License-Identifier: MIT */
/*
 * zelmplat.file.windows.cpp - message lines, paths, directories and drives,
 * temporary names and file writes on Win32 (zelmplat.windows.h).
 */
#include "zelmplat.windows.h"

#define PLAT_REMOVE_WAIT   5000U  /* longest wait for an ending program to let go of a file, ms */

/* ---- Messages ------------------------------------------------------------------ */

void PlatWriteErrorLine(PSZ pszText)
{
    fprintf(stderr, "%s\n", pszText);
    fflush(stderr);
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

