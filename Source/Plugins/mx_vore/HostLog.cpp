#include "HostLog.h"

#include "InterfaceBase/Common/Platform.h"

// The two names libRZ_Log may export, both weak references: the loader binds the one it finds.
// The C declaration sits in a namespace of its own so that it can stand beside the global C++
// declaration of the same name; a namespace does not change a C name.
namespace c_linkage {
extern "C" MX_VORE_WEAK_IMPORT void RZLogEx(const wchar_t* format, ...);
}
MX_VORE_WEAK_IMPORT void RZLogEx(const wchar_t* format, ...);  // C++: _Z7RZLogExPKwz

RZLogExFunction BoundRZLogEx() {
    if (c_linkage::RZLogEx) return c_linkage::RZLogEx;
    if (::RZLogEx) return ::RZLogEx;
    return nullptr;
}
