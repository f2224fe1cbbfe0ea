/* SPDX-License-Identifier: MIT */
/*
 * zelmplat.file.posix.cpp - message lines, paths, directories, temporary
 * names and file writes on POSIX (zelmplat.posix.h).
 */
#include "zelmplat.posix.h"

/* Longest temporary file name handed out, without its terminator. */
#define PLAT_TEMP_NAME_MAX 260

/* Attempts at finding a temporary name nobody uses yet. */
#define PLAT_TEMP_TRIES 100

/* Sequence number of the temporary names of this process. */
static ULONG g_ulTempSeq = 0;

/*
 * The library's own current directory. The start call's directory steps
 * move it, never the process's: a host's other threads go on with their
 * own relative names meanwhile. While a start call has moved it, a
 * descriptor of the directory (O_PATH, above the standard streams,
 * close-on-exec) and its full path; otherwise -1 and null, and the
 * process's current directory stands for it. Relative names of this
 * backend (full paths, the temporary directory, the inputs file, the
 * program and the directory it starts in) are resolved against it. Guarded
 * by g_mtxPlatCwd, which is held for moments only.
 */
static pthread_mutex_t g_mtxPlatCwd = PTHREAD_MUTEX_INITIALIZER;
static int g_fdPlatCwd = -1;
static char *g_pszPlatCwd;

/* In a forked child the lock may have been held by a thread the child does
 * not have: it starts afresh, with the directory it inherited. */
static void PlatCwdForkChild(void)
{
    pthread_mutex_init(&g_mtxPlatCwd, NULL);
}

static pthread_once_t g_oncePlatCwd = PTHREAD_ONCE_INIT;

static void PlatCwdInit(void)
{
    pthread_atfork(NULL, NULL, PlatCwdForkChild);
}

/* Take g_mtxPlatCwd; its fork handler is in place before it is first
 * taken. */
static void PlatLockCwd(void)
{
    pthread_once(&g_oncePlatCwd, PlatCwdInit);
    pthread_mutex_lock(&g_mtxPlatCwd);
}

/* ---- Message lines ---------------------------------------------------------- */

/* Longest wait for standard error to take a line, ms. */
#define PLAT_LINE_WAIT_MS 1000

/* Set once standard error did not take a line in time: until it takes one
 * again, a line is only offered, not waited for. */
static int g_fStderrStalled;

/* Kinds of standard error, for the write. */
#define PLAT_STDERR_OTHER  0
#define PLAT_STDERR_SOCKET 1
#define PLAT_STDERR_FIFO   2

/* One write of the line that does not block, without touching the host's
 * file status flags (which its other threads, or other processes sharing
 * the open file, rely on): a socket is sent to without waiting; a pipe or
 * FIFO is written to with RWF_NOWAIT where the system honours it. Anything
 * else (a terminal, a file) has just been found writable, and a line below
 * PIPE_BUF then goes in at once. Returns what write returns. */
static ssize_t PlatWriteLineNoWait(int fd, const char *pch, size_t cch, int nKind)
{
    struct iovec iov;
    ssize_t cbWritten = -1;

    if (nKind == PLAT_STDERR_SOCKET)
        return send(fd, pch, cch, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (nKind != PLAT_STDERR_FIFO) {
        do {
            cbWritten = write(fd, pch, cch);
        } while (cbWritten < 0 && errno == EINTR);
        return cbWritten;
    }
    iov.iov_base = (void *)pch;
    iov.iov_len = cch;
    do {
        cbWritten = pwritev2(fd, &iov, 1, -1, RWF_NOWAIT);
    } while (cbWritten < 0 && errno == EINTR);
    if (cbWritten < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS ||
                          errno == ESPIPE)) {
        do {
            cbWritten = write(fd, pch, cch);
        } while (cbWritten < 0 && errno == EINTR);
    }
    return cbWritten;
}

