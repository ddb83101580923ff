#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace hostvrn::integrity {

// One mapping of /proc/<pid>/maps (the first line of each in smaps).
struct Mapping {
    unsigned long long start = 0, end = 0;
    std::string range; // "start-end" as the map writes it
    std::string perms; // "r-xp"
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    std::string path; // what the map names: a file, "[vdso]", "/memfd:x (deleted)", or empty

    bool executable() const { return perms.size() > 2 && perms[2] == 'x'; }
    bool writable() const { return perms.size() > 1 && perms[1] == 'w'; }
    // Parses one line; none when it is not one.
    static std::optional<Mapping> parse(const std::string &line);
};

// What protectedPath answers when a file or a folder above it fails the rule.
constexpr int kUnprotected = 1;

// 0 when the file and every folder above it belong to root and only root can change them (a
// sticky folder such as /tmp counts as protected), kUnprotected when one does not, -errno
// when one cannot be looked at. `realPath` must hold no symbolic link.
int protectedPath(const std::string &realPath);

// Whether the file at `path` (with `st` its stat) is the one a map line names by device and
// inode. A map names a file by its file system's device, as the mount table does, which for
// a btrfs subvolume is not the device stat gives; the table is read on first need and kept
// in `mounts` for the next file.
bool mapsNameFile(const Mapping &mapping, const std::string &path, const struct stat &st,
                  std::optional<std::optional<std::string>> &mounts);

// The verdict on the code a process runs.
struct CodeCheck {
    int error = 0; // -errno: the map could not be read, which counts as a refusal
    // The first mapping of code that others than root may have put there: code from a file
    // they may replace (or one the map's path no longer names), code backed by no file
    // (beside the kernel's vDSO and one page of OpenGL dispatch stubs), a file's code that is
    // also writable, or a file's code some of whose pages were written in memory.
    std::optional<Mapping> found;
    // `found` is a file's code with pages of its own: written in memory (copied on write, as
    // through /proc/<pid>/mem or ptrace), they are no longer the file's.
    bool rewritten = false;

    bool passed() const { return error == 0 && !found; }
    // Whether no file holds the code found: memory backed by none, or a file's rewritten pages.
    bool heldByNoFile() const { return found && (found->inode == 0 || rewritten); }
    // For a person: the file, or what the code is when no file holds it.
    std::string describe() const;
};

// Judges the text of a /proc/<pid>/smaps: each mapping with its page counts. (A map without
// them cannot show rewritten pages, and is refused as unreadable.)
CodeCheck checkMappedCode(const std::string &smaps);
// Reads and judges /proc/<pid>/smaps (pid 0: this process). For this process, once
// keepOwnPageMap() kept its page map, it reads its plain map and the page map of its code
// mappings instead, and judges them by the same rule: several times cheaper where a process
// has many mappings or much memory, since smaps walks every page of every mapping.
CodeCheck checkProcessCode(pid_t pid);

// Keeps /proc/self/pagemap open for checkProcessCode(0). A process may open its own page map
// only while it is dumpable: call this before it turns non-dumpable. False when it cannot.
bool keepOwnPageMap();

// How much of /proc/<pid>/smaps a judgement reads at most.
constexpr std::size_t kSmapsLimit = std::size_t(128) << 20;

} // namespace hostvrn::integrity
