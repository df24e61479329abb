#include "args.h"

namespace vyr {
namespace wamp {

const uint8_t* ValueReader::cursor() {
    // Each reader checks its own length against remaining(); this only guards the end.
    if (data_ == nullptr || position_ >= available_) throw std::range_error("getBytesSize : buffer too short.");
    return data_ + position_;
}

uint64_t ValueReader::readArrayHeader() {
    uint64_t count = 0;
    const uint8_t* p = cursor();
    position_ += wamp::readArrayHeader(p, remaining(), count);
    return count;
}

void ValueReader::read(Id& out) {
    const uint8_t* p = cursor();
    position_ += readId(p, remaining(), out);
}

void ValueReader::read(int64_t& out) {
    const uint8_t* p = cursor();
    position_ += readInt64(p, remaining(), out);
}

void ValueReader::read(int32_t& out) {
    const uint8_t* p = cursor();
    position_ += readInt32(p, remaining(), out);
}

void ValueReader::read(std::string& out) {
    const uint8_t* p = cursor();
    position_ += readString(p, remaining(), out);
}

void ValueReader::read(bool& out) {
    // Only 0xc3 is true; any other byte is false.
    out = *cursor() == 0xc3;
    position_ += 1;
}

}  // namespace wamp
}  // namespace vyr
