/* SPDX-License-Identifier: MIT */
/*
 * zelmxcc-host - a host program for class sessions. It makes working-set
 * objects with the reference store, starts class programs for them through
 * libzelmxcc, brings their windows to the front, ends them, and shows each
 * notification as it arrives.
 *
 *   zelmxcc-host [-i] [SCRIPT | -]
 *
 * Commands come one per line from SCRIPT, or from standard input. From a
 * script, or from standard input that is not a terminal, each line is shown
 * ("> LINE") before it runs, and the first failing call or wrong line stops
 * the run; from a terminal, or with -i, the host prompts (terminal only,
 * with line editing and history where the platform has them) and carries on
 * after an error. At the prompt Ctrl+C cancels the line being typed or the
 * wait under way; at an empty line it says how to leave, and a second one
 * right after leaves as Ctrl+D does. Run "help" for the commands; the
 * manual page is zelmxcc-host.1.
 *
 * This file is the main loop: options, one line after the other, leaving.
 * The commands are in zelmhostcmd.c, the words in zelmhostword.c, what the
 * operating system does behind zelmhostplat.h.
 *
 * Exit status: 0; 1 a call failed or a wait ran out, or the host cannot run
 * (a display it cannot open); 2 wrong input or usage; 3 the script cannot
 * be read; 128+N after signal N. A run that goes on after errors ends with
 * 1 when a call failed on the way, else 2 when a line was wrong.
 */
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zelmhost.h"
#include "zelmhostplat.h"


/* ---- Process-wide state --------------------------------------------------- */

PHOSTSESSION g_pFirstSession;

static const char *g_pszInputName = "stdin"; /* script name, for messages */
static unsigned long g_ulLine;               /* number of the line running */
static BOOL g_fKeepGoing;                    /* go on after an error */
static BOOL g_fPrompt;                       /* input from a terminal, with a prompt */
static BOOL g_fEcho;                         /* show each line before it runs */
static char g_acLastError[512];              /* the error of the command that ran */

/* ---- Memory and messages -------------------------------------------------- */

static void HostOutOfMemory(void)
{
    fprintf(stderr, "%s: out of memory\n", HOST_NAME);
    exit(EXIT_FAILED);
}

void *HostAlloc(size_t cb)
{
    void *pv = malloc(cb != 0 ? cb : 1);

    if (pv == NULL)
        HostOutOfMemory();
    return pv;
}

void *HostRealloc(void *pv, size_t cb)
{
    void *pvNew = realloc(pv, cb != 0 ? cb : 1);

    if (pvNew == NULL)
        HostOutOfMemory();
    return pvNew;
}

char *HostStrDup(const char *psz)
{
    return HostStrNDup(psz, strlen(psz));
}

char *HostStrNDup(const char *pch, size_t cch)
{
    char *pszCopy = (char *)HostAlloc(cch + 1);

    memcpy(pszCopy, pch, cch);
    pszCopy[cch] = '\0';
    return pszCopy;
}

void HostSay(const char *pszFormat, ...)
{
    va_list args;

    HostPlatBreakPrompt();
    va_start(args, pszFormat);
    vfprintf(stdout, pszFormat, args);
    va_end(args);
    fputc('\n', stdout);
    fflush(stdout);
}

void HostNote(const char *pszFormat, ...)
{
    va_list args;

    HostPlatBreakPrompt();
    fflush(stdout);
    fprintf(stderr, "%s: ", HOST_NAME);
    va_start(args, pszFormat);
    vfprintf(stderr, pszFormat, args);
    va_end(args);
    fputc('\n', stderr);
    fflush(stderr);
}

int HostError(int nResult, const char *pszFormat, ...)
{
    va_list args;

    va_start(args, pszFormat);
    vsnprintf(g_acLastError, sizeof(g_acLastError), pszFormat, args);
    va_end(args);
    return nResult;
}

/* ---- Lines ---------------------------------------------------------------- */

