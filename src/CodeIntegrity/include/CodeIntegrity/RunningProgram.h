#pragma once

#include "CodeIntegrity/MappedCode.h"

#include <cstdint>
#include <optional>
#include <string>

namespace hostvrn::integrity {

// The entry point the kernel started a process's program at (AT_ENTRY), from the text of its
// /proc/<pid>/auxv; none when it holds none.
std::optional<std::uint64_t> entryPoint(const std::string &auxv);

// The program a process runs, as its own memory says: the mapping of its maps that holds the
// entry point of its auxv. (Run through the dynamic loader, the loader is the program.)
std::optional<Mapping> runningProgram(const std::string &maps, const std::string &auxv);

// Whether that mapping is the file at `path` (no symbolic link in it), by device and inode.
bool isFile(const Mapping &program, const std::string &path);

} // namespace hostvrn::integrity
