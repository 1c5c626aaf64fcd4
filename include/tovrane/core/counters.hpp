// Evaluation counters for the test probe's cost reports.  A translation unit
// that defines VX_COUNT_EVALS before including the core gets them; everywhere
// else VX_COUNT(...) is empty.
#pragma once

#ifdef VX_COUNT_EVALS
namespace vx_count {
inline thread_local long kernel[3] = {0, 0, 0};  // head, real axis, rays
inline thread_local long bessel = 0;
inline thread_local long hankel = 0;
inline thread_local int piece = 0;
}  // namespace vx_count
#define VX_COUNT(stmt) stmt
#else
#define VX_COUNT(stmt)
#endif
