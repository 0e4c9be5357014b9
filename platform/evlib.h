/*
 * evlib.h: the event library's one-shot timers on the daemon's event context.
 *
 * Times are timespec values on the daemon's clock (virtual in tests). A timer fires once at
 * its due time, from the event loop; its handler gets the context, the user datum, the due
 * time and the interval given at setting.
 */
#ifndef TARVO_PLATFORM_EVLIB_H
#define TARVO_PLATFORM_EVLIB_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    void *opaque;
} evContext;
typedef struct {
    void *opaque;
} evTimerID;

typedef void (*evTimerFunc)(evContext ctx, void *uap, struct timespec due,
                            struct timespec inter);

extern evContext global_ctx;

/* Sets a one-shot timer (inter {0,0}); fills *id. 0 on success, -1 on failure. */
int __evSetTimer(evContext ctx, evTimerFunc func, void *uap, struct timespec due,
                 struct timespec inter, evTimerID *id);
/* Cancels a timer that has not fired yet. 0 on success, -1 when unknown. */
int __evClearTimer(evContext ctx, evTimerID id);
struct timespec __evNowTime(void);
struct timespec __evConsTime(time_t sec, long nsec);
struct timespec __evAddTime(struct timespec a, struct timespec b);

#ifdef __cplusplus
}
#endif
#endif
