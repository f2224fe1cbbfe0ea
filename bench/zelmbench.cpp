/* SPDX-License-Identifier: MIT */
/*
 * zelmbench.cpp - figures of the class session service against the least
 * the system needs for the same effect, measured in the same run, the two
 * interleaved. Prints one table: medians and minimums in microseconds,
 * the ratio of the medians, and the number of rounds. Needs a display
 * (scripts/bench.sh starts a private one).
 *
 *   zelmbench [--quick] [--only GROUP] [--live N] [--rounds N] --zxcwin PATH
 *
 * GROUP picks one group of rows: notification (start-to-notification),
 * sessions (calls with live sessions), windows, during (a notification
 * during another end call) or big (the start call with a big object).
 * --live N: the sessions rows at N live sessions only, instead of 10, 100,
 * 1000 and 3000; --rounds N: that many rounds of each of them (a loaded
 * machine needs more for steady medians).
 *
 * Programs that run until ended are LONG_PROGRAM below, on every side.
 *
 * Two kinds of counterpart: the raw one (the system calls a host would make
 * without the library, "vs posix_spawnp", "vs kill+reap") and the floor of
 * the library's own design ("vs floor": the same kind of program start, a
 * thread blocked on the program's pidfd, the message sent over a second X
 * connection, the host's wait), done by hand in this program.
 */
#include <algorithm>
#include <atomic>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <limits.h>
#include <unistd.h>
#include <vector>

#include <xcb/res.h>
#include <xcb/xcb.h>

#include "zelmref.h"
#include "zelmxcc.h"
#include "zelmxccint.h"

extern char **environ;

/* The program that runs until it is ended, on every side: tail following
 * /dev/null and one more file (the inputs file, or /dev/null again). */
#define LONG_PROGRAM "tail -q -n0 -f /dev/null"
static const char *const g_apszLong[] = {"tail", "-q", "-n0", "-f", "/dev/null", "/dev/null", NULL};

static bool g_fQuick;
static const char *g_pszOnly;
static int g_nLiveOnly;   /* --live N: the sessions rows at N live sessions alone */
static int g_nRounds;     /* --rounds N: rounds of each sessions row */
static const char *g_pszZxcwin;
static std::string g_strDir;

/* ---- Clock and table ---------------------------------------------------- */

static long long NowNs(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static double Median(std::vector<long long> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    if (n == 0)
        return 0;
    return n % 2 ? (double)v[n / 2] : ((double)v[n / 2 - 1] + (double)v[n / 2]) / 2.0;
}

static double Min(const std::vector<long long> &v)
{
    return v.empty() ? 0 : (double)*std::min_element(v.begin(), v.end());
}

static void Row(const char *pszName, const std::vector<long long> &vLib,
                const std::vector<long long> &vRaw)
{
    double dLib = Median(vLib) / 1000.0;
    double dRaw = Median(vRaw) / 1000.0;
    printf("%-56s %11.1f %11.1f %11.1f %11.1f %7.2fx %5zu\n", pszName, dLib, Min(vLib) / 1000.0,
           dRaw, Min(vRaw) / 1000.0, dRaw > 0 ? dLib / dRaw : 0.0, vLib.size());
    fflush(stdout);
}

/* ---- Raw processes ------------------------------------------------------- */

static pid_t Spawn(const char *const *ppszArgs)
{
    pid_t pid = 0;
    if (posix_spawnp(&pid, ppszArgs[0], NULL, NULL, (char *const *)ppszArgs, environ) != 0)
        return -1;
    return pid;
}

static int PidfdOpen(pid_t pid)
{
    return (int)syscall(SYS_pidfd_open, pid, 0);
}

static void WaitPidfd(int fdPid)
{
    struct pollfd pfd = {fdPid, POLLIN, 0};
    while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
}

static void KillReap(pid_t pid)
{
    kill(pid, SIGKILL);
    waitpid(pid, NULL, 0);
}

/* ---- X -------------------------------------------------------------------- */

static xcb_connection_t *g_pConn;
static xcb_window_t g_wndRoot;
static xcb_window_t g_wndNotify;
static xcb_atom_t g_atomMessage;
static xcb_connection_t *g_pConnFloor; /* the floor's watchers send over it */

static xcb_atom_t Atom(const char *pszName)
{
    xcb_intern_atom_reply_t *p =
        xcb_intern_atom_reply(g_pConn, xcb_intern_atom(g_pConn, 0, (uint16_t)strlen(pszName), pszName), NULL);
    xcb_atom_t a = p ? p->atom : XCB_NONE;
    free(p);
    return a;
}

static bool XOpen(void)
{
    int nScreen = 0;
    g_pConn = xcb_connect(NULL, &nScreen);
    if (xcb_connection_has_error(g_pConn))
        return false;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(g_pConn));
    for (int i = 0; i < nScreen; i++)
        xcb_screen_next(&it);
    g_wndRoot = it.data->root;
    g_wndNotify = xcb_generate_id(g_pConn);
    xcb_create_window(g_pConn, 0, g_wndNotify, g_wndRoot, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, NULL);
    g_atomMessage = Atom(ZELMXCC_X11_MESSAGE);
    g_pConnFloor = xcb_connect(NULL, NULL);
    return !xcb_connection_has_error(g_pConnFloor);
}

/* A client message of 32-bit items to the window's creator alone: the
 * first item ul0, the others 0. */
