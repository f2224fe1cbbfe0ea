/* SPDX-License-Identifier: MIT */
/*
 * zelmhostcmd.c - the command table and the commands, with the objects and
 * sessions they make. Each command gets the line as written and its words;
 * it prints what the library said and returns CMD_..., recording with
 * HostError why it did not do its work.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zelmhost.h"
#include "zelmhostplat.h"

static PHOSTOBJ g_pFirstObj;
static ULONG g_ulLastSession;

/* ---- Objects and sessions ------------------------------------------------ */

static PHOSTOBJ HostFindObj(const char *pszName)
{
    PHOSTOBJ pObj = g_pFirstObj;

    while (pObj != NULL && strcmp(pObj->pszName, pszName) != 0)
        pObj = pObj->pNext;
    return pObj;
}

void HostFreeObjects(void)
{
    PHOSTOBJ pObj;

    while (g_pFirstObj != NULL) {
        pObj = g_pFirstObj;
        g_pFirstObj = pObj->pNext;
        ZelmWsDestroyObj(pObj->hObj);
        free(pObj->pszName);
        free(pObj->pszFile);
        free(pObj->pcData);
        free(pObj);
    }
}

static PHOSTSESSION HostFindSession(ULONG ulNumber)
{
    PHOSTSESSION pSession = g_pFirstSession;

    while (pSession != NULL && pSession->ulNumber != ulNumber)
        pSession = pSession->pNext;
    return pSession;
}

static void HostFreeSession(PHOSTSESSION pSession)
{
    PHOSTSESSION *ppLink = &g_pFirstSession;

    while (*ppLink != NULL && *ppLink != pSession)
        ppLink = &(*ppLink)->pNext;
    if (*ppLink != NULL)
        *ppLink = pSession->pNext;
    HostPlatForgetProgram(pSession);
    free(pSession->pszProgram);
    free(pSession->pszDir);
    free(pSession->pszInputs);
    free(pSession);
}

void HostNotified(ULONG ulMsg)
{
    PHOSTSESSION pSession = NULL;

    if (ulMsg > HOST_MSG_BASE && ulMsg <= HOST_MSG_BASE + HOST_MAX_SESSION)
        pSession = HostFindSession(ulMsg - HOST_MSG_BASE);
    if (pSession != NULL) {
        pSession->fEnded = TRUE;
        HostSay("notification: message 0x%lx: session %lu has ended", (unsigned long)ulMsg,
                (unsigned long)pSession->ulNumber);
    } else {
        HostSay("notification: message 0x%lx: no session of this host", (unsigned long)ulMsg);
    }
}

void HostPollSessions(void)
{
    PHOSTSESSION pSession;

    if (HostPlatNotifyWindow() != NULL)
        return;
    for (pSession = g_pFirstSession; pSession != NULL; pSession = pSession->pNext) {
        if (!pSession->fEnded && HostPlatProgramEnded(pSession))
            pSession->fEnded = TRUE;
    }
}

/* ---- Commands ------------------------------------------------------------ */

static const char *ObjKindText(PHOSTOBJ pObj, char *pcOut, size_t cbOut)
{
    switch (pObj->nKind) {
    case OBJ_FILE:
        snprintf(pcOut, cbOut, "external, data file %s", pObj->pszFile);
        break;
    case OBJ_BYTES:
        if (pObj->ulSize > 0)
            snprintf(pcOut, cbOut, "external, %lu data bytes", (unsigned long)pObj->ulSize);
        else
            snprintf(pcOut, cbOut, "external, no data (the store writes an empty file)");
        break;
    default:
        snprintf(pcOut, cbOut, "internal, %lu bytes of content", (unsigned long)pObj->ulSize);
        break;
    }
    return pcOut;
}

