/* SPDX-License-Identifier: MIT */
/*
 * zelmlock.h - the one lock each reference host service keeps around its
 * process-wide state. Statically initialised, so it needs no creation and
 * cannot fail; not re-entrant. Internal to hostsvc.
 */
#ifndef ZELMLOCK_H
#define ZELMLOCK_H

#ifdef _WIN32
#include <windows.h>

typedef SRWLOCK SVCLOCK;
#define SVCLOCK_INIT SRWLOCK_INIT

/* Windows has no fork. */
#define SVCLOCK_ACROSS_FORKS(LCK)

static inline void SvcLock(SVCLOCK *plck)
{
    AcquireSRWLockExclusive(plck);
}

static inline void SvcUnlock(SVCLOCK *plck)
{
    ReleaseSRWLockExclusive(plck);
}
#else
#include <pthread.h>

typedef pthread_mutex_t SVCLOCK;
#define SVCLOCK_INIT PTHREAD_MUTEX_INITIALIZER

static inline void SvcLock(SVCLOCK *plck)
{
    pthread_mutex_lock(plck);
}

static inline void SvcUnlock(SVCLOCK *plck)
{
    pthread_mutex_unlock(plck);
}

/* A forked child finds the lock free and what it guards whole: the lock is
 * held across the fork (its holders hold it for moments only). Defines the
 * three handlers of lock LCK and registers them when the module loads. */
#define SVCLOCK_ACROSS_FORKS(LCK)                                                    \
    static void LCK##ForkPrepare(void) { pthread_mutex_lock(&LCK); }                \
    static void LCK##ForkDone(void) { pthread_mutex_unlock(&LCK); }                 \
    __attribute__((constructor)) static void LCK##WatchForks(void)                  \
    {                                                                               \
        pthread_atfork(LCK##ForkPrepare, LCK##ForkDone, LCK##ForkDone);             \
    }
#endif

#endif /* ZELMLOCK_H */
