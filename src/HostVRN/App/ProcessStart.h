#pragma once

#include <optional>

class SingleInstance;

// The steps every start of the application takes, in this order.
namespace ProcessStart {

// Before the QApplication exists: as root Chromium ends the process at the first embedded
// page unless its sandbox is off, so it is switched off and said once.
void prepare(const char *program);
// After the QApplication exists: names, version and desktop entry.
void describeApplication();
// Nothing when this process is the first; otherwise the exit code after asking the running
// one to come forward.
std::optional<int> claimOrRaise(SingleInstance &instance, const char *program);

} // namespace ProcessStart
