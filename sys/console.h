// The standard handles and the size of the console window behind them.
#ifndef DVX_PLATFORM_SYS_CONSOLE_H
#define DVX_PLATFORM_SYS_CONSOLE_H

// Which standard handle.
enum {
    SYS_STD_INPUT = 0,
    SYS_STD_OUTPUT = 1,
    SYS_STD_ERROR = 2,
};

// The descriptor of a standard handle, or -1 when the process has none
// open (or which is not one of SYS_STD_*).
int sys_std_handle(int which);

// The console window behind a descriptor, in character cells. 0 with both
// sizes filled (either address may be NULL); the errno status when the
// descriptor is not a terminal (ENOTTY for a file or pipe, EBADF for -1),
// and then nothing is stored. A terminal that does not know its size reports
// 0 columns and 0 rows.
int sys_console_window_size(int fd, int *columns, int *rows);

#endif
