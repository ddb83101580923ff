/*
 * The media timeline: the lock-free store of all program audio on the host-clock
 * axis (positions are host-clock seconds x 48,000 frames).
 *
 * Each ring slot keeps a position's lap (position / capacity) and its sample in one
 * 64-bit word, with 32 bits for the lap and its highest value marking an empty slot.
 * So positions at or past capacity x (2^32 - 1) cannot be stored: they read as
 * missing (zeros, no match) and writing them empties their slots. With the
 * application's rings that bound lies near 6.6e15 frames, far beyond any host time.
 *
 * Threads: writers (microphone tap, main thread), the program output and monitor
 * render threads, and the main thread's control calls may all run at once.
 * No function takes a lock, blocks, waits or reports an error; invalid arguments
 * are ignored or yield zeros. Write, ReadSource, RenderOutput, ReadMonitor, Dump
 * and DumpSource never allocate.
 */
#ifndef VRN_MEDIA_TIMELINE_H
#define VRN_MEDIA_TIMELINE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VRNMediaTimeline VRNMediaTimeline;

/* Dump modes. */
enum { VRNMediaTimelineModeSilence = 1, VRNMediaTimelineModeTone = 2 };

VRNMediaTimeline *VRNMediaTimelineCreate(uint32_t capacityFrames);
void VRNMediaTimelineDestroy(VRNMediaTimeline *timeline);
void VRNMediaTimelineClear(VRNMediaTimeline *timeline);

int32_t VRNMediaTimelineRegisterSource(VRNMediaTimeline *timeline, uint32_t source);
void VRNMediaTimelineRetireSource(VRNMediaTimeline *timeline, uint32_t source);

void VRNMediaTimelineWrite(VRNMediaTimeline *timeline, uint32_t source, uint64_t start,
                           const float *samples, uint32_t count);
void VRNMediaTimelineReadSource(VRNMediaTimeline *timeline, uint32_t source, uint64_t start,
                                float *out, uint32_t count);
void VRNMediaTimelineMuteLocal(VRNMediaTimeline *timeline, bool muted);
float VRNMediaTimelineSourceLevel(VRNMediaTimeline *timeline, uint32_t source);
uint64_t VRNMediaTimelineLastWrite(VRNMediaTimeline *timeline, uint32_t source);
/* The end of this one source's last write, published once its samples are stored: a
 * reader that loads it and then reads the source finds every sample of that write (unless
 * a later write replaced it). Source 2 is the callers' line alone, never the newest of the
 * participants. 0 before the first write and after a clear or a registration. */
uint64_t VRNMediaTimelineSourceWriteEnd(VRNMediaTimeline *timeline, uint32_t source);

/* Where a write made now must end so as to replace no sample the program has still to
 * play: capacity frames past the oldest source position the render will read (now less
 * the delay in force; the longer one while a change is scheduled, up to its boundary; the
 * render's own position while it reads within one output buffer behind that). A write
 * reaching past it wraps onto audio not yet aired; the timeline does not refuse it: the
 * writers bound their writes by it. 0 for a null timeline. */
uint64_t VRNMediaTimelineWriteLimit(VRNMediaTimeline *timeline, uint64_t now);

void VRNMediaTimelineSetDelay(VRNMediaTimeline *timeline, uint32_t delayFrames,
                              uint64_t delayStart);
void VRNMediaTimelineScheduleDelay(VRNMediaTimeline *timeline, uint64_t boundary,
                                   uint32_t newDelayFrames);
void VRNMediaTimelineSetCountdown(VRNMediaTimeline *timeline, uint64_t start,
                                  uint32_t lengthFrames);
void VRNMediaTimelineSetPeakCompression(VRNMediaTimeline *timeline, bool enabled);
void VRNMediaTimelineSetMixGain(VRNMediaTimeline *timeline, float gain);

/* out holds frames x 2 interleaved stereo samples. */
void VRNMediaTimelineRenderOutput(VRNMediaTimeline *timeline, uint64_t outputPosition,
                                  float *out, uint32_t frames);
void VRNMediaTimelineReadMonitor(VRNMediaTimeline *timeline, uint64_t outputPosition,
                                 float *out, uint32_t frames, bool live);

uint64_t VRNMediaTimelineLastRender(VRNMediaTimeline *timeline);
uint64_t VRNMediaTimelineRenderCount(VRNMediaTimeline *timeline);
uint64_t VRNMediaTimelineMatches(VRNMediaTimeline *timeline);
float VRNMediaTimelineLevel(VRNMediaTimeline *timeline);

uint64_t VRNMediaTimelineDump(VRNMediaTimeline *timeline, uint64_t start, uint64_t end,
                              uint32_t mode);
uint64_t VRNMediaTimelineDumpSource(VRNMediaTimeline *timeline, uint32_t source,
                                    uint64_t start, uint64_t end, uint32_t mode);

#ifdef __cplusplus
}
#endif

#endif