static void SendClientMessage(xcb_connection_t *pConn, xcb_window_t wnd, xcb_atom_t atomType,
                              uint32_t ul0)
{
    xcb_client_message_event_t ev;
    memset(&ev, 0, sizeof(ev));
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = wnd;
    ev.type = atomType;
    ev.data.data32[0] = ul0;
    xcb_send_event(pConn, 0, wnd, XCB_EVENT_MASK_NO_EVENT, (const char *)&ev);
}

/* Wait for the library's message ulMsg to our window. */
static bool WaitMessage(ULONG ulMsg, int nTimeoutMs)
{
    long long llEnd = NowNs() + (long long)nTimeoutMs * 1000000LL;
    for (;;) {
        xcb_generic_event_t *p;
        while ((p = xcb_poll_for_event(g_pConn)) != NULL) {
            bool fHit = (p->response_type & 0x7f) == XCB_CLIENT_MESSAGE &&
                        ((xcb_client_message_event_t *)p)->type == g_atomMessage &&
                        ((xcb_client_message_event_t *)p)->data.data32[0] == ulMsg;
            free(p);
            if (fHit)
                return true;
        }
        long long llLeft = llEnd - NowNs();
        if (llLeft <= 0 || xcb_connection_has_error(g_pConn))
            return false;
        struct pollfd pfd = {xcb_get_file_descriptor(g_pConn), POLLIN, 0};
        poll(&pfd, 1, (int)(llLeft / 1000000LL) + 1);
    }
}

/* Windows of another client: W mapped top-level windows. */
static std::vector<xcb_window_t> MakeWindows(int nWindows)
{
    std::vector<xcb_window_t> v;
    for (int i = 0; i < nWindows; i++) {
        xcb_window_t w = xcb_generate_id(g_pConn);
        xcb_create_window(g_pConn, XCB_COPY_FROM_PARENT, w, g_wndRoot, (int16_t)(i % 500), 0, 20, 20,
                          0, XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, NULL);
        xcb_map_window(g_pConn, w);
        v.push_back(w);
    }
    free(xcb_get_input_focus_reply(g_pConn, xcb_get_input_focus(g_pConn), NULL));
    return v;
}

static void DestroyWindows(const std::vector<xcb_window_t> &v)
{
    for (xcb_window_t w : v)
        xcb_destroy_window(g_pConn, w);
    free(xcb_get_input_focus_reply(g_pConn, xcb_get_input_focus(g_pConn), NULL));
}

/*
 * The least X work of a walk, requests sent together: the manager check,
 * the window list, every window's creator asked at once; then, for the
 * program's windows, visibility and protocols at once.
 */