/* object NAME file PATH | NAME bytes TEXT... | NAME internal TEXT... */
static int CmdObject(const char *pszLine, PHOSTWORD pWords, int nWords)
{
    PHOSTOBJ pObj;
    const char *pszKind;
    int nKind;
    SIMWSOBJ hObj;
    ULONG ulRC = 0;
    char *pszText = NULL;
    size_t cchText = 0;
    char acKind[512];

    (void)pszLine;
    if (nWords < 2)
        return HostError(CMD_WRONG, "object: missing name (object NAME file|bytes|internal ...)");
    if (nWords < 3)
        return HostError(CMD_WRONG, "object %s: missing kind (file, bytes or internal)",
                         pWords[1].pszText);
    pszKind = pWords[2].pszText;
    if (strcmp(pszKind, "file") == 0)
        nKind = OBJ_FILE;
    else if (strcmp(pszKind, "bytes") == 0)
        nKind = OBJ_BYTES;
    else if (strcmp(pszKind, "internal") == 0)
        nKind = OBJ_INTERNAL;
    else
        return HostError(CMD_WRONG, "object %s: unknown kind \"%s\" (file, bytes or internal)",
                         pWords[1].pszText, pszKind);
    if (nWords < 4)
        return HostError(CMD_WRONG, "object %s %s: missing %s", pWords[1].pszText, pszKind,
                         nKind == OBJ_FILE ? "file name" : "text");
    if (nKind == OBJ_FILE && nWords > 4)
        return HostError(CMD_WRONG, "object %s file: one file name only (quote blanks)",
                         pWords[1].pszText);
    if (nKind == OBJ_FILE && pWords[3].pszText[0] == '\0')
        return HostError(CMD_WRONG, "object %s file: empty file name", pWords[1].pszText);
    if (HostFindObj(pWords[1].pszText) != NULL)
        return HostError(CMD_WRONG, "object %s exists already", pWords[1].pszText);

    hObj = ZelmWsCreateObj(nKind == OBJ_INTERNAL ? SIMWS_TYPE_ASK_INTERNAL : SIMWS_TYPE_EXTERNAL,
                           nKind == OBJ_INTERNAL);
    if (hObj == NULL)
        return HostError(CMD_FAILED, "ZelmWsCreateObj: out of memory");
    pszText = HostJoin(pWords, nWords, 3, &cchText);
    if (nKind != OBJ_FILE)
        cchText = HostUnescape(pszText);
    if (nKind == OBJ_FILE) {
        ulRC = ZelmWsSetDataFile(hObj, pszText);
        if (ulRC != 0)
            HostError(CMD_FAILED, "ZelmWsSetDataFile = %lu", (unsigned long)ulRC);
    } else if (nKind == OBJ_BYTES) {
        ulRC = ZelmWsSetData(hObj, pszText, (ULONG)cchText);
        if (ulRC != 0)
            HostError(CMD_FAILED, "ZelmWsSetData = %lu", (unsigned long)ulRC);
    } else {
        ulRC = ZelmWsSetContent(hObj, pszText, (ULONG)cchText);
        if (ulRC != 0)
            HostError(CMD_FAILED, "ZelmWsSetContent = %lu", (unsigned long)ulRC);
    }
    if (ulRC != 0) {
        ZelmWsDestroyObj(hObj);
        free(pszText);
        return CMD_FAILED;
    }

    pObj = (PHOSTOBJ)HostAlloc(sizeof(HOSTOBJ));
    memset(pObj, 0, sizeof(*pObj));
    pObj->pszName = HostStrDup(pWords[1].pszText);
    pObj->nKind = nKind;
    pObj->hObj = hObj;
    if (nKind == OBJ_FILE) {
        pObj->pszFile = pszText;
    } else {
        pObj->ulSize = (ULONG)cchText;
        if (nKind == OBJ_BYTES)
            pObj->pcData = pszText;
        else
            free(pszText);
    }
    pObj->pNext = g_pFirstObj;
    g_pFirstObj = pObj;
    HostSay("object %s: %s", pObj->pszName, ObjKindText(pObj, acKind, sizeof(acKind)));
    return CMD_OK;
}

