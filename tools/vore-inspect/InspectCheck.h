// The consistency check over a parsed tree, shared by the public check functions and by tools that
// need the index entries matched to their chunks (the chunk reader).
#pragma once

#include "InspectTree.h"
#include "VoreInspect.h"

namespace vore_inspect {
namespace detail {

// Parses src into p and checks it.
Report CheckSource(CSource& src, Parsed& p, const CheckOptions& options);

// The rules of this writer's own layout, on a tree that passed the header checks (InspectStrict).
void CheckStrict(CSource& src, const Parsed& p, const CheckOptions& options, CProblems& problems);

}  // namespace detail
}  // namespace vore_inspect
