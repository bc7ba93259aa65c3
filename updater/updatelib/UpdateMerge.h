// The definition merge: the mapping of the scan-engine bridge's statuses to
// the library's results (the call itself is upd_merge_definitions).
#ifndef DORVINAX_UPDATELIB_UPDATEMERGE_H
#define DORVINAX_UPDATELIB_UPDATEMERGE_H

// The environment variable whose presence, with any value, suppresses the merge.
inline constexpr const char MERGE_SKIP_VARIABLE[] = "DORVINAX_SKIP_XVDF_MERGE";

// Module names whose install paths are the engine and definition directories.
inline constexpr const char MERGE_ENGINE_MODULE[] = "TBE2";
inline constexpr const char MERGE_DEFINITION_MODULE[] = "VDF";

// The library result of a bridge status: 0 -> 0, 12 -> 557, 17 -> 595,
// 120170 -> 596, anything else -> 556.
int session_merge_status(int bridge_status);

#endif
