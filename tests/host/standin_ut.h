/* Stand-in libut: the host's Ctrl-C state, as MATLAB's libut keeps it.
 * utIsInterruptPending / utSetInterruptPending are what a module finds at run
 * time; the host-side functions below let a test press Ctrl-C at a chosen
 * moment and see who asked. */
#ifndef TARVEX_STANDIN_UT_H
#define TARVEX_STANDIN_UT_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#if defined(STANDIN_BUILDING_UT)
#define STANDIN_UT_API __declspec(dllexport)
#else
#define STANDIN_UT_API __declspec(dllimport)
#endif
#else
#define STANDIN_UT_API __attribute__((visibility("default")))
#endif

/* The host's functions. */
STANDIN_UT_API bool utIsInterruptPending(void);
STANDIN_UT_API bool utSetInterruptPending(bool pending); /* returns the previous state */

/* Ctrl-C `seconds` after the next query of utIsInterruptPending, that is,
 * once a call is under way (0: at that query); a negative value takes back
 * any pending or planned request. The calling thread becomes the one allowed
 * to ask, and the counters below start again from zero. */
STANDIN_UT_API void standinInterruptAfter(double seconds);
/* Seconds from the press to the module's taking it back with
 * utSetInterruptPending(false), which the module does once the interrupted
 * call has released everything; negative when that has not happened. */
STANDIN_UT_API double standinInterruptLatency(void);
/* Queries of utIsInterruptPending since then, all threads, and those made by
 * another thread than the one that called standinInterruptAfter. */
STANDIN_UT_API long standinInterruptQueries(void);
STANDIN_UT_API long standinInterruptQueriesOffThread(void);

#ifdef __cplusplus
}
#endif

#endif
