// A log target type for tests that keeps what reaches its write slot, in the
// order and on the thread it arrived, and notices writers that overlap.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/dstring.h"
#include "logging/logtarget.h"
#include "logging/logtarget_int.h"

namespace logtest {

struct Recorded {
    int32_t level;
    std::string text;
    std::thread::id thread;
};

// Not safe for threads on purpose: two writers at once are counted in
// overlaps, and the vector is shared without a lock.
struct Recorder {
    LogTarget head;
    std::vector<Recorded> lines;
    int result = 0;                     // what write returns
    int pause_us = 0;                   // time spent inside write, to widen races
    std::atomic<int> inside{0};         // writers inside write now
    std::atomic<int> overlaps{0};       // writes that found another writer inside
    std::atomic<int> written{0};        // lines kept so far: the vector may be read up to them
    std::atomic<bool> *gate = nullptr;  // when set, write waits until it is true
    bool *destroyed = nullptr;          // set by destroy; the record then stays for reading
};

inline int recorder_write(LogTarget *target, int32_t level, DynString text) {
    auto *r = reinterpret_cast<Recorder *>(target);
    if (r->inside.fetch_add(1) != 0) r->overlaps.fetch_add(1);
    if (r->gate != nullptr) {
        while (!r->gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (r->pause_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(r->pause_us));
    r->lines.push_back(
        {level, std::string(dstr_cstr(text), dstr_length(text)), std::this_thread::get_id()});
    r->written.fetch_add(1);
    r->inside.fetch_sub(1);
    return r->result;
}

inline int recorder_destroy(LogTarget *target) {
    auto *r = reinterpret_cast<Recorder *>(target);
    log_target_stop_async(target);
    log_target_release_head(target);
    if (r->destroyed != nullptr) *r->destroyed = true;
    return 0;
}

inline const LogTargetOps kRecorderOps = {
    .destroy = recorder_destroy,
    .logf = log_target_log,
    .vlog = log_target_vlog,
    .vlog_always = log_target_vlog_always,
    .write = recorder_write,
};

// A recorder owned by the test: destroying it through its table leaves the
// record readable; the test deletes it.
inline Recorder *new_recorder() {
    auto *r = new Recorder();
    log_target_init(&r->head);
    r->head.ops = &kRecorderOps;
    r->head.heap_owned = 0;
    return r;
}

inline std::vector<std::string> texts(const Recorder &r) {
    std::vector<std::string> out;
    for (const Recorded &line : r.lines) out.push_back(line.text);
    return out;
}

}  // namespace logtest
