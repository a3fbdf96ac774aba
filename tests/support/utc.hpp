#pragma once
// A moment given as a UTC calendar date and time of day, the way the tests write the times they
// expect a reply or a listing to be read as.
#include <chrono>

#include "core/compare.hpp"

namespace quillon::test {

inline core::FileTime utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0,
                          std::chrono::nanoseconds fraction = {}) {
  using namespace std::chrono;
  return core::FileTime{sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} +
                        seconds{s} + fraction};
}

}  // namespace quillon::test