/* One line on standard error, as one write, or not at all. Standard error
 * has PLAT_LINE_WAIT_MS to become writable (none while it is known to be
 * stalled); a line it does not take by then is lost, and so is the rest of
 * a line cut short. A reader that has gone raises no SIGPIPE here, and the
 * host's handling of it stays as it was. The caller holds no lock of the
 * library's text. */
void PlatWriteErrorLine(PSZ pszText)
{
    char achLine[512];
    size_t cch = strlen(pszText);
    ssize_t cbWritten = -1;
    sigset_t sigPipe;
    sigset_t sigOld;
    sigset_t sigPending;
    struct timespec tsNone;
    struct timespec tsDeadline;
    struct stat st;
    struct pollfd pfd;
    long long llLeft;
    BOOL fPendingBefore = FALSE;
    int nKind = PLAT_STDERR_OTHER;
    BOOL fStalled = __atomic_load_n(&g_fStderrStalled, __ATOMIC_RELAXED);
    int nReady = 0;
    int nErrSaved = errno;

    /* At most PIPE_BUF bytes: a pipe takes them whole or not at all, so
     * that a line never mixes with what other threads write. */
    if (cch > sizeof(achLine) - 2)
        cch = sizeof(achLine) - 2;
    memcpy(achLine, pszText, cch);
    achLine[cch++] = '\n';
    if (fstat(STDERR_FILENO, &st) == 0) {
        if (S_ISSOCK(st.st_mode))
            nKind = PLAT_STDERR_SOCKET;
        else if (S_ISFIFO(st.st_mode))
            nKind = PLAT_STDERR_FIFO;
    }

    sigemptyset(&sigPipe);
    sigaddset(&sigPipe, SIGPIPE);
    sigemptyset(&sigPending);
    sigpending(&sigPending);
    fPendingBefore = sigismember(&sigPending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &sigPipe, &sigOld);

    PlatNow(&tsDeadline);
    if (!fStalled)
        PlatAddMilliseconds(&tsDeadline, PLAT_LINE_WAIT_MS);
    for (;;) {
        llLeft = PlatMillisecondsLeft(&tsDeadline);
        pfd.fd = STDERR_FILENO;
        pfd.events = POLLOUT;
        pfd.revents = 0;
        nReady = poll(&pfd, 1, (int)llLeft);
        if (nReady < 0 && errno == EINTR && llLeft > 0)
            continue;
        if (nReady <= 0 || (pfd.revents & POLLNVAL) != 0)
            break;
        /* Writable, or an error that the write reports. */
        cbWritten = PlatWriteLineNoWait(STDERR_FILENO, achLine, cch, nKind);
        /* Someone else filled it between the poll and the write: wait on. */
        if (cbWritten < 0 && errno == EAGAIN && PlatMillisecondsLeft(&tsDeadline) > 0) {
            PlatNap();
            continue;
        }
        break;
    }
    if (nReady == 0 || (cbWritten < 0 && errno == EAGAIN))
        __atomic_store_n(&g_fStderrStalled, 1, __ATOMIC_RELAXED);
    else if (cbWritten > 0 && fStalled)
        __atomic_store_n(&g_fStderrStalled, 0, __ATOMIC_RELAXED);

    /* A SIGPIPE that the write raised is taken away before the mask comes
     * back; one that was pending before is the host's and stays. */
    if (!fPendingBefore) {
        sigemptyset(&sigPending);
        sigpending(&sigPending);
        if (sigismember(&sigPending, SIGPIPE) == 1) {
            tsNone.tv_sec = 0;
            tsNone.tv_nsec = 0;
            while (sigtimedwait(&sigPipe, NULL, &tsNone) < 0 && errno == EINTR) {
            }
        }
    }
    pthread_sigmask(SIG_SETMASK, &sigOld, NULL);
    errno = nErrSaved;
}

/* ---- Directories, drives and files ----------------------------------------- */

