// The consistency check over a parsed tree, shared by the public check functions and by tools that
// need the index entries matched to their chunks (the chunk reader).
#pragma once

#include "InspectTree.h"
#include "VoreInspect.h"

namespace vore_inspect {
namespace detail {

// Parses src into p and checks it. Without allProblems only the first problem is kept.
Report CheckSource(CSource& src, Parsed& p, bool allProblems);

}  // namespace detail
}  // namespace vore_inspect
