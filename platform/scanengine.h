// The bridge to the scan-engine library: checks, loads and calls its one
// entry point for the definition merge, then closes and unloads it.
#ifndef DVX_PLATFORM_SCANENGINE_H
#define DVX_PLATFORM_SCANENGINE_H

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <apr_pools.h>

#include "foundation/dstring.h"

// The library's file name in the engine directory, its entry point and the
// engine settings file named in the parameter block.
inline constexpr const char ENGINE_LIBRARY_NAME[] = "tbcore.dll";
inline constexpr const char ENGINE_ENTRY_POINT[] = "tbe_proc";
inline constexpr const char ENGINE_SETTINGS_FILE[] = "tbset.dat";

// Operations of the entry point.
enum : int32_t { ENGINE_OP_MERGE = 1, ENGINE_OP_CLOSE = 6 };

// Bridge statuses of their own (others are the runtime's).
inline constexpr int ENGINE_ERR_ARGUMENT = EINVAL;
inline constexpr int ENGINE_ERR_MISSING = 17;
inline constexpr int ENGINE_ERR_NOT_WRITABLE = 120170;
inline constexpr int ENGINE_ERR_SIGNATURE = 70024;

// The block handed to the entry point for the merge: 120 bytes, every byte
// not named here 0. Strings are UTF-16, NUL-terminated.
struct EngineParams {
    uint32_t value_00;  // 8
    uint32_t value_04;  // 11
    uint8_t zero_08[0x20];
    uint32_t value_28;  // 1
    uint8_t zero_2c[0x14];
    const char16_t *engine_dir;
    const char16_t *settings_file;
    uint32_t value_50;  // 8
    uint32_t zero_54;
    const char16_t *definition_dir;
    uint8_t zero_60[0x18];
};
static_assert(sizeof(EngineParams) == 120, "the engine reads a 120-byte block");
static_assert(offsetof(EngineParams, value_28) == 0x28);
static_assert(offsetof(EngineParams, engine_dir) == 0x40);
static_assert(offsetof(EngineParams, settings_file) == 0x48);
static_assert(offsetof(EngineParams, value_50) == 0x50);
static_assert(offsetof(EngineParams, definition_dir) == 0x58);

// The entry point: operation, block (NULL for closing), 0, address of the
// engine handle (NULL before the first call). Returns the engine's result.
typedef int32_t (*EngineProcFn)(int32_t operation, void *block, intptr_t reserved, void **handle);

// Merges the definitions in definition_dir with the engine library in
// engine_dir (a missing trailing separator is added; backslashes count as
// separators). 0 when the entry point was called, its outcome then in
// *engine_result; 22 for an empty directory or a NULL argument; 17 when
// the library does not exist; 120170 when it cannot be opened for writing;
// 70024 when its appended signature is not accepted (it is then never
// loaded); else the runtime's status of loading it, finding the entry point
// or converting the strings.
int engine_call(DynString engine_dir, DynString definition_dir, int32_t *engine_result,
                apr_pool_t *pool);

#endif
