// The test seams: calls through the hooks that only the test copy of the
// program installs.
#include "foundation/testhooks.h"

namespace {

const DvxTestHooks *g_hooks = nullptr;

}  // namespace

void dvx_test_hooks_install(const DvxTestHooks *hooks) {
    g_hooks = hooks;
}

const DvxTestHooks *dvx_test_hooks(void) {
    return g_hooks;
}

void dvx_test_crash_point(const char *name) {
    if (g_hooks != nullptr && g_hooks->crash_point != nullptr && name != nullptr)
        g_hooks->crash_point(name);
}

long dvx_test_lock_wait_ms(long default_ms) {
    if (g_hooks == nullptr || g_hooks->lock_wait_ms == nullptr) return default_ms;
    return g_hooks->lock_wait_ms(default_ms);
}

void dvx_test_relaunched(void) {
    if (g_hooks != nullptr && g_hooks->relaunched != nullptr) g_hooks->relaunched();
}