/* Run one line: CMD_... */
static int HostRunLine(const char *pszLine)
{
    PHOSTWORD pWords = NULL;
    int nWords = 0;
    int nResult;
    const char *pch = pszLine;

    g_acLastError[0] = '\0';
    while (*pch == ' ' || *pch == '\t' || *pch == '\r')
        pch++;
    if (*pch == '\0' || *pch == '#')
        return CMD_OK;
    if (g_fEcho)
        HostSay("> %s", pch);
    if (!HostSplit(pszLine, &pWords, &nWords))
        return CMD_WRONG;
    nResult = HostRunCommand(pszLine, pWords, nWords);
    HostFreeWords(pWords, nWords);
    return nResult;
}

/* Say what went wrong with the line, as one line. */
static void HostReportLine(void)
{
    if (g_fKeepGoing && g_fPrompt)
        HostNote("%s", g_acLastError);
    else
        HostNote("%s:%lu: %s", g_pszInputName, g_ulLine, g_acLastError);
}

/* End every session still held, forget every object. FALSE when an end
 * call failed. */
static BOOL HostQuit(void)
{
    BOOL fOk = TRUE;

    while (g_pFirstSession != NULL) {
        g_acLastError[0] = '\0';
        if (HostEndSession(g_pFirstSession) != CMD_OK) {
            HostNote("%s", g_acLastError);
            fOk = FALSE;
        }
    }
    HostFreeObjects();
    return fOk;
}

static void HostUsage(void)
{
    printf("usage: %s [-i] [SCRIPT | -]\n"
           "       %s --help | --version\n"
           "Runs class sessions through libzelmxcc. Commands come one per line from SCRIPT,\n"
           "or from standard input (none, or -): at a terminal after a prompt, with line\n"
           "editing; from a script or a pipe each line is shown before it runs, and the\n"
           "first failing call or wrong line stops the run. \"help\" lists the commands.\n"
           "\n"
           "Options:\n"
           "  -i          go on after a failing call or a wrong line, as a terminal does\n"
           "  -h, --help  this text\n"
           "  --version   the version\n"
           "  --          the next argument is SCRIPT, even if it starts with -\n"
           "\n"
           "Exit status:\n"
           "  0      the input ended or quit, and every session was ended\n"
           "  1      a call failed or a wait ran out, an end call on the way out failed,\n"
           "         or the host cannot run (DISPLAY names a display it cannot open)\n"
           "  2      a wrong line, or a wrong command line\n"
           "  3      SCRIPT cannot be read\n"
           "  128+N  signal N ended the run (after every session was ended)\n"
           "  Going on after errors (-i, a terminal), the run ends with 1 when a call\n"
           "  failed on the way, else with 2 when a line was wrong.\n"
           "\n"
           "Environment:\n"
           "  DISPLAY  (Linux) the X display for the notifications and the class\n"
           "           programs; not set: a private Xvfb when PATH has one, else no\n"
           "           notifications (wait and list follow the programs' processes)\n"
           "  TMPDIR   where the library writes inputs files (default /tmp)\n"
           "  PATH     where class programs (and Xvfb) are found\n"
           "  TERM     (Linux) line editing at a terminal, unless unset or dumb\n"
           "\n"
           "More in the manual page zelmxcc-host(1).\n",
           HOST_NAME, HOST_NAME);
}

/* A wrong command line: what is wrong, and where to look. */
static int HostWrongUsage(const char *pszWhat, const char *pszArg)
{
    fprintf(stderr, "%s: %s \"%s\"\n", HOST_NAME, pszWhat, pszArg);
    fprintf(stderr, "usage: %s [-i] [SCRIPT | -]; %s --help for more\n", HOST_NAME, HOST_NAME);
    return EXIT_WRONG;
}

