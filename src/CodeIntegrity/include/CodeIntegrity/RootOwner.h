#pragma once

#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace hostvrn::integrity {

// The uid under which root-owned files appear to this process. Normally 0; inside the user
// namespace that a sandboxed user unit runs in, root is unmapped and its files show the
// overflow uid instead.
uid_t rootOwnerUid();

// Root owns it and nobody else may write it; a sticky folder others may write into still
// keeps what root put there. A link's own mode means nothing.
bool rootsAlone(const struct stat &st);

// Where uid 0 of the parent lands in a /proc/<pid>/uid_map text; nothing when unmapped.
std::optional<uid_t> mappedRootUid(const std::string &uidMap);

} // namespace hostvrn::integrity
