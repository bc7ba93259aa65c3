// Standard handles and the console window size through ioctl(TIOCGWINSZ).
#include "sys/console.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

int sys_std_handle(int which) {
    if (which != SYS_STD_INPUT && which != SYS_STD_OUTPUT && which != SYS_STD_ERROR) return -1;
    // F_GETFD fails on a descriptor that is not open, so a closed standard handle gives -1. The
    // descriptor number equals the SYS_STD_* value.
    if (fcntl(which, F_GETFD) == -1) return -1;
    return which;
}

int sys_console_window_size(int fd, int *columns, int *rows) {
    struct winsize ws = {};
    // On failure the errno value is returned and neither output is touched.
    if (ioctl(fd, TIOCGWINSZ, &ws) == -1) return errno;
    if (columns != nullptr) *columns = ws.ws_col;
    if (rows != nullptr) *rows = ws.ws_row;
    return 0;
}
