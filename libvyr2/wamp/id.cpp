#include "id.h"

#include <functional>
#include <random>
#include <stdexcept>

namespace vyr {
namespace wamp {

Id::Id(uint64_t value) : value_(value) {
    if (value > kMax) throw std::runtime_error("WAMP id too big");
}

Id Id::Random() {
    // One engine per process, seeded once from the system's random device.
    static std::mt19937_64 engine{std::random_device{}()};
    static std::function<uint64_t()> generator =
        std::bind(std::uniform_int_distribution<uint64_t>(1, kMax), std::ref(engine));
    return Id(generator());
}

}  // namespace wamp
}  // namespace vyr
