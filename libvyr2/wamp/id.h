#pragma once

#include <cstdint>
#include <functional>

namespace vyr {
namespace wamp {

// A WAMP id: 0 (unset) to 2^53 inclusive.
class Id {
public:
    static constexpr uint64_t kMax = 9007199254740992ULL;  // 2^53

    Id() = default;
    Id(uint64_t value);  // throws std::runtime_error "WAMP id too big"

    static Id Random();

    uint64_t value() const { return value_; }
    operator uint64_t() const { return value_; }

    friend bool operator==(Id a, Id b) { return a.value_ == b.value_; }
    friend bool operator!=(Id a, Id b) { return a.value_ != b.value_; }
    friend bool operator<(Id a, Id b) { return a.value_ < b.value_; }

private:
    uint64_t value_ = 0;
};

}  // namespace wamp
}  // namespace vyr

template <>
struct std::hash<vyr::wamp::Id> {
    size_t operator()(vyr::wamp::Id id) const noexcept { return std::hash<uint64_t>()(id.value()); }
};