static std::vector<xcb_window_t> FloorFindWindows(uint32_t ulPid, bool *pfManager)
{
    xcb_get_property_cookie_t ckCheck = xcb_get_property(g_pConn, 0, g_wndRoot, Atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1);
    xcb_get_property_cookie_t ckStack = xcb_get_property(g_pConn, 0, g_wndRoot, Atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW, 0, 0x100000);
    xcb_query_tree_cookie_t ckTree = xcb_query_tree(g_pConn, g_wndRoot);
    xcb_get_property_reply_t *pCheck = xcb_get_property_reply(g_pConn, ckCheck, NULL);
    xcb_get_property_reply_t *pStack = xcb_get_property_reply(g_pConn, ckStack, NULL);
    xcb_query_tree_reply_t *pTree = xcb_query_tree_reply(g_pConn, ckTree, NULL);
    *pfManager = pCheck && xcb_get_property_value_length(pCheck) == 4;
    std::vector<xcb_window_t> vAll;
    if (*pfManager && pStack) {
        xcb_window_t *p = (xcb_window_t *)xcb_get_property_value(pStack);
        vAll.assign(p, p + xcb_get_property_value_length(pStack) / 4);
    } else if (pTree) {
        xcb_window_t *p = xcb_query_tree_children(pTree);
        vAll.assign(p, p + xcb_query_tree_children_length(pTree));
    }
    free(pCheck);
    free(pStack);
    free(pTree);
    std::vector<xcb_res_query_client_ids_cookie_t> vCk;
    for (xcb_window_t w : vAll) {
        xcb_res_client_id_spec_t spec = {w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        vCk.push_back(xcb_res_query_client_ids(g_pConn, 1, &spec));
    }
    std::vector<xcb_window_t> vMine;
    for (size_t i = 0; i < vAll.size(); i++) {
        xcb_res_query_client_ids_reply_t *p = xcb_res_query_client_ids_reply(g_pConn, vCk[i], NULL);
        if (p) {
            xcb_res_client_id_value_iterator_t it = xcb_res_query_client_ids_ids_iterator(p);
            if (it.rem > 0 && xcb_res_client_id_value_value_length(it.data) >= 1 &&
                *xcb_res_client_id_value_value(it.data) == ulPid)
                vMine.push_back(vAll[vAll.size() - 1 - i]);
        }
        free(p);
    }
    (void)vMine;
    std::vector<xcb_window_t> vTopFirst;
    for (size_t i = vAll.size(); i-- > 0;) {
        if (std::find(vMine.begin(), vMine.end(), vAll[vAll.size() - 1 - i]) != vMine.end())
            vTopFirst.push_back(vAll[vAll.size() - 1 - i]);
    }
    return vTopFirst;
}

static void FloorSet(uint32_t ulPid)
{
    bool fManager;
    std::vector<xcb_window_t> v = FloorFindWindows(ulPid, &fManager);
    if (v.empty())
        return;
    uint32_t ulMode = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(g_pConn, v[0], XCB_CONFIG_WINDOW_STACK_MODE, &ulMode);
    xcb_set_input_focus(g_pConn, XCB_INPUT_FOCUS_PARENT, v[0], XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(g_pConn, xcb_get_input_focus(g_pConn), NULL));
}

static void FloorEnd(pid_t pid)
{
    bool fManager;
    std::vector<xcb_window_t> v = FloorFindWindows((uint32_t)pid, &fManager);
    xcb_atom_t atomProtocols = Atom("WM_PROTOCOLS");
    xcb_atom_t atomDelete = Atom("WM_DELETE_WINDOW");
    std::vector<xcb_get_window_attributes_cookie_t> vA;
    std::vector<xcb_get_property_cookie_t> vP;
    for (xcb_window_t w : v) {
        vA.push_back(xcb_get_window_attributes(g_pConn, w));
        vP.push_back(xcb_get_property(g_pConn, 0, w, atomProtocols, XCB_ATOM_ATOM, 0, 64));
    }
    for (size_t i = 0; i < v.size(); i++) {
        free(xcb_get_window_attributes_reply(g_pConn, vA[i], NULL));
        free(xcb_get_property_reply(g_pConn, vP[i], NULL));
        SendClientMessage(g_pConn, v[i], atomProtocols, atomDelete);
        free(xcb_get_input_focus_reply(g_pConn, xcb_get_input_focus(g_pConn), NULL));
        usleep(CCCLOSE_PAUSE * 1000);
    }
    kill(pid, SIGKILL);
}

/* ---- The floor of the design: a session by hand ----------------------------- */

/*
 * What the library's design does for a session, and nothing else, done by
 * hand with the same kind of calls: the program started as the library
 * starts it (clone with a pidfd, the child sharing memory until its exec:
 * standard input from /dev/null, the other descriptors closed at the exec,
 * default signal actions, a session of its own, PATH searched), a detached
 * thread with a monitor's stack blocked on the pidfd which, once the program
 * has ended, sends the host's message over an X connection of its own (a
 * second client, as the library's is) and then collects the program.
 */
struct FloorChild {
    char *const *ppszPaths; /* the places to try, null-terminated */
    char *const *ppszArgs;
};

struct FloorWatch {
    int fdPid;
    ULONG ulMsg;
};

/* Watchers that have not finished with the floor's connection yet. */
static std::atomic<int> g_nFloorWatchers;

#if defined(__SANITIZE_THREAD__)
/* As in the library: past the thread sanitizer, which takes a clone for a
 * fork and resets its state in a child that here shares our memory. */
extern "C" int __clone(int (*pfn)(void *), void *pStack, int nFlags, void *pArg, ...);
#define FLOOR_CLONE __clone
#else
#define FLOOR_CLONE clone
#endif

__attribute__((no_sanitize("address", "thread", "undefined"))) static int
FloorChildMain(void *pv)
{
    FloorChild *pChild = (FloorChild *)pv;
    unsigned long aulOld[4];
    unsigned long aulDefault[4] = {0, 0, 0, 0};
    unsigned long ulNoSignals = 0;
    long lFd = syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY);

    if (lFd > 0) {
        syscall(SYS_dup3, lFd, 0L, 0L);
        syscall(SYS_close, lFd);
    }
    syscall(SYS_close_range, 3U, ~0U, 1U << 2 /* CLOSE_RANGE_CLOEXEC */);
    for (int nSig = 1; nSig < 65; nSig++) {
        if (nSig != SIGKILL && nSig != SIGSTOP &&
            syscall(SYS_rt_sigaction, (long)nSig, NULL, aulOld, sizeof(ulNoSignals)) == 0 &&
            aulOld[0] != 0)
            syscall(SYS_rt_sigaction, (long)nSig, aulDefault, NULL, sizeof(ulNoSignals));
    }
    syscall(SYS_setsid);
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &ulNoSignals, NULL, sizeof(ulNoSignals));
    for (int i = 0; pChild->ppszPaths[i] != NULL; i++)
        syscall(SYS_execve, pChild->ppszPaths[i], pChild->ppszArgs, environ);
    return 127;
}

/* The places PATH gives for a program name, as the library tries them. */
static std::vector<std::string> FloorPaths(const char *pszName)
{
    std::vector<std::string> v;
    const char *pszPath = getenv("PATH");
    std::string sPath = pszPath != NULL ? pszPath : "/usr/bin:/bin";
    size_t pos = 0;
    for (;;) {
        size_t end = sPath.find(':', pos);
        std::string sDir = sPath.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        v.push_back((sDir.empty() ? std::string(".") : sDir) + "/" + pszName);
        if (end == std::string::npos)
            break;
        pos = end + 1;
    }
    return v;
}

static void *FloorWatchMain(void *pv)
{
    FloorWatch *pWatch = (FloorWatch *)pv;
    WaitPidfd(pWatch->fdPid);
    SendClientMessage(g_pConnFloor, g_wndNotify, g_atomMessage, pWatch->ulMsg);
    xcb_flush(g_pConnFloor);
    siginfo_t si;
    memset(&si, 0, sizeof(si));
    while (waitid((idtype_t)P_PIDFD, (id_t)pWatch->fdPid, &si, WEXITED) != 0 && errno == EINTR) {
    }
    close(pWatch->fdPid);
    delete pWatch;
    g_nFloorWatchers--;
    return NULL;
}

/*
 * A session by hand: LONG_PROGRAM with /dev/null as its inputs (as the
 * library's data-file rows run it) started as the library starts
 * it, and its watcher thread, which sends ulMsg once the program has ended.
 * Returns the program's process identifier, or -1.
 */
