#pragma once

#include <QString>
#include <optional>
#include <sys/types.h>
#include <vector>

// Whether the program answering on the camera socket is the camera service installed with
// this application, before it is handed any picture. The service sends, with its DeviceInfo,
// descriptors of its own /proc smaps and auxiliary vector (its smaps alone when the kernel
// started it non-dumpable, which keeps it from opening its auxv): it is not dumpable, so only
// it can open them, and they name the process they were opened on. Descriptors can be handed on,
// though, and the socket's peer is whoever called listen(): the DeviceInfo must also have
// been sent by that peer, as the kernel says (SO_PASSCRED).
namespace CameraServiceCheck {

// The sentence for the host when the peer of `socket` fails: not of this user, not the
// process that sent the DeviceInfo (`sender`, the pid the kernel gave that message; 0 when
// none), not running the root-owned `servicePath` as its program (by device and inode), in a
// pid namespace of its own, traced, dumpable, or running code others than root may have put
// there. `selfDescription` are the descriptors the DeviceInfo carried (the smaps, then the
// auxiliary vector if any); none when it passes.
std::optional<QString> refusal(int socket, pid_t sender, const std::vector<int> &selfDescription,
                               const QString &servicePath);

} // namespace CameraServiceCheck
