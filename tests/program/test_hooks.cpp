// The test seams of the test copy of the program (tests/program/dorvinax),
// driven by environment variables; the shipped program links none of this.
//   DORVINAX_TEST_CRASH_POINT=NAME[:N]   SIGKILL at the N-th (default first)
//                                        time the process reaches step NAME;
//   DORVINAX_TEST_CRASH_POINT_RELAUNCHED the same for a relaunched updater,
//                                        which does not take the first one;
//   DORVINAX_TEST_CRASH_SIGNAL=NUMBER    the signal sent there instead of
//                                        SIGKILL (SIGTERM: an interrupt at
//                                        exactly that step);
//   DORVINAX_TEST_CRASH_TARGET=parent    that signal goes to the process's
//                                        parent instead (a relaunched
//                                        updater's: the first updater);
//   DORVINAX_TEST_LOCK_WAIT_MS=MS        how long a run waits for the lock.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "foundation/testhooks.h"

namespace {

constexpr const char kCrashPoint[] = "DORVINAX_TEST_CRASH_POINT";
constexpr const char kRelaunchedCrashPoint[] = "DORVINAX_TEST_CRASH_POINT_RELAUNCHED";
constexpr const char kLockWait[] = "DORVINAX_TEST_LOCK_WAIT_MS";
constexpr const char kCrashSignal[] = "DORVINAX_TEST_CRASH_SIGNAL";
constexpr const char kCrashTarget[] = "DORVINAX_TEST_CRASH_TARGET";

int crash_signal() {
    const char *text = std::getenv(kCrashSignal);
    if (text == nullptr || text[0] == '\0') return SIGKILL;
    long number = std::strtol(text, nullptr, 10);
    return number > 0 && number < NSIG ? static_cast<int>(number) : SIGKILL;
}

void crash_point(const char *name) {
    const char *setting = std::getenv(kCrashPoint);
    if (setting == nullptr || setting[0] == '\0') return;
    std::string want(setting);
    long at = 1;
    size_t colon = want.find(':');
    if (colon != std::string::npos) {
        at = std::strtol(want.c_str() + colon + 1, nullptr, 10);
        want.resize(colon);
    }
    if (want != name) return;
    static std::map<std::string, long> reached;
    if (++reached[want] != at) return;
    const char *target = std::getenv(kCrashTarget);
    const bool parent = target != nullptr && std::string(target) == "parent";
    kill(parent ? getppid() : getpid(), crash_signal());
}

long lock_wait_ms(long default_ms) {
    const char *text = std::getenv(kLockWait);
    if (text == nullptr || text[0] == '\0') return default_ms;
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    return end != text && value >= 0 ? value : default_ms;
}

// The relaunched updater's own crash point replaces its parent's.
void relaunched() {
    const char *point = std::getenv(kRelaunchedCrashPoint);
    if (point != nullptr)
        setenv(kCrashPoint, point, 1);
    else
        unsetenv(kCrashPoint);
}

constexpr DvxTestHooks kHooks = {
    .crash_point = crash_point,
    .lock_wait_ms = lock_wait_ms,
    .relaunched = relaunched,
};

[[maybe_unused]] const bool kInstalled = (dvx_test_hooks_install(&kHooks), true);

}  // namespace
