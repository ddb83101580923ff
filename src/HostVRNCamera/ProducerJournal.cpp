#include "ProducerJournal.h"

#include "CameraConstants.h"

#include <cstdio>
#include <cstdlib>

namespace hostvrn::camera {

ProducerJournal::ProducerJournal() : journal_(std::getenv("JOURNAL_STREAM") != nullptr) {}

void ProducerJournal::error(std::string_view line) {
    std::fprintf(stderr, "%s%s %s: %.*s\n", journal_ ? "<3>" : "error: ", kServiceIdentifier,
                 kLogCategory, int(line.size()), line.data());
    std::fflush(stderr);
}

} // namespace hostvrn::camera
