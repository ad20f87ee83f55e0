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
STANDIN_UT_API void utSetInterruptPending(bool pending);

/* Ctrl-C `seconds` from now (0: at once); a negative value takes back any
 * pending or planned request. The calling thread becomes the one allowed to
 * ask, and the counters below start again from zero. */
STANDIN_UT_API void standinInterruptAfter(double seconds);
/* Queries of utIsInterruptPending since then, all threads, and those made by
 * another thread than the one that called standinInterruptAfter. */
STANDIN_UT_API long standinInterruptQueries(void);
STANDIN_UT_API long standinInterruptQueriesOffThread(void);

#ifdef __cplusplus
}
#endif

#endif