static pid_t FloorStart(ULONG ulMsg)
{
    static std::vector<std::string> vPaths = FloorPaths("tail");
    std::vector<char *> vpszPaths;
    for (const std::string &s : vPaths)
        vpszPaths.push_back((char *)s.c_str());
    vpszPaths.push_back(NULL);
    FloorChild child = {vpszPaths.data(), (char *const *)g_apszLong};

    const size_t cbChildStack = 32 * 1024;
    char *pbStack = (char *)malloc(cbChildStack);
    if (pbStack == NULL)
        return -1;
    sigset_t sigAll, sigOld;
    sigfillset(&sigAll);
    pthread_sigmask(SIG_SETMASK, &sigAll, &sigOld);
    int fdPid = -1;
    pid_t pid = FLOOR_CLONE(FloorChildMain, (void *)(((uintptr_t)pbStack + cbChildStack) & ~(uintptr_t)63),
                            CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &child, &fdPid);
    pthread_sigmask(SIG_SETMASK, &sigOld, NULL);
    free(pbStack);
    if (pid < 0)
        return -1;

    FloorWatch *pWatch = new FloorWatch{fdPid, ulMsg};
    g_nFloorWatchers++;
    pthread_attr_t attr;
    pthread_t tid;
    long lPage = sysconf(_SC_PAGESIZE);
    size_t cbStack = CCTHREAD_STACK + PTHREAD_STACK_MIN;
    if (lPage > 0 && cbStack % (size_t)lPage != 0)
        cbStack += (size_t)lPage - cbStack % (size_t)lPage;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, cbStack);
    if (pthread_create(&tid, &attr, FloorWatchMain, pWatch) != 0) {
        fprintf(stderr, "zelmbench: no watcher thread\n");
        kill(pid, SIGKILL);
        waitpid(pid, NULL, 0);
        close(fdPid);
        delete pWatch;
        g_nFloorWatchers--;
        pid = -1;
    }
    pthread_attr_destroy(&attr);
    return pid;
}

/* The floor's notification: the program killed, to the host's wait. */
static long long FloorKillToMessage(pid_t pid, ULONG ulMsg)
{
    long long t0 = NowNs();
    kill(pid, SIGKILL);
    if (!WaitMessage(ulMsg, 10000))
        fprintf(stderr, "zelmbench: no message from the floor's watcher\n");
    return NowNs() - t0;
}

/* ---- Library ------------------------------------------------------------- */

static SIMWSOBJ BytesObject(size_t cb)
{
    SIMWSOBJ h = ZelmWsCreateObj(0, FALSE);
    std::string s(cb, 'z');
    ZelmWsSetData(h, s.data(), (ULONG)s.size());
    return h;
}

static PVOID Start(SIMWSOBJ hObj, const char *pszProgram, ULONG ulMsg)
{
    PVOID h = NULL;
    SimOpsStartClass((HWND)(uintptr_t)g_wndNotify, ulMsg, hObj, 0, (PSZ)pszProgram, NULL, NULL, NULL, &h);
    return h;
}

/* The library's notification: the session's program killed, to the host's
 * wait. */
static long long LibKillToMessage(PVOID hSession, ULONG ulMsg)
{
    long long t0 = NowNs();
    kill((pid_t)((POPSCCINFO)hSession)->procId, SIGKILL);
    if (!WaitMessage(ulMsg, 10000))
        fprintf(stderr, "zelmbench: no notification\n");
    return NowNs() - t0;
}

/*
 * A program just started may still be in its exec after the start has
 * returned: the exec closes the descriptors it inherited, and the host
 * holds one per live session (2 to 3 ms for 3000 of them). Ending or
 * killing it meanwhile waits for that. What is timed on a program that was
 * just started therefore waits until it has closed them, on both sides.
 */
static void WaitExecDone(pid_t pid)
{
    std::string sFds = "/proc/" + std::to_string(pid) + "/fd";
    for (int nTries = 0; nTries < 5000; nTries++) {
        DIR *pDir = opendir(sFds.c_str());
        if (pDir == NULL)
            return;
        int nEntries = 0;
        while (readdir(pDir) != NULL)
            nEntries++;
        closedir(pDir);
        if (nEntries < 32)
            return;
        usleep(1000);
    }
}

static bool WaitFile(const std::string &s, int nMs)
{
    for (int i = 0; i < nMs; i++) {
        if (access(s.c_str(), F_OK) == 0)
            return true;
        usleep(1000);
    }
    return false;
}

/* A zxcwin, through the library or raw; waits until its window is up. */
static std::string ZxcwinReady(int n)
{
    return g_strDir + "/ready" + std::to_string(n);
}

static int g_nZxc;

static PVOID StartZxcwinLib(SIMWSOBJ hObj)
{
    std::string sReady = ZxcwinReady(++g_nZxc);
    std::string sCmd = std::string(g_pszZxcwin) + " --windows v --ready " + sReady;
    PVOID h = Start(hObj, sCmd.c_str(), 7);
    if (!WaitFile(sReady, 10000))
        fprintf(stderr, "zelmbench: zxcwin did not come up\n");
    unlink(sReady.c_str());
    return h;
}

static pid_t StartZxcwinRaw(void)
{
    std::string sReady = ZxcwinReady(++g_nZxc);
    const char *apsz[] = {g_pszZxcwin, "--windows", "v", "--ready", sReady.c_str(), "/dev/null", NULL};
    pid_t pid = Spawn(apsz);
    if (!WaitFile(sReady, 10000))
        fprintf(stderr, "zelmbench: zxcwin did not come up\n");
    unlink(sReady.c_str());
    return pid;
}

