#pragma once

// The exported interface of the core library. Functions that can fail return a negative code and leave a text that
// getLastError reads; exceptions never leave the library.

#include <stdbool.h>

#ifdef __cplusplus
#define TARNWICK_API extern "C" __attribute__((visibility("default")))
#else
#define TARNWICK_API __attribute__((visibility("default")))
#endif

/// The avatar pipelines, as a 32-bit value; the values also serve as bits.
typedef enum TarnwickPipelineType {
    ANIMATED_FACE_PIPELINE = 1,
    HEAD_PIPELINE = 2,
} TarnwickPipelineType;

/// Starts the library over a resources folder and registers it for both pipelines. The first call in a process also
/// sets up logging, with what setLoggingFile and setAdvancedLogs stored; later calls leave logging alone. Returns 0,
/// or -101 when the resources cannot be set up ("Unable to initialize resources!" for getLastError).
TARNWICK_API int initTarnwick(const char* programName, const char* resourcesPath);

/// Puts the resources and the network manager away again; logging and the registered folders stay. Returns 0.
TARNWICK_API int releaseTarnwick(void);

/// Registers the resources folder of a pipeline type, replacing an earlier one. Any type is stored; `path` must not
/// be NULL.
TARNWICK_API void setResourcesPath(TarnwickPipelineType type, const char* path);

/// True on every machine.
TARNWICK_API bool isHardwareSupported(void);

// The mesh of the latest generation without an output folder, or, given a folder, the avatar mesh in it. The
// library owns the memory, which stays valid until the next such generation or folder; NULL with a count of 0 when
// there is none, NULL with the counts unchanged when the folder holds no mesh.

/// x, y, z per vertex; `count` receives the number of vertices.
TARNWICK_API const float* getAvatarVertices(int* count, const char* folder);
/// Three vertex indices per triangle; `count` receives the number of triangles.
TARNWICK_API const int* getAvatarFaces(int* count, const char* folder);
/// Per triangle, u and v of its three corners in texture pixels; `count` receives the number of triangles.
TARNWICK_API const double* getAvatarUVMapping(int* count, const char* folder);
/// The texture's rows top to bottom, channels as stored (blue, green, red for generated textures).
TARNWICK_API const unsigned char* getAvatarTexture(int* width, int* height, const char* folder);

/// Sends the library's log to this file alone, or to standard error for NULL. Works before and after the start.
TARNWICK_API void setLoggingFile(const char* path);

/// Logs info lines too when enabled, else only errors.
TARNWICK_API void setAdvancedLogs(bool enabled);

/// Copies the text of the latest failure, at most size - 2 characters and a terminating zero, into the buffer; an
/// empty text before any failure.
TARNWICK_API void getLastError(char* buffer, int size);
