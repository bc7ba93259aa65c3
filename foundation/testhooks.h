// Seams that tests use to stop the program at a named step or to shorten a
// wait. The shipped program has none: only the test copy of the program
// links an object that installs them, so no environment variable can reach
// them in a real installation.
#ifndef DVX_FOUNDATION_TESTHOOKS_H
#define DVX_FOUNDATION_TESTHOOKS_H

// Slots may be NULL: that seam then does nothing.
struct DvxTestHooks {
    // Called at each named step; may end the process there.
    void (*crash_point)(const char *name);
    // How long a run waits for the installation's lock, given the default (ms).
    long (*lock_wait_ms)(long default_ms);
    // Called once the process knows that it is an updater relaunched by
    // another one under that one's lock.
    void (*relaunched)(void);
};

// Installs the hooks for the rest of the process (NULL removes them).
void dvx_test_hooks_install(const DvxTestHooks *hooks);
// The installed hooks, or NULL.
const DvxTestHooks *dvx_test_hooks(void);

// The seams, each inert without hooks.
void dvx_test_crash_point(const char *name);
long dvx_test_lock_wait_ms(long default_ms);
void dvx_test_relaunched(void);

#endif
