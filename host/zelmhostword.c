/* SPDX-License-Identifier: MIT */
/*
 * zelmhostword.c - the words of a command line, and the numbers in them.
 */
#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "zelmhost.h"

void HostFreeWords(PHOSTWORD pWords, int nWords)
{
    int i;

    for (i = 0; i < nWords; i++)
        free(pWords[i].pszText);
    free(pWords);
}

/*
 * The rules the library applies to the program text: blanks separate words;
 * double quotes group and are dropped; 2n backslashes before a quote give n
 * backslashes and the quote groups, 2n+1 give n backslashes and a literal
 * quote; other backslashes are themselves.
 */
BOOL HostSplit(const char *pszLine, PHOSTWORD *ppWords, int *pnWords)
{
    size_t cchLine = strlen(pszLine);
    PHOSTWORD pWords = (PHOSTWORD)HostAlloc((cchLine / 2 + 2) * sizeof(HOSTWORD));
    int nWords = 0;
    const char *pch = pszLine;
    char *pchOut;
    size_t cBackslashes;
    BOOL fQuote;

    for (;;) {
        while (*pch == ' ' || *pch == '\t' || *pch == '\r')
            pch++;
        if (*pch == '\0')
            break;
        pWords[nWords].ofStart = (size_t)(pch - pszLine);
        pWords[nWords].fQuoted = FALSE;
        pWords[nWords].pszText = (char *)HostAlloc(cchLine + 1);
        pchOut = pWords[nWords].pszText;
        nWords++;
        fQuote = FALSE;
        while (*pch != '\0' && (fQuote || (*pch != ' ' && *pch != '\t' && *pch != '\r'))) {
            if (*pch == '\\') {
                cBackslashes = 0;
                while (pch[cBackslashes] == '\\')
                    cBackslashes++;
                if (pch[cBackslashes] == '"') {
                    memset(pchOut, '\\', cBackslashes / 2);
                    pchOut += cBackslashes / 2;
                    pch += cBackslashes;
                    if (cBackslashes % 2 != 0)
                        *pchOut++ = *pch++;
                } else {
                    memset(pchOut, '\\', cBackslashes);
                    pchOut += cBackslashes;
                    pch += cBackslashes;
                }
            } else if (*pch == '"') {
                fQuote = !fQuote;
                pWords[nWords - 1].fQuoted = TRUE;
                pch++;
            } else {
                *pchOut++ = *pch++;
            }
        }
        *pchOut = '\0';
        if (fQuote) {
            HostFreeWords(pWords, nWords);
            HostError(CMD_WRONG, "unterminated quote");
            return FALSE;
        }
    }
    *ppWords = pWords;
    *pnWords = nWords;
    return TRUE;
}

char *HostJoin(PHOSTWORD pWords, int nWords, int iFirst, size_t *pcch)
{
    size_t cch = 0;
    size_t cchWord;
    int i;
    char *psz;

    for (i = iFirst; i < nWords; i++)
        cch += strlen(pWords[i].pszText) + 1;
    psz = (char *)HostAlloc(cch + 1);
    psz[0] = '\0';
    cch = 0;
    for (i = iFirst; i < nWords; i++) {
        if (i > iFirst)
            psz[cch++] = ' ';
        cchWord = strlen(pWords[i].pszText);
        memcpy(psz + cch, pWords[i].pszText, cchWord + 1);
        cch += cchWord;
    }
    *pcch = cch;
    return psz;
}

size_t HostUnescape(char *psz)
{
    char *pchIn = psz;
    char *pchOut = psz;

    while (*pchIn != '\0') {
        if (pchIn[0] == '\\' && (pchIn[1] == 'n' || pchIn[1] == 't' || pchIn[1] == '\\')) {
            *pchOut++ = pchIn[1] == 'n' ? '\n' : pchIn[1] == 't' ? '\t' : '\\';
            pchIn += 2;
        } else {
            *pchOut++ = *pchIn++;
        }
    }
    *pchOut = '\0';
    return (size_t)(pchOut - psz);
}

ULONG HostParseNumber(const char *psz, ULONG ulMax)
{
    unsigned long ul = 0;
    char *pchEnd = NULL;

    if (!isdigit((unsigned char)psz[0]))
        return 0;
    errno = 0;
    ul = strtoul(psz, &pchEnd, 10);
    if (errno != 0 || *pchEnd != '\0' || ul == 0 || ul > ulMax)
        return 0;
    return (ULONG)ul;
}

BOOL HostParseSeconds(const char *psz, long long *pllMs)
{
    double d = 0;
    char *pchEnd = NULL;

    if (!isdigit((unsigned char)psz[0]) && psz[0] != '.')
        return FALSE;
    errno = 0;
    d = strtod(psz, &pchEnd);
    if (errno != 0 || *pchEnd != '\0' || !isfinite(d) || d < 0 || d > HOST_MAX_SECONDS)
        return FALSE;
    *pllMs = (long long)(d * 1000.0 + 0.5);
    return TRUE;
}
