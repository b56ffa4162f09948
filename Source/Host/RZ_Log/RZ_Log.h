// The host's log facility. The plug-in calls only RZLogEx; the host ships the real library,
// and this folder holds a stand-in with the same interface for tools and tests.
//
// RZLogEx has C linkage: the log library is a separate binary with its own release cycle, and
// an unmangled name is what a host library built by any compiler exports. Built with
// RZ_LOG_CXX_LINKAGE (a test library only) it has C++ linkage instead, as a host library built
// from C++ headers would export it: the plug-in loads beside either.
#pragma once

#include <cwchar>

#if defined(_WIN32)
#define RZ_LOG_API
#else
#define RZ_LOG_API __attribute__((visibility("default")))
#endif

#if !defined(RZ_LOG_CXX_LINKAGE)
extern "C" {
#endif

// Formats a wide printf-style line and writes it to the log. Conversions: "%d" signed 32-bit,
// "%X" unsigned 32-bit, "%s" and "%ls" wide strings, "%0.6f" double; "%%" a percent sign.
// Synchronous on the caller's thread.
RZ_LOG_API void RZLogEx(const wchar_t* format, ...);

// Stand-in only: a sink that receives each formatted line (as passed, line feeds included)
// instead of standard error and the log file. Null restores the default. Tests use it to
// capture lines exactly.
typedef void (*RZLogSink)(const wchar_t* line, void* context);
RZ_LOG_API void RZLogSetSink(RZLogSink sink, void* context);
#if !defined(RZ_LOG_CXX_LINKAGE)
}
#endif
