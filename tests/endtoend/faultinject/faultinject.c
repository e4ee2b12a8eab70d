/* A preloaded library that counts the calls of the real updater which change
 * names, modes or contents below chosen directories, and makes call N fail:
 * SIGKILL before it runs, or an error return with a chosen errno. It lets
 * the fault matrix hit every such point of an update without any hook in the
 * product.
 *
 * Environment (read once, in every process; only processes whose executable
 * is named "update" take part):
 *   OV3_FAULT_PATHS   colon-separated directory prefixes to watch
 *   OV3_FAULT_STEP    0 or 1: the step to count in ("--clientupdate" marks 1)
 *   OV3_FAULT_AT      the call to fail, 1-based; 0 or unset only counts
 *   OV3_FAULT_MODE    "kill", or an errno name: ENOSPC, EIO, EACCES, EXDEV
 *   OV3_FAULT_REPORT  file prefix: REPORT.count<step> holds the number of
 *                     calls seen so far, REPORT.pids one line per process
 *                     (pid and step), REPORT.fired the call that failed
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static int g_active;
static int g_step;
static long g_at;
static int g_errno;
static int g_kill;
static char g_paths[4096];
static char g_report[PATH_MAX];
static atomic_long g_count;

static ssize_t rawWrite(int fd, const void *buf, size_t n)
{
    return syscall(SYS_write, fd, buf, n);
}

static void writeReport(const char *suffix, const char *text, int append)
{
    char path[PATH_MAX + 32];
    snprintf(path, sizeof path, "%s.%s", g_report, suffix);
    int fd = (int)syscall(SYS_openat, AT_FDCWD, path,
                          O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0)
        return;
    rawWrite(fd, text, strlen(text));
    syscall(SYS_close, fd);
}

static int errnoByName(const char *name)
{
    if (!name)
        return 0;
    if (!strcmp(name, "ENOSPC"))
        return ENOSPC;
    if (!strcmp(name, "EIO"))
        return EIO;
    if (!strcmp(name, "EACCES"))
        return EACCES;
    if (!strcmp(name, "EXDEV"))
        return EXDEV;
    return 0;
}

static int isUpdateProcess(int *step)
{
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return 0;
    exe[n] = 0;
    const char *base = strrchr(exe, '/');
    if (strcmp(base ? base + 1 : exe, "update") != 0)
        return 0;
    char cmdline[8192];
    int fd = (int)syscall(SYS_openat, AT_FDCWD, "/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t len = syscall(SYS_read, fd, cmdline, sizeof cmdline - 1);
    syscall(SYS_close, fd);
    *step = 0;
    for (ssize_t i = 0; i < len; i += (ssize_t)strlen(cmdline + i) + 1) {
        cmdline[len] = 0;
        if (!strcmp(cmdline + i, "--clientupdate"))
            *step = 1;
    }
    return 1;
}

__attribute__((constructor)) static void faultInit(void)
{
    const char *paths = getenv("OV3_FAULT_PATHS");
    const char *report = getenv("OV3_FAULT_REPORT");
    const char *step = getenv("OV3_FAULT_STEP");
    int ownStep = 0;
    if (!paths || !report || !step || !isUpdateProcess(&ownStep))
        return;
    snprintf(g_paths, sizeof g_paths, "%s", paths);
    snprintf(g_report, sizeof g_report, "%s", report);
    char line[64];
    snprintf(line, sizeof line, "%d %d\n", (int)getpid(), ownStep);
    writeReport("pids", line, 1);
    if (atoi(step) != ownStep)
        return;
    g_step = ownStep;
    const char *at = getenv("OV3_FAULT_AT");
    const char *mode = getenv("OV3_FAULT_MODE");
    g_at = at ? atol(at) : 0;
    g_kill = mode && !strcmp(mode, "kill");
    g_errno = errnoByName(mode);
    g_active = 1;
}

/* The path of the last watched call of this thread, for the report. */
static __thread char t_path[PATH_MAX];

static int watched(const char *path)
{
    if (!path || path[0] != '/' || strstr(path, "/orvane_update_log"))
        return 0;
    const char *p = g_paths;
    while (*p) {
        const char *end = strchr(p, ':');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        if (n > 0 && !strncmp(path, p, n) && (path[n] == '/' || path[n] == 0)) {
            snprintf(t_path, sizeof t_path, "%s", path + n);
            return 1;
        }
        if (!end)
            break;
        p = end + 1;
    }
    return 0;
}

static int watchedFd(int fd)
{
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return 0;
    target[n] = 0;
    return watched(target);
}

