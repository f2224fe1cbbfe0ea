/* SPDX-License-Identifier: MIT */
/*
 * zelmhost.h - the records and messages shared by the rooms of the host
 * program zelmxcc-host:
 *
 *   zelmhost.c               the main loop: options, lines, leaving; messages
 *   zelmhostcmd.c            the command table, the commands, objects, sessions
 *   zelmhostword.c           the word splitter and the number readers
 *   zelmhostplat.h           the host's platform seam, one file per platform:
 *   zelmhostplat.posix.c       Linux: poll loop, X window, Xvfb, libedit, /proc,
 *                                the programs' output
 *   zelmhostplat.windows.c     Windows: hidden window, message loop, reader thread
 *
 * The host relies only on what the library documents: the inputs file is the
 * program's last argument, and a name the store wrote comes from the store.
 */
#ifndef ZELMHOST_H
#define ZELMHOST_H

#include <stddef.h>

#include "zelmref.h"
#include "zelmxcc.h"

#define HOST_NAME "zelmxcc-host"

/* Session N is told by message HOST_MSG_BASE + N: WM_APP + N on Windows,
 * where the application's range ends at 0xBFFF. */
#define HOST_MSG_BASE     0x8000UL
#define HOST_MAX_SESSION  0x3FFFUL

#define HOST_MAX_LINE     (1024UL * 1024UL) /* longest input line */
#define HOST_MAX_SECONDS  1000000.0         /* longest wait or sleep */
#define HOST_PROMPT       "zelmxcc> "

/* Results of a command. */
#define CMD_OK     0
#define CMD_FAILED 1 /* a call failed, or a wait ran out */
#define CMD_WRONG  2 /* wrong input: nothing was changed */
#define CMD_QUIT   3
#define CMD_CANCELLED 4 /* Ctrl+C at the prompt cut a wait or sleep short */

/* Exit statuses: a run that goes on after errors ends with the first of
 * EXIT_FAILED and EXIT_WRONG that one of its lines had. */
#define EXIT_FAILED  1 /* a call failed or a wait ran out; the host cannot run */
#define EXIT_WRONG   2 /* wrong input or command line */
#define EXIT_NOINPUT 3 /* the script cannot be read */

/* How an object gets its inputs file. */
#define OBJ_FILE     0 /* external, data file name: the file itself */
#define OBJ_BYTES    1 /* external, data bytes: the library writes a temporary file */
#define OBJ_INTERNAL 2 /* internal: the store writes its content under a temporary name */

/* Who made a session's inputs file. */
#define INPUTS_DATAFILE 0 /* the object's own data file */
#define INPUTS_LIBRARY  1 /* written by the library, deleted by its end call */
#define INPUTS_STORE    2 /* written by the store: the library leaves it */

typedef struct _HOSTOBJ {
    char *pszName;
    int nKind;       /* OBJ_... */
    SIMWSOBJ hObj;
    char *pszFile;   /* OBJ_FILE: the data file name */
    ULONG ulSize;    /* OBJ_BYTES and OBJ_INTERNAL: bytes of data or content */
    char *pcData;    /* OBJ_BYTES: the data bytes (ulSize of them) */
    struct _HOSTOBJ *pNext;
} HOSTOBJ, *PHOSTOBJ;

/* What the platform keeps of a session's program (zelmhostplat.*.c). */
typedef struct _HOSTPROG HOSTPROG, *PHOSTPROG;

typedef struct _HOSTSESSION {
    ULONG ulNumber;
    PVOID hSession;       /* the class handle */
    BOOL fEnded;          /* the program has ended by itself */
    PHOSTOBJ pObj;
    char *pszProgram;
    char *pszDir;         /* working directory given, or null */
    char *pszInputs;      /* the inputs file, or null when not known */
    int nInputs;          /* INPUTS_... */
    long lPid;            /* the program's process id as shown, 0 when the platform
                           * shows none, -1 when it cannot tell */
    PHOSTPROG pProg;      /* the platform's hold on the program, or null */
    struct _HOSTSESSION *pNext;
} HOSTSESSION, *PHOSTSESSION;

/* One word of a command line. */
typedef struct _HOSTWORD {
    char *pszText;   /* the word, quotes and escapes resolved */
    size_t ofStart;  /* where it starts in the line */
    BOOL fQuoted;    /* it had quotes in it */
} HOSTWORD, *PHOSTWORD;

/* ---- Process-wide state (zelmhost.c) -------------------------------------- */

extern PHOSTSESSION g_pFirstSession; /* the sessions, oldest first */

/* ---- Memory and messages (zelmhost.c) ------------------------------------- */

/* A block, a copy of a string, a copy of cch characters: the host leaves
 * with EXIT_FAILED when memory runs out. */
void *HostAlloc(size_t cb);
void *HostRealloc(void *pv, size_t cb);
char *HostStrDup(const char *psz);
char *HostStrNDup(const char *pch, size_t cch);

/* A line of the host's own output on standard output. */
void HostSay(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));

/* A note on standard error ("zelmxcc-host: ..."), outside any command. */
void HostNote(const char *pszFormat, ...) __attribute__((format(printf, 1, 2)));

/* Record why the command did not do its work; the main loop prints it, with
 * the line, as one line. Returns nResult. */
int HostError(int nResult, const char *pszFormat, ...) __attribute__((format(printf, 2, 3)));

/* ---- Words (zelmhostword.c) ----------------------------------------------- */

/* Split a command line into words (*ppWords, *pnWords; free them with
 * HostFreeWords) by the rules the library applies to the program text.
 * FALSE, with the error recorded, for an unterminated quote. */
BOOL HostSplit(const char *pszLine, PHOSTWORD *ppWords, int *pnWords);
void HostFreeWords(PHOSTWORD pWords, int nWords);

/* The words from iFirst on, joined by single blanks, into a new block;
 * its length into *pcch. */
char *HostJoin(PHOSTWORD pWords, int nWords, int iFirst, size_t *pcch);

/* Resolve \n, \t and \\ in an object's text, in place; returns its length. */
size_t HostUnescape(char *psz);

/* A whole number from 1 to ulMax, or 0. */
ULONG HostParseNumber(const char *psz, ULONG ulMax);

/* Seconds from 0 to HOST_MAX_SECONDS into *pllMs; FALSE when not that. */
BOOL HostParseSeconds(const char *psz, long long *pllMs);

/* ---- Commands, objects and sessions (zelmhostcmd.c) ------------------------ */

/* Run the words of one line: CMD_... */
int HostRunCommand(const char *pszLine, PHOSTWORD pWords, int nWords);

/* A notification with message ulMsg has arrived: shown, and the session it
 * names marked as ended. */
void HostNotified(ULONG ulMsg);

/* Without notifications: mark the sessions whose program has ended. */
void HostPollSessions(void);

/* End the session and forget it, saying what became of its inputs file:
 * CMD_OK, or CMD_FAILED with the error recorded. */
int HostEndSession(PHOSTSESSION pSession);

/* Forget every object. */
void HostFreeObjects(void);

#endif /* ZELMHOST_H */
