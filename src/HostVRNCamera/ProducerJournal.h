#pragma once

#include "CameraServices.h"

namespace hostvrn::camera {

// Error lines of the "com.varnow.host.camera" / "producer" channel on stderr. Under systemd,
// stderr goes to the journal and the "<3>" prefix marks the line as an error.
class ProducerJournal : public ProducerLog {
public:
    ProducerJournal();
    void error(std::string_view line) override;

private:
    bool journal_;
};

} // namespace hostvrn::camera
