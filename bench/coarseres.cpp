// Preloaded into the service by the benchmarks (LD_PRELOAD): answers that the
// coarse monotonic clock moves in 10 ms steps, as it does on a kernel built
// with CONFIG_HZ=100. The service then takes the fine monotonic clock by its
// own rule, so its millisecond time moves every millisecond, as the coarse
// clock of a CONFIG_HZ=1000 kernel does. Every other clock is answered by libc.
#include <dlfcn.h>
#include <time.h>

extern "C" int clock_getres(clockid_t id, struct timespec* res) {
    if (id == CLOCK_MONOTONIC_COARSE) {
        if (res != nullptr) {
            res->tv_sec = 0;
            res->tv_nsec = 10000000;
        }
        return 0;
    }
    using Fn = int (*)(clockid_t, struct timespec*);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "clock_getres"));
    return real != nullptr ? real(id, res) : -1;
}
