#pragma once

#include "CameraServices.h"

#include <map>
#include <optional>
#include <string>

namespace hostvrn::camera {

// The service's installed configuration. Every read checks that the folder and the file are
// owned by root and writable by nobody else, so that no user can steer the producer check.
class ConfigFolder {
public:
    explicit ConfigFolder(std::string path) : path_(std::move(path)) {}
    const std::string &path() const { return path_; }

    // The file's contents, or nothing when it is missing, unsafe or larger than 64 KiB.
    std::optional<std::string> read(const std::string &name) const;

    static constexpr const char *kCameraFile = "camera.conf";
    static constexpr const char *kProducerFile = "ProducerInfo.conf";
    static std::string teamKeyFile(const std::string &teamIdentifier) {
        return "team-" + teamIdentifier + ".pub";
    }

private:
    std::string path_;
};

// "key=value" lines; blank lines and lines starting with '#' are skipped. Nothing for a line
// without '=' or a key given twice.
std::optional<std::map<std::string, std::string>> parseKeyValues(const std::string &text);

// Team identifier and producer description, read afresh on every check.
class ConfigCredentialSource : public ProducerCredentialSource {
public:
    explicit ConfigCredentialSource(const ConfigFolder &folder) : folder_(folder) {}
    std::optional<std::string> teamIdentifier() override;
    std::optional<std::string> producerInfo() override;

private:
    const ConfigFolder &folder_;
};

} // namespace hostvrn::camera
