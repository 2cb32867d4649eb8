#pragma once

// The exported interface of the core library. Functions that can fail return a negative code and leave a text that
// getLastError reads; exceptions never leave the library.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
#define TARNWICK_API extern "C" __attribute__((visibility("default")))
#else
#define TARNWICK_API __attribute__((visibility("default")))
#endif

// In C++ the enumerations are fixed at 32 bits, so that any value a host passes is a valid one.
#ifdef __cplusplus
#define TARNWICK_ENUM_BASE : int32_t
#else
#define TARNWICK_ENUM_BASE
#endif

/// The avatar pipelines, as a 32-bit value; the values also serve as bits.
typedef enum TarnwickPipelineType TARNWICK_ENUM_BASE {
    ANIMATED_FACE_PIPELINE = 1,
    HEAD_PIPELINE = 2,
} TarnwickPipelineType;

/// The format of the written meshes; anything but OBJ_FORMAT writes PLY.
typedef enum TarnwickMeshFormat TARNWICK_ENUM_BASE {
    PLY_FORMAT = 0,
    OBJ_FORMAT = 1,
} TarnwickMeshFormat;

/// The request and result records; their fields and operations are in tarnwick/records.h, for C++ hosts.
typedef struct TarnwickParams TarnwickParams;
typedef struct TarnwickModelInfoEntry TarnwickModelInfoEntry;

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

/// The pipelines' own results, which generateAvatar passes on. The head pipeline also leaves a text for getLastError
/// that the user can read: which of the reasons it was (not a picture, too small, no human face, turned away, no
/// space left on the disk...) and what to do about it.
typedef enum TarnwickGenerationResult TARNWICK_ENUM_BASE {
    GENERATION_SUCCEEDED = 0,
    GENERATION_FAILED = 1,
    GENERATION_NO_USABLE_PHOTO = 13,
    GENERATION_HEAD_NETWORK_FAILED = 14,
    GENERATION_NO_FACE_FOUND = 26,
} TarnwickGenerationResult;

/// Makes an avatar from the request's photo: into its output folder, which it makes when missing, or, without one,
/// into the memory that the read-back functions above return. `progress` receives rising fractions from 0 to 1 and
/// may be NULL. Returns GENERATION_SUCCEEDED, another TarnwickGenerationResult (GENERATION_FAILED, for a failure
/// the others do not name, and GENERATION_HEAD_NETWORK_FAILED come from the head pipeline only), -1 for a type other
/// than HEAD_PIPELINE and ANIMATED_FACE_PIPELINE, -101 before initTarnwick, or another negative code with a last error.
TARNWICK_API int generateAvatar(TarnwickParams* params, void (*progress)(float));

/// Adds haircuts to an avatar of the animated-face pipeline: its mesh file (as many vertices as the subtype's
/// template) and folder, the haircuts named in a resources JSON text ("pipeline_subtype" and the "haircuts" lists) or
/// in a list of names. Haircuts listed in the folder's "haircuts.json" before stay listed. `format` OBJ_FORMAT
/// writes OBJ files, any other PLY. Returns 0; -101 without the JSON text or the list, -102 without the mesh file,
/// -103 without the folder; another negative code with a last error when the transfer fails, the old list then kept.
TARNWICK_API int generateAdditionalHaircutsFromJson(const char* avatarMeshFile, const char* outputDir,
                                                    const char* resourcesJson, TarnwickMeshFormat format,
                                                    bool haircutsAsPointClouds);
TARNWICK_API int generateAdditionalHaircutsFromList(const char* avatarMeshFile, const char* outputDir,
                                                    const char* const* haircutNames, int haircutCount,
                                                    TarnwickMeshFormat format, bool haircutsAsPointClouds);

/// The pipelines that the registered resource folders declare, as bits of TarnwickPipelineType.
TARNWICK_API int getAvailablePipelineType(void);

/// Copies the resource list of the type's folder, terminated, into the buffer. Returns 0 (an empty text when there
/// is no list), 2 when the list and its terminator do not fit (the buffer is then all zero), or a negative code.
TARNWICK_API int getParametersJson(TarnwickPipelineType type, char* buffer, int bufferSize);

/// Names offered by the resource lists, as group\name: the haircuts of the animated-face folder, and the blendshape
/// sets of the type's folder. The library owns the arrays, which stay valid until it is unloaded; NULL with a count
/// of 0 when there are none (with a last error when the list could not be read).
TARNWICK_API const char* const* getAvailableHaircutsList(unsigned int* count);
TARNWICK_API const char* const* getAvailableBlendshapesList(TarnwickPipelineType type, unsigned int* count);

/// Fills a freshly made entry from the folder's "model.json". Returns 0, or -1 with a last error when the file is
/// missing, unreadable, malformed or empty, or another negative code.
TARNWICK_API int getAvatarModelInfo(const char* avatarDir, TarnwickModelInfoEntry* info);

#ifdef __cplusplus
#include "tarnwick/records.h"
#endif