/* Append the path pszPath, component by component, to the normalised
 * absolute path pcWork[0..*pcch) ("/" or "/a/b"); ".." never goes above "/". */
static void PlatAppendPath(char *pcWork, size_t *pcch, const char *pszPath)
{
    const char *pch = pszPath;
    const char *pchEnd = NULL;
    size_t cch = *pcch;
    size_t cchPart = 0;

    while (*pch != '\0') {
        while (*pch == '/')
            pch++;
        pchEnd = pch;
        while (*pchEnd != '\0' && *pchEnd != '/')
            pchEnd++;
        cchPart = (size_t)(pchEnd - pch);

        if (cchPart == 0 || (cchPart == 1 && pch[0] == '.')) {
            /* nothing */
        } else if (cchPart == 2 && pch[0] == '.' && pch[1] == '.') {
            if (cch > 1) {
                while (pcWork[cch - 1] != '/')
                    cch--;
                if (cch > 1)
                    cch--;
            }
        } else {
            if (cch > 1)
                pcWork[cch++] = '/';
            memcpy(pcWork + cch, pch, cchPart);
            cch += cchPart;
        }
        pch = pchEnd;
    }
    *pcch = cch;
}

PSZ PlatFullPath(PSZ pcOut, PSZ pszPath, ULONG ulLimit)
{
    PSZ pszResult = NULL;
    const char *pszIn = pszPath != NULL ? pszPath : "";
    char *pszCwd = NULL;
    char *pcWork = NULL;
    size_t cchCwd = 0;
    size_t cch = 0;

    if (pcOut == NULL)
        return NULL;

    if (pszIn[0] != '/') {
        PlatLockCwd();
        pszCwd = g_pszPlatCwd != NULL ? strdup(g_pszPlatCwd) : getcwd(NULL, 0);
        pthread_mutex_unlock(&g_mtxPlatCwd);
        if (pszCwd == NULL || pszCwd[0] != '/')
            goto done;
        cchCwd = strlen(pszCwd);
    }

    pcWork = (char *)malloc(cchCwd + strlen(pszIn) + 3);
    if (pcWork == NULL)
        goto done;
    pcWork[0] = '/';
    cch = 1;
    if (pszCwd != NULL)
        PlatAppendPath(pcWork, &cch, pszCwd);
    PlatAppendPath(pcWork, &cch, pszIn);
    pcWork[cch] = '\0';

    if (cch + 1 <= (size_t)ulLimit) {
        memcpy(pcOut, pcWork, cch + 1);
        pszResult = pcOut;
    }

done:
    free(pcWork);
    free(pszCwd);
    return pszResult;
}

/* The process's current directory by the name PlatGetCwd last gave for it:
 * a change to that name is the return to the process's own. */
static char *g_pszPlatProcessCwd;

PSZ PlatGetCwd(PSZ pcOut, ULONG ulLimit)
{
    PSZ pszResult = NULL;
    char *pszCopy = NULL;

    if (pcOut == NULL || ulLimit == 0)
        return NULL;
    PlatLockCwd();
    if (g_pszPlatCwd == NULL) {
        pszResult = getcwd(pcOut, (size_t)ulLimit);
        if (pszResult != NULL && (pszCopy = strdup(pszResult)) != NULL) {
            free(g_pszPlatProcessCwd);
            g_pszPlatProcessCwd = pszCopy;
        }
    } else if (strlen(g_pszPlatCwd) < (size_t)ulLimit) {
        strcpy(pcOut, g_pszPlatCwd);
        pszResult = pcOut;
    } else {
        errno = ERANGE;
    }
    pthread_mutex_unlock(&g_mtxPlatCwd);
    return pszResult;
}

/*
 * Make pszDir the library's current directory: it must be a directory the
 * process may enter (search permission), as chdir would require. The name
 * that PlatGetCwd gave for the process's own current directory (the
 * restore after a start) makes the process's directory stand for the
 * library's again; even when it cannot be entered any more (it has been
 * removed, say), which is reported all the same: it is the host's.
 */