static int CmdObjects(const char *pszLine, PHOSTWORD pWords, int nWords)
{
    PHOSTOBJ pObj;
    char acKind[512];

    (void)pszLine;
    (void)pWords;
    if (nWords > 1)
        return HostError(CMD_WRONG, "objects: no arguments expected");
    if (g_pFirstObj == NULL)
        HostSay("no objects");
    for (pObj = g_pFirstObj; pObj != NULL; pObj = pObj->pNext)
        HostSay("object %s: %s", pObj->pszName, ObjKindText(pObj, acKind, sizeof(acKind)));
    return CMD_OK;
}

/* The store's observer while a start call runs: counts the stores of an
 * object under a file name (attribute 3) the call asks for. */
static void ZELMAPI HostStoreHook(PVOID pUser, SIMWSOBJ hObj, ULONG ulAttr, BOOL fStore)
{
    (void)hObj;
    if (fStore && ulAttr == 3)
        (*(ULONG *)pUser)++;
}

/* The name of the file the store wrote last, or null. */
static char *HostStoreName(void)
{
    char acName[4096];
    ULONG ulClassId = 0;

    if (ZelmWsLastStore(&ulClassId, acName, sizeof(acName)) != 0)
        return NULL;
    return HostStrDup(acName);
}

static void HostFreeNames(char **apsz, size_t c)
{
    size_t i;

    for (i = 0; i < c; i++)
        free(apsz[i]);
    free(apsz);
}

/* Whether the file holds exactly the cb bytes at pc. */
static BOOL HostFileHolds(const char *pszName, const char *pc, size_t cb)
{
    FILE *pFile = fopen(pszName, "rb");
    char ac[4096];
    size_t cbDone = 0;
    size_t cbRead;
    BOOL fSame = pFile != NULL;

    while (fSame && (cbRead = fread(ac, 1, sizeof(ac), pFile)) > 0) {
        fSame = cbDone + cbRead <= cb && memcmp(ac, pc + cbDone, cbRead) == 0;
        cbDone += cbRead;
    }
    if (pFile != NULL) {
        fSame = fSame && !ferror(pFile) && cbDone == cb;
        fclose(pFile);
    }
    return fSame;
}

/*
 * The inputs file the library wrote for a start, from the files that
 * appeared in the temporary directory during the call: the program's last
 * argument (pszLastArg, or null) when it names one of them; else the one of
 * them that holds the object's data bytes. Null when neither tells: the
 * program may have replaced its arguments (a wrapper's exec) and changed
 * or removed the file, and a wrong name is worse than none.
 */
static char *HostFindNewInputs(PHOSTOBJ pObj, const char *pszDir, char **apszBefore,
                               size_t cBefore, const char *pszLastArg)
{
    char **apszAfter;
    size_t cAfter = 0;
    size_t i;
    size_t j;
    BOOL fOld;
    char *pszFound = NULL;
    int cFound = 0;

    apszAfter = HostPlatListTempDir(pszDir, &cAfter);
    for (i = 0; i < cAfter; i++) {
        fOld = FALSE;
        for (j = 0; j < cBefore && !fOld; j++)
            fOld = strcmp(apszAfter[i], apszBefore[j]) == 0;
        if (!fOld && pszLastArg != NULL && strcmp(apszAfter[i], pszLastArg) == 0) {
            pszFound = apszAfter[i];
            cFound = 1;
            break;
        }
        if (!fOld && HostFileHolds(apszAfter[i], pObj->pcData, pObj->ulSize)) {
            pszFound = apszAfter[i];
            cFound++;
        }
    }
    pszFound = cFound == 1 ? HostStrDup(pszFound) : NULL;
    HostFreeNames(apszAfter, cAfter);
    return pszFound;
}

/* ", pid N" as far as the platform shows it, into pcOut. */
static void HostPidText(PHOSTSESSION pSession, char *pcOut, size_t cbOut)
{
    pcOut[0] = '\0';
    if (pSession->lPid > 0)
        snprintf(pcOut, cbOut, ", pid %ld", pSession->lPid);
    else if (pSession->lPid < 0)
        snprintf(pcOut, cbOut, ", pid unknown");
}

