#pragma once

namespace vyr {
namespace test {

// A TCP port on 127.0.0.1 that was free when asked.
int freePort();

}  // namespace test
}  // namespace vyr