int PlatChangeDir(PSZ pszDir)
{
    char achFull[PATH_MAX];
    char *pszPath = NULL;
    BOOL fProcess = FALSE;
    int fdOld = -1;
    int fd = -1;
    int fdHigh = -1;
    int nErr = 0;

    if (pszDir == NULL)
        return -1;
    if (PlatFullPath(achFull, pszDir, sizeof(achFull)) == NULL)
        return -1;
    PlatLockCwd();
    fProcess = g_pszPlatProcessCwd != NULL && strcmp(pszDir, g_pszPlatProcessCwd) == 0;
    fd = openat(g_fdPlatCwd >= 0 ? g_fdPlatCwd : AT_FDCWD, pszDir,
                O_PATH | O_DIRECTORY | O_CLOEXEC);
    pthread_mutex_unlock(&g_mtxPlatCwd);
    if (fd < 0 || faccessat(fd, "", X_OK, AT_EMPTY_PATH | AT_EACCESS) != 0) {
        nErr = errno;
        goto done;
    }
    if (fProcess) {
        close(fd);
        fd = -1;
    } else {
        if (fd <= 2) {
            /* Never on a standard stream of the host's, even a closed one. */
            fdHigh = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (fdHigh < 0) {
                nErr = errno;
                goto done;
            }
            close(fd);
            fd = fdHigh;
        }
        pszPath = strdup(achFull);
        if (pszPath == NULL) {
            nErr = ENOMEM;
            goto done;
        }
    }

done:
    if (nErr == 0 || fProcess) {
        if (nErr != 0 && fd >= 0)
            close(fd);
        PlatLockCwd();
        fdOld = g_fdPlatCwd;
        free(g_pszPlatCwd);
        g_fdPlatCwd = nErr == 0 ? fd : -1;
        g_pszPlatCwd = nErr == 0 ? pszPath : NULL;
        pthread_mutex_unlock(&g_mtxPlatCwd);
        if (fdOld >= 0)
            close(fdOld);
    } else if (fd >= 0) {
        close(fd);
    }
    if (nErr != 0) {
        free(pszPath);
        errno = nErr;
        return -1;
    }
    return 0;
}

/* A descriptor of the library's current directory for a program to start
 * in (the caller closes it), or -1 in *pfd while the process's own stands
 * for it. Returns 0 or errno. */
int PlatPosixCwdDescriptor(int *pfd)
{
    int nErr = 0;

    *pfd = -1;
    PlatLockCwd();
    if (g_fdPlatCwd >= 0) {
        *pfd = fcntl(g_fdPlatCwd, F_DUPFD_CLOEXEC, 3);
        if (*pfd < 0)
            nErr = errno;
    }
    pthread_mutex_unlock(&g_mtxPlatCwd);
    return nErr;
}

int PlatGetDrive(void)
{
    return 0;
}

int PlatChangeDrive(int nDrive)
{
    (void)nDrive;
    return -1;
}

/* A few random characters for a temporary name into pcOut. */
static void PlatRandomChars(char *pcOut, size_t cch, ULONG ulSeq)
{
    static const char achAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char abRandom[16];
    struct timespec ts;
    unsigned long long ullMix = 0;
    size_t i = 0;

    if (cch > sizeof(abRandom))
        cch = sizeof(abRandom);
    if (getrandom(abRandom, cch, GRND_NONBLOCK) != (ssize_t)cch) {
        /* No randomness yet: the clock has to do. */
        clock_gettime(CLOCK_REALTIME, &ts);
        ullMix = (unsigned long long)ts.tv_nsec * 6364136223846793005ULL ^
                 (unsigned long long)ts.tv_sec ^ ((unsigned long long)ulSeq << 32);
        for (i = 0; i < cch; i++) {
            ullMix = ullMix * 6364136223846793005ULL + 1442695040888963407ULL;
            abRandom[i] = (unsigned char)(ullMix >> 56);
        }
    }
    for (i = 0; i < cch; i++)
        pcOut[i] = achAlphabet[abRandom[i] % (sizeof(achAlphabet) - 1)];
    pcOut[cch] = '\0';
}

