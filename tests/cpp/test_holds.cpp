// The hold registry: read-only holds share memory, a writable hold excludes
// every other hold on overlapping memory, and released holds free it again.
#include "python/holds.hpp"

#include "check.hpp"

using kelvor::HoldRegistry;

int main() {
    HoldRegistry reg;
    // Read-only holds share, also on the same memory.
    auto a = reg.acquire({100, 200}, false);
    auto b = reg.acquire({150, 250}, false);
    CHECK(a != 0 && b != 0 && a != b);
    // A writer is refused while readers overlap, accepted beside them.
    CHECK(reg.acquire({199, 300}, true) == 0);
    auto w = reg.acquire({250, 300}, true);
    CHECK(w != 0);
    // Readers are refused while a writer overlaps; empty ranges never conflict.
    CHECK(reg.acquire({260, 270}, false) == 0);
    CHECK(reg.acquire({260, 260}, false) != 0);
    reg.release(w);
    CHECK(reg.acquire({260, 270}, false) != 0);
    reg.release(a);
    reg.release(b);
    reg.release(12345);  // unknown ids are ignored
    CHECK(reg.size() == 2);
    return CHECK_RESULT();
}
