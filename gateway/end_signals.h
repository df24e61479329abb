#pragma once

namespace vyr {
namespace gateway {

// SIGINT and SIGTERM still end the gateway by their default action, but first the log
// lines that the limiters counted are written. Signals that the process was started
// ignoring stay ignored. Call before any other thread starts.
void tellCountedLinesOnEndSignals();

}  // namespace gateway
}  // namespace vyr
