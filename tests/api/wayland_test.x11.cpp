/* SPDX-License-Identifier: MIT */
/*
 * wayland_test.x11.cpp - class sessions in a GNOME Wayland session, through
 * libzelmxcc.so, with real programs from Debian: GTK 3 (mousepad, yad) and
 * Qt 5 (featherpad, with Qt's Wayland plugin installed, as on a desktop).
 * Runs under scripts/with-mutter.sh: GNOME's compositor headless with its
 * Xwayland, WAYLAND_DISPLAY and DISPLAY both set, no toolkit forced onto X.
 *
 * Each program's window is found and brought to the front, an unmodified
 * document ends by itself, a modified one's question is waited for and its
 * answer honoured; with ZELMXCC_WAYLAND=keep the programs draw on Wayland
 * and are forced out; the host program zelmxcc-host works in the session
 * as it does on X. What a program did is seen from inside it: the
 * zxcseen library is preloaded into it (tests/programs/zxcseen.posix.c),
 * through `env`, which keeps the process, in the program text.
 */
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <xcb/xtest.h>

#include "testsys.h"
#include "x11test.h"
#include "zelmref.h"
#include "zelmxcc.h"

/* The variable that keeps programs on Wayland, put in place before any
 * thread runs and switched by its first value byte alone ("keep" or ""),
 * so that no thread of the library ever reads an environment being moved. */
static char s_achKeepEntry[] = "ZELMXCC_WAYLAND=keep";
#define KEEP_VALUE_AT 16

static void SetKeepOnWayland(bool fKeep)
{
    s_achKeepEntry[KEEP_VALUE_AT] = fKeep ? 'k' : '\0';
}

static HWND Hwnd(uint32_t wnd)
{
    return (HWND)(uintptr_t)wnd;
}

/* A real program, as a class program text (the inputs file follows). */
typedef struct _REALPROG {
    const char *pszName;
    const char *pszText;
    bool fEditor;       /* edits its inputs file and asks before it drops changes */
} REALPROG;

static const REALPROG s_aProgs[] = {
    {"mousepad", "mousepad", true},                        /* GTK 3 */
    {"featherpad", "featherpad", true},                    /* Qt 5 */
    {"yad", "yad --text=zelmxcc --button=OK:0", false},    /* GTK 3; the inputs file is ignored */
};

static void PrintTo(const REALPROG &prog, std::ostream *pos)
{
    *pos << prog.pszName;
}

static std::string ProgName(const ::testing::TestParamInfo<REALPROG> &info)
{
    return info.param.pszName;
}

/* ---- What the program saw from inside ------------------------------------------ */

/* Lines "PID WHAT" of the zxcseen log. */
static std::vector<std::string> SeenLines(const std::string &strLog)
{
    std::string strText;
    if (!TsReadFile(strLog, &strText))
        return {};
    return TsLines(strText);
}

/* The program's own process: the first that started with the preload. */
static long SeenPid(const std::string &strLog)
{
    for (const std::string &str : SeenLines(strLog)) {
        long lPid = 0;
        char achWhat[16];
        if (sscanf(str.c_str(), "%ld %15s", &lPid, achWhat) == 2 && strcmp(achWhat, "start") == 0)
            return lPid;
    }
    return 0;
}

static bool Seen(const std::string &strLog, long lPid, const char *pszWhat)
{
    std::string strLine = std::to_string(lPid) + " " + pszWhat;
    for (const std::string &str : SeenLines(strLog)) {
        if (str == strLine)
            return true;
    }
    return false;
}

/* It went through exit with no SIGTERM before: it ended by itself. */
static bool EndedByItself(const std::string &strLog, long lPid)
{
    return Seen(strLog, lPid, "exit") && !Seen(strLog, lPid, "term");
}

