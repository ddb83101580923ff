#pragma once

#include <QString>
#include <optional>
#include <vector>

// Whether the program answering on the camera socket is the camera service installed with
// this application, before it is handed any picture. The service sends, with its DeviceInfo,
// descriptors of its own /proc map and auxiliary vector: it is not dumpable, so only it can
// open them, and they name the process they were opened on.
namespace CameraServiceCheck {

// The sentence for the host when the peer of `socket` fails: not of this user, not running
// the root-owned `servicePath` as its program (by device and inode), traced, or running code
// others than root may have put there. `selfDescription` are the descriptors the DeviceInfo
// carried (the map, then the auxiliary vector); none when it passes.
std::optional<QString> refusal(int socket, const std::vector<int> &selfDescription,
                               const QString &servicePath);

} // namespace CameraServiceCheck
