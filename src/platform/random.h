// Random bytes from the operating system's cryptographically strong source, handed in as a seam
// so a test can fix what an upload draws.
#pragma once

#include <cstddef>
#include <functional>

namespace quorvel {

using RandomBytes = std::function<void(unsigned char* out, size_t count)>;

// getrandom(2); blocks only until the system's pool is first seeded.
RandomBytes system_random_bytes();

}  // namespace quorvel