template <typename F> static bool WaitUntilMs(F fCondition, int nMs)
{
    long long tEndUs = TestNowUs() + (long long)nMs * 1000;
    for (;;) {
        if (fCondition())
            return true;
        if (TestNowUs() >= tEndUs)
            return false;
        usleep(20000);
    }
}

/* ---- The X side ------------------------------------------------------------------ */

static bool GetCardinal(TESTX *pX, uint32_t wnd, const char *pszAtom, xcb_atom_t atomType,
                        uint32_t *pulValue)
{
    xcb_get_property_reply_t *pReply = xcb_get_property_reply(
        pX->pConn, xcb_get_property(pX->pConn, 0, wnd, TestXAtom(pX, pszAtom), atomType, 0, 1),
        NULL);
    bool fGot = false;
    if (pReply != NULL && pReply->format == 32 && xcb_get_property_value_length(pReply) >= 4) {
        *pulValue = *(uint32_t *)xcb_get_property_value(pReply);
        fGot = true;
    }
    free(pReply);
    return fGot;
}

static std::string WindowTitle(TESTX *pX, uint32_t wnd)
{
    xcb_get_property_reply_t *pReply = xcb_get_property_reply(
        pX->pConn,
        xcb_get_property(pX->pConn, 0, wnd, TestXAtom(pX, "_NET_WM_NAME"), XCB_GET_PROPERTY_TYPE_ANY,
                         0, 256),
        NULL);
    std::string str;
    if (pReply != NULL)
        str.assign((const char *)xcb_get_property_value(pReply),
                   (size_t)xcb_get_property_value_length(pReply));
    free(pReply);
    return str;
}

/* The managed windows of process lPid, topmost first: its main windows
 * (fDialogs false) or its dialogs (transient for another window). */
static std::vector<uint32_t> ProgramWindows(TESTX *pX, long lPid, bool fDialogs)
{
    uint32_t awnd[256];
    std::vector<uint32_t> v;
    int n = TestXClientStack(pX, awnd, 256);
    for (int i = 0; i < n; i++) {
        uint32_t ulPid = 0;
        uint32_t wndFor = 0;
        if (!GetCardinal(pX, awnd[i], "_NET_WM_PID", XCB_ATOM_CARDINAL, &ulPid) || (long)ulPid != lPid)
            continue;
        bool fTransient = GetCardinal(pX, awnd[i], "WM_TRANSIENT_FOR", XCB_ATOM_WINDOW, &wndFor);
        if (fTransient == fDialogs)
            v.push_back(awnd[i]);
    }
    return v;
}

/* Ask the window manager to activate wnd, as a pager does. */
static void Activate(TESTX *pX, uint32_t wnd)
{
    xcb_client_message_event_t ev;
    memset(&ev, 0, sizeof(ev));
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = wnd;
    ev.type = TestXAtom(pX, "_NET_ACTIVE_WINDOW");
    ev.data.data32[0] = 2;
    ev.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(pX->pConn, 0, pX->wndRoot,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   (const char *)&ev);
    TestXSync(pX);
}

/* Whether wnd's program answers a ping (_NET_WM_PING) within nMs: its
 * event loop runs and has caught up with its start, so a close request is
 * handled at once. The answer goes to the root window, where the test
 * listens for it. */