static ULONG g_ulMsg = 100;

/* ---- Rows ------------------------------------------------------------------ */

/*
 * The raw side of a start-to-notification round: "true" run with the file
 * pszFile as its argument, as the library runs it with the inputs file
 * (GNU true reads its locale when it is given an argument, which costs it
 * about a millisecond), waited for on its pidfd and collected. With pbBytes,
 * the cbBytes are first written into pszFile, as the library does for a
 * bytes object, and the file is removed afterwards, outside the time.
 * Returns the nanoseconds taken.
 */
static long long RawTrueToEnd(const char *pszFile, const char *pbBytes, size_t cbBytes)
{
    const char *apsz[] = {"true", pszFile, NULL};
    long long t0 = NowNs();
    if (pbBytes != NULL) {
        int fdFile = open(pszFile, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fdFile < 0 || write(fdFile, pbBytes, cbBytes) != (ssize_t)cbBytes)
            fprintf(stderr, "zelmbench: cannot write %s\n", pszFile);
        if (fdFile >= 0)
            close(fdFile);
    }
    pid_t pid = Spawn(apsz);
    int fd = PidfdOpen(pid);
    WaitPidfd(fd);
    waitpid(pid, NULL, 0);
    long long llTaken = NowNs() - t0;
    close(fd);
    if (pbBytes != NULL)
        unlink(pszFile);
    return llTaken;
}

/* Start-to-notification of "true" against its raw side: for a data-file
 * object pszDataFile is the file; for a bytes object (pszDataFile null) the
 * raw side writes the same cbBytes bytes. */
static void RowStartToNotification(const char *pszName, SIMWSOBJ hObj, const char *pszDataFile,
                                   size_t cbBytes, int nRounds)
{
    std::vector<long long> vLib, vRaw;
    std::string sRaw = g_strDir + "/rawinputs";
    std::vector<char> vBytes(cbBytes, 'z');
    for (int i = 0; i < nRounds; i++) {
        ULONG ulMsg = ++g_ulMsg;
        long long t0 = NowNs();
        PVOID h = Start(hObj, "true", ulMsg);
        bool fOk = WaitMessage(ulMsg, 10000);
        vLib.push_back(NowNs() - t0);
        if (!fOk)
            fprintf(stderr, "zelmbench: no notification\n");
        SimOpsEndClass(h);

        if (pszDataFile != NULL)
            vRaw.push_back(RawTrueToEnd(pszDataFile, NULL, 0));
        else
            vRaw.push_back(RawTrueToEnd(sRaw.c_str(), vBytes.data(), cbBytes));
    }
    Row(pszName, vLib, vRaw);
}

/* Ratios that the closing lines set against each other, by live sessions. */
struct LoadRatios {
    int nLive;
    double dEnd;    /* end call, lib/raw */
    double dEndLib; /* end call, the library's median */
    double dNewest; /* notification of the newest killed, lib/floor */
};
static std::vector<LoadRatios> g_vRatios;

static double Ratio(const std::vector<long long> &vLib, const std::vector<long long> &vRaw)
{
    double dRaw = Median(vRaw);
    return dRaw > 0 ? Median(vLib) / dRaw : 0.0;
}

/*
 * The calls with the sessions of pvLive running (each started with a
 * message of its own, in pvMsgs), each round interleaved with its
 * counterparts: the start and the end call against their raw calls; the
 * start of a program whose data file is /dev/null against the floor's
 * start; the notification of the newest session (the registry's tail)
 * killed, and of the oldest (its head), against the floor's; the start to
 * the notification of "true" against its raw side. The oldest session is
 * ended after its round and a new one takes its place at the tail, so that
 * the number of live sessions stays.
 */
