#pragma once

#include "CameraServices.h"
#include "ConfigFolder.h"

#include <string>

namespace hostvrn::camera {

// Statuses of the producer check, as logged. System call failures are logged as -errno.
enum ProducerStatus : int {
    kStatusProducerInfoInvalid = 100,     // the producer description is malformed
    kStatusOtherUser = 101,               // the peer runs as another user
    kStatusNotInstalledApplication = 102, // the peer's executable is not the named file
    kStatusExecutableUnprotected = 103,   // it, or a folder above it, is writable by others
    kStatusOutsidePrefix = 104,           // it lies outside the install prefix
    kStatusPeerChanged = 105,     // the peer ran another program since it connected, or asked
                                  // for the sink before it was looked at
    kStatusReplaceableCode = 106, // the peer has code mapped from a file others may replace
    kStatusTraced = 107,          // the peer is being traced
    kStatusHandedOn = 108,        // another process spoke on the peer's connection
    kStatusOpenToItsUser = 109,   // the peer is dumpable: every program of its user may read
                                  // and write its memory
    kStatusSignatureMissing = 200,
    kStatusSignatureMalformed = 201,
    kStatusSignatureMismatch = 202, // signed for another identifier or team
    kStatusDigestMismatch = 203,    // the executable changed after signing
    kStatusBadSignature = 204,      // not signed by the team's key
    kStatusMeasureMissing = 205,    // only root may read it, and root's measure of it is
                                    // missing, not root's alone, or of another state of the file
};

struct ProducerDescription {
    std::string executable; // absolute path of the installed application
    std::string identifier; // identifier the application is signed with
    static std::optional<ProducerDescription> parse(const std::string &text);
};

// The producer check on Linux: the socket peer (same user, pinned by a pidfd) must run the
// installed application (root-owned, not writable by others, under the install prefix, the
// very file the producer description names), the same file it ran when it connected, with no
// code mapped from a file others than root may replace, no tracer, and not dumpable; that file
// must carry a detached Ed25519 signature by the named team's key for the application's
// identifier (checked against root's measure of the file where only root may read it). A peer
// that described itself with Hello is judged by that description, which needs no access to
// its /proc.
class PeerVerifier : public ProducerVerifier {
public:
    PeerVerifier(const ConfigFolder &folder, std::string installPrefix);

    Lookup lookup(const CameraClient &client, const std::string &producerInfo) override;
    std::optional<ProducerRequirement> makeRequirement(const std::string &teamIdentifier,
                                                       const std::string &producerInfo) override;
    int validate(const ProducerCode &code, const ProducerRequirement &requirement) override;

    // 0 when the file and every folder above it belong to root and only root can change
    // them (a sticky folder such as /tmp counts as protected).
    static int checkProtectedPath(const std::string &realPath);
    // Notes in the client what program its process runs, as it connects; a failure to read
    // it is kept as the client's connect status.
    static void identifyAtConnect(CameraClient &client);
    // The TracerPid of /proc/<pid>/status text: -1 when it names none, 0 when it does not say.
    static long tracerOf(const std::string &status);

private:
    const ConfigFolder &folder_;
    std::string installPrefix_;
};

} // namespace hostvrn::camera