static bool AnswersPing(TESTX *pX, uint32_t wnd, int nMs)
{
    static uint32_t s_ulStamp = 1;
    xcb_atom_t atomProtocols = TestXAtom(pX, "WM_PROTOCOLS");
    xcb_atom_t atomPing = TestXAtom(pX, "_NET_WM_PING");
    /* GTK sends its answer for substructure, Qt for structure notify. */
    uint32_t ulMask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    uint32_t ulStamp = s_ulStamp++;
    xcb_client_message_event_t ev;
    long long tEndUs = TestNowUs() + (long long)nMs * 1000;

    xcb_change_window_attributes(pX->pConn, pX->wndRoot, XCB_CW_EVENT_MASK, &ulMask);
    memset(&ev, 0, sizeof(ev));
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = wnd;
    ev.type = atomProtocols;
    ev.data.data32[0] = atomPing;
    ev.data.data32[1] = ulStamp;
    ev.data.data32[2] = wnd;
    xcb_send_event(pX->pConn, 0, wnd, XCB_EVENT_MASK_NO_EVENT, (const char *)&ev);
    TestXSync(pX);
    for (;;) {
        long long tLeftUs = tEndUs - TestNowUs();
        xcb_client_message_event_t msg;
        if (tLeftUs <= 0 || !TestXWaitMessage(pX, atomProtocols, &msg, (int)(tLeftUs / 1000) + 1))
            return false;
        if (msg.window == pX->wndRoot && msg.data.data32[0] == atomPing &&
            msg.data.data32[1] == ulStamp && msg.data.data32[2] == wnd)
            return true;
    }
}

