#pragma once

// The exported interface of the core library. Functions that can fail return a negative code and leave a text that
// getLastError reads; exceptions never leave the library.

#include <stdbool.h>

#ifdef __cplusplus
#define TARNWICK_API extern "C" __attribute__((visibility("default")))
#else
#define TARNWICK_API __attribute__((visibility("default")))
#endif

/// Sends the library's log to this file alone, or to standard error for NULL. Works before and after the start.
TARNWICK_API void setLoggingFile(const char* path);

/// Logs info lines too when enabled, else only errors.
TARNWICK_API void setAdvancedLogs(bool enabled);

/// Copies the text of the latest failure, at most size - 2 characters and a terminating zero, into the buffer; an
/// empty text before any failure.
TARNWICK_API void getLastError(char* buffer, int size);