/* start OBJECT PROGRAM... [in DIR] */
static int CmdStart(const char *pszLine, PHOSTWORD pWords, int nWords)
{
    PHOSTOBJ pObj;
    PHOSTSESSION pSession;
    int iProgramEnd = nWords;
    const char *pszDir = NULL;
    char *pszProgram;
    size_t ofEnd;
    PVOID hSession = NULL;
    ULONG ulRC;
    ULONG ulNumber;
    ULONG cStores = 0;
    HWND hwndNotify;
    char **apszTempBefore;
    size_t cTempBefore = 0;
    char acPid[32];
    char *pszLastArg = NULL;
    PHOSTSESSION *ppLink;

    if (nWords < 2)
        return HostError(CMD_WRONG, "start: missing object (start OBJECT PROGRAM... [in DIR])");
    pObj = HostFindObj(pWords[1].pszText);
    if (pObj == NULL)
        return HostError(CMD_WRONG, "start: unknown object \"%s\"", pWords[1].pszText);
    if (nWords >= 2 && !pWords[nWords - 1].fQuoted && strcmp(pWords[nWords - 1].pszText, "in") == 0)
        return HostError(CMD_WRONG, "start %s: \"in\" needs a directory", pWords[1].pszText);
    if (nWords >= 5 && !pWords[nWords - 2].fQuoted && strcmp(pWords[nWords - 2].pszText, "in") == 0) {
        iProgramEnd = nWords - 2;
        pszDir = pWords[nWords - 1].pszText;
        if (pszDir[0] == '\0')
            return HostError(CMD_WRONG, "start %s: empty directory name", pWords[1].pszText);
    }
    if (iProgramEnd < 3 ||
        (nWords == 4 && !pWords[2].fQuoted && strcmp(pWords[2].pszText, "in") == 0))
        return HostError(CMD_WRONG, "start %s: missing program", pWords[1].pszText);
    if (g_ulLastSession >= HOST_MAX_SESSION)
        return HostError(CMD_WRONG, "start: no more session numbers");

    /* The program text goes to the library as it was written: it splits it
     * by its own rules. */
    ofEnd = iProgramEnd < nWords ? pWords[iProgramEnd].ofStart : strlen(pszLine);
    while (ofEnd > pWords[2].ofStart && (pszLine[ofEnd - 1] == ' ' || pszLine[ofEnd - 1] == '\t' ||
                                         pszLine[ofEnd - 1] == '\r'))
        ofEnd--;
    pszProgram = HostStrNDup(pszLine + pWords[2].ofStart, ofEnd - pWords[2].ofStart);

    ulNumber = g_ulLastSession + 1;
    hwndNotify = HostPlatNotifyWindow();
    apszTempBefore = HostPlatListTempDir(pszDir, &cTempBefore);
    HostPlatBeforeStart(ulNumber);
    ZelmWsSetHook(HostStoreHook, &cStores);
    ulRC = SimOpsStartClass(hwndNotify, HOST_MSG_BASE + ulNumber, pObj->hObj, 0, pszProgram,
                            (PSZ)pszDir, NULL, NULL, &hSession);
    ZelmWsSetHook(NULL, NULL);
    HostPlatAfterStart(ulRC == 0 && hSession != NULL);
    if (ulRC != 0 || hSession == NULL) {
        HostSay("SimOpsStartClass = %lu", (unsigned long)ulRC);
        HostFreeNames(apszTempBefore, cTempBefore);
        free(pszProgram);
        if (ulRC == 0)
            return HostError(CMD_FAILED, "SimOpsStartClass = 0, but no class handle");
        return HostError(CMD_FAILED, "the call failed: SimOpsStartClass = %lu",
                         (unsigned long)ulRC);
    }
    g_ulLastSession = ulNumber;

    pSession = (PHOSTSESSION)HostAlloc(sizeof(HOSTSESSION));
    memset(pSession, 0, sizeof(*pSession));
    pSession->ulNumber = ulNumber;
    pSession->hSession = hSession;
    pSession->pObj = pObj;
    pSession->pszProgram = pszProgram;
    pSession->pszDir = pszDir != NULL ? HostStrDup(pszDir) : NULL;
    /* The inputs file: the object's data file; else, when the call had the
     * store write it, the name the store wrote; else the library wrote it,
     * and it is the program's last argument, a new file in the temporary
     * directory (HostFindNewInputs). */
    if (pObj->nKind == OBJ_FILE) {
        pSession->nInputs = INPUTS_DATAFILE;
        pSession->pszInputs = HostStrDup(pObj->pszFile);
    } else if (cStores > 0) {
        pSession->nInputs = INPUTS_STORE;
        pSession->pszInputs = HostStoreName();
    } else {
        pSession->nInputs = INPUTS_LIBRARY;
    }
    ppLink = &g_pFirstSession;
    while (*ppLink != NULL)
        ppLink = &(*ppLink)->pNext;
    *ppLink = pSession;
    HostPlatFindProgram(pSession, &pszLastArg);
    if (pSession->nInputs == INPUTS_LIBRARY)
        pSession->pszInputs =
            HostFindNewInputs(pObj, pszDir, apszTempBefore, cTempBefore, pszLastArg);
    free(pszLastArg);
    HostFreeNames(apszTempBefore, cTempBefore);

    HostPidText(pSession, acPid, sizeof(acPid));
    HostSay("SimOpsStartClass = 0: session %lu%s, inputs file %s", (unsigned long)ulNumber, acPid,
            pSession->pszInputs != NULL ? pSession->pszInputs : "unknown");
    return CMD_OK;
}