/* A key pressed and let go through XTEST, to whatever has the focus. */
static bool TypeKey(TESTX *pX, xcb_keysym_t sym)
{
    const xcb_setup_t *pSetup = xcb_get_setup(pX->pConn);
    uint8_t kcFirst = pSetup->min_keycode;
    uint8_t cCodes = (uint8_t)(pSetup->max_keycode - kcFirst + 1);
    xcb_get_keyboard_mapping_reply_t *pMap = xcb_get_keyboard_mapping_reply(
        pX->pConn, xcb_get_keyboard_mapping(pX->pConn, kcFirst, cCodes), NULL);
    xcb_keycode_t kc = 0;
    if (pMap == NULL)
        return false;
    xcb_keysym_t *pSyms = xcb_get_keyboard_mapping_keysyms(pMap);
    for (int i = 0; i < cCodes && kc == 0; i++) {
        if (pSyms[i * pMap->keysyms_per_keycode] == sym)
            kc = (xcb_keycode_t)(kcFirst + i);
    }
    free(pMap);
    if (kc == 0)
        return false;
    xcb_test_fake_input(pX->pConn, XCB_KEY_PRESS, kc, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(pX->pConn, XCB_KEY_RELEASE, kc, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    TestXSync(pX);
    return true;
}

#define KEYSYM_z      0x007a
#define KEYSYM_RETURN 0xff0d
#define KEYSYM_ESCAPE 0xff1b

/* ---- The fixture ----------------------------------------------------------------- */

/* An end call on a thread of its own, since it waits while a program asks. */
typedef struct _ENDCALL {
    PVOID hSession;
    ULONG ulRC;
    int fDone; /* atomic */
    pthread_t th;
} ENDCALL;

static void *EndCallThread(void *pArg)
{
    ENDCALL *pCall = (ENDCALL *)pArg;
    pCall->ulRC = SimOpsEndClass(pCall->hSession);
    __atomic_store_n(&pCall->fDone, 1, __ATOMIC_RELEASE);
    return NULL;
}

static bool EndCallDone(ENDCALL *pCall)
{
    return __atomic_load_n(&pCall->fDone, __ATOMIC_ACQUIRE) != 0;
}

class WaylandSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *pszWayland = getenv("WAYLAND_DISPLAY");
        const char *pszDisplay = getenv("DISPLAY");
        ASSERT_TRUE(pszWayland != NULL && *pszWayland != '\0' && pszDisplay != NULL &&
                    *pszDisplay != '\0')
            << "not in a Wayland session with Xwayland (run under scripts/with-mutter.sh)";
        SetKeepOnWayland(false);
        m_strDir = TsMakeTempDir("zxcwayland");
        ASSERT_FALSE(m_strDir.empty());
        m_strLog = m_strDir + "/seen.log";
        m_strDoc = m_strDir + "/doc.txt";
        ASSERT_TRUE(TsWriteFile(m_strDoc, "hello\n"));
        ASSERT_TRUE(TestXOpen(&m_x, NULL));
        m_fX = true;
        m_wndHost = TestXCreateWindow(&m_x, 0, 0);
    }

    void TearDown() override
    {
        SetKeepOnWayland(false);
        if (m_hSession != NULL) {
            EXPECT_EQ(SimOpsEndClass(m_hSession), (ULONG)ZELMXCC_OK);
        }
        m_hSession = NULL;
        if (m_hObj != NULL)
            ZelmWsDestroyObj(m_hObj);
        if (m_lPid > 0) {
            EXPECT_TRUE(WaitUntilMs([&] { return kill((pid_t)m_lPid, 0) != 0; }, ZXC_WAIT_MS))
                << "the program is left";
        }
        if (m_wndOwn != 0)
            xcb_destroy_window(m_x.pConn, m_wndOwn);
        if (m_fX)
            TestXClose(&m_x);
        if (!m_strDir.empty())
            TsRemoveTree(m_strDir);
    }

    /* The program text that runs pszText with zxcseen preloaded. */
    std::string SeenText(const char *pszText)
    {
        return std::string("env LD_PRELOAD=") + ZXCSEEN_PATH + " ZXCSEEN_LOG=" + m_strLog + " " +
               pszText;
    }

    /* Start the program on the document and wait for its process. */
    void Start(const REALPROG &prog)
    {
        std::string strText = SeenText(prog.pszText);
        m_hObj = ZelmWsCreateObj(0, FALSE);
        ASSERT_NE(m_hObj, (SIMWSOBJ)NULL);
        ASSERT_EQ(ZelmWsSetDataFile(m_hObj, (PSZ)m_strDoc.c_str()), 0UL);
        ASSERT_EQ(SimOpsStartClass(Hwnd(m_wndHost), 0x8001, m_hObj, 0, (PSZ)strText.c_str(),
                                   (PSZ)m_strDir.c_str(), NULL, NULL, &m_hSession),
                  (ULONG)ZELMXCC_OK);
        ASSERT_NE(m_hSession, (PVOID)NULL);
        ASSERT_TRUE(WaitUntilMs([&] { return (m_lPid = SeenPid(m_strLog)) > 0; }, ZXC_WAIT_MS))
            << "the program did not start";
    }

    /* Wait for the program's main window on X. */
    void WaitMainWindow()
    {
        ASSERT_TRUE(WaitUntilMs(
            [&] {
                std::vector<uint32_t> v = ProgramWindows(&m_x, m_lPid, false);
                m_wnd = v.empty() ? 0 : v[0];
                return m_wnd != 0 && TestXMapState(&m_x, m_wnd) == XCB_MAP_STATE_VIEWABLE;
            },
            ZXC_WAIT_MS))
            << "no window of the program on X";
        ASSERT_TRUE(WaitUntilMs([&] { return AnswersPing(&m_x, m_wnd, 1000); }, ZXC_WAIT_MS))
            << "the program does not answer pings";
    }

    /* A window of the test's own comes to the front, so that another one
     * has to be brought there. */
    void PutOwnWindowInFront()
    {
        m_wndOwn = TestXCreateWindow(&m_x, 0, 0);
        xcb_map_window(m_x.pConn, m_wndOwn);
        TestXSync(&m_x);
        ASSERT_TRUE(WaitUntilMs(
            [&] {
                if (TestXActiveWindow(&m_x) == m_wndOwn)
                    return true;
                Activate(&m_x, m_wndOwn);
                return false;
            },
            ZXC_WAIT_MS))
            << "the test's window did not come to the front";
    }

    bool IsActive(uint32_t wnd)
    {
        return TestXActiveWindow(&m_x) == wnd;
    }

    /* End the session on a thread of its own. */
    void StartEndCall(ENDCALL *pCall)
    {
        memset(pCall, 0, sizeof(*pCall));
        pCall->hSession = m_hSession;
        m_hSession = NULL;
        ASSERT_EQ(pthread_create(&pCall->th, NULL, EndCallThread, pCall), 0);
    }

    void JoinEndCall(ENDCALL *pCall)
    {
        EXPECT_TRUE(WaitUntilMs([&] { return EndCallDone(pCall); }, 4 * ZXC_WAIT_MS))
            << "the end call does not return";
        pthread_join(pCall->th, NULL);
        EXPECT_EQ(pCall->ulRC, (ULONG)ZELMXCC_OK);
    }

    std::string Document()
    {
        std::string str;
        EXPECT_TRUE(TsReadFile(m_strDoc, &str));
        return str;
    }

    TESTX m_x;
    bool m_fX = false;
    uint32_t m_wndHost = 0;
    uint32_t m_wndOwn = 0;
    std::string m_strDir;
    std::string m_strLog;
    std::string m_strDoc;
    SIMWSOBJ m_hObj = NULL;
    PVOID m_hSession = NULL;
    long m_lPid = 0;
    uint32_t m_wnd = 0;
};

