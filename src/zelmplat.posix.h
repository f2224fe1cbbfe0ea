/* SPDX-License-Identifier: MIT */
/*
 * zelmplat.posix.h - what the files of the POSIX (Linux) backend of
 * zelmplat.h share, and the internals its tests reach. The backend is cut
 * by concern:
 *
 *   zelmplat.sync.posix.cpp  locks, threads, sleeping
 *   zelmplat.proc.posix.cpp  class programs: the command line, the start,
 *                            identity, waits, the forced exit, collection
 *   zelmplat.file.posix.cpp  message lines, paths, directories, temporary
 *                            names and file writes
 *
 * The top-level window calls live in zelmplat.conn.x11.cpp,
 * zelmplat.wnd.x11.cpp and zelmplat.close.x11.cpp (zelmplat.x11.h), or in
 * zelmplat.wnd.nowin.cpp.
 *
 * Needs Linux 5.11 or later (clone with CLONE_PIDFD, pidfd_send_signal,
 * poll and waitid on a pidfd, close_range with CLOSE_RANGE_CLOEXEC) and
 * glibc 2.34 or later (pthread_mutex_clocklock).
 *
 * Handles:
 *   lock     pointer to a malloc'd robust, recursive pthread mutex; once
 *            installed it is never destroyed (a waiter may hold it).
 *   program  pointer to a malloc'd PLATPROG: the program's pidfd, made
 *            with the process itself, and a count of references (a
 *            duplicate is one more reference, not one more descriptor).
 *            Programs are only ever signalled, waited for and collected
 *            through their pidfd, never by bare PID; their end is taken
 *            only from the pidfd becoming readable.
 *
 * A file of this backend never calls a seam function that another file
 * defines: the test build wraps the seam calls between object files, and
 * only the core's calls are to be wrapped. Such a call goes to the
 * backend's own name for it (PlatPosixStartThread).
 */
#ifndef ZELMPLAT_POSIX_H
#define ZELMPLAT_POSIX_H

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "zelmplat.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PLAT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PLAT_SANITIZED 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define PLAT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLAT_TSAN 1
#endif
#endif

/* ---- Time ---------------------------------------------------------------- */

static inline void PlatNow(struct timespec *pts)
{
    clock_gettime(CLOCK_MONOTONIC, pts);
}

static inline void PlatAddMilliseconds(struct timespec *pts, ULONG ulMilliseconds)
{
    pts->tv_sec += (time_t)(ulMilliseconds / 1000UL);
    pts->tv_nsec += (long)(ulMilliseconds % 1000UL) * 1000000L;
    if (pts->tv_nsec >= 1000000000L) {
        pts->tv_sec += 1;
        pts->tv_nsec -= 1000000000L;
    }
}

/* A millisecond's pause in a polling loop. */
static inline void PlatNap(void)
{
    struct timespec ts;

    ts.tv_sec = 0;
    ts.tv_nsec = 1000000L;
    nanosleep(&ts, NULL);
}

/* Milliseconds from now until *ptsDeadline, rounded up; 0 when passed. */
static inline long long PlatMillisecondsLeft(const struct timespec *ptsDeadline)
{
    struct timespec tsNow;
    long long llNanos;

    PlatNow(&tsNow);
    llNanos = (long long)(ptsDeadline->tv_sec - tsNow.tv_sec) * 1000000000LL +
              (long long)(ptsDeadline->tv_nsec - tsNow.tv_nsec);
    if (llNanos <= 0)
        return 0;
    return (llNanos + 999999LL) / 1000000LL;
}

/* ---- Shared between the files -------------------------------------------- */

/* PlatStartThread, for the backend's own threads (zelmplat.sync.posix.cpp). */
LONG PlatPosixStartThread(PFNPLATTHREAD pfnStart, PVOID pArg, ULONG ulStackSize);

/* A descriptor of the library's current directory for a program to start
 * in, to be closed by the caller; *pfd -1 while the process's own current
 * directory stands for it. Returns 0 or errno (zelmplat.file.posix.cpp). */
int PlatPosixCwdDescriptor(int *pfd);

/* ---- Reached by the backend's tests -------------------------------------- */

/* The command-line splitter (its rules: zelmplat.proc.posix.cpp). */
char **PlatSplitCommandLine(PSZ pszText, PSZ pszExtra, int *pnTextArgs);

/* The environment a program gets (its rules: zelmplat.proc.posix.cpp). */
LONG PlatChildEnvironment(char **ppszHost, BOOL fOnX, char ***pppszEnv);

/* The pidfd behind a program handle. */
int PlatProgramDescriptor(HANDLE hProc);

#endif /* ZELMPLAT_POSIX_H */