static int watchedAt(int dirfd, const char *path)
{
    if (!path)
        return 0;
    if (path[0] == '/' || dirfd == AT_FDCWD) {
        if (path[0] == '/')
            return watched(path);
        char cwd[PATH_MAX];
        char full[PATH_MAX * 2];
        if (!getcwd(cwd, sizeof cwd))
            return 0;
        snprintf(full, sizeof full, "%s/%s", cwd, path);
        return watched(full);
    }
    return watchedFd(dirfd);
}

/* Counts one watched call; returns nonzero when it must fail (errno set). */
static int fault(const char *what)
{
    long n = atomic_fetch_add(&g_count, 1) + 1;
    char text[PATH_MAX + 64];
    snprintf(text, sizeof text, "%ld\n", n);
    char suffix[16];
    snprintf(suffix, sizeof suffix, "count%d", g_step);
    writeReport(suffix, text, 0);
    if (g_at <= 0 || n != g_at)
        return 0;
    snprintf(text, sizeof text, "%ld %s %s\n", n, what, t_path);
    writeReport("fired", text, 1);
    if (g_kill)
        kill(getpid(), SIGKILL);
    errno = g_errno;
    return 1;
}

/* The next definition of name, looked up once. */
#define REAL(name)                                                                                 \
    static __typeof__(&name) real_##name;                                                          \
    if (!real_##name)                                                                              \
    real_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

int rename(const char *a, const char *b)
{
    REAL(rename);
    if (g_active && (watched(a) || watched(b)) && fault("rename"))
        return -1;
    return real_rename(a, b);
}

int renameat(int da, const char *a, int db, const char *b)
{
    REAL(renameat);
    if (g_active && (watchedAt(da, a) || watchedAt(db, b)) && fault("renameat"))
        return -1;
    return real_renameat(da, a, db, b);
}

int renameat2(int da, const char *a, int db, const char *b, unsigned flags)
{
    REAL(renameat2);
    if (g_active && (watchedAt(da, a) || watchedAt(db, b)) && fault("renameat2"))
        return -1;
    return real_renameat2(da, a, db, b, flags);
}

int link(const char *a, const char *b)
{
    REAL(link);
    if (g_active && watched(b) && fault("link"))
        return -1;
    return real_link(a, b);
}

int linkat(int da, const char *a, int db, const char *b, int flags)
{
    REAL(linkat);
    if (g_active && watchedAt(db, b) && fault("linkat"))
        return -1;
    return real_linkat(da, a, db, b, flags);
}

int unlink(const char *p)
{
    REAL(unlink);
    if (g_active && watched(p) && fault("unlink"))
        return -1;
    return real_unlink(p);
}

int unlinkat(int d, const char *p, int flags)
{
    REAL(unlinkat);
    if (g_active && watchedAt(d, p) && fault("unlinkat"))
        return -1;
    return real_unlinkat(d, p, flags);
}

int rmdir(const char *p)
{
    REAL(rmdir);
    if (g_active && watched(p) && fault("rmdir"))
        return -1;
    return real_rmdir(p);
}

int mkdir(const char *p, mode_t m)
{
    REAL(mkdir);
    if (g_active && watched(p) && fault("mkdir"))
        return -1;
    return real_mkdir(p, m);
}

int mkdirat(int d, const char *p, mode_t m)
{
    REAL(mkdirat);
    if (g_active && watchedAt(d, p) && fault("mkdirat"))
        return -1;
    return real_mkdirat(d, p, m);
}

int chmod(const char *p, mode_t m)
{
    REAL(chmod);
    if (g_active && watched(p) && fault("chmod"))
        return -1;
    return real_chmod(p, m);
}

int fchmod(int fd, mode_t m)
{
    REAL(fchmod);
    if (g_active && watchedFd(fd) && fault("fchmod"))
        return -1;
    return real_fchmod(fd, m);
}

int fchmodat(int d, const char *p, mode_t m, int flags)
{
    REAL(fchmodat);
    if (g_active && watchedAt(d, p) && fault("fchmodat"))
        return -1;
    return real_fchmodat(d, p, m, flags);
}

ssize_t write(int fd, const void *buf, size_t n)
{
    REAL(write);
    if (g_active && fd > 2 && watchedFd(fd) && fault("write"))
        return -1;
    return real_write(fd, buf, n);
}

int fsync(int fd)
{
    REAL(fsync);
    if (g_active && watchedFd(fd) && fault("fsync"))
        return -1;
    return real_fsync(fd);
}

int fdatasync(int fd)
{
    REAL(fdatasync);
    if (g_active && watchedFd(fd) && fault("fdatasync"))
        return -1;
    return real_fdatasync(fd);
}