class WaylandProgram : public WaylandSession, public ::testing::WithParamInterface<REALPROG> {
};

/* ---- Each program, on X by default ------------------------------------------------ */

TEST_P(WaylandProgram, WindowIsFoundAndBroughtToTheFront)
{
    ASSERT_NO_FATAL_FAILURE(Start(GetParam()));
    ASSERT_NO_FATAL_FAILURE(WaitMainWindow());
    EXPECT_FALSE(Seen(m_strLog, m_lPid, "wayland")) << "drew on Wayland";
    ASSERT_NO_FATAL_FAILURE(PutOwnWindowInFront());

    SimOpsSetClass(m_hSession);
    EXPECT_TRUE(WaitUntilMs([&] { return IsActive(m_wnd); }, ZXC_WAIT_MS))
        << "the program's window is not in front";
}

TEST_P(WaylandProgram, UnmodifiedDocumentEndsByItself)
{
    ENDCALL call;

    ASSERT_NO_FATAL_FAILURE(Start(GetParam()));
    ASSERT_NO_FATAL_FAILURE(WaitMainWindow());
    ASSERT_NO_FATAL_FAILURE(StartEndCall(&call));
    JoinEndCall(&call);
    EXPECT_TRUE(EndedByItself(m_strLog, m_lPid)) << "forced out instead of asked to close";
    EXPECT_EQ(Document(), "hello\n");
}

TEST_P(WaylandProgram, KeptOnWaylandItsWindowIsNotSeenAndTheEndForcesItOut)
{
    SetKeepOnWayland(true);
    ASSERT_NO_FATAL_FAILURE(Start(GetParam()));
    ASSERT_TRUE(WaitUntilMs([&] { return Seen(m_strLog, m_lPid, "wayland"); }, ZXC_WAIT_MS))
        << "did not draw on Wayland";
    EXPECT_TRUE(ProgramWindows(&m_x, m_lPid, false).empty());

    ENDCALL call;
    ASSERT_NO_FATAL_FAILURE(StartEndCall(&call));
    JoinEndCall(&call);
    EXPECT_FALSE(EndedByItself(m_strLog, m_lPid)) << "asked, not forced out";
}

INSTANTIATE_TEST_SUITE_P(Gnome, WaylandProgram, ::testing::ValuesIn(s_aProgs), ProgName);

/* ---- A modified document: the question and its answer -------------------------------- */

typedef struct _ANSWER {
    const REALPROG *pProg;
    const char *pszAnswer;
    xcb_keysym_t key;        /* pressed in the question */
    bool fSaved;             /* the answer saves, and the program ends by itself */
} ANSWER;

static const ANSWER s_aAnswers[] = {
    {&s_aProgs[0], "Save", KEYSYM_RETURN, true},
    {&s_aProgs[0], "Cancel", KEYSYM_ESCAPE, false},
    {&s_aProgs[1], "Save", KEYSYM_RETURN, true},
    {&s_aProgs[1], "Cancel", KEYSYM_ESCAPE, false},
};

