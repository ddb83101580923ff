#pragma once

#include <optional>
#include <string>

namespace hostvrn::integrity {

// Why the code in `file` must not be loaded by the dynamic loader for code at `caller` (an
// address in the object that asks, for a name without '/', which the loader looks up along
// that object's search path); none when it may. The rule is the one the code check holds
// loaded code to: the file, every folder on the way to it and every link on that way, and
// where the links lead, belong to root and nobody else can change them. A file that is not
// there is taken when nobody but root could put it there (the loader then fails by itself).
std::optional<std::string> refusedLoad(const char *file, const void *caller);

// Whether every step of `path` (absolute; links followed step by step, each link judged
// where it lies) is root's alone, as above: none when it is, else the first step that is not.
std::optional<std::string> unprotectedStep(const std::string &path);

} // namespace hostvrn::integrity

// The executable that links the LoadGuard target defines dlopen, dlmopen and dlerror itself
// and exports them: every library of the process binds its loads to these first, whoever
// calls, and each load is judged by refusedLoad before the C library's loader maps anything.
// A refused load fails as a missing file does: NULL, with dlerror() naming the file and why.
