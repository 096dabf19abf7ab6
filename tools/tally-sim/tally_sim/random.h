// A small, fast, seedable generator. The books must come out the same for the same seed on
// every machine and compiler, which the standard library's distributions do not promise, so
// every draw here is plain integer arithmetic on splitmix64.
#pragma once

#include <cstdint>
#include <vector>

namespace orvane::sim {

inline std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

// A seed derived from a seed and a tag (a company index, a day number, a purpose).
inline std::uint64_t mix(std::uint64_t seed, std::uint64_t tag) {
    std::uint64_t state = seed ^ (tag * 0xd1b54a32d192ed03ULL + 0x632be59bd9b4e019ULL);
    splitmix64(state);
    return splitmix64(state);
}

class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next() { return splitmix64(state_); }
    // A whole number from lo to hi, both included.
    std::int64_t range(std::int64_t lo, std::int64_t hi) {
        return lo + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(hi - lo + 1));
    }
    int irange(int lo, int hi) { return static_cast<int>(range(lo, hi)); }
    // True with a probability of per_mille / 1000.
    bool chance(int per_mille) { return static_cast<int>(next() % 1000) < per_mille; }
    template <class T>
    const T& pick(const std::vector<T>& from) {
        return from[static_cast<std::size_t>(next() % from.size())];
    }

private:
    std::uint64_t state_;
};

}  // namespace orvane::sim