static void RowsAtLoad(int nRounds, std::vector<PVOID> *pvLive, std::vector<ULONG> *pvMsgs)
{
    std::vector<long long> vStartL, vStartR, vEndL, vEndR, vNoteL, vNoteR;
    std::vector<long long> vStartFileL, vStartFloor, vNewestL, vOldestL, vKillFloor;
    SIMWSOBJ hObj = BytesObject(64);
    SIMWSOBJ hFile = ZelmWsCreateObj(0, FALSE);
    ZelmWsSetDataFile(hFile, (PSZ) "/dev/null");
    std::string sRaw = g_strDir + "/rawinputs";
    const char achBytes[64] = {'z'};
    for (int i = 0; i < nRounds; i++) {
        /* Each side's program, still in its exec, slows what comes next:
         * the sides take turns at going first. */
        long long t0 = 0;
        PVOID h = NULL;
        pid_t pid = -1;
        for (int nSide = 0; nSide < 2; nSide++) {
            t0 = NowNs();
            if ((nSide + i) % 2 == 0) {
                h = Start(hObj, LONG_PROGRAM, 1);
                vStartL.push_back(NowNs() - t0);
            } else {
                pid = Spawn((const char *const *)g_apszLong);
                vStartR.push_back(NowNs() - t0);
            }
        }

        WaitExecDone((pid_t)((POPSCCINFO)h)->procId);
        WaitExecDone(pid);
        t0 = NowNs();
        SimOpsEndClass(h);
        vEndL.push_back(NowNs() - t0);
        t0 = NowNs();
        KillReap(pid);
        vEndR.push_back(NowNs() - t0);

        /* A session at the tail and one by hand, started and then killed
         * (once their watchers wait: a monitor is started at the end of the
         * start call) in turns, first one side, then the other. */
        ULONG ulMsgL = ++g_ulMsg;
        ULONG ulMsgF = ++g_ulMsg;
        pid_t pidFloor = -1;
        for (int nSide = 0; nSide < 2; nSide++) {
            t0 = NowNs();
            if ((nSide + i) % 2 == 0) {
                h = Start(hFile, LONG_PROGRAM, ulMsgL);
                vStartFileL.push_back(NowNs() - t0);
            } else {
                pidFloor = FloorStart(ulMsgF);
                vStartFloor.push_back(NowNs() - t0);
            }
        }
        WaitExecDone((pid_t)((POPSCCINFO)h)->procId);
        WaitExecDone(pidFloor);
        usleep(2000);
        if (i % 2 == 1)
            vKillFloor.push_back(FloorKillToMessage(pidFloor, ulMsgF));
        vNewestL.push_back(LibKillToMessage(h, ulMsgL));
        if (i % 2 == 0)
            vKillFloor.push_back(FloorKillToMessage(pidFloor, ulMsgF));
        SimOpsEndClass(h);

        /* The head's turn; then a new session at the tail. */
        if (!pvLive->empty()) {
            vOldestL.push_back(LibKillToMessage(pvLive->front(), pvMsgs->front()));
            SimOpsEndClass(pvLive->front());
            pvLive->erase(pvLive->begin());
            pvMsgs->erase(pvMsgs->begin());
            pvMsgs->push_back(++g_ulMsg);
            pvLive->push_back(Start(hObj, LONG_PROGRAM, pvMsgs->back()));
        }

        ULONG ulMsg = ++g_ulMsg;
        t0 = NowNs();
        h = Start(hObj, "true", ulMsg);
        WaitMessage(ulMsg, 10000);
        vNoteL.push_back(NowNs() - t0);
        SimOpsEndClass(h);
        vNoteR.push_back(RawTrueToEnd(sRaw.c_str(), achBytes, sizeof(achBytes)));
    }
    std::string sSuffix = " [" + std::to_string(pvLive->size()) + " live]";
    Row(("start call vs posix_spawnp" + sSuffix).c_str(), vStartL, vStartR);
    Row(("start call, data file vs floor" + sSuffix).c_str(), vStartFileL, vStartFloor);
    Row(("end call, windowless vs kill+reap" + sSuffix).c_str(), vEndL, vEndR);
    Row(("notification, newest killed vs floor" + sSuffix).c_str(), vNewestL, vKillFloor);
    if (!vOldestL.empty())
        Row(("notification, oldest killed vs floor" + sSuffix).c_str(), vOldestL, vKillFloor);
    Row(("start-to-notification vs write+spawn+pidfd" + sSuffix).c_str(), vNoteL, vNoteR);
    g_vRatios.push_back({(int)pvLive->size(), Ratio(vEndL, vEndR), Median(vEndL),
                         Ratio(vNewestL, vKillFloor)});
    ZelmWsDestroyObj(hFile);
    ZelmWsDestroyObj(hObj);
}

static long ProcStatus(const char *pszKey)
{
    FILE *pf = fopen("/proc/self/status", "r");
    char ach[256];
    long l = 0;
    size_t cch = strlen(pszKey);
    while (pf && fgets(ach, sizeof(ach), pf)) {
        if (strncmp(ach, pszKey, cch) == 0)
            l = atol(ach + cch);
    }
    if (pf)
        fclose(pf);
    return l;
}

static int CountFds(void)
{
    int n = 0;
    for (int fd = 0; fd < 65536; fd++) {
        if (fcntl(fd, F_GETFD) != -1)
            n++;
    }
    return n;
}

static void RowsWithLiveSessions(int nLive, int nRounds)
{
    std::vector<PVOID> vLive;
    std::vector<ULONG> vMsgs;
    SIMWSOBJ hObj = BytesObject(64);
    long lRss0 = ProcStatus("VmRSS:"), lThreads0 = ProcStatus("Threads:");
    int nFds0 = CountFds();
    for (int i = 0; i < nLive; i++) {
        ULONG ulMsg = ++g_ulMsg;
        PVOID h = Start(hObj, LONG_PROGRAM, ulMsg);
        if (h == NULL) {
            fprintf(stderr, "zelmbench: only %d live sessions\n", i);
            break;
        }
        vLive.push_back(h);
        vMsgs.push_back(ulMsg);
    }
    usleep(200000);
    int n = (int)vLive.size();
    if (n > 0)
        printf("%-56s %8.1f KiB rss %6.2f threads %6.2f fds\n",
               ("per session at " + std::to_string(n) + " live").c_str(),
               (double)(ProcStatus("VmRSS:") - lRss0) / n,
               (double)(ProcStatus("Threads:") - lThreads0) / n, (double)(CountFds() - nFds0) / n);
    RowsAtLoad(nRounds, &vLive, &vMsgs);
    for (PVOID h : vLive)
        SimOpsEndClass(h);
    ZelmWsDestroyObj(hObj);
    usleep(200000 + 200 * n);
}

/* The targets the rows above add up to: the notification against its floor
 * at each number of live sessions, and the end call's ratio at the most
 * sessions over the same at the fewest. */
static void PrintLoadTargets(void)
{
    if (g_vRatios.empty())
        return;
    printf("notification of the newest killed, lib/floor:");
    for (const LoadRatios &r : g_vRatios)
        printf("  %.2fx [%d live]", r.dNewest, r.nLive);
    printf("\n");
    const LoadRatios &rFew = g_vRatios.front(), &rMany = g_vRatios.back();
    if (g_vRatios.size() > 1 && rFew.dEnd > 0 && rFew.dEndLib > 0)
        printf("end call at %d live over at %d live: lib/raw %.2fx, lib %.2fx\n", rMany.nLive,
               rFew.nLive, rMany.dEnd / rFew.dEnd, rMany.dEndLib / rFew.dEndLib);
    fflush(stdout);
}