int main(int argc, char **argv)
{
    const char *pszScript = NULL;
    char *pszLine = NULL;
    int nExit = 0;
    int nResult;
    int nRead = LINE_END;
    int i;
    BOOL fForceKeepGoing = FALSE;
    BOOL fArgsDone = FALSE;
    BOOL fFailed = FALSE;   /* going on after errors: a call failed */
    BOOL fWrong = FALSE;    /* going on after errors: a line was wrong */
    BOOL fInterrupt = FALSE; /* the last thing was Ctrl+C at an empty prompt */

    setvbuf(stdout, NULL, _IOLBF, 0);
    for (i = 1; i < argc; i++) {
        if (!fArgsDone && strcmp(argv[i], "--") == 0) {
            fArgsDone = TRUE;
        } else if (!fArgsDone && strcmp(argv[i], "-i") == 0) {
            fForceKeepGoing = TRUE;
        } else if (!fArgsDone && (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0)) {
            HostUsage();
            return 0;
        } else if (!fArgsDone && strcmp(argv[i], "--version") == 0) {
            printf("%s %s\n", HOST_NAME, ZELMXCC_VERSION_STRING);
            return 0;
        } else if (!fArgsDone && argv[i][0] == '-' && argv[i][1] != '\0') {
            return HostWrongUsage("unknown option", argv[i]);
        } else if (pszScript == NULL) {
            pszScript = argv[i];
        } else {
            return HostWrongUsage("unexpected argument", argv[i]);
        }
    }
    if (pszScript != NULL && strcmp(pszScript, "-") == 0)
        pszScript = NULL;

    if (!HostPlatOpenInput(pszScript)) {
        fprintf(stderr, "%s: cannot read %s: %s\n", HOST_NAME, pszScript, strerror(errno));
        return EXIT_NOINPUT;
    }
    if (pszScript != NULL)
        g_pszInputName = pszScript;
    g_fPrompt = pszScript == NULL && HostPlatInputIsTerminal();
    g_fKeepGoing = g_fPrompt || fForceKeepGoing;
    g_fEcho = !g_fPrompt;

    if (!HostPlatInit(g_fPrompt)) {
        HostPlatDone();
        return EXIT_FAILED;
    }

    while (nExit == 0) {
        nRead = HostPlatNextLine(&pszLine);
        if (nRead == LINE_CANCELLED) {
            fInterrupt = FALSE;
            continue;
        }
        if (nRead == LINE_INTERRUPT) {
            /* Twice in a row at an empty prompt: leave, as Ctrl+D does. */
            if (fInterrupt)
                break;
            fInterrupt = TRUE;
            HostSay("(to leave: Ctrl+C again, Ctrl+D or quit)");
            continue;
        }
        if (nRead != LINE_READ)
            break;
        fInterrupt = FALSE;
        g_ulLine++;
        nResult = HostRunLine(pszLine);
        free(pszLine);
        pszLine = NULL;
        if (nResult == CMD_QUIT)
            break;
        if (nResult != CMD_OK && nResult != CMD_CANCELLED) {
            HostReportLine();
            if (nResult == CMD_WRONG)
                fWrong = TRUE;
            else
                fFailed = TRUE;
            if (!g_fKeepGoing)
                nExit = nResult == CMD_WRONG ? EXIT_WRONG : EXIT_FAILED;
        }
        if (HostPlatSignal() != 0)
            break;
    }
    if (nExit == 0 && fFailed)
        nExit = EXIT_FAILED;
    else if (nExit == 0 && fWrong)
        nExit = EXIT_WRONG;
    if (nRead == LINE_TOO_LONG)
        HostNote("%s:%lu: line too long", g_pszInputName, g_ulLine + 1);
    if (HostPlatSignal() != 0) {
        HostNote("signal %d: ending every session", HostPlatSignal());
        nExit = 128 + HostPlatSignal();
    }
    if (!HostQuit() && nExit == 0)
        nExit = EXIT_FAILED;
    HostPlatDone();
    return nExit;
}
