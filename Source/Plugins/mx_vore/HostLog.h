// The plug-in's one way to the host's log: RZLogEx of the host's libRZ_Log, under whichever
// linkage that library exports it. Host libraries built from C headers export the C name
// "RZLogEx"; one built from C++ headers without extern "C" exports RZLogEx(wchar_t const*, ...)
// ("_Z7RZLogExPKwz"). The plug-in refers to both weakly, so it loads beside either (and beside a
// library with neither, whose lines are then dropped) without a rebuild.
#pragma once

#include <cwchar>

// RZLogEx as the loader bound it: the C name when libRZ_Log defines it, else the C++ name; null
// when it defines neither.
using RZLogExFunction = void (*)(const wchar_t* format, ...);
RZLogExFunction BoundRZLogEx();

// One log line: RZLogEx(format, args...) through the bound function, or nothing when none is
// bound. The arguments are those RZLogEx takes: int32_t for "%d", uint32_t for "%X", wide strings
// for "%s" and "%ls", double for "%0.6f".
template <class... Args>
void HostLog(const wchar_t* format, Args... args) {
    if (const RZLogExFunction log = BoundRZLogEx()) log(format, args...);
}