PSZ PlatTempName(PSZ pcOut)
{
    char achDir[PATH_MAX];
    char achName[PLAT_TEMP_NAME_MAX + 64];
    char achRandom[8];
    const char *pszEnv = getenv("TMPDIR");
    size_t cchDir = 0;
    ULONG ulSeq = 0;
    struct stat st;
    int cchName = 0;
    int nTry = 0;

    if (pcOut == NULL)
        return NULL;
    if (pszEnv == NULL || pszEnv[0] == '\0')
        pszEnv = "/tmp";

    if (pszEnv[0] == '/') {
        cchDir = strlen(pszEnv);
        if (cchDir >= sizeof(achDir))
            return NULL;
        memcpy(achDir, pszEnv, cchDir + 1);
    } else {
        if (PlatFullPath(achDir, (PSZ)pszEnv, sizeof(achDir)) == NULL)
            return NULL;
        cchDir = strlen(achDir);
    }
    while (cchDir > 0 && achDir[cchDir - 1] == '/')
        cchDir--;
    achDir[cchDir] = '\0';
    if (cchDir > PLAT_TEMP_NAME_MAX)
        return NULL;

    for (nTry = 0; nTry < PLAT_TEMP_TRIES; nTry++) {
        ulSeq = __atomic_add_fetch(&g_ulTempSeq, 1, __ATOMIC_RELAXED);
        PlatRandomChars(achRandom, 6, ulSeq);
        cchName = snprintf(achName, sizeof(achName), "%s/zelmxcc-%ld-%lu-%s", achDir,
                           (long)getpid(), (unsigned long)ulSeq, achRandom);
        if (cchName < 0 || cchName > PLAT_TEMP_NAME_MAX)
            return NULL;
        /* Anything of that name, even a dangling link, rules it out. */
        if (lstat(achName, &st) != 0) {
            memcpy(pcOut, achName, (size_t)cchName + 1);
            return pcOut;
        }
    }
    return NULL;
}

int PlatCreateNewFile(PSZ pszName)
{
    int fd;
    int fdHigh;
    int nErr;

    if (pszName == NULL) {
        errno = EINVAL;
        return -1;
    }
    PlatLockCwd();
    fd = openat(g_fdPlatCwd >= 0 ? g_fdPlatCwd : AT_FDCWD, pszName,
                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    pthread_mutex_unlock(&g_mtxPlatCwd);
    if (fd >= 0 && fd <= 2) {
        /* A host that runs with a standard stream closed must not find the
         * inputs file where its messages go. */
        fdHigh = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        nErr = errno;
        if (fdHigh < 0)
            PlatRemoveFile(pszName, NULL);
        close(fd);
        fd = fdHigh;
        errno = nErr;
    }
    return fd;
}

LONG PlatWriteFile(int fd, const void *pData, ULONG ulLength)
{
    ssize_t cbWritten;

    do {
        cbWritten = write(fd, pData, (size_t)ulLength);
    } while (cbWritten < 0 && errno == EINTR);
    return (LONG)cbWritten;
}

int PlatCloseFile(int fd)
{
    /* The descriptor is gone whatever close reports (Linux): no retry. */
    return close(fd) == 0 ? 0 : -1;
}

/* An open file can be deleted here: the program need not have ended. */
int PlatRemoveFile(PSZ pszName, HANDLE hProcEnding)
{
    int rc;

    (void)hProcEnding;
    PlatLockCwd();
    rc = unlinkat(g_fdPlatCwd >= 0 ? g_fdPlatCwd : AT_FDCWD, pszName, 0);
    pthread_mutex_unlock(&g_mtxPlatCwd);
    return rc;
}
