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

// Whether only root may read the file at `path`: it belongs to root, gives group and others
// no read (an access list's grants show in the group's bits), and this process cannot open it
// for reading. Such a file no process of a user can map but by running it, and the kernel
// starts every process that runs it non-dumpable.
bool readableByRootOnly(const std::string &path);

// The program of a process that could not say where it was started (a process the kernel
// started non-dumpable cannot open its own auxv): a mapping of code of the file at `path`,
// which must be readable by root only, so that the process mapped it by running it.
std::optional<Mapping> sealedProgram(const std::string &maps, const std::string &path);

// Whether the process `pid` is open to the other programs of its user: dumpable, which the
// files of its /proc/<pid> show by belonging to the user rather than to root. A process of
// root's own is closed to them either way.
bool openToItsUser(pid_t pid);

} // namespace hostvrn::integrity