static void PrintTo(const ANSWER &a, std::ostream *pos)
{
    *pos << a.pProg->pszName << " " << a.pszAnswer;
}

class WaylandQuestion : public WaylandSession, public ::testing::WithParamInterface<ANSWER> {
};

static std::string AnswerName(const ::testing::TestParamInfo<ANSWER> &info)
{
    return std::string(info.param.pProg->pszName) + "_" + info.param.pszAnswer;
}

TEST_P(WaylandQuestion, IsWaitedForAndItsAnswerHonoured)
{
    const ANSWER &a = GetParam();
    ENDCALL call;
    std::string strTitle;
    uint32_t wndDialog = 0;

    ASSERT_NO_FATAL_FAILURE(Start(*a.pProg));
    ASSERT_NO_FATAL_FAILURE(WaitMainWindow());
    SimOpsSetClass(m_hSession);
    ASSERT_TRUE(WaitUntilMs([&] { return IsActive(m_wnd); }, ZXC_WAIT_MS));

    /* The document changes: its title says so. */
    strTitle = WindowTitle(&m_x, m_wnd);
    ASSERT_TRUE(TypeKey(&m_x, KEYSYM_z));
    ASSERT_TRUE(WaitUntilMs([&] { return WindowTitle(&m_x, m_wnd).find('*') != std::string::npos; },
                            ZXC_WAIT_MS))
        << "not modified; title \"" << WindowTitle(&m_x, m_wnd) << "\" was \"" << strTitle << "\"";

    ASSERT_NO_FATAL_FAILURE(StartEndCall(&call));
    ASSERT_TRUE(WaitUntilMs(
        [&] {
            std::vector<uint32_t> v = ProgramWindows(&m_x, m_lPid, true);
            wndDialog = v.empty() ? 0 : v[0];
            return wndDialog != 0 || EndCallDone(&call);
        },
        ZXC_WAIT_MS));
    ASSERT_NE(wndDialog, 0U) << "the end call returned without a question";

    /* Waited for: well past the pauses after the requests, the question is
     * still up, the program runs and the end call waits. */
    usleep(3000000);
    EXPECT_FALSE(EndCallDone(&call)) << "the end call did not wait for the question";
    EXPECT_EQ(kill((pid_t)m_lPid, 0), 0) << "the program was ended while it asked";
    EXPECT_FALSE(ProgramWindows(&m_x, m_lPid, true).empty()) << "the question went away";

    /* The user answers. */
    ASSERT_TRUE(WaitUntilMs(
        [&] {
            if (IsActive(wndDialog))
                return true;
            Activate(&m_x, wndDialog);
            return false;
        },
        ZXC_WAIT_MS))
        << "the question did not get the focus";
    ASSERT_TRUE(TypeKey(&m_x, a.key));
    JoinEndCall(&call);

    if (a.fSaved) {
        EXPECT_TRUE(EndedByItself(m_strLog, m_lPid)) << "saved, but did not end by itself";
        EXPECT_EQ(Document(), "zhello\n");
    } else {
        EXPECT_FALSE(EndedByItself(m_strLog, m_lPid)) << "cancelled, yet it ended by itself";
        EXPECT_EQ(Document(), "hello\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Gnome, WaylandQuestion, ::testing::ValuesIn(s_aAnswers), AnswerName);

/* ---- The host program ------------------------------------------------------------------- */

/* zelmxcc-host run with its commands on a pipe and its output in a file;
 * never left running: at the end of its input it ends its sessions and
 * leaves, and one that does not is killed. */
struct HOSTRUN {
    pid_t pid = -1;
    int fdIn = -1;
    int nStatus = -1;
    std::string strOut;

    /* Its input ends; 1 when it left by itself within the wait. */
    bool Finish()
    {
        bool fLeft = false;
        if (fdIn >= 0)
            close(fdIn);
        fdIn = -1;
        if (pid <= 0)
            return false;
        fLeft = WaitUntilMs([&] { return waitpid(pid, &nStatus, WNOHANG) == pid; }, ZXC_WAIT_MS);
        if (!fLeft) {
            kill(pid, SIGKILL);
            waitpid(pid, &nStatus, 0);
        }
        pid = -1;
        return fLeft;
    }
    ~HOSTRUN() { Finish(); }
};

static bool HostStart(HOSTRUN *pRun, const std::string &strOut)
{
    int afd[2];
    pRun->strOut = strOut;
    if (pipe2(afd, O_CLOEXEC) != 0)
        return false;
    pRun->pid = fork();
    if (pRun->pid == 0) {
        int fdOut = open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fdOut < 0 || dup2(afd[0], 0) < 0 || dup2(fdOut, 1) < 0 || dup2(fdOut, 2) < 0)
            _exit(127);
        execl(ZELMXCC_HOST_PATH, "zelmxcc-host", (char *)NULL);
        _exit(127);
    }
    close(afd[0]);
    pRun->fdIn = afd[1];
    return pRun->pid > 0;
}

static void HostSay(HOSTRUN *pRun, const std::string &strLine)
{
    std::string str = strLine + "\n";
    EXPECT_EQ(write(pRun->fdIn, str.data(), str.size()), (ssize_t)str.size());
}

static bool HostSaid(HOSTRUN *pRun, const std::string &strText)
{
    std::string str;
    return TsReadFile(pRun->strOut, &str) && str.find(strText) != std::string::npos;
}

TEST_F(WaylandSession, HostProgramWorksAsOnX)
{
    HOSTRUN run;

    ASSERT_TRUE(HostStart(&run, m_strDir + "/host.out"));
    HostSay(&run, "object doc file " + m_strDoc);
    HostSay(&run, "start doc " + SeenText("mousepad"));
    ASSERT_TRUE(WaitUntilMs([&] { return (m_lPid = SeenPid(m_strLog)) > 0; }, ZXC_WAIT_MS));
    ASSERT_NO_FATAL_FAILURE(WaitMainWindow());
    ASSERT_NO_FATAL_FAILURE(PutOwnWindowInFront());

    HostSay(&run, "front 1");
    EXPECT_TRUE(WaitUntilMs([&] { return IsActive(m_wnd); }, ZXC_WAIT_MS))
        << "the program's window is not in front";
    HostSay(&run, "end 1");
    EXPECT_TRUE(WaitUntilMs([&] { return HostSaid(&run, "SimOpsEndClass = 0: session 1"); },
                            ZXC_WAIT_MS));
    EXPECT_TRUE(EndedByItself(m_strLog, m_lPid)) << "forced out instead of asked to close";

    /* A program that ends by itself: the notification comes through X. */
    HostSay(&run, "object note bytes a note");
    HostSay(&run, "start note yad --text=zelmxcc --timeout=1");
    HostSay(&run, "wait 2 30");
    EXPECT_TRUE(WaitUntilMs(
        [&] { return HostSaid(&run, "notification: message 0x8002: session 2 has ended"); },
        4 * ZXC_WAIT_MS));
    HostSay(&run, "end 2");
    HostSay(&run, "quit");
    EXPECT_TRUE(run.Finish()) << "the host did not leave";
    EXPECT_TRUE(WIFEXITED(run.nStatus) && WEXITSTATUS(run.nStatus) == 0);
    std::string strOut;
    TsReadFile(run.strOut, &strOut);
    EXPECT_TRUE(HostSaid(&run, "SimOpsEndClass = 0: session 2")) << strOut;
}

int main(int argc, char **argv)
{
    /* Before any thread: see s_achKeepEntry. */
    putenv(s_achKeepEntry);
    SetKeepOnWayland(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
