/* Stand-in libut: the host's Ctrl-C state, as MATLAB's libut keeps it.
 * utIsInterruptPending / utSetInterruptPending are what a module finds at run
 * time; the host-side functions below let a test press Ctrl-C at a chosen
 * query (or moment) and see who asked, and when. */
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

/* Ctrl-C at the query-th query of utIsInterruptPending from now on (counted
 * from 1; 0 or less: none), so that a test presses at a point of a call that
 * does not depend on how fast the machine is. That query and every later one
 * see it pending until the module takes it back. The calling thread becomes
 * the one allowed to ask, and the counters below start again from zero. */
STANDIN_UT_API void standinInterruptAtQuery(long query);
/* The same, `seconds` after the next query (0: at that query); a negative
 * value takes back any pending or planned request. */
STANDIN_UT_API void standinInterruptAfter(double seconds);
/* Whether the planned press has come, and whether the module has taken it
 * back with utSetInterruptPending(false), which it does once the interrupted
 * call has released everything. */
STANDIN_UT_API bool standinInterruptPressed(void);
STANDIN_UT_API bool standinInterruptTakenBack(void);
/* Queries of utIsInterruptPending since then, all threads; those made by
 * another thread than the one that planned the press; and those made after
 * the query that saw the press. */
STANDIN_UT_API long standinInterruptQueries(void);
STANDIN_UT_API long standinInterruptQueriesOffThread(void);
STANDIN_UT_API long standinInterruptQueriesAfterPress(void);

#ifdef __cplusplus
}
#endif

#endif
