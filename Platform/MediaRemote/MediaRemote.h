#pragma once
// The system's now-playing information, as the now-playing helper reaches it: a framework loaded
// by path at run time whose functions are looked up by name. Nothing links against it; this header
// only gives the functions' shapes, for the lookup.
//
// The answers come through callbacks on the queue the caller passes. The dictionary is handed over
// as its entries, each a key (one of the texts below) and a value of one of four kinds. A callback
// of the information without a dictionary gets no entries and a count of 0.
//
// On Linux the framework is the stand-in in StandInFramework/: a shared library that answers from
// a scenario file beside it (see StandInFramework/Scenario.h), so tests set what plays by writing
// that file, whatever the helper's environment.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void* MRQueue;

typedef enum { MRValueText = 1, MRValueNumber = 2, MRValueDate = 3, MRValueData = 4 } MRValueKind;

typedef struct {
    const char* key;
    MRValueKind kind;
    const char* text;            // MRValueText: UTF-8, NUL-terminated
    double number;               // MRValueNumber; MRValueDate: seconds since 1970
    const unsigned char* bytes;  // MRValueData
    size_t length;
} MRInfoEntry;

typedef void (*MRPidCallback)(void* context, int32_t pid);
typedef void (*MRPlayingCallback)(void* context, int playing);
typedef void (*MRInfoCallback)(void* context, const MRInfoEntry* entries, size_t count);

typedef void (*MRRegisterForNowPlayingNotificationsFunction)(MRQueue queue);
typedef void (*MRGetNowPlayingApplicationPIDFunction)(MRQueue queue, void* context, MRPidCallback callback);
typedef void (*MRGetNowPlayingApplicationIsPlayingFunction)(MRQueue queue, void* context,
                                                             MRPlayingCallback callback);
typedef void (*MRGetNowPlayingInfoFunction)(MRQueue queue, void* context, MRInfoCallback callback);
typedef void (*MRSetElapsedTimeFunction)(double seconds);

#ifdef __cplusplus
}
#endif

#define MR_INFO_TITLE "kMRMediaRemoteNowPlayingInfoTitle"
#define MR_INFO_ARTIST "kMRMediaRemoteNowPlayingInfoArtist"
#define MR_INFO_ALBUM "kMRMediaRemoteNowPlayingInfoAlbum"
#define MR_INFO_DURATION "kMRMediaRemoteNowPlayingInfoDuration"
#define MR_INFO_ELAPSED "kMRMediaRemoteNowPlayingInfoElapsedTime"
#define MR_INFO_RATE "kMRMediaRemoteNowPlayingInfoPlaybackRate"
#define MR_INFO_TIMESTAMP "kMRMediaRemoteNowPlayingInfoTimestamp"
#define MR_INFO_ARTWORK "kMRMediaRemoteNowPlayingInfoArtworkData"
