/* SPDX-License-Identifier: MIT */
/*
 * zelmxcc-showfile (Windows) - a small class program for the demonstration:
 * it shows its inputs file in a window for a while, then exits.
 *
 *   zelmxcc-showfile [--seconds S] INPUTS
 *
 * The window shows the first lines of the file (non-printing characters as
 * dots); a close request (WM_CLOSE, as the end call sends) ends the program
 * at once. After S seconds (default 2; 0 waits for a close request) it
 * exits by itself, with status 0. Status 2 for bad arguments or an
 * unreadable file. A Win32 GUI program: it has no console to print on.
 */
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#define SHOW_MAX_BYTES  65536   /* bytes of the file read */
#define SHOW_MAX_LINES  24      /* lines shown in the window */
#define SHOW_MAX_COLS   96      /* characters shown per line */
#define SHOW_TIMER      1

static char g_acText[SHOW_MAX_LINES * (SHOW_MAX_COLS + 2) + 1];

/* The file's first lines, non-printing characters as dots, CR LF between. */
static void MakeText(const char *pcData, size_t cbData)
{
    size_t of = 0;
    size_t cch = 0;
    int nLine = 0;
    int nCol;

    while (of < cbData && nLine < SHOW_MAX_LINES) {
        nCol = 0;
        while (of < cbData && pcData[of] != '\n') {
            if (nCol < SHOW_MAX_COLS && pcData[of] != '\r') {
                g_acText[cch++] = isprint((unsigned char)pcData[of]) ? pcData[of] : '.';
                nCol++;
            }
            of++;
        }
        of++;
        g_acText[cch++] = '\r';
        g_acText[cch++] = '\n';
        nLine++;
    }
    g_acText[cch] = '\0';
}

static LRESULT CALLBACK ShowProc(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    PAINTSTRUCT ps;
    RECT rc;
    HDC hdc;

    switch (uMsg) {
    case WM_PAINT:
        hdc = BeginPaint(hwnd, &ps);
        GetClientRect(hwnd, &rc);
        rc.left += 10;
        rc.top += 10;
        SelectObject(hdc, GetStockObject(ANSI_FIXED_FONT));
        DrawTextA(hdc, g_acText, -1, &rc, DT_LEFT | DT_NOPREFIX | DT_EXPANDTABS);
        EndPaint(hwnd, &ps);
        return 0;
    case WM_TIMER:
        if (wParam == SHOW_TIMER) {
            KillTimer(hwnd, SHOW_TIMER);
            DestroyWindow(hwnd);
        }
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcA(hwnd, uMsg, wParam, lParam);
    }
}

int main(int argc, char **argv)
{
    double dSeconds = 2.0;
    const char *pszInputs = NULL;
    char *pcData;
    size_t cbData;
    FILE *pFile;
    char *pchEnd;
    char acTitle[MAX_PATH + 32];
    WNDCLASSA wc;
    HWND hwnd;
    MSG msg;
    int nLines = 0;
    int i;

    for (i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            errno = 0;
            dSeconds = strtod(argv[++i], &pchEnd);
            if (errno != 0 || *pchEnd != '\0' || dSeconds < 0 || dSeconds > 86400)
                return 2;
        } else if (pszInputs == NULL && (argv[i][0] != '-' || i == argc - 1)) {
            pszInputs = argv[i];
        } else {
            return 2;
        }
    }
    if (pszInputs == NULL)
        return 2;

    pFile = fopen(pszInputs, "rb");
    if (pFile == NULL)
        return 2;
    pcData = (char *)malloc(SHOW_MAX_BYTES);
    if (pcData == NULL) {
        fclose(pFile);
        return 2;
    }
    cbData = fread(pcData, 1, SHOW_MAX_BYTES, pFile);
    fclose(pFile);
    MakeText(pcData, cbData);
    free(pcData);
    for (i = 0; g_acText[i] != '\0'; i++)
        nLines += g_acText[i] == '\n';

    memset(&wc, 0, sizeof(wc));
    wc.lpfnWndProc = ShowProc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.hCursor = LoadCursorA(NULL, (LPCSTR)IDC_ARROW);
    wc.hbrBackground = (HBRUSH)GetStockObject(WHITE_BRUSH);
    wc.lpszClassName = "ZelmxccShowFile";
    if (!RegisterClassA(&wc))
        return 3;
    snprintf(acTitle, sizeof(acTitle), "zelmxcc-showfile: %s", pszInputs);
    hwnd = CreateWindowExA(0, wc.lpszClassName, acTitle, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40,
                           640, 80 + 16 * nLines, NULL, NULL, wc.hInstance, NULL);
    if (hwnd == NULL)
        return 3;
    if (dSeconds > 0)
        SetTimer(hwnd, SHOW_TIMER, (UINT)(dSeconds * 1000.0), NULL);
    while (GetMessageA(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    return 0;
}
