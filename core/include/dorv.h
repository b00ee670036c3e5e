/*
 * dorv.h - the C interface of the Dorv core library.
 *
 * Ownership: every text the core returns (JSON, TOML, plain text, and every
 * message stored through an `err_out` parameter) is a NUL-terminated UTF-8
 * string allocated by the core. The caller owns it and releases it exactly
 * once with dorv_string_free().
 *
 * Status codes: 0 success (for a session command: queued for the worker),
 * -1 a null handle, a null or non-UTF-8 text argument, another invalid
 * argument or a fault caught inside the call, -2 the core is shutting down,
 * -3 failure with a message through `err_out` (a null `err_out` drops it).
 * dorv_set_engine and dorv_models_pull add their own codes (see there).
 *
 * Events: the callback registered with dorv_set_event_cb() is called
 * synchronously on whichever core thread emits an event, with one JSON
 * envelope that is valid only during the call.
 *
 * Nothing is thrown across this interface.
 */
#ifndef DORV_H
#define DORV_H

#include <stdint.h>

#if defined(DORV_BUILDING_CORE)
#define DORV_API __attribute__((visibility("default")))
#else
#define DORV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Major version in the upper 16 bits, minor in the lower: 1.14. */
DORV_API int32_t dorv_abi_version(void);

/* Frees a string returned by the core; null is ignored. */
DORV_API void dorv_string_free(char *s);

#ifdef __cplusplus
}
#endif

#endif /* DORV_H */
