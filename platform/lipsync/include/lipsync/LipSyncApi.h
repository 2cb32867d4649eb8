#pragma once

// The viseme estimator's C interface, as the application loads it at run time from libOVRLipSync.so.
//
// A context turns a stream of microphone samples into 15 viseme weights, silence first, then PP, FF, TH, DD, kk,
// CH, SS, nn, RR, aa, E, ih, oh and ou. The weights of one call sum to 1 and describe the sound that ended with the
// call's last sample, about `frameDelay` milliseconds back.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define OVR_LIPSYNC_EXPORT __attribute__((visibility("default")))

typedef unsigned int ovrLipSyncContext;

typedef enum ovrLipSyncResult {
    ovrLipSyncSuccess = 0,
    ovrLipSyncError_Unknown = -2200,             ///< also: the library lacks an entry point
    ovrLipSyncError_CannotCreateContext = -2201, ///< not initialised, or no room for another context
    ovrLipSyncError_InvalidContext = -2202,
    ovrLipSyncError_InvalidParameter = -2203,
    ovrLipSyncError_CannotLoadLibrary = -2204, ///< given by the loader, never by the library
} ovrLipSyncResult;

typedef enum ovrLipSyncContextProvider {
    ovrLipSyncContextProvider_Original = 0,
    ovrLipSyncContextProvider_Enhanced = 1,
} ovrLipSyncContextProvider;

/// Interleaved samples; stereo is averaged to mono.
typedef enum ovrLipSyncAudioDataType {
    ovrLipSyncAudioDataType_S16_Mono = 0,
    ovrLipSyncAudioDataType_S16_Stereo = 1,
    ovrLipSyncAudioDataType_F32_Mono = 2,
    ovrLipSyncAudioDataType_F32_Stereo = 3,
} ovrLipSyncAudioDataType;

enum { ovrLipSyncVisemeCount = 15 };

/// The caller owns `visemes`, which must have room for at least 15 values. The library writes `frameNumber` (calls
/// so far on the context), `frameDelay` (milliseconds) and the weights; it sets `laughterScore` to 0 and leaves the
/// laughter categories alone.
typedef struct ovrLipSyncFrame {
    int frameNumber;
    int frameDelay;
    float* visemes;
    unsigned int visemesLength;
    float laughterScore;
    float* laughterCategories;
    unsigned int laughterCategoriesLength;
} ovrLipSyncFrame;

/// Readies the library; `sampleRate` is the rate of contexts created with rate 0. 8,000 to 192,000 Hz.
OVR_LIPSYNC_EXPORT int ovrLipSync_Initialize(int sampleRate, int bufferSize);
/// Ends every context.
OVR_LIPSYNC_EXPORT void ovrLipSync_Shutdown(void);
OVR_LIPSYNC_EXPORT int ovrLipSync_CreateContextEx(ovrLipSyncContext* context, ovrLipSyncContextProvider provider,
                                                  int sampleRate, bool enableAcceleration);
OVR_LIPSYNC_EXPORT int ovrLipSync_DestroyContext(ovrLipSyncContext context);
/// `sampleCount` counts sample frames (a stereo frame is two values). 0 samples repeat the last weights.
OVR_LIPSYNC_EXPORT int ovrLipSync_ProcessFrameEx(ovrLipSyncContext context, const void* audioBuffer, int sampleCount,
                                                 ovrLipSyncAudioDataType dataType, ovrLipSyncFrame* frame);

#ifdef __cplusplus
}
#endif
