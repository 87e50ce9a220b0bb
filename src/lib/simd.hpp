// Whether the x86 vector code is compiled in. It is on x86-64 (SSE2 is part
// of the architecture; wider units are chosen at run time), unless the build
// asks for the portable code alone with -DKELVOR_PORTABLE, which is how the
// tests exercise what other processors run.
#pragma once

#if defined(__x86_64__) && defined(__SSE2__) && !defined(KELVOR_PORTABLE)
#define KELVOR_X86_SIMD 1
#else
#define KELVOR_X86_SIMD 0
#endif
