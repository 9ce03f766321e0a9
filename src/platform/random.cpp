#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace quorvel {

RandomBytes system_random_bytes() {
  return [](unsigned char* out, size_t count) {
    size_t done = 0;
    while (done < count) {
      ssize_t n = ::getrandom(out + done, count - done, 0);
      if (n < 0 && errno == EINTR) continue;
      // Without the system's source there is nothing safe to fall back on.
      if (n < 0) std::abort();
      done += static_cast<size_t>(n);
    }
  };
}

}  // namespace quorvel