/* The session named by the word, or null with the error recorded. */
static PHOSTSESSION HostSessionArg(const char *pszCmd, PHOSTWORD pWords, int nWords, int nMax)
{
    ULONG ulNumber;
    PHOSTSESSION pSession;

    if (nWords < 2) {
        HostError(CMD_WRONG, "%s: missing session number", pszCmd);
        return NULL;
    }
    if (nWords > nMax) {
        HostError(CMD_WRONG, "%s: too many arguments", pszCmd);
        return NULL;
    }
    ulNumber = HostParseNumber(pWords[1].pszText, HOST_MAX_SESSION);
    if (ulNumber == 0) {
        HostError(CMD_WRONG, "%s: \"%s\" is not a session number", pszCmd, pWords[1].pszText);
        return NULL;
    }
    pSession = HostFindSession(ulNumber);
    if (pSession == NULL)
        HostError(CMD_WRONG, "%s: unknown session %lu", pszCmd, (unsigned long)ulNumber);
    return pSession;
}

static int CmdList(const char *pszLine, PHOSTWORD pWords, int nWords)
{
    PHOSTSESSION pSession;
    const char *pszState;
    char acPid[32];
    char acDir[4200];

    (void)pszLine;
    (void)pWords;
    if (nWords > 1)
        return HostError(CMD_WRONG, "list: no arguments expected");
    HostPollSessions();
    if (g_pFirstSession == NULL)
        HostSay("no sessions");
    for (pSession = g_pFirstSession; pSession != NULL; pSession = pSession->pNext) {
        HostPidText(pSession, acPid, sizeof(acPid));
        acDir[0] = '\0';
        if (pSession->pszDir != NULL)
            snprintf(acDir, sizeof(acDir), ", in %s", pSession->pszDir);
        /* Without notifications, a program the host could not find may run
         * or not. */
        pszState = "running";
        if (pSession->fEnded)
            pszState = "ended";
        else if (HostPlatNotifyWindow() == NULL && pSession->pProg == NULL)
            pszState = "state unknown";
        HostSay("session %lu: %s%s, object %s, program \"%s\"%s, inputs file %s",
                (unsigned long)pSession->ulNumber, pszState, acPid,
                pSession->pObj->pszName, pSession->pszProgram, acDir,
                pSession->pszInputs != NULL ? pSession->pszInputs : "unknown");
    }
    return CMD_OK;
}