static void RowsWindows(int nWindows, int nRounds)
{
    std::vector<xcb_window_t> vOther = MakeWindows(nWindows);
    std::vector<long long> vSetL, vSetR, vEndL, vEndR;
    SIMWSOBJ hObj = BytesObject(8);
    usleep(100000);
    for (int i = 0; i < nRounds; i++) {
        PVOID h = StartZxcwinLib(hObj);
        pid_t pid = StartZxcwinRaw();
        long long t0 = NowNs();
        SimOpsSetClass(h);
        vSetL.push_back(NowNs() - t0);
        t0 = NowNs();
        FloorSet((uint32_t)pid);
        vSetR.push_back(NowNs() - t0);
        t0 = NowNs();
        SimOpsEndClass(h);
        vEndL.push_back(NowNs() - t0);
        t0 = NowNs();
        FloorEnd(pid);
        vEndR.push_back(NowNs() - t0);
        waitpid(pid, NULL, 0);
    }
    std::string s = "set call vs batched X, " + std::to_string(nWindows) + " other windows";
    Row(s.c_str(), vSetL, vSetR);
    s = "end call vs batched X, " + std::to_string(nWindows) + " other windows";
    Row(s.c_str(), vEndL, vEndR);
    ZelmWsDestroyObj(hObj);
    DestroyWindows(vOther);
}

/* A program that ends 10 ms into another session's end call (a window
 * that ignores the close request, so the end call pauses): the time from
 * its end to the host's notification, against kill + reap, and against the
 * floor's notification during an end call of the same kind. */
static void EndInThread(PVOID hSession, pthread_t *pth)
{
    pthread_create(pth, NULL, [](void *p) -> void * { SimOpsEndClass(p); return NULL; }, hSession);
    usleep(10000);
}

static void RowNotificationDuringEnd(int nRounds)
{
    std::vector<long long> vLib, vRaw, vFloor;
    SIMWSOBJ hObj = BytesObject(8);
    for (int i = 0; i < nRounds; i++) {
        PVOID hA = StartZxcwinLib(hObj);
        ULONG ulMsg = ++g_ulMsg;
        PVOID hB = Start(hObj, LONG_PROGRAM, ulMsg);
        pid_t pidB = (pid_t)((POPSCCINFO)hB)->procId;
        pthread_t th;
        EndInThread(hA, &th);
        long long t0 = NowNs();
        kill(pidB, SIGKILL);
        WaitMessage(ulMsg, 10000);
        vLib.push_back(NowNs() - t0);
        pthread_join(th, NULL);
        SimOpsEndClass(hB);

        hA = StartZxcwinLib(hObj);
        ulMsg = ++g_ulMsg;
        pid_t pidFloor = FloorStart(ulMsg);
        EndInThread(hA, &th);
        vFloor.push_back(FloorKillToMessage(pidFloor, ulMsg));
        pthread_join(th, NULL);

        pid_t pid = Spawn((const char *const *)g_apszLong);
        int fd = PidfdOpen(pid);
        t0 = NowNs();
        kill(pid, SIGKILL);
        WaitPidfd(fd);
        waitpid(pid, NULL, 0);
        vRaw.push_back(NowNs() - t0);
        close(fd);
    }
    Row("notification during another end call vs kill+reap", vLib, vRaw);
    Row("notification during another end call vs floor", vLib, vFloor);
    ZelmWsDestroyObj(hObj);
}

/* Open a new file and write cb bytes into it in pieces of at most cbPiece
 * bytes (0: as few writes as the system takes); the file is removed. */
