#pragma once

// Readable text of MessagePack values for the trace log.

#include <cstdint>
#include <ostream>
#include <string>

namespace vyr {
namespace wamp {

// Arrays and maps show at most this many elements (0 shows all), then ", ... (size=n)".
constexpr uint64_t dumpMaxElements = 10;

// Writes the value at p and returns the bytes it occupies. Nothing at or beyond
// p + available is read: a value cut short prints what is there, and the dump stops
// (the result is then `available`). Ext values and 0xc1 print nothing. An array or map
// nested kMaxNestingDepth levels deep prints as "[...]" or "{...}". No input makes it throw.
uint64_t dumpValue(const uint8_t* p, uint64_t available, std::ostream& os,
                   uint64_t maxElements = dumpMaxElements);

std::string dumpToString(const uint8_t* p, uint64_t available, uint64_t maxElements = dumpMaxElements);

// A string value in double quotes, as a log line shows a peer's text (transport/peer_text.h:
// printable text unchanged, control bytes shown, a long one cut); "inconsistent data while
// parsing string" if p holds no string.
uint64_t dumpString(const uint8_t* p, uint64_t available, std::ostream& os);

}  // namespace wamp
}  // namespace vyr