static int CmdFront(const char *pszLine, PHOSTWORD pWords, int nWords)
{
    PHOSTSESSION pSession = HostSessionArg("front", pWords, nWords, 2);
    ULONG ulRC;

    (void)pszLine;
    if (pSession == NULL)
        return CMD_WRONG;
    ulRC = SimOpsSetClass(pSession->hSession);
    HostSay("SimOpsSetClass = %lu: session %lu", (unsigned long)ulRC,
            (unsigned long)pSession->ulNumber);
    if (ulRC != 0)
        return HostError(CMD_FAILED, "the call failed: SimOpsSetClass = %lu", (unsigned long)ulRC);
    return CMD_OK;
}

/* End the session and forget it; tell what became of its inputs file. */
int HostEndSession(PHOSTSESSION pSession)
{
    ULONG ulRC;
    ULONG ulNumber = pSession->ulNumber;
    const char *pszInputs = pSession->pszInputs;
    char acFate[4400];

    ulRC = SimOpsEndClass(pSession->hSession);
    if (pszInputs == NULL) {
        snprintf(acFate, sizeof(acFate), "inputs file unknown");
    } else if (pSession->nInputs == INPUTS_DATAFILE) {
        snprintf(acFate, sizeof(acFate), "inputs file %s kept (the object's data file)",
                 pszInputs);
    } else if (!HostPlatFileExists(pszInputs)) {
        snprintf(acFate, sizeof(acFate), "inputs file %s gone", pszInputs);
    } else if (pSession->nInputs == INPUTS_STORE && remove(pszInputs) == 0) {
        snprintf(acFate, sizeof(acFate),
                 "inputs file %s left by the library (the store wrote it), removed by the host",
                 pszInputs);
    } else {
        snprintf(acFate, sizeof(acFate), "inputs file %s still there", pszInputs);
    }
    HostFreeSession(pSession);
    HostSay("SimOpsEndClass = %lu: session %lu; %s", (unsigned long)ulRC, (unsigned long)ulNumber,
            acFate);
    if (ulRC != 0)
        return HostError(CMD_FAILED, "the call failed: SimOpsEndClass = %lu", (unsigned long)ulRC);
    return CMD_OK;
}

static int CmdEnd(const char *pszLine, PHOSTWORD pWords, int nWords)
{
    PHOSTSESSION pSession = HostSessionArg("end", pWords, nWords, 2);

    (void)pszLine;
    if (pSession == NULL)
        return CMD_WRONG;
    return HostEndSession(pSession);
}

/* wait N [SECONDS] */
static int CmdWait(const char *pszLine, PHOSTWORD pWords, int nWords)
{
    PHOSTSESSION pSession = HostSessionArg("wait", pWords, nWords, 3);
    long long llMs = -1;
    BOOL fCannot = FALSE;

    (void)pszLine;
    if (pSession == NULL)
        return CMD_WRONG;
    if (nWords == 3 && !HostParseSeconds(pWords[2].pszText, &llMs))
        return HostError(CMD_WRONG, "wait: \"%s\" is not a number of seconds", pWords[2].pszText);
    if (HostPlatWaitSession(pSession, llMs >= 0 ? HostPlatNow() + llMs : -1, &fCannot)) {
        HostSay("session %lu: ended", (unsigned long)pSession->ulNumber);
        return CMD_OK;
    }
    if (HostPlatTakeInterrupt())
        return CMD_CANCELLED;
    if (fCannot)
        return HostError(CMD_FAILED,
                         "wait: no notifications and the program of session %lu is not known",
                         (unsigned long)pSession->ulNumber);
    if (HostPlatSignal() != 0)
        return HostError(CMD_FAILED, "wait: interrupted");
    return HostError(CMD_FAILED, "wait: session %lu still running after %s s",
                     (unsigned long)pSession->ulNumber, nWords == 3 ? pWords[2].pszText : "?");
}

