/* Stands in for an on-access scanner in the benchmark: preloaded into the Wine processes of a
 * launcher (LD_PRELOAD), it makes every close() of a regular file that was opened for writing take
 * TORVEX_SLOW_CLOSE_US microseconds longer, in the calling thread. On Windows a scanner inspects a
 * file that was written when its last handle is closed, inside CloseHandle, and the closing thread
 * waits for it; Wine's CloseHandle ends in a close() of the file's descriptor in the calling thread,
 * so the delay lands where a scanner's would. Files opened only for reading, directories, pipes and
 * sockets close as before. What it does not model: a scanner's processor time (it sleeps), scans of
 * files opened for reading or of programs being started, and a scanner's own queue or cache.
 * Built by bench/bench.py with the host compiler: cc -shared -fPIC -O2 -o slow_close.so slow_close.c -ldl */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

static int (*real_close)(int);
static long delay_us;

__attribute__((constructor)) static void load(void) {
    real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
    const char *text = getenv("TORVEX_SLOW_CLOSE_US");
    delay_us = text != NULL ? strtol(text, NULL, 10) : 0;
}

static int written_regular_file(int fd) {
    int flags = fcntl(fd, F_GETFL);
    struct stat st;
    return flags != -1 && (flags & O_ACCMODE) != O_RDONLY && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

int close(int fd) {
    if (real_close == NULL) real_close = (int (*)(int))dlsym(RTLD_NEXT, "close");
    if (delay_us > 0) {
        int saved = errno;
        if (written_regular_file(fd)) {
            struct timespec left = {delay_us / 1000000, (delay_us % 1000000) * 1000};
            while (nanosleep(&left, &left) != 0 && errno == EINTR) {
            }
        }
        errno = saved;
    }
    return real_close(fd);
}
