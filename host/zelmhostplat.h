/* SPDX-License-Identifier: MIT */
/*
 * zelmhostplat.h - what the host program needs of the operating system, and
 * nothing more. One file per platform, chosen at build time:
 * zelmhostplat.posix.c (Linux: a poll loop over the input, the host's own
 * X connection and the pipes of its programs' output, a private Xvfb when
 * there is no display, libedit at a terminal, programs found under /proc
 * and watched through pidfds) and
 * zelmhostplat.windows.c (a hidden window and its message loop, a reader
 * thread for the input, programs found in a process snapshot).
 *
 * Every function is called from the host's one command thread. The platform
 * calls back into the host's rooms only through HostSay, HostNote,
 * HostNotified and HostPollSessions (zelmhost.h).
 */
#ifndef ZELMHOSTPLAT_H
#define ZELMHOSTPLAT_H

#include "zelmhost.h"

/* ---- Start and end ---------------------------------------------------------- */

/* Open the input: the script pszScript, or standard input when null. FALSE,
 * with errno set, when it cannot be read. Called once, first of all. */
BOOL HostPlatOpenInput(const char *pszScript);

/* Whether the input is standard input and a terminal. */
BOOL HostPlatInputIsTerminal(void);

/* Settle signals and notifications before the first library call: the
 * window notifications go to (on Linux on DISPLAY; when DISPLAY is not set,
 * on a private Xvfb the host starts, else none) and a line saying where
 * they arrive. With fPrompt, input lines are read with the prompt
 * HOST_PROMPT (and, where the platform has it, line editing and history),
 * and Ctrl+C is an interrupt (HostPlatTakeInterrupt) rather than a signal
 * to leave. FALSE, with a note printed, when the host cannot run at all (on
 * Linux: DISPLAY names a display that cannot be opened). */
BOOL HostPlatInit(BOOL fPrompt);

/* Give back everything HostPlatInit and HostPlatOpenInput took (window,
 * connection, private display server, input, editor). Sessions are ended
 * before. */
void HostPlatDone(void);

/* ---- Input and output ------------------------------------------------------- */

/* Results of HostPlatNextLine. */
#define LINE_READ     0 /* a line */
#define LINE_END      1 /* the end of the input, or a signal asks the host to leave */
#define LINE_TOO_LONG 2 /* a line longer than HOST_MAX_LINE: nothing more is read */
#define LINE_CANCELLED 3 /* Ctrl+C at the prompt dropped the line being typed */
#define LINE_INTERRUPT 4 /* Ctrl+C at the prompt with nothing typed */

/* The next input line into *ppszLine (a HostAlloc block, without its line
 * end), showing the prompt first when there is one. Notifications that
 * arrive meanwhile are handled. LINE_... */
int HostPlatNextLine(char **ppszLine);

/* Before the host prints anything: when a prompt (and what was typed after
 * it) is on the terminal, end that line so the output starts on a fresh
 * one; the prompt comes back when input is read again. */
void HostPlatBreakPrompt(void);

/* ---- Time, signals, notifications -------------------------------------------- */

/* Milliseconds on a clock that only goes forward. */
long long HostPlatNow(void);

/* The number of the signal (Windows: 2 for Ctrl+C, 15 for any other console
 * event) that asks the host to leave, or 0. */
int HostPlatSignal(void);

/* With a prompt, where the platform has it (Linux): whether Ctrl+C was
 * pressed since the last call, which takes it. Waits, sleeps and line reads
 * return early for it; the terminal's line is ended ("^C" shown). */
BOOL HostPlatTakeInterrupt(void);

/* The window notifications go to, as the start call takes it (an X window
 * id on Linux), or null when notifications are off. */
HWND HostPlatNotifyWindow(void);

/* Pause for llMs, handling notifications; a signal or an interrupt cuts it
 * short. */
void HostPlatSleep(long long llMs);

/* ---- Programs ------------------------------------------------------------------- */

/* Just before the start call for session ulNumber: remember which programs
 * the host has started so far (its child processes alive now), and, where
 * the programs would write to the host's own standard output and error
 * (Linux), give the one to be started pipes instead, whose lines the host
 * shows as "[N] LINE" as they come, each on a line of its own. */
void HostPlatBeforeStart(ULONG ulNumber);

/* Right after the start call: the host's own streams back. With fStarted
 * FALSE no program runs, and what came through the pipes (the library's own
 * lines) is shown as it is. */
void HostPlatAfterStart(BOOL fStarted);

/* Just after a successful start call: find the program it started, the one
 * child process that was not there at HostPlatBeforeStart (when several
 * are, the one whose last argument is pSession->pszInputs). On success
 * pSession->pProg holds it, pSession->lPid is its id where the platform
 * shows it (-1 where it shows ids but cannot tell this one), and
 * *ppszLastArg its last argument as it reads now (a HostAlloc block, or
 * null): what the library passed, unless the program has replaced its
 * arguments (a wrapper's exec). When no new child is there at all, the
 * program has ended already: pSession->pProg says so (HostPlatProgramEnded).
 * pSession->pProg stays null when the program cannot be told. */
void HostPlatFindProgram(PHOSTSESSION pSession, char **ppszLastArg);

/* Give back pSession->pProg, if any, and set it to null. */
void HostPlatForgetProgram(PHOSTSESSION pSession);

/* Whether the session's program is known to have ended, now, without
 * waiting. FALSE when it runs or is not known (pSession->pProg null). */
BOOL HostPlatProgramEnded(PHOSTSESSION pSession);

/* Wait until the session's program has ended (pSession->fEnded, set by a
 * notification or, without notifications, by its process), until the
 * deadline on HostPlatNow (-1: none). TRUE when it has; FALSE on the
 * deadline, a signal or an interrupt, and with *pfCannot set when there is
 * no way to tell. */
BOOL HostPlatWaitSession(PHOSTSESSION pSession, long long llDeadline, BOOL *pfCannot);

/* ---- Files ------------------------------------------------------------------------ */

/* The full names of the files in the temporary directory the library makes
 * inputs files in, for a start whose working directory is pszWorkDir (null:
 * the current one), into a new array of HostAlloc blocks (free each, then
 * the array); their number into *pc. An empty list when it cannot be read. */
char **HostPlatListTempDir(const char *pszWorkDir, size_t *pc);

/* Whether anything exists under the name (a dangling link counts). */
BOOL HostPlatFileExists(const char *pszName);

#endif /* ZELMHOSTPLAT_H */