static int CmdSleep(const char *pszLine, PHOSTWORD pWords, int nWords)
{
    long long llMs = 0;

    (void)pszLine;
    if (nWords != 2)
        return HostError(CMD_WRONG, "sleep: one number of seconds expected");
    if (!HostParseSeconds(pWords[1].pszText, &llMs))
        return HostError(CMD_WRONG, "sleep: \"%s\" is not a number of seconds", pWords[1].pszText);
    HostPlatSleep(llMs);
    if (HostPlatTakeInterrupt())
        return CMD_CANCELLED;
    return CMD_OK;
}

static int CmdEcho(const char *pszLine, PHOSTWORD pWords, int nWords)
{
    size_t cch = 0;
    char *psz = HostJoin(pWords, nWords, 1, &cch);

    (void)pszLine;
    HostSay("%s", psz);
    free(psz);
    return CMD_OK;
}

static int CmdQuit(const char *pszLine, PHOSTWORD pWords, int nWords)
{
    (void)pszLine;
    (void)pWords;
    if (nWords > 1)
        return HostError(CMD_WRONG, "quit: no arguments expected");
    return CMD_QUIT;
}

static int CmdHelp(const char *pszLine, PHOSTWORD pWords, int nWords);

typedef int (*PFNCMD)(const char *pszLine, PHOSTWORD pWords, int nWords);

typedef struct _HOSTCMD {
    const char *pszName;
    PFNCMD pfn;
    const char *pszUsage;
} HOSTCMD;

static const HOSTCMD g_aCommands[] = {
    {"object", CmdObject,
     "object NAME file PATH        an external object with a data file\n"
     "object NAME bytes TEXT...    an external object with data bytes\n"
     "object NAME internal TEXT... an internal object; the store writes TEXT"},
    {"objects", CmdObjects, "objects                      list the objects"},
    {"start", CmdStart,
     "start OBJECT PROGRAM... [in DIR]\n"
     "                             start a class session; PROGRAM... goes to the\n"
     "                             library as written"},
    {"list", CmdList, "list                         the sessions: running or ended"},
    {"front", CmdFront, "front N                      bring session N's window to the front"},
    {"wait", CmdWait, "wait N [SECONDS]             wait until session N's program has ended"},
    {"end", CmdEnd, "end N                        end session N"},
    {"sleep", CmdSleep, "sleep SECONDS                pause; notifications are shown"},
    {"echo", CmdEcho, "echo TEXT...                 print TEXT"},
    {"help", CmdHelp, "help                         this text"},
    {"quit", CmdQuit, "quit                         end every session and leave"},
};

#define HOST_NCOMMANDS (sizeof(g_aCommands) / sizeof(g_aCommands[0]))

static int CmdHelp(const char *pszLine, PHOSTWORD pWords, int nWords)
{
    size_t i;

    (void)pszLine;
    (void)pWords;
    (void)nWords;
    for (i = 0; i < HOST_NCOMMANDS; i++)
        HostSay("%s", g_aCommands[i].pszUsage);
    HostSay("Blanks separate words; \"double quotes\" group them, \\\" is a quote (the\n"
            "library's rules for the program text). In an object's TEXT, \\n \\t \\\\ are a\n"
            "newline, a tab, a backslash. A line starting with # is a comment.\n"
            "Session N is told by message 0x%lx + N.",
            (unsigned long)HOST_MSG_BASE);
    return CMD_OK;
}

int HostRunCommand(const char *pszLine, PHOSTWORD pWords, int nWords)
{
    size_t i;

    for (i = 0; i < HOST_NCOMMANDS; i++) {
        if (strcmp(pWords[0].pszText, g_aCommands[i].pszName) == 0)
            return g_aCommands[i].pfn(pszLine, pWords, nWords);
    }
    return HostError(CMD_WRONG, "unknown command \"%s\" (try help)", pWords[0].pszText);
}