static void RawWriteFile(const std::string &sFile, const char *pb, size_t cb, size_t cbPiece)
{
    int fd = open(sFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    for (size_t off = 0; fd >= 0 && off < cb;) {
        size_t cbNow = cbPiece == 0 || cb - off < cbPiece ? cb - off : cbPiece;
        ssize_t n = write(fd, pb + off, cbNow);
        if (n <= 0)
            break;
        off += (size_t)n;
    }
    if (fd >= 0)
        close(fd);
}

/*
 * The start call with a big bytes object. Its raw counterparts, each round
 * interleaved with it: open + write of the same bytes (from a buffer that
 * stays in memory, in as few writes as the system takes, and in pieces of
 * 32000 bytes as the library writes them), the store's copy of the bytes
 * alone (query + release), and the library's own steps done by hand (the
 * store's copy, written in 32000-byte pieces, released). Writing from
 * memory that was just handed out costs far more than writing from memory
 * in use on some virtual machines, which is why the by-hand row is there.
 */
static void RowBigStart(size_t cb, int nRounds, const char *pszName)
{
    std::vector<long long> vLib, vRaw, vRawPieces, vCopy, vByHand;
    SIMWSOBJ hObj = BytesObject(cb);
    std::string sRaw = g_strDir + "/raw";
    std::vector<char> vBytes(cb, 'z');
    for (int i = 0; i < nRounds; i++) {
        SIMBUFFERSTRUCT buf;
        RCSTRUCT rc;
        memset(&buf, 0, sizeof(buf));
        memset(&rc, 0, sizeof(rc));
        buf.ulStruct = sizeof(buf);
        rc.ulStruct = sizeof(rc);
        long long t0 = NowNs();
        SimWsQueryObj(hObj, CCMODE_DEFAULT, CCATTR_BUFFER, &buf, &rc);
        SimOpsFreeMem(buf.pucBuffer, &rc);
        vCopy.push_back(NowNs() - t0);

        t0 = NowNs();
        PVOID h = Start(hObj, "true", 1);
        vLib.push_back(NowNs() - t0);
        SimOpsEndClass(h);

        t0 = NowNs();
        RawWriteFile(sRaw, vBytes.data(), cb, 0);
        vRaw.push_back(NowNs() - t0);
        unlink(sRaw.c_str());

        t0 = NowNs();
        RawWriteFile(sRaw, vBytes.data(), cb, CCWRITE_PIECE);
        vRawPieces.push_back(NowNs() - t0);
        unlink(sRaw.c_str());

        memset(&buf, 0, sizeof(buf));
        buf.ulStruct = sizeof(buf);
        t0 = NowNs();
        SimWsQueryObj(hObj, CCMODE_DEFAULT, CCATTR_BUFFER, &buf, &rc);
        RawWriteFile(sRaw, (const char *)buf.pucBuffer, cb, CCWRITE_PIECE);
        SimOpsFreeMem(buf.pucBuffer, &rc);
        vByHand.push_back(NowNs() - t0);
        unlink(sRaw.c_str());
    }
    std::vector<long long> vOwn;
    for (size_t i = 0; i < vLib.size(); i++)
        vOwn.push_back(vLib[i] - (long long)Median(vCopy));
    std::string s = std::string("start call, ") + pszName + " bytes vs open+write";
    Row(s.c_str(), vLib, vRaw);
    s = std::string("  less the store's copy, ") + pszName;
    Row(s.c_str(), vOwn, vRaw);
    s = std::string("  less the store's copy vs 32000-byte writes");
    Row(s.c_str(), vOwn, vRawPieces);
    s = std::string("  vs the same steps by hand");
    Row(s.c_str(), vLib, vByHand);
    ZelmWsDestroyObj(hObj);
}

/* Whether the run takes the group of rows pszGroup. */
static bool Runs(const char *pszGroup)
{
    return g_pszOnly == NULL || strcmp(g_pszOnly, pszGroup) == 0;
}

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--quick") == 0)
            g_fQuick = true;
        else if (strcmp(argv[i], "--zxcwin") == 0 && i + 1 < argc)
            g_pszZxcwin = argv[++i];
        else if (strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            g_pszOnly = argv[++i];
        else if (strcmp(argv[i], "--live") == 0 && i + 1 < argc)
            g_nLiveOnly = atoi(argv[++i]);
        else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
            g_nRounds = atoi(argv[++i]);
    }
    if (g_pszZxcwin == NULL) {
        fprintf(stderr, "usage: zelmbench [--quick] [--only GROUP] [--live N] [--rounds N] --zxcwin PATH\n");
        return 2;
    }
    char achDir[] = "/tmp/zelmbench.XXXXXX";
    if (mkdtemp(achDir) == NULL || !XOpen()) {
        fprintf(stderr, "zelmbench: no temporary folder or no display\n");
        return 1;
    }
    g_strDir = achDir;
    setenv("TMPDIR", achDir, 1);

    /* Room for the sessions: each holds descriptors of its own. */
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }

    int nRounds = g_fQuick ? 3 : 21;
    printf("%-56s %11s %11s %11s %11s %8s %5s\n", "row (microseconds)", "lib median", "lib min",
           "raw median", "raw min", "ratio", "n");

    if (Runs("notification")) {
        SIMWSOBJ hFile = ZelmWsCreateObj(0, FALSE);
        ZelmWsSetDataFile(hFile, (PSZ) "/etc/hostname");
        RowStartToNotification("start-to-notification, data file vs spawn+pidfd", hFile,
                               "/etc/hostname", 0, nRounds);
        ZelmWsDestroyObj(hFile);
        SIMWSOBJ h4k = BytesObject(4096);
        RowStartToNotification("start-to-notification, 4 KiB vs write+spawn+pidfd", h4k,
                               NULL, 4096, nRounds);
        ZelmWsDestroyObj(h4k);
    }

    const int anLive[] = {10, 100, 1000, 3000};
    for (int nLive : anLive) {
        if (!Runs("sessions") || (g_fQuick && nLive > 100) || g_nLiveOnly > 0)
            break;
        RowsWithLiveSessions(nLive, g_nRounds > 0 ? g_nRounds : g_fQuick ? 3 : 41);
    }
    if (Runs("sessions") && g_nLiveOnly > 0)
        RowsWithLiveSessions(g_nLiveOnly, g_nRounds > 0 ? g_nRounds : g_fQuick ? 3 : 41);
    PrintLoadTargets();

    const int anWindows[] = {1, 100, 1000};
    for (int nWindows : anWindows) {
        if (!Runs("windows") || (g_fQuick && nWindows > 100))
            break;
        RowsWindows(nWindows, g_fQuick ? 2 : 9);
    }
    if (Runs("during"))
        RowNotificationDuringEnd(g_fQuick ? 2 : 9);

    if (!Runs("big")) {
    } else if (g_fQuick) {
        RowBigStart(16u << 20, 2, "16 MiB");
    } else {
        RowBigStart(256u << 20, 5, "256 MiB");
        RowBigStart(1u << 30, 3, "1 GiB");
    }

    while (g_nFloorWatchers > 0)
        usleep(1000);
    xcb_disconnect(g_pConnFloor);
    xcb_disconnect(g_pConn);
    rmdir(achDir);
    printf("done\n");
    return 0;
}
